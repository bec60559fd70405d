"""The product's object files of a build and what each one references, for the checks that judge
what the code calls and reaches rather than how it is spelt (following_calls.py,
platform_boundary.py).

Product code is every target with a written source outside the test locations (a `tests` folder
anywhere, bench/, fuzz/, test_support/, cmake/); all of such a target's objects are product, so a
tests folder inside a library's sources is checked like the rest, and so is its generated code.
An object stands for the source it was compiled from: calls made in a header's inline code count
for each source that compiles them.
"""
import ast
import concurrent.futures
import contextlib
import io
import json
import os
import re
import shlex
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


def product_objects(source_dir, build_dir):
    """{source path from the source root: [object paths]} of the product targets, and the sources
    whose object is missing (not built yet)."""
    source_dir = os.path.realpath(source_dir)
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    targets = {}
    for entry in entries:
        output = _output_of(entry)
        if not output.endswith(".o"):
            continue
        match = OBJECT.search(output)
        source = os.path.relpath(os.path.realpath(os.path.join(entry["directory"], entry["file"])), source_dir)
        obj = os.path.normpath(os.path.join(entry["directory"], output))
        targets.setdefault(match.group(1) if match else output, []).append((source.replace(os.sep, "/"), obj))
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
    name = re.sub(r"\[abi:\w+\]", "", demangled)
    name = re.sub(r"\b(?:__cxx11|_V2|__1)::", "", name)
    name = re.sub(r"\bfmt::v\d+::", "fmt::", name)
    name = _strip_templates(name.replace("operator<", "operator").replace("operator>", "operator"))
    name = name.split("(", 1)[0].strip()
    return name.split(" ")[-1]


def header_dependencies(build_dir):
    """{object path: [header paths]} as the compiler reported them at the last build (ninja's log
    of the dependency output), so conditional and macro includes count as the compiler saw them."""
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], check=True, capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if line and not line[0].isspace():
            current = os.path.abspath(os.path.join(build_dir, line.split(": #deps", 1)[0]))
            deps[current] = []
        elif line.strip() and current:
            deps[current].append(os.path.abspath(os.path.join(build_dir, line.strip())))
    return deps


def build_project(root, files, tools=(), flags="", folder_flags=None, build_name="build"):
    """Writes `files` ({path: text}) and a CMake project compiling every .c, .cpp and .cxx below each
    top folder's src/ into a library of that folder and those below its tests/ into a library of
    the tests, every top folder's include/ seen by all, then builds it with `tools` (cmake, the make
    program, the C and C++ compilers: the project's own, from its CTest line). `flags` go to every
    compile; `folder_flags` ({folder: flags}) to the sources below a folder as well, so that one
    configure and one parallel build serve plants that need other flags (a sanitizer's). Returns
    the build folder."""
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
RELOCATION_SECTION = re.compile(r"^Relocation section '\.rela(\S+)'")


def _chains(obj, wanted):
    """[(name, [(function, file, line)])] of the references in `obj` that `wanted` takes (given a symbol's
    plain name and its whole demangled name, it returns the name to judge it by, or None), each with the inline chain at the referencing instruction, innermost frame
    first: the source lines that wrote it, wherever the optimiser inlined what, so they are the
    same in every build of the source. A reference without line information has an empty chain."""
    out = subprocess.run(["readelf", "-rW", "-C", obj], check=True, capture_output=True, text=True).stdout
    sections, section = {}, None
    for line in out.splitlines():
        head = RELOCATION_SECTION.match(line)
        if head:
            section = head.group(1) if not head.group(1).startswith((".debug", ".eh_frame")) else None
            continue
        match = RELOCATION.match(line)
        if section and match and not match.group(2).startswith(NOT_CALLS):
            name = wanted(plain_name(match.group(2)), match.group(2))
            if name:
                sections.setdefault(section, []).append((match.group(1), name))
    result = []
    for section, refs in sections.items():
        out = subprocess.run(["addr2line", "-a", "-i", "-f", "-C", "-j", section, "-e", obj, *(o for o, _ in refs)],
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
        result += [(name, chain) for (_, name), chain in zip(refs, chains)]
    return result


def chains(objects, wanted, jobs=None):
    """{source: [(plain name, chain)]} (see _chains) over each source's objects, read in parallel."""
    jobs = max(1, jobs or int(os.environ.get("QORV_JOBS", "3")))
    pairs = [(source, obj) for source, objs in objects.items() for obj in objs]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        found = list(pool.map(lambda pair: _chains(pair[1], wanted), pairs))
    result = {source: [] for source in objects}
    for (source, _), refs in zip(pairs, found):
        result[source] += refs
    return result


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


def making_function(source_dir, chain):
    """The project's function whose written body makes the reference of this inline chain: named from
    the source by where its body lies (the optimiser's names for inlined frames differ by build),
    else as the line table has it; "?" without line information."""
    for function, file, line in chain:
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
    "folder_handle::create_file"), with the class it is defined in before it; a lambda's body is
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
                classes = [n for kind, n, _ in stack if kind == "class" and n]
                stack.append(("function", "::".join(classes + [name]), line))
            elif scope and scope.group(1) in ("class", "struct", "union"):
                named = re.search(r"\b(?:class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)", words)
                stack.append(("class", named.group(1) if named else None, line))
            elif scope and scope.group(1) in ("namespace", "extern"):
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
