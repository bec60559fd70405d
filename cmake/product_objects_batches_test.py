#!/usr/bin/env python3
"""A unity batch's object judged as its member sources: the same small library built in one batch
and source by source must give each source the same references (with the member whose lines made
each), the same headers read and the same data, so that the checks reading product objects
(following_calls.py, platform_boundary.py) judge a batched library as they judge a plain one. Also
the runner of those checks' allow-list cases (allowance_problems) over a checker of its own, which
must be told from each way a checker goes wrong.

Usage: product_objects_batches_test.py CMAKE MAKE_PROGRAM C_COMPILER CXX_COMPILER
"""
import os
import struct
import subprocess
import sys
import tempfile
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import product_objects  # noqa: E402

# One source per way a member reaches what the checks judge, and one that reaches nothing.
FILES = {
    "lib/include/lib/inline_open.h":
        "#pragma once\n#include <cstdio>\n"
        "// Emitted once for a batch, in no member's own lines.\n"
        "[[gnu::noinline]] inline std::FILE* open_inline(const char* p) { return std::fopen(p, \"r\"); }\n"
        "// Used by a member only through another such function.\n"
        "[[gnu::noinline]] inline std::FILE* open_twice(const char* p) { return open_inline(p); }\n",
    "lib/include/lib/static_open.h":
        "#pragma once\n#include <cstdio>\n"
        "// One copy a batch, in its plain code, written in no member.\n"
        "[[gnu::noinline]] static std::FILE* open_static(const char* p) { return std::fopen(p, \"w\"); }\n",
    "lib/include/lib/linux.h": "#pragma once\n#include <unistd.h>\ninline int answer() { return 42; }\n",
    "lib/src/own_call.cpp": "#include <cstdio>\nstd::FILE* own_call(const char* p) { return std::fopen(p, \"r\"); }\n",
    "lib/src/header_call.cpp":
        "#include \"lib/inline_open.h\"\nstd::FILE* header_call(const char* p) { return open_inline(p); }\n",
    "lib/src/nested_call.cpp":
        "#include \"lib/inline_open.h\"\nstd::FILE* nested_call(const char* p) { return open_twice(p); }\n",
    "lib/src/static_call.cpp":
        "#include \"lib/static_open.h\"\nstd::FILE* static_call(const char* p) { return open_static(p); }\n",
    "lib/src/proc_text.cpp": "const char* proc_text() { return \"/proc/self/status\"; }\n",
    "lib/src/linux_header.cpp": "#include \"lib/linux.h\"\nint linux_header() { return answer(); }\n",
    "lib/src/linux_call.cpp": "#include <cstdlib>\nint linux_call() { return setenv(\"A\", \"b\", 1); }\n",
    "lib/src/plain.cpp": "int plain() { return 1; }\n",
    # A template's code in a section whose name is longer than readelf's relocation headings show, and
    # a function of the unnamed namespace (named by its function, as the allowances name it).
    "lib/src/long_name.cpp":
        "#include <cstdio>\n#include <map>\n#include <string>\n#include <vector>\n"
        "namespace lib {\ntemplate <class A, class B>\n"
        "[[gnu::noinline]] std::FILE* open_long(const A&, const B&, const char* p) { return std::fopen(p, \"r\"); }\n}\n"
        "namespace {\n"
        "[[gnu::noinline]] std::FILE* open_hidden(const char* p) { return std::fopen(p, \"a\"); }\n"
        "}  // namespace\n"
        "std::FILE* long_name(const char* p) {\n"
        "  using Deep = std::map<std::wstring, std::vector<std::map<std::string, std::vector<std::wstring>>>>;\n"
        "  return lib::open_long(Deep{}, std::vector<std::map<Deep, std::string>>{}, p) ? open_hidden(p) : nullptr;\n"
        "}\n",
}
SOURCES = sorted(path for path in FILES if path.endswith(".cpp"))
CMAKE = """cmake_minimum_required(VERSION 3.20)
project(batched CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
file(GLOB lib_sources lib/src/*.cpp)
add_library(lib STATIC ${lib_sources})
target_include_directories(lib PUBLIC lib/include)
set_target_properties(lib PROPERTIES UNITY_BUILD ${UNITY} UNITY_BUILD_BATCH_SIZE 0)
"""


def build(root, tools, unity):
    cmake, make, _, cxx = tools
    build_dir = os.path.join(root, "build")
    subprocess.run([cmake, "-S", root, "-B", build_dir, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={make}",
                    f"-DCMAKE_CXX_COMPILER={cxx}", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1", f"-DUNITY={unity}"],
                   check=True, capture_output=True)
    subprocess.run([cmake, "--build", build_dir, "--", "-j", os.environ.get("QORV_JOBS", "2")], check=True,
                   capture_output=True)
    return build_dir


def judged(root, tools, unity):
    """{source: (references by name, headers read, whether its data holds /proc/)} of one build."""
    for path, text in dict(FILES, **{"CMakeLists.txt": CMAKE}).items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)
    build_dir = build(root, tools, unity)
    objects, missing = product_objects.product_objects(root, build_dir)
    assert not missing, missing
    parts = {source: all(isinstance(o, product_objects.Part) for o in objs) for source, objs in objects.items()}
    deps = product_objects.header_dependencies(build_dir, objects)
    refs = product_objects.chains(objects, lambda plain, _: plain if plain in ("fopen", "setenv") else None)
    result = {}
    for source in SOURCES:
        objs = objects[source]
        headers = {os.path.relpath(os.path.realpath(h), root) if os.path.realpath(h).startswith(root + os.sep)
                   else os.path.realpath(h) for obj in objs for h in deps[obj]}
        # Each reference with the functions of its inline chain and whether the project's own code
        # made it, as the checks read them (the line table's file names are addr2line's, which
        # names some lines of an included file by the file compiled, by place, in either build).
        located = sorted({(name, tuple(f for f, _, _ in chain),
                           product_objects.called_by_project(chain, name) is not None,
                           product_objects.making_function(root, chain, source))
                          for name, chain in refs[source]})
        result[source] = (sorted({name for name, _ in refs[source]}), sorted(headers),
                          any(product_objects.holds(obj, b"/proc/") for obj in objs), located)
    return result, parts


def fake_checker(twice_named, twice_fails):
    """A checker module whose main() prints what its reader answers and each allowed key, names the
    keys its allow-list's source writes twice (`twice_named` in their place: None for those), and
    fails on an allowance of "fail", or on one written twice when `twice_fails`."""
    checker = types.ModuleType("fake_checker")
    checker.ALLOWED, checker.ALLOWED_SOURCE = {}, None
    checker.read = lambda *_: "unread"

    def main():
        twice = product_objects.repeated_allowances(checker.ALLOWED_SOURCE) if checker.ALLOWED_SOURCE else []
        named = twice if twice_named is None or not twice else twice_named
        print(f"read {checker.read()}")
        print("\n".join(f"{key}: allowed twice" for key in named) + "\n" + "\n".join(sorted(checker.ALLOWED)))
        return 1 if "fail" in checker.ALLOWED or (named and twice_fails) else 0

    checker.main = main
    return checker


def allowance_runner_problems():
    """What is wrong with allowance_problems: each case whose exit or words differ is named, no other;
    a checker that lets an allowance written twice pass, names it but passes, names the one written
    once instead or with it, is named; the reader answers the given result during the cases, and the
    reader and the allow-list's source are given back after."""
    failures = []
    cases = [("as expected", {"ok": {}}, 0, "read given", "ok"), ("exit differs", {"fail": {}}, 0),
             ("words missing", {"ok": {}}, 0, "not printed")]
    with tempfile.TemporaryDirectory() as folder:
        for twice_named, twice_fails in ((None, True), ([], True), (None, False), (["b"], True), (["a", "b"], True)):
            checker = fake_checker(twice_named, twice_fails)
            reader = checker.read
            wrong = product_objects.allowance_problems(checker, "read", "given", [folder], cases, {}, "a", "b")
            named = [line.split(":")[0] for line in wrong]
            expected = ["exit differs", "words missing"] + \
                ([] if (twice_named, twice_fails) == (None, True) else ["an allowance written twice"])
            if named != expected or checker.read is not reader or checker.ALLOWED_SOURCE is not None:
                failures.append(f"allowance_problems over a checker naming {twice_named} twice "
                                f"({'failing' if twice_fails else 'passing'}): {wrong}")
    return failures


def extended_numbering_problem(obj):
    """What relocations() reads otherwise from `obj` numbered as an object of more than 0xff00
    sections is (one section per inline function): the header's section count 0 and string table
    index 0xffff, the real ones in the first section header's size and link."""
    with open(obj, "rb") as f:
        data = bytearray(f.read())
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shnum, shstrndx = struct.unpack_from("<HH", data, 0x3C)
    struct.pack_into("<HH", data, 0x3C, 0, 0xFFFF)
    struct.pack_into("<Q", data, shoff + 0x20, shnum)
    struct.pack_into("<I", data, shoff + 0x28, shstrndx)
    with open(obj + ".extended.o", "wb") as f:
        f.write(data)
    plain, extended = product_objects.relocations(obj), product_objects.relocations(obj + ".extended.o")
    if not plain or extended != plain:
        return [f"{obj} numbered as a large object: relocations {extended[:3]}..., not {plain[:3]}..."]
    return []


def data_relocation_problem(root, tools):
    """What relocations() misses of a call whose address sits in a table of writable data (the
    relocation is the data's section's, not the code's). Compiled apart: in a batch such a
    reference has no line to place it and counts for every member."""
    source, obj = os.path.join(root, "data_table.cpp"), os.path.join(root, "data_table.o")
    with open(source, "w", encoding="utf-8") as f:
        f.write("#include <cstdlib>\nextern int (*setters[])(const char*, const char*, int);\n"
                "int (*setters[])(const char*, const char*, int) = {setenv};\n")
    subprocess.run([tools[3], "-std=c++20", "-O1", "-g1", "-fPIC", "-c", source, "-o", obj], check=True)
    found = product_objects.relocations(obj)
    if not any(section.startswith(".data") and symbol == "setenv" for section, _, symbol in found):
        return [f"a call's address in a table of data: relocations {found}, none of setenv in .data"]
    return []


def stale_headers_problem(root, tools):
    """What is wrong with the headers kept for a batch's members once a member changes (one more
    header) and the batch is built again: the kept ones are the old object's."""
    build_dir = os.path.join(root, "build")
    with open(os.path.join(root, "lib/src/plain.cpp"), "w", encoding="utf-8") as f:
        f.write("#include <sys/utsname.h>\n" + FILES["lib/src/plain.cpp"])
    subprocess.run([tools[0], "--build", build_dir], check=True, capture_output=True)
    objects, _ = product_objects.product_objects(root, build_dir)
    deps = product_objects.header_dependencies(build_dir, objects)
    if not any(h.endswith("/sys/utsname.h") for obj in objects["lib/src/plain.cpp"] for h in deps[obj]):
        return ["a member changed and its batch built again: the headers kept for the old object are read"]
    return []


def changed_members_problem(root):
    """What is wrong with the headers kept for a batch whose members changed while its object did
    not (a configure that adds a member, before the build): the kept ones hold no entry for the
    new member, whose own headers must be read."""
    build_dir = os.path.join(root, "build")
    added = os.path.join(root, "lib", "src", "added.cpp")
    with open(added, "w", encoding="utf-8") as f:
        f.write("#include <sys/utsname.h>\nint added() { return 0; }\n")
    unity = os.path.join(build_dir, "CMakeFiles", "lib.dir", "Unity", "unity_0_cxx.cxx")
    with open(unity, "a", encoding="utf-8") as f:
        f.write(f'#include "{added}"\n')
    objects, _ = product_objects.product_objects(root, build_dir)
    try:
        deps = product_objects.header_dependencies(build_dir, objects)
    except KeyError as e:
        return [f"a member added to a batch whose object is unchanged: no headers kept for {e}"]
    if not any(h.endswith("/sys/utsname.h") for obj in objects.get("lib/src/added.cpp", []) for h in deps[obj]):
        return ["a member added to a batch whose object is unchanged: its own headers not read"]
    return []


# The launchers a batch's compile command may start with, kept here apart from the check's list.
LAUNCHERS = ("ccache", "sccache", "env", "cmake", "-E")


def launchers_problem(root, tools):
    """What is wrong with a batch's member headers asked of the compiler behind its launchers: one
    command starting with every launcher of the list (each a program here that fails when run, so a
    launcher no longer passed over runs and fails; `-E` is run as no program at all) must give the
    member's own headers."""
    if set(LAUNCHERS) != product_objects.LAUNCHERS:
        return [f"the check's launchers and this test's differ: {sorted(product_objects.LAUNCHERS)}"]
    folder = os.path.join(root, "launchers")
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    for name in LAUNCHERS:
        if not name.startswith("-"):
            with open(os.path.join(bin_dir, name), "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\nexit 3\n")
            os.chmod(os.path.join(bin_dir, name), 0o755)
    files = {"member.cpp": '#include "member.h"\nint member() { return 1; }\n', "member.h": "#pragma once\n",
             "unity.cxx": '#include "member.cpp"\n', "unity.o": ""}
    for name, text in files.items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)
    first = [os.path.join(bin_dir, "cmake"), "-E", os.path.join(bin_dir, "env"), "A=B",
             os.path.join(bin_dir, "ccache"), os.path.join(bin_dir, "sccache")]
    wrong = []
    for form, command in (("command", " ".join(first + [tools[3], "-c", "unity.cxx", "-o", "unity.o"])),
                          ("arguments", first + [tools[3], "-c", "unity.cxx", "-o", "unity.o"])):
        entry = {"directory": folder, "file": "unity.cxx", form: command}
        batch = product_objects.Batch(folder, os.path.join(folder, "build_" + form), entry,
                                      os.path.join(folder, "unity.o"), {"member.cpp": os.path.join(folder, "member.cpp")})
        try:
            headers = batch.headers("member.cpp")
        except (subprocess.CalledProcessError, OSError) as e:
            wrong.append(f"a batch compiled behind launchers ({form}): the compiler not found behind them: {e}")
            continue
        if os.path.join(folder, "member.h") not in headers:
            wrong.append(f"a batch compiled behind launchers ({form}): member headers {headers}")
    return wrong


# Where the system's and the libraries' files live, kept here apart from the check's list.
SYSTEM_FOLDERS = ("/usr/", "/opt/", "/lib/")


def system_folders_problem():
    """What is wrong with telling a library's inline frame from the project's: for each system
    folder, a library function inlined into the project's is what the project called, and a chain
    wholly in it is no call of the project's; a frame beside (not below) the folder is the project's."""
    wrong = []
    if set(SYSTEM_FOLDERS) != set(product_objects.SYSTEM_FOLDERS):
        wrong.append(f"the check's system folders and this test's differ: {product_objects.SYSTEM_FOLDERS}")
    for folder in SYSTEM_FOLDERS:
        library = ("lib_open", folder + "include/lib.h", 7)
        project = ("make", "/work/tree/app/src/make.cpp", 3)
        beside = ("beside", folder.rstrip("/") + "x/app.cpp", 5)
        for chain, expected in (([library, project], ["lib_open", "open"]), ([library], None),
                                ([beside, library], ["open"])):
            got = product_objects.called_by_project(chain, "open")
            if got != expected:
                wrong.append(f"called_by_project({chain}): {got}, not {expected}")
    return wrong


def main():
    tools = (sys.argv[1:5] + ["cmake", "ninja", "cc", "c++"][len(sys.argv[1:5]):])[:4]
    failures = allowance_runner_problems() + system_folders_problem()
    with tempfile.TemporaryDirectory() as top:
        failures += launchers_problem(top, tools)
        plain, plain_parts = judged(os.path.join(top, "plain"), tools, "OFF")
        failures += extended_numbering_problem(os.path.join(top, "plain", "build", "CMakeFiles", "lib.dir", "lib",
                                                            "src", "long_name.cpp.o"))
        batched, batched_parts = judged(os.path.join(top, "batched"), tools, "ON")
        failures += stale_headers_problem(os.path.join(top, "batched"), tools)
        failures += changed_members_problem(os.path.join(top, "batched"))
        failures += data_relocation_problem(top, tools)
    if any(plain_parts.values()) or not all(batched_parts.get(s) for s in SOURCES):
        failures.append(f"the batch was not taken apart into its members: plain {plain_parts}, batched {batched_parts}")
    expected = {"lib/src/own_call.cpp": ["fopen"], "lib/src/header_call.cpp": ["fopen"],
                "lib/src/nested_call.cpp": ["fopen"], "lib/src/static_call.cpp": ["fopen"],
                "lib/src/linux_call.cpp": ["setenv"], "lib/src/long_name.cpp": ["fopen"]}
    for source in SOURCES:
        if plain[source][0] != expected.get(source, []):
            failures.append(f"{source}: the plain build's references {plain[source][0]}, "
                            f"not {expected.get(source, [])}: the fixture no longer shows the case")
        for what, index in (("references", 0), ("headers read", 1), ("/proc in its data", 2),
                            ("references' inline functions", 3)):
            if plain[source][index] != batched[source][index]:
                failures.append(f"{source}: {what} differ: source by source {plain[source][index]}, "
                                f"batched {batched[source][index]}")
    if not any("unistd.h" in h for h in plain["lib/src/linux_header.cpp"][1]) or not plain["lib/src/proc_text.cpp"][2]:
        failures.append("the plain build reads no <unistd.h> or holds no /proc/: the fixture no longer shows the case")
    # The functions making the calls as the allowances name them, with their namespaces, from the
    # source, where the line table names them otherwise (it leaves out the unnamed namespace).
    located = plain["lib/src/long_name.cpp"][3]
    making, named = sorted({ref[3] for ref in located}), sorted({ref[1][0] for ref in located})
    if making != ["(anonymous namespace)::open_hidden", "lib::open_long"] or named != ["lib::open_long", "open_hidden"]:
        failures.append(f"the plain build names the functions making lib/src/long_name.cpp's calls {making} "
                        f"(its line table {named}), not (anonymous namespace)::open_hidden and lib::open_long "
                        "(lib::open_long and open_hidden): the fixture no longer shows the case")
    print("\n".join(failures) or "each source judged the same in a batch and alone")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
