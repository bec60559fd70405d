"""The product's object files of a build and what each one references, for the checks that judge
what the code calls and reaches rather than how it is spelt (following_calls.py,
platform_boundary.py).

Product code is every target with a written source outside the test locations (a `tests` folder
anywhere, bench/, fuzz/, test_support/, cmake/); all of such a target's objects are product, so a
tests folder inside a library's sources is checked like the rest, and so is its generated code.
An object stands for the source it was compiled from: calls made in a header's inline code count
for each source that compiles them. A unity build's batch object stands for each of its member
sources apart (a Part of it): a reference counts for the member whose written lines made it (the
inline chain names them), else for each member that reads every project header the chain names,
else for all; headers count as the compiler reads them for the member compiled alone.
"""
import ast
import concurrent.futures
import contextlib
import hashlib
import io
import json
import os
import re
import shlex
import struct
import subprocess
import sys

TEST_TOP_FOLDERS = {"bench", "fuzz", "test_support", "cmake"}
OBJECT = re.compile(r"(?:^|/)CMakeFiles/([^/]+)\.dir/")


def is_test_location(relative):
    parts = relative.split("/")
    return parts[0] in TEST_TOP_FOLDERS or "tests" in parts[:-1]


def _output_of(entry):
    if "output" in entry:
        return entry["output"]
    words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    return words[words.index("-o") + 1]


# A unity build's generated source (CMake's Unity/unity_<n>_<lang>.<ext>) and its members' lines.
UNITY_SOURCE = re.compile(r"/Unity/unity_\d+_(?:c|cxx)\.(?:c|cxx)$")
UNITY_MEMBER = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


LAUNCHERS = {"ccache", "sccache", "env", "cmake", "-E"}


class Batch:
    """A unity build's object: the member sources compiled in it and the compile command, so that
    each member's own header dependencies can be asked of the compiler (the build's record of the
    batch has only their union, and a member compiled alone reads no header of another)."""

    def __init__(self, source_dir, build_dir, entry, obj, members):
        self.source_dir, self.build_dir, self.entry, self.obj = source_dir, build_dir, entry, obj
        self.members = members  # {source from the source root: absolute path}
        self._headers = None

    def headers(self, member):
        """[absolute header paths] the compiler reads for `member` compiled alone with the batch's
        flags (its -M), kept beside the build for as long as the object is unchanged."""
        if self._headers is None:
            self._headers = self._member_headers()
        return self._headers[member]

    def reads(self, member):
        """{files from the source root} of the project that `member` compiled alone reads, itself
        among them."""
        root = self.source_dir + os.sep
        return {os.path.relpath(os.path.realpath(h), self.source_dir) for h in self.headers(member)
                if os.path.realpath(h).startswith(root)} | {member}

    def files_with(self, function, line):
        """{files from the source root} read by a member where the body of a function named
        `function` (its last name) holds `line`: the members' own where one has it (members_making
        takes a member's own lines before any header's, and each member's headers cost a compiler
        run), else the headers they read."""
        short = function.rsplit("::", 1)[-1]

        def holding(files):
            return {f for f in files
                    if (function_at(os.path.join(self.source_dir, f), line) or "").rsplit("::", 1)[-1] == short}

        return holding(self.members) or holding({f for m in self.members for f in self.reads(m)})

    def keep_headers(self, found, stamp):
        """Takes `found` ({member: dependency-file text}, every member's, as the compiler wrote it
        for the member alone with the batch's flags, read while the object's time was `stamp`) for
        headers(): a check that preprocesses each member anyway has the compiler write them in the
        same run."""
        if self._headers is None and sorted(found) == sorted(self.members):
            self._headers = self._keep({m: self._dependencies(text) for m, text in found.items()}, stamp)

    def _store(self):
        return os.path.join(self.build_dir, "CMakeFiles", "qorv_batch_headers",
                            hashlib.sha256(self.obj.encode()).hexdigest()[:24] + ".json")

    def _dependencies(self, text):
        names = text.replace("\\\n", " ").split(":", 1)[1].split()
        return sorted({os.path.abspath(os.path.join(self.entry["directory"], n)) for n in names})

    def _keep(self, found, stamp):
        store = self._store()
        os.makedirs(os.path.dirname(store), exist_ok=True)
        temporary = f"{store}.{os.getpid()}"
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump({"stamp": stamp, "members": found}, f)
        os.replace(temporary, store)
        return found

    def _member_headers(self):
        stamp = os.stat(self.obj).st_mtime_ns
        with contextlib.suppress(OSError, ValueError):
            with open(self._store(), encoding="utf-8") as f:
                kept = json.load(f)
            if kept.get("stamp") == stamp and sorted(kept["members"]) == sorted(self.members):
                return kept["members"]
        command = compiler_command(self.entry)
        found = {}
        for member, path in self.members.items():
            found[member] = self._dependencies(subprocess.run(command + ["-M", path], cwd=self.entry["directory"],
                                                              check=True, capture_output=True, text=True).stdout)
        return self._keep(found, stamp)


def compiler_command(entry):
    """The words of a compile_commands.json entry's compiler itself, not its launchers (`cmake -E
    env X=Y ccache`), without its input, object and dependency file: add an action and a source."""
    words = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    first = 0
    while first < len(words) - 1 and (os.path.basename(words[first]) in LAUNCHERS or "=" in words[first]):
        first += 1
    source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    command, skip = [], 0
    for word in words[first:]:
        if skip:
            skip -= 1
        elif word in ("-o", "-MF", "-MT", "-MQ"):
            skip = 1
        elif word not in ("-c", "-MD", "-MMD") and os.path.normpath(os.path.join(entry["directory"], word)) != source:
            command.append(word)
    return command


class Part(str):
    """A batch's object as it stands for one member source: the object's path (open it as any
    object), told apart from the other members' Parts of the same object by `source`."""

    def __new__(cls, batch, source):
        part = super().__new__(cls, batch.obj)
        part.batch, part.source = batch, source
        return part

    def __eq__(self, other):
        return str.__eq__(self, other) and getattr(other, "source", None) == self.source

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return hash((str(self), self.source))


def _unity_members(source_dir, path):
    with open(path, encoding="utf-8") as f:
        included = UNITY_MEMBER.findall(f.read())
    return {os.path.relpath(os.path.realpath(os.path.join(os.path.dirname(path), m)), source_dir).replace(os.sep, "/"):
            os.path.join(os.path.dirname(path), m) for m in included}


def product_objects(source_dir, build_dir):
    """{source path from the source root: [object paths]} of the product targets, and the sources
    whose object is missing (not built yet). A member of a unity batch gets the batch's object as
    its Part."""
    source_dir = os.path.realpath(source_dir)
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    targets = {}
    for entry in entries:
        output = _output_of(entry)
        if not output.endswith(".o"):
            continue
        match = OBJECT.search(output)
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        obj = os.path.normpath(os.path.join(entry["directory"], output))
        members = {}
        if UNITY_SOURCE.search(path):
            members = _unity_members(source_dir, path) if os.path.isfile(path) else {}
        if members:
            batch = Batch(source_dir, build_dir, entry, obj, members)
            pairs = [(member, Part(batch, member)) for member in members]
        else:
            pairs = [(os.path.relpath(path, source_dir).replace(os.sep, "/"), obj)]
        targets.setdefault(match.group(1) if match else output, []).extend(pairs)
    objects, missing = {}, []
    build = os.path.relpath(os.path.realpath(build_dir), source_dir).replace(os.sep, "/") + "/"
    for members in targets.values():
        # Generated sources (below the build folder) belong to whatever target compiles them.
        written = [source for source, _ in members if not source.startswith(build)]
        if all(is_test_location(source) for source in written):
            continue
        for source, obj in members:
            if os.path.isfile(obj):
                objects.setdefault(source, []).append(obj)
            else:
                missing.append(source)
    return objects, sorted(set(missing))


def unread(missing, objects, build_dir):
    """What keeps a check from reading the whole product: a check that reads nothing would pass for
    ever."""
    failures = []
    if missing:
        failures.append("not built (build the product first): " + ", ".join(missing))
    if not objects:
        failures.append("no product object found in " + build_dir)
    return failures


def repeated_allowances(path, name="ALLOWED"):
    """The keys written more than once in the dict literal assigned to `name` in the file at `path`:
    Python keeps the last one, so an earlier entry of the same source would be dropped unseen."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    for node in ast.walk(tree):
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == name for t in node.targets) \
                and isinstance(node.value, ast.Dict):
            keys = [k.value for k in node.value.keys if isinstance(k, ast.Constant)]
            return sorted({k for k in keys if keys.count(k) > 1})
    return []


def run_check(module, arguments, allowed):
    """A checker's main() over `arguments` with `allowed` for its allow-list: (exit code, output)."""
    module.ALLOWED = allowed
    argv = sys.argv
    sys.argv = [module.__name__ + ".py", *arguments]
    try:
        with contextlib.redirect_stdout(io.StringIO()) as out:
            return module.main(), out.getvalue()
    finally:
        sys.argv = argv


def allowed_twice_problem(module, arguments, allowed, twice, once):
    """What is wrong with how the checker `module` (run over `arguments` with `allowed`) treats an
    allow-list whose source writes the key `twice` two times and `once` one time, or None: it must
    fail naming the first only."""
    folder = arguments[0]
    path = os.path.join(folder, "allowed_twice.py")
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"ALLOWED = {{{twice!r}: {{}}, {once!r}: {{}}, {twice!r}: {{}}}}\n")
    module.ALLOWED_SOURCE, source = path, module.ALLOWED_SOURCE
    try:
        rc, out = run_check(module, arguments, allowed)
    finally:
        module.ALLOWED_SOURCE = source
    named = [line for line in out.splitlines() if "twice" in line]
    if rc != 1 or len(named) != 1 or not named[0].startswith(twice + ":"):
        return f"an allowance written twice: exit {rc}\n{out}"
    return None


def allowance_problems(module, reader, result, arguments, cases, exact, twice, once):
    """What goes wrong in `cases` ([(name, allow-list, expected exit, texts its output holds...)]) of the
    checker `module` run over `arguments`, and with an allowance written twice (see
    allowed_twice_problem, `exact` the allow-list of what is there); meanwhile the module's function
    `reader` answers `result`, so that the objects are read once for all of them."""
    read = getattr(module, reader)
    setattr(module, reader, lambda *_: result)
    wrong = []
    try:
        for name, allowed, expected, *said in cases:
            rc, out = run_check(module, arguments, allowed)
            if rc != expected or not all(text in out for text in said):
                wrong.append(f"{name}: exit {rc}, not {expected}, or {said} not said\n{out}")
        # An allowance written twice in the check's source: the later one hides the earlier.
        problem = allowed_twice_problem(module, arguments, exact, twice, once)
        if problem:
            wrong.append(problem)
    finally:
        setattr(module, reader, read)
    return wrong


# Data an object names without calling anything: a sanitizer's type checks name the type
# information of every class whose members they check, so these differ between presets.
NOT_CALLS = ("typeinfo for ", "typeinfo name for ", "guard variable for ", "TLS init function for ",
             "TLS wrapper function for ")


def _strip_templates(text):
    depth, kept = 0, []
    for c in text:
        if c == "<":
            depth += 1
        elif c == ">":
            depth = max(depth - 1, 0)
        elif depth == 0:
            kept.append(c)
    return "".join(kept)


def plain_name(demangled):
    """A demangled symbol as the qualified name a reader writes: no parameters, no template
    arguments, no ABI tags or inline library namespaces ("std::filesystem::remove_all",
    "std::basic_ofstream::basic_ofstream", "rename", "CreateFileW")."""
    name = re.sub(r"\[abi:\w+\]", "", demangled).replace("(anonymous namespace)::", "")
    name = re.sub(r"\b(?:__cxx11|_V2|__1)::", "", name)
    name = re.sub(r"\bfmt::v\d+::", "fmt::", name)
    name = _strip_templates(name.replace("operator<", "operator").replace("operator>", "operator"))
    name = name.split("(", 1)[0].strip()
    return name.split(" ")[-1]


def header_dependencies(build_dir, objects=None):
    """{object path: [header paths]} as the compiler reported them at the last build (ninja's log
    of the dependency output), so conditional and macro includes count as the compiler saw them;
    for each Part among `objects` ({source: [objects]}) its member's own, as the compiler reads
    them for the member alone (see Batch)."""
    parts = {obj for objs in (objects or {}).values() for obj in objs if isinstance(obj, Part)}
    batches = list({id(part.batch): part.batch for part in parts}.values())
    jobs = max(1, int(os.environ.get("QORV_JOBS", "3")))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(lambda batch: batch.headers(next(iter(batch.members))), batches))
    deps = _ninja_dependencies(build_dir)
    deps.update({part: part.batch.headers(part.source) for part in parts})
    return deps


def _ninja_dependencies(build_dir):
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], check=True, capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if line and not line[0].isspace():
            current = os.path.abspath(os.path.join(build_dir, line.split(": #deps", 1)[0]))
            deps[current] = []
        elif line.strip() and current:
            deps[current].append(os.path.abspath(os.path.join(build_dir, line.strip())))
    return deps


def build_project(root, files, tools=(), flags="", folder_flags=None, batched=(), build_name="build"):
    """Writes `files` ({path: text}) and a CMake project compiling every .c, .cpp and .cxx below each
    top folder's src/ into a library of that folder and those below its tests/ into a library of
    the tests, every top folder's include/ seen by all, then builds it with `tools` (cmake, the make
    program, the C and C++ compilers: the project's own, from its CTest line). `flags` go to every
    compile; `folder_flags` ({folder: flags}) to the sources below a folder as well, so that one
    configure and one parallel build serve plants that need other flags (a sanitizer's). The top
    folders in `batched` compile their src/ as one unity batch (one compile for hundreds of small
    plants, each still a member source judged alone). Returns the build folder."""
    cmake, make, cc, cxx = (list(tools) + ["cmake", "ninja", "cc", "c++"][len(tools):])[:4]
    tops = sorted({path.split("/")[0] for path in files})
    # C is detected only where a C source is planted: each language costs the configure a compiler's checks.
    c = any(path.endswith(".c") for path in files)
    lines = ["cmake_minimum_required(VERSION 3.20)", f"project(planted {'C ' if c else ''}CXX)",
             "set(CMAKE_CXX_STANDARD 20)", "set(CMAKE_EXPORT_COMPILE_COMMANDS ON)"]
    lines += [f"include_directories({top}/include)" for top in tops
              if any(path.startswith(top + "/include/") for path in files)]
    # Object libraries: the checks read the objects, so no archive is written.
    for top in tops:
        lines += [f"file(GLOB_RECURSE {top}_src {top}/src/*.c {top}/src/*.cpp {top}/src/*.cxx)",
                  f"add_library({top} OBJECT ${{{top}_src}})",
                  *([f"set_target_properties({top} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)"]
                    if top in batched else []),
                  f"file(GLOB {top}_tests {top}/tests/*.cpp)",
                  f"if({top}_tests)",
                  f"  add_library({top}_tests OBJECT ${{{top}_tests}})",
                  f"  target_link_libraries({top}_tests PRIVATE {top})",
                  "endif()"]
    for n, (folder, extra) in enumerate(sorted((folder_flags or {}).items())):
        lines += [f"file(GLOB_RECURSE flagged_{n} {folder}/*.c {folder}/*.cpp {folder}/*.cxx)",
                  f"set_source_files_properties(${{flagged_{n}}} PROPERTIES COMPILE_OPTIONS "
                  f"\"{';'.join(extra.split())}\")"]
    files = dict(files, **{"CMakeLists.txt": "\n".join(lines) + "\n"})
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
    build = os.path.join(root, build_name)
    # No compiler cache: every plant is a miss in a new cache (CI's), and a miss costs the cache's
    # own preprocessing on top of the compile (about 60% more time for these small files).
    subprocess.run([cmake, "-S", root, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={make}",
                    f"-DCMAKE_CXX_COMPILER={cxx}", *([f"-DCMAKE_C_COMPILER={cc}"] if c else []),
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 {flags}",
                    *([f"-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 {flags}"] if c else [])],
                   check=True, capture_output=True)
    subprocess.run([cmake, "--build", build, "--", "-j", os.environ.get("QORV_JOBS", "3")], check=True,
                   capture_output=True)
    return build


# readelf -rW -C: "<offset> <info> <type> <value> <symbol> + <addend>"
RELOCATION = re.compile(r"^\s*([0-9a-f]+)\s+[0-9a-f]+\s+\S+\s+[0-9a-f]+\s+(.*?)\s+[+-]\s+[0-9a-f]+$")
RELOCATION_SECTION = re.compile(r"^Relocation section '\.rela\S*' at offset 0x([0-9a-f]+)")
# readelf -SW: "[Nr] Name Type Address Off ..."; its names are whole, where the relocation
# sections' headings cut a long name short.
SECTION_OFFSET = re.compile(r"^\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+([0-9a-f]+)\s")


def _relocated_section(heading, at_offset):
    """The section a relocation section's heading (a RELOCATION_SECTION match) applies to, by
    its whole name."""
    name = at_offset[int(heading.group(1), 16)]
    return name[len(".rela"):]


def _chains(obj, wanted, spelled=None, qualify=None):
    """[(name, [(function, file, line)])] of the references in `obj` that `wanted` takes (see
    _located_chains)."""
    return [(name, chain) for _, _, name, chain in _located_chains(obj, wanted, spelled, qualify)]


def _located_chains(obj, wanted, spelled=None, qualify=None):
    """[(name, [(function, file, line)])] of the references in `obj` that `wanted` takes (given a symbol's
    plain name and its whole demangled name, it returns the name to judge it by, or None), each with the inline chain at the referencing instruction, innermost frame
    first: the source lines that wrote it, wherever the optimiser inlined what, so they are the
    same in every build of the source. A reference without line information has an empty chain.
    Each comes as (section, offset, name, chain). `spelled`, when given, names more references
    found in the object by other means than a symbol (given the object, [(section, offset, name)]);
    `qualify`, when given, names the references found by symbol again (given the object and
    [(section, offset, name)], the names in that order: a call with the argument the code gives it).
    """
    sites = []
    for section, offset, symbol in relocations(obj):
        if not symbol.startswith(NOT_CALLS):
            name = wanted(plain_name(symbol), symbol)
            if name:
                sites.append((section, offset, name))
    if qualify and sites:
        sites = [(section, offset, name) for (section, offset, _), name in zip(sites, qualify(obj, sites))]
    sections = {}
    for section, offset, name in sites:
        sections.setdefault(section, []).append((offset, name))
    for section, offset, name in spelled(obj) if spelled else ():
        sections.setdefault(section, []).append((offset, name))
    result = []
    for section, refs in sections.items():
        chains = _line_chains(obj, section, [o for o, _ in refs])
        result += [(section, offset, name, chain) for (offset, name), chain in zip(refs, chains)]
    return result


SHT_RELA = 4
# readelf -sW -C: "Num: Value Size Type Bind Vis Ndx Name", the name demangled as a section's for
# a section's symbol.
SYMBOL_NAME = re.compile(r"^\s*(\d+):\s+[0-9a-f]+\s+\S+\s+\S+\s+\S+\s+\S+\s+\S+ ?(.*)$")


def relocations(obj):
    """[(section, offset, symbol)] of the relocations of `obj`'s code and data: every relocation
    section but the debug information's and the unwind tables', each applied to its section named
    whole, the offset in hex as addr2line takes it, the symbol demangled as readelf and nm do
    (std::istream, not its template). Read from the object's own section headers, so the debug
    information's relocations, most of a large object's, are never printed or parsed; readelf
    names the symbols."""
    with open(obj, "rb") as f:
        data = f.read()
    if data[:6] != b"\x7fELF\x02\x01":
        raise ValueError(f"{obj}: not a 64-bit little-endian ELF object")
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    first = struct.unpack_from("<IIQQQQIIQQ", data, shoff)
    # Past 0xff00 sections (one per inline function) the counts are in the first header.
    shnum = shnum or first[5]
    shstrndx = first[6] if shstrndx == 0xFFFF else shstrndx
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names_at = headers[shstrndx][4]

    def section_name(header):
        start = names_at + header[0]
        return data[start:data.index(b"\0", start)].decode("utf-8", "replace")

    wanted = []
    for header in headers:
        if header[1] != SHT_RELA:
            continue
        section = section_name(headers[header[7]])
        if section.startswith((".debug", ".eh_frame")):
            continue
        for offset, info, _ in struct.iter_unpack("<QQq", data[header[4]:header[4] + header[5]]):
            if info >> 32:
                wanted.append((section, f"{offset:016x}", info >> 32))
    if not wanted:
        return []
    out = subprocess.run(["readelf", "-sW", "-C", obj], check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        match = SYMBOL_NAME.match(line)
        if match:
            symbols[int(match.group(1))] = match.group(2)
    return [(section, offset, symbols[index]) for section, offset, index in wanted if symbols.get(index)]


def _line_chains(obj, section, offsets):
    """The inline chain (see _located_chains) at each offset of `section` in `obj`."""
    out = subprocess.run(["addr2line", "-a", "-i", "-f", "-C", "-j", section, "-e", obj, *offsets],
                         check=True, capture_output=True, text=True).stdout.splitlines()
    chains, i = [], 0
    while i < len(out):
        if out[i].startswith("0x"):
            chains.append([])
            i += 1
            continue
        function, place = out[i], out[i + 1] if i + 1 < len(out) else "??:0"
        if not function.startswith("??") and not place.startswith("??"):
            file, _, line = place.rpartition(":")
            line = re.match(r"\d*", line).group(0)
            chains[-1].append((plain_name(function), os.path.normpath(file), int(line or 0)))
        i += 2
    return chains


def chains(objects, wanted, jobs=None, spelled=None, qualify=None):
    """{source: [(plain name, chain)]} (see _chains) over each source's objects, read in parallel,
    each object once: a batch's references go to the members that made them (members_making)."""
    jobs = max(1, jobs or int(os.environ.get("QORV_JOBS", "3")))
    readers = {}
    for source, objs in objects.items():
        for obj in objs:
            readers.setdefault(str(obj), []).append((source, obj))
    paths = sorted(readers)

    def read(path):
        parts = [obj for _, obj in readers[path] if isinstance(obj, Part)]
        if parts:
            return _batch_chains(parts[0].batch, wanted, {p.source for p in parts}, spelled, qualify)
        return _chains(path, wanted, spelled, qualify)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        found = list(pool.map(read, paths))
    result = {source: [] for source in objects}
    for path, refs in zip(paths, found):
        for source, obj in readers[path]:
            result[source] += refs[obj.source] if isinstance(obj, Part) else refs
    return result


GROUP = re.compile(r"^COMDAT group section \[\s*\d+\] `[^']*' \[([^\]]+)\] contains")
SECTION = re.compile(r"^\s*\[\s*(\d+)\]\s+(\S+)")
SYMBOL = re.compile(r"^\s*\d+:\s+[0-9a-f]+\s+\d+\s+\S+\s+\S+\s+\S+\s+(\d+)\s+(\S+)$")


def _batch_chains(batch, wanted, members, spelled=None, qualify=None):
    """{member: [(name, chain)]} of a batch's object (see _located_chains). A reference in code a
    header's inline function or template emitted once for the batch (a COMDAT group's section)
    counts for each member whose code uses that function, through other such functions, as each
    member compiled alone would have emitted it."""
    obj = batch.obj
    refs = _located_chains(obj, wanted, spelled, qualify)
    if not refs:
        return {member: [] for member in members}
    out = subprocess.run(["readelf", "-W", "-S", "-g", "-s", "-r", obj], check=True, capture_output=True,
                         text=True).stdout
    names, group_of, defined, relocations, block, group, section = {}, {}, {}, [], None, None, None
    at_offset = {}
    for line in out.splitlines():
        if line.startswith("Section Headers:"):
            block = "sections"
        elif line.startswith("COMDAT group section"):
            block, group = "group", GROUP.match(line).group(1)
        elif line.startswith("Symbol table"):
            block = "symbols"
        elif line.startswith("Relocation section"):
            block, section = "relocations", _relocated_section(RELOCATION_SECTION.match(line), at_offset)
        elif block == "sections" and SECTION.match(line):
            index, name = SECTION.match(line).groups()
            names[index] = name
            place = SECTION_OFFSET.match(line)
            if place:
                at_offset[int(place.group(2), 16)] = name
        elif block == "group" and SECTION.match(line):
            group_of[SECTION.match(line).group(2)] = group
        elif block == "symbols" and SYMBOL.match(line):
            index, symbol = SYMBOL.match(line).groups()
            if names.get(index) in group_of:
                defined[symbol] = group_of[names[index]]
        elif block == "relocations" and not section.startswith((".debug", ".eh_frame")):
            match = RELOCATION.match(line)
            if match:
                relocations.append((section, match.group(1), match.group(2)))
    sites = [(section, offset, defined[symbol]) for section, offset, symbol in relocations if symbol in defined]
    # Where each group's functions are used from: other groups, or code with line information.
    used_in = {}
    for section, offset, used in sites:
        if group_of.get(section) != used:
            used_in.setdefault(used, []).append((section, offset))
    # The inline chains of the code that uses a group holding a judged reference, directly or through
    # other groups, and of no other: each addr2line run reads the object's line tables again (most
    # of the checks' time), and most of a batch's uses of its groups lead to nothing judged.
    located, todo, reached = {}, [group_of[section] for section, _, _, _ in refs if section in group_of], set()
    while todo:
        group = todo.pop()
        if group not in reached:
            reached.add(group)
            for section, offset in used_in.get(group, ()):
                if section in group_of:
                    todo.append(group_of[section])
                else:
                    located.setdefault(section, []).append(offset)
    site_chains = {}
    for section, offsets in located.items():
        site_chains.update(zip(((section, o) for o in offsets), _line_chains(obj, section, offsets)))

    def users(group, seen):
        found = set()
        for section, offset in used_in.get(group, ()):
            if section in group_of:
                if group_of[section] not in seen:
                    seen.add(group_of[section])
                    found |= users(group_of[section], seen)
            else:
                found |= set(members_making(batch, site_chains[(section, offset)], members))
        return found

    result = {member: [] for member in members}
    for section, _, name, chain in refs:
        if section in group_of:
            making = sorted(users(group_of[section], {group_of[section]})) or sorted(members)
        else:
            making = members_making(batch, chain, members)
        for member in making:
            result[member].append((name, chain))
    return result


def _project_part(source_dir, file):
    """The file from the source root that a line table's file stands for, or None (a system file)."""
    if file.startswith(SYSTEM_FOLDERS):
        return None
    mine = project_file(source_dir, file)
    return os.path.relpath(mine, source_dir).replace(os.sep, "/") if mine else None


def members_making(batch, chain, wanted_members):
    """The members of `batch` (among `wanted_members`) a reference with this inline chain counts
    for: the member whose written lines are the innermost of the chain's; without one, a header's
    inline code emitted once for the batch, each member that reads every project file of the chain
    (as a member compiled alone emits it only then); all of them when that leaves none or the
    chain names nothing: a reference never goes unjudged."""
    members = set(wanted_members)
    frames = []
    for function, file, line in chain:
        if UNITY_SOURCE.search(file):
            # The line table may name the batch's own source for lines of a file it includes (as a
            # plain object names its source): the files where that function's body holds the line.
            frames.append(batch.files_with(function, line))
        else:
            part = _project_part(batch.source_dir, file)
            frames.append({part} if part else set())
    for files in frames:
        if files & members:
            return sorted(files & members)
    needed = [files for files in frames if files]
    if needed:
        reading = [m for m in sorted(members) if all(files & batch.reads(m) for files in needed)]
        if reading:
            return reading
    return sorted(members)


def holds(obj, data):
    """Whether the object `obj` holds the bytes `data`; for a Part, whether its member does: the
    batch holds them and the member's own text or a project header it reads has them, or no member's
    text has them (bytes that cannot be placed count for every member)."""
    with open(obj, "rb") as f:
        if data not in f.read():
            return False
    if not isinstance(obj, Part):
        return True
    batch, root = obj.batch, obj.batch.source_dir

    def has(member):
        files = [batch.members[member]] + [h for h in batch.headers(member)
                                           if os.path.realpath(h).startswith(root + os.sep)]
        for file in files:
            with contextlib.suppress(OSError), open(file, "rb") as f:
                if data in f.read():
                    return True
        return False

    return has(obj.source) or not any(has(m) for m in batch.members)


# Where the system's and the libraries' headers live; every other file is the project's own (the
# compiler cache may hand out an object compiled in another copy of the tree, so the project is
# not known by its folder).
SYSTEM_FOLDERS = ("/usr/", "/opt/", "/lib/")


def called_by_project(chain, name):
    """What the project's own code called on the way to a reference to `name` with this inline
    chain: the library functions, outermost first (the one just inside the innermost project
    frame, then what it inlined), ending in `name`; [name] when the project's code makes the
    reference; None when no project frame is there (a library's own function, not inlined,
    calling on: its callers in the project reference it by name)."""
    if not chain:
        return [name]
    for depth, (_, file, _) in enumerate(chain):
        if not file.startswith(SYSTEM_FOLDERS):
            return [function for function, _, _ in reversed(chain[:depth])] + [name]
    return None


def project_file(source_dir, file, cache={}):
    """The file of this tree that a file named in an object's line table stands for: the object may
    have been compiled in another copy of the tree and handed out by the compiler cache."""
    key = (source_dir, file)
    if key not in cache:
        parts = file.split("/")
        cache[key] = next((os.path.join(source_dir, *parts[k:]) for k in range(len(parts))
                           if parts[k:] and os.path.isfile(os.path.join(source_dir, *parts[k:]))), None)
    return cache[key]


def making_function(source_dir, chain, source=None):
    """The project's function whose written body makes the reference of this inline chain: named from
    the source by where its body lies (the optimiser's names for inlined frames differ by build),
    else as the line table has it; "?" without line information. A batch's line table may name the
    batch's own source for a member's lines: they are then `source`'s (the member the reference
    counts for, see members_making)."""
    for function, file, line in chain:
        if source and UNITY_SOURCE.search(file):
            file = os.path.join(source_dir, source)
        if not file.startswith(SYSTEM_FOLDERS):
            mine = project_file(source_dir, file)
            return (function_at(mine, line) if mine else None) or function or "?"
    return "?"


def _code_only(text):
    """The text with comments, string and character literals and preprocessor lines blanked (their
    newlines kept, so line numbers stay), for a scan of the braces."""
    out, i, n = [], 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and (text[i] != "\n" or text[i - 1] == "\\"):
                out.append("\n" if text[i] == "\n" else " ")
                i += 1
            continue
        if c == "\n":
            line_start = True
        elif not c.isspace():
            line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        raw = re.match(r'R"([^(\s]*)\(', text[i:i + 20]) if c == "R" and (i == 0 or not text[i - 1].isalnum()) else None
        if raw:
            end = text.find(")" + raw.group(1) + '"', i)
            end = n if end < 0 else end + len(raw.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", "", text[i:end]))
            i = end
            continue
        if c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum() and text[i + 1:i + 2].isalnum()):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


_HEAD_NAME = re.compile(r"((?:[A-Za-z_]\w*\s*::\s*)*~?\s*(?:operator\s*[^\s(]+|[A-Za-z_]\w*))\s*(?:<[^()]*>)?\s*$")
_SCOPE = re.compile(r"\b(namespace|extern|class|struct|union|enum)\b")


def function_lines(path, cache={}):
    """[(first line, last line, name)] of each function body written in the file at `path`, by a
    scan of its braces: the name as written at the definition ("CreateFileW",
    "folder_handle::create_file"), with the namespaces and the class it is defined in before it
    ("qorv::filesystem::folder_handle::create_file", "qorv::winapi::(anonymous namespace)::spawn"),
    so that two functions of one written name in two namespaces are told apart; a lambda's body is
    part of the function it is written in."""
    if path in cache:
        return cache[path]
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = _code_only(f.read())
    except OSError:
        cache[path] = []
        return []
    found, stack, head, line = [], [], [], 1
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\n":
            line += 1
        if stack and stack[-1][0] == "function":
            if c == "{":
                stack.append(("block", None, line))
            elif c == "}":
                kind, name, first = stack.pop()
                found.append((first, line, name))
            i += 1
            continue
        if stack and stack[-1][0] == "block":
            if c == "{":
                stack.append(("block", None, line))
            elif c == "}":
                stack.pop()
            i += 1
            continue
        if c == "{":
            words = "".join(head)
            scope = _SCOPE.search(words.split("(", 1)[0])
            if "(" in words and not (scope and scope.group(1) in ("namespace", "extern")):
                before = words
                # A constructor's member initialised with braces: part of its head, not its body.
                if re.search(r"\)[^()]*[^:]:[^:]", before) and re.search(r"[\w>]\s*$", before):
                    depth, j = 0, i
                    while j < len(text):
                        depth += {"{": 1, "}": -1}.get(text[j], 0)
                        line += text[j] == "\n"
                        if depth == 0:
                            break
                        j += 1
                    head.append(text[i:j + 1].replace("\n", " "))
                    i = j + 1
                    continue
                depth, k = 0, None
                for j, ch in enumerate(before):
                    if ch == "(" and depth == 0:
                        k = j
                        break
                name = _HEAD_NAME.search(before[:k]) if k is not None else None
                name = re.sub(r"\s+", "", name.group(1)) if name else "?"
                outer = [n for kind, n, _ in stack if kind in ("class", "namespace") and n]
                stack.append(("function", "::".join(outer + [name]), line))
            elif scope and scope.group(1) in ("class", "struct", "union"):
                named = re.search(r"\b(?:class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)", words)
                stack.append(("class", named.group(1) if named else None, line))
            elif scope and scope.group(1) == "namespace":
                named = re.search(r"\bnamespace\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_][\w:\s]*?)\s*$", words)
                stack.append(("namespace", re.sub(r"\s+", "", named.group(1)) if named else "(anonymous namespace)",
                              line))
            elif scope and scope.group(1) == "extern":
                stack.append(("scope", None, line))
            else:
                stack.append(("block", None, line))
            head = []
        elif c == "}":
            if stack:
                stack.pop()
            head = []
        elif c == ";":
            head = []
        else:
            head.append(c)
        i += 1
    cache[path] = found
    return found


def function_at(path, line):
    """The function whose body holds `line` of the file at `path` (see function_lines), or None."""
    best = None
    for first, last, name in function_lines(path):
        if first <= line <= last and (best is None or first >= best[0]):
            best = (first, name)
    return best[1] if best else None
