#!/usr/bin/env python3
"""What product code reaches outside itself: every reference of a product object to a function or
datum that no product object defines is on a reviewed list of references that take no path
(outside_references.allow), or is allowed for its one source with the reason (ALLOWED below). Anything
else fails, named with the object and the symbol. So a call nobody thought to forbid (a library's
loader, a C library's walk, a symbol looked up by name) fails until a reviewer has judged it. The
file layer (filesystem/) and the stand-in (winapi/) are judged alike, but for the path calls they
build the platform's file calls and the no-follow forms out of: those are judged function by
function, with their reasons, by following_calls.py.

An allowance names one definition as the demangled symbol with its parameter types
("spdlog::set_level(spdlog::level::level_enum)"), so an overload beside an allowed function is a
reference of its own. Calls into the layers are the product's route to files (the file layer's
no-follow forms, the stand-in's platform calls) and are judged where they are made (see
following_calls.py); what the layers define with a C library's bare name (the stand-in's libcurl
entry points) is the library's interface and is judged here like the library itself, everywhere
but in the object that defines it.

What no symbol says is judged by what the code shows, allowing only what is known safe:
- a database statement: outside the layers no statement-taking call (sqlite3_exec, _prepare_*) is on
  the list at all, so a statement of any spelling (a comment before ATTACH, one built by
  concatenation) reaches a database only through the stand-in's own statements;
- a libcurl transfer: an object that makes an easy handle sets CURLOPT_PROTOCOLS_STR, and every
  protocol option it sets is a literal naming http and https only, every option number given
  libcurl's setter is one the code shows: a file:// URL, an upload to it included, is then refused
  by libcurl itself. curl_easy_reset (which drops the restriction) is not on the list.

Usage: outside_references.py SOURCE_DIR BUILD_DIR [--list | --suggest]
Exits 1 naming each reference not allowed. --list prints every outside reference with its sources;
--suggest prints the per-source allowances the code needs now (existing reasons kept); both exit 0.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import argument_rules  # noqa: E402
import following_calls  # noqa: E402
import object_code  # noqa: E402
import product_objects  # noqa: E402

LAYERS = ("winapi/", "filesystem/")
ALLOW_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "outside_references.allow")

# What a sanitizer's or a fuzzer's build inserts on its own: checks of addresses and the runtime's
# set-up, none of which takes a path (its report path is set by __sanitizer_set_report_path, which
# is not among them).
INSTRUMENTATION = re.compile(
    r"^(?:__asan_(?:report_\w+|load\w*|store\w*|init|version_mismatch_check_v\d+|(?:un)?register_(?:elf_)?globals"
    r"|handle_no_return|option_detect_stack_use_after_return|stack_(?:malloc|free)_\w+|mem(?:cpy|set|move)"
    r"|(?:before|after)_dynamic_init|(?:un)?poison_\w+|alloca_poison|allocas_unpoison|set_shadow_\w+"
    r"|shadow_memory_dynamic_address)"
    r"|__ubsan_handle_\w+|__ubsan_vptr_type_cache"
    r"|__tsan_(?:init|func_(?:entry|exit)|(?:unaligned_)?(?:read|write)\d+|(?:read|write)_range|atomic\w+"
    r"|vptr_(?:read|update)|mem(?:cpy|set|move)|acquire|release|ignore_thread_(?:begin|end))"
    r"|__sanitizer_cov_(?:trace_\w+|8bit_counters_init|pcs_init)|__start___sancov_\w+|__stop___sancov_\w+)$")

# Type information is data that describes a type and calls nothing; a sanitizer's checks name that
# of every class whose members they check, so it differs from build to build.
TYPE_INFORMATION = ("typeinfo for ", "typeinfo name for ")

# libcurl's setter, its options that restrict the protocols, and what they may name.
CURL_SETTER = "curl_easy_setopt"
CURL_MAKERS = ("curl_easy_init",)
CURL_PROTOCOL_OPTIONS = {10318: "CURLOPT_PROTOCOLS_STR", 10319: "CURLOPT_REDIR_PROTOCOLS_STR"}
CURL_PROTOCOLS = {"http", "https"}
NEW = "NEW: write why this reference reaches no destination a user could have planted a link at"

PLUGIN_MACHINE = ("Builds a demonstration machine root through the test support's PluginMachine, which writes through "
                  "folders it holds open from the machine root down (no link followed; another uid's entry at a name is "
                  "moved aside unread; files made new and renamed onto their names); what it reads by path is its own.")

DEVELOPER_TOOL = "A developer's tool, run as the user who runs it on the files that user names."

STAND_IN_STATEMENTS = ("The stand-in's own statements on its own databases (registry, security store), opened through the "
                       "layer's held folders: their texts are the stand-in's, not a caller's, and those that name a file "
                       "(VACUUM INTO, ATTACH) are judged by following_calls.py where the text is written.")

# source -> {"references": [demangled symbols], "why": reason}: references that take a path, each
# allowed for the one source that makes it. Shrink this list; grow it only with a reason a reviewer
# accepts (as following_calls.py's allowances).
ALLOWED = {
    # The standard library's atomic wait and notify, inline here, make the futex call by number
    # (SYS_futex on a word of memory): no path.
    "applets/plugin_installer_win/Pindrel/src/pindrel.cpp": {
        "references": ["syscall(futex)"],
        "why": "The standard library's atomic wait and notify (the futex call on a word of memory), inline here."},
    "applets/plugin_installer_win/Pindrel/tools/pindrel_demo_machine.cpp": {
        "references": [
            "qorv::test::PluginMachine::PluginMachine(std::filesystem::__cxx11::path const&, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)",
            "qorv::test::PluginMachine::rename_file(std::filesystem::__cxx11::path const&, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)",
            "qorv::test::PluginMachine::write_file(std::filesystem::__cxx11::path const&, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&, bool)",
            "qorv::test::PluginMachine::program_path[abi:cxx11](qorv::test::PluginMachine::Program) const",
            "qorv::test::PluginMachine::script_root_line(std::filesystem::__cxx11::path const&) const",
            "qorv::test::PluginMachine::~PluginMachine()",
            "qorv::test::shell_quote(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)",
            'setenv("QORV_MACHINE_ROOT")',
            "std::basic_ifstream::basic_ifstream(read)",
            "std::filesystem::absolute(std::filesystem::__cxx11::path const&)",
            "std::filesystem::status(std::filesystem::__cxx11::path const&)",
        ],
        "why": PLUGIN_MACHINE},
    "pipeline/src/shared/application_public_key.cpp": {
        "references": [
            "std::basic_filebuf::open(read)",
            "std::filesystem::status(std::filesystem::__cxx11::path const&, std::error_code&)",
            "std::filesystem::symlink_status(std::filesystem::__cxx11::path const&, std::error_code&)",
        ],
        "why": "The update key override in the machine's trust store (below the machine root, which only "
               "administrators write), read with a size bound, only when what its name leads to is a regular file; "
               "nothing is written."},
    "pipeline/tools/qorv_delta_apply.cpp": {
        "references": [
            "std::basic_ifstream::basic_ifstream(read)",
            "std::basic_ofstream::basic_ofstream(out|trunc|binary)",
            "std::filesystem::remove(std::filesystem::__cxx11::path const&, std::error_code&)",
            "std::filesystem::rename(std::filesystem::__cxx11::path const&, std::filesystem::__cxx11::path const&)",
        ],
        "why": DEVELOPER_TOOL},
    "pipeline/tools/qorv_road_runner.cpp": {
        "references": ["std::basic_ifstream::basic_ifstream(read)"],
        "why": DEVELOPER_TOOL},
    "qorv_logging/src/controller_impl.cpp": {
        "references": [
            "spdlog::sinks::rotating_file_sink<std::mutex>::rotating_file_sink(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, unsigned long, unsigned long, bool, spdlog::file_event_handlers const&)",
            "spdlog::sinks::rotating_file_sink<std::mutex>::sink_it_(spdlog::details::log_msg const&)",
        ],
        "why": "spdlog's rotating file sink opens and renames (in sink_it_) the log files by path: it is given them "
               "through the log folder's descriptor (path_through), the folder taken as this process's private one "
               "and held open while the sink lives, so only entries of that folder, which no other uid can change, "
               "are reached."},
    "qorv_util/src/uwp_application_path_win.cpp": {
        "references": ["pugi::xml_document::load_file(char const*, unsigned int, pugi::xml_encoding)"],
        "why": "A package's manifest read with pugixml; nothing is written through it."},
    "utils/src/format.cpp": {
        "references": ['newlocale("C.UTF-8")'],
        "why": "The locale named is the literal \"C.UTF-8\" (a name with a slash would be read as a folder)."},
    "utils/src/log.cpp": {
        "references": ["syscall(membarrier)"],
        "why": "The membarrier call, which takes no path."},
    "winapi/src/authenticode.cpp": {
        "references": ["std::filesystem::read_symlink(std::filesystem::__cxx11::path const&, std::error_code&)"],
        "why": "Reads what a trusted roots' folder entry names (the system's certificate folder, written by "
               "administrators only); nothing is written through it."},
    "winapi/src/curl_library.cpp": {
        "references": ["dlclose", "dlerror"] + [f'dlsym("curl_{name}")' for name in (
            "easy_cleanup", "easy_getinfo", "easy_init", "easy_pause", "easy_perform", "easy_setopt", "easy_strerror",
            "free", "global_init", "multi_add_handle", "multi_cleanup", "multi_info_read", "multi_init", "multi_perform",
            "multi_poll", "multi_remove_handle", "multi_wakeup", "slist_append", "slist_free_all", "url", "url_cleanup",
            "url_get", "url_set")],
        "why": "libcurl's entry points looked up by their fixed names in the library the stand-in opened itself "
               "(its dlopen is judged by following_calls.py); no name comes from a caller."},
    "winapi/src/registry_store.cpp": {
        "references": ["sqlite3_exec", "sqlite3_prepare_v2", "sqlite3_prepare_v3", "sqlite3_sql"],
        "why": STAND_IN_STATEMENTS},
    "winapi/src/security_descriptor.cpp": {
        "references": ["sqlite3_exec", "sqlite3_prepare_v2"],
        "why": STAND_IN_STATEMENTS},
    "winapi/src/shell_operations.cpp": {
        "references": ["std::filesystem::symlink_status(std::filesystem::__cxx11::path const&, std::error_code&)"],
        "why": "Whether an entry of a listing the shell operation walks is a link, asked so that it is not "
               "followed; nothing is written through the answer."},
    "winapi/src/sqlite_open.cpp": {
        "references": ["sqlite3_exec", "sqlite3_prepare_v2", "sqlite3_vfs_find", "sqlite3_vfs_register"],
        "why": STAND_IN_STATEMENTS + " The file system the databases are opened with is SQLite's own, "
               "registered under another name so that the names given are the held folders' paths as they are."},
    "winapi/src/environment.cpp": {
        "references": ["setenv(?)"],
        "why": "SetEnvironmentVariableW, the platform's call, sets the variable its caller names; a call of it is "
               "judged where it is made (following_calls.py), allowed only with the variable's literal name."},
    "winapi/src/text.cpp": {
        "references": ['newlocale("C.UTF-8")'],
        "why": "The locale named is the literal \"C.UTF-8\" (a name with a slash would be read as a folder)."},
}


# A line "<class>::*" of the list allows every member of the class (and of each of its
# instantiations where it is written with <*>): what the optimiser keeps out of line differs by
# build (a sanitizer's build calls RepeatedField<int>::Reserve where the default one inlines it), so
# a class whose members all work in memory is allowed whole, and every build is judged alike.
CLASS_RULE = re.compile(r"^(?P<name>[A-Za-z_][\w:]*(?:<\*>)?)::\*$")


def class_rules(allowed):
    """[(line, compiled pattern of its members)] of the list's class lines."""
    rules = []
    for line in allowed:
        match = CLASS_RULE.match(line)
        if match:
            name = re.escape(match.group("name")).replace(re.escape("<*>"), "<.+?>")
            rules.append((line, re.compile(rf"^{name}::")))
    return rules


def allowed_by_list(name, allowed, rules):
    return name in allowed or any(pattern.match(name) for _, pattern in rules)


def list_rules(allowed):
    """[problems] of the allow list `allowed` ({symbol: line}) that its reasons cannot hold: a path
    call (following_calls.py refuses it: it is never a reference that takes no path), and a call
    whose argument decides where it leads (argument_rules.py: allowed for its source only, with the
    argument the code gives it)."""
    problems = []
    judged = following_calls.REFUSED | set(argument_rules.RULED) | {c + "::" for c in following_calls.STREAM_CLASSES}
    for symbol, number in sorted(allowed.items(), key=lambda item: item[1]):
        rule = CLASS_RULE.match(symbol)
        if rule:
            whole = product_objects.plain_name(rule.group("name").replace("<*>", "")) + "::"
            covered = sorted(n for n in judged if n.startswith(whole))
            if covered:
                problems.append(f"{os.path.basename(ALLOW_LIST)}:{number}: {symbol}: the class has members that "
                                f"take a path or whose argument decides ({', '.join(covered)}): name its members")
            continue
        plain = product_objects.plain_name(symbol)
        if argument_rules.ruled(plain):
            problems.append(f"{os.path.basename(ALLOW_LIST)}:{number}: {symbol}: its argument decides where it "
                            "leads: allow it for its source with the argument (ALLOWED, argument_rules.py)")
        elif following_calls.refused(plain):
            problems.append(f"{os.path.basename(ALLOW_LIST)}:{number}: {symbol}: a path call, which "
                            "following_calls.py refuses: it is no reference that takes no path")
    return problems


def read_allow_list(path=ALLOW_LIST):
    """{demangled symbol: line number} of the allow list: one symbol a line, `#` comments and blank
    lines between; and [problems] (a symbol written twice, a group without its reason)."""
    allowed, problems, reason = {}, [], False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.rstrip("\n")
            if not text.strip():
                reason = False
                continue
            if text.startswith("#"):
                reason = True
                continue
            if not reason:
                problems.append(f"{os.path.basename(path)}:{number}: {text}: a group of allowances starts with its "
                                "reason (a # line)")
                reason = True
            if text != text.strip():
                problems.append(f"{os.path.basename(path)}:{number}: {text!r}: spaces around a symbol")
            if text.strip() in allowed:
                problems.append(f"{os.path.basename(path)}:{number}: {text}: allowed twice (line {allowed[text.strip()]})")
            allowed.setdefault(text.strip(), number)
    return allowed, problems


# readelf -sW -C: "Num: Value Size Type Bind Vis Ndx Name"
SYMBOL = re.compile(r"^\s*\d+:\s+[0-9a-f]+\s+\S+\s+(\S+)\s+(\S+)\s+\S+\s+(\S+) (.+)$")


def symbols(obj, cache={}):
    """(defined, undefined) demangled global symbols of the object `obj`."""
    obj = str(obj)
    if obj not in cache:
        out = subprocess.run(["readelf", "-sW", "-C", obj], check=True, capture_output=True, text=True).stdout
        defined, undefined = set(), set()
        for line in out.splitlines():
            match = SYMBOL.match(line)
            if not match or match.group(1) in ("FILE", "SECTION"):
                continue
            kind, bind, index, name = match.groups()
            if bind == "LOCAL":
                continue
            (undefined if index == "UND" else defined).add(name)
        cache[obj] = (defined, undefined)
    return cache[obj]


def in_layer(source):
    return source.startswith(LAYERS)


def library_name(name):
    """Whether a symbol is spelt as a C library's (a bare identifier, no namespace or parameters)."""
    return re.fullmatch(r"[A-Za-z_]\w*", name) is not None


def judged_by_following_calls(name):
    """Whether a layer's reference is a path call that following_calls.py judges, function by
    function, with its reason (the layers build the platform's file calls out of them)."""
    return following_calls.wanted(product_objects.plain_name(name), name) is not None


def outside(objects):
    """{object path: {symbol}} of each judged object's references to what the product does not
    define, and {object path: [judged sources]}. What the layers define under a C library's bare name
    is that library's interface, judged like the library everywhere but in the object defining it; a
    layer's path calls are left to following_calls.py."""
    inside, layer_c = set(), set()
    by_object = {}
    for source, objs in objects.items():
        for obj in objs:
            defined, _ = symbols(obj)
            by_object.setdefault(str(obj), []).append(source)
            if in_layer(source):
                layer_c |= {n for n in defined if library_name(n)}
                inside |= {n for n in defined if not library_name(n)}
            else:
                inside |= defined
    found = {}
    for obj, sources in by_object.items():
        own, undefined = symbols(obj)
        layer = all(in_layer(s) for s in sources)
        refs = {n for n in undefined if (n not in inside or n in layer_c) and n not in own
                and not INSTRUMENTATION.match(n) and not n.startswith(TYPE_INFORMATION)
                and not (layer and judged_by_following_calls(n))}
        if refs:
            found[obj] = refs
    return found, by_object


MADE, RESTRICTED = "curl_easy_init", "CURLOPT_PROTOCOLS_STR of http,https"
UNRESTRICTED = "a libcurl easy handle made without " + RESTRICTED


def curl_findings(obj):
    """[(section, offset, what)] of how the object `obj` sets up libcurl's transfers: each easy handle
    made (MADE), each restriction of its protocols to http and https (RESTRICTED), and each option
    that is not known safe: a number the code does not show, a protocol option given anything but a
    literal of http and https."""
    elf = object_code.Elf(str(obj))
    relocations = elf.relocations()
    calls = [(section, offset, elf.symbols[index][0]) for section, offset, _, index, _ in relocations
             if index < len(elf.symbols) and elf.symbols[index][0] in (CURL_SETTER, *CURL_MAKERS)]
    code = object_code.disassembly(elf, {section for section, _, name in calls if name == CURL_SETTER})
    found = []
    for section, offset, name in calls:
        at = f"{offset:016x}"
        if name != CURL_SETTER:
            found.append((section, at, MADE))
            continue
        listing = code.get(section, [])
        option = object_code.second_argument(listing, offset)
        if option is None:
            found.append((section, at, f"{CURL_SETTER}(an option the code does not show)"))
        elif option in CURL_PROTOCOL_OPTIONS or option in (181, 182):  # CURLOPT_PROTOCOLS, _REDIR_PROTOCOLS
            name = CURL_PROTOCOL_OPTIONS.get(option, f"option {option}")
            text = (object_code.argument_text(elf, relocations, listing, offset, section, 2)
                    if option in CURL_PROTOCOL_OPTIONS else None)
            if not text or not set(text.split(",")) <= CURL_PROTOCOLS:
                found.append((section, at, f"{CURL_SETTER}({name}, {text!r}): only a literal of "
                                           f"{','.join(sorted(CURL_PROTOCOLS))}"))
            elif option == 10318:
                found.append((section, at, RESTRICTED))
    return found


def curl_problems(objects, found):
    """{source: [problems]} of the judged sources whose code sets up libcurl's transfers (their
    objects reference its setter or its handle maker, see `found`): each source that makes an
    easy handle restricts its protocols itself, and sets no option that is not known safe."""
    using = {source: [o for o in objs if set(found.get(str(o), ())) & {CURL_SETTER, *CURL_MAKERS}]
             for source, objs in objects.items()}
    using = {source: objs for source, objs in using.items() if objs}
    problems = {}
    for source, refs in product_objects.chains(using, lambda plain, full: None, spelled=curl_findings).items():
        said = {name for name, _ in refs}
        mine = sorted(said - {MADE, RESTRICTED}) + ([UNRESTRICTED] if MADE in said and RESTRICTED not in said else [])
        if mine:
            problems[source] = mine
    return problems


def references(source_dir, build_dir, allowed):
    """({source: {symbol: object}} of the references not on the list `allowed`, each counted for
    the judged source that makes it, [sources not built], {source: objects}, {source: [problems of
    its libcurl set-up]}, {symbol: [sources]} of every outside reference)."""
    objects, missing = product_objects.product_objects(source_dir, build_dir)
    found, by_object = outside(objects)
    every = {}
    for obj, refs in found.items():
        for name in refs:
            every.setdefault(name, set()).update(by_object[obj])
    curl = curl_problems(objects, found)
    # A call whose argument decides is judged with the argument the code gives it, never by the
    # list: each such reference counts for its source under its qualified name (argument_rules.py).
    ruled = {obj: {n for n in refs if argument_rules.ruled(product_objects.plain_name(n))} for obj, refs in found.items()}
    found = {obj: refs - ruled[obj] for obj, refs in found.items()}
    ruled_objects = {s: [o for o in objs if ruled.get(str(o))] for s, objs in objects.items()}
    ruled_objects = {s: objs for s, objs in ruled_objects.items() if objs}
    ruled_names = {n for names in ruled.values() for n in names}
    with_arguments = product_objects.chains(
        ruled_objects, lambda plain, full: plain if full in ruled_names else None, qualify=argument_rules.qualify)
    rules = class_rules(allowed)
    left = {obj: {n for n in refs if not allowed_by_list(n, allowed, rules)} for obj, refs in found.items()}
    left = {obj: refs for obj, refs in left.items() if refs}
    hits = {}
    judged_objects = {s: [o for o in objs if str(o) in left] for s, objs in objects.items()}
    judged_objects = {s: objs for s, objs in judged_objects.items() if objs}
    # A batch's reference goes to the member whose code makes it (see product_objects.chains); one
    # the line tables do not place (data only the unwind tables name) counts for every member.
    wanted_names = {name for refs in left.values() for name in refs}
    placed = product_objects.chains(judged_objects, lambda plain, full: full if full in wanted_names else None)
    for source, objs in judged_objects.items():
        for obj in objs:
            mine = {name for name, _ in placed.get(source, ())} & left[str(obj)]
            anywhere = {name for s in by_object[str(obj)] for name, _ in placed.get(s, ())}
            for name in mine | (left[str(obj)] - anywhere):
                hits.setdefault(source, {}).setdefault(name, str(obj))
    for source, refs in with_arguments.items():
        for name, _ in refs:
            # A layer's path calls (its streams, its system calls) are following_calls.py's.
            if not (in_layer(source) and judged_by_following_calls(argument_rules.base(name)[0])):
                hits.setdefault(source, {}).setdefault(name, str(ruled_objects[source][0]))
    return hits, missing, objects, curl, every


def suggest(hits):
    print("ALLOWED = {")
    for source in sorted(hits):
        print(f"    {source!r}: {{")
        print('        "references": [')
        for name in sorted(hits[source]):
            print(f"            {name!r},")
        print("        ],")
        print(f'        "why": {ALLOWED.get(source, {}).get("why") or NEW!r}}},')
    print("}")


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    source_dir, build_dir = sys.argv[1], sys.argv[2]
    allowed, failures = read_allow_list()
    failures += list_rules(allowed)
    hits, missing, objects, curl, every = references(source_dir, build_dir, allowed)
    if "--list" in sys.argv[3:]:
        for name in sorted(every):
            print(f"{name}\t{' '.join(sorted(every[name]))}")
        return 0
    if "--suggest" in sys.argv[3:]:
        suggest(hits)
        return 0
    failures += product_objects.unread(missing, objects, build_dir)
    failures += [f"{source}: allowed twice (the later entry hides the earlier): merge them"
                 for source in product_objects.repeated_allowances(os.path.abspath(__file__))]
    build = os.path.realpath(build_dir) + os.sep
    for source in sorted(hits):
        mine = set(ALLOWED.get(source, {}).get("references", ()))
        for name in sorted(set(hits[source]) - mine):
            obj = hits[source][name]
            place = os.path.relpath(obj, build) if obj.startswith(build) else obj
            failures.append(f"{source} ({place}): references {name}: not on the list of references that take no path")
    for source, problems in sorted(curl.items()):
        failures += [f"{source}: {problem}" for problem in problems]
    for source, entry in sorted(ALLOWED.items()):
        if not entry.get("why") or entry["why"].startswith("NEW"):
            failures.append(f"{source}: an allowance needs its reason")
        for name in sorted(entry.get("references", ())):
            if argument_rules.ruled(product_objects.plain_name(name)) and argument_rules.base(name)[1] is None:
                failures.append(f"{source}: {name} allowed without its argument: name what the code gives it "
                                f"({name}(...), see argument_rules.py)")
        if source not in objects:
            failures.append(f"{source}: allowed references, but no such product source: drop its allowance")
            continue
        for name in sorted(set(entry.get("references", ())) - set(hits.get(source, {}))):
            failures.append(f"{source}: {name} allowed but no longer referenced: drop it from the allowance")
    if failures:
        print("References that may take a path (see cmake/outside_references.allow):")
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
