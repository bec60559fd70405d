#!/usr/bin/env python3
"""No two test sources of one program share a file-local name (unnamed namespace, static, macro,
namespace alias): in a unity batch they are one file, where a second definition fails to compile
or, worse, a call binds silently to the other source's overload. Which sources share a batch
follows the batch size and the sources' order, so the whole program is judged, whichever batch
each source lands in. Reads the member lists of a built tree's batches; names come from
universal-ctags.
    test_batch_names.py BUILD_FOLDER"""
import collections
import glob
import json
import os
import re
import shutil
import subprocess
import sys

# Kinds that declare a name at namespace scope; members and locals stay inside their own scope.
KINDS = {"function", "variable", "class", "struct", "union", "enum", "typedef", "alias", "macro"}
# Found by the test framework by its name (argument-dependent lookup): an overload for each type
# printed is what it asks for.
FRAMEWORK_HOOKS = {"PrintTo"}
ALIAS = re.compile(r"namespace\s+(\w+)\s*=\s*([\w:]+)\s*;")
TYPE_ALIAS = re.compile(r"using\s+(\w+)\s*=\s*(.*?)\s*;")
# A namespace-scope constant has internal linkage without `static`.
CONSTANT = re.compile(r"\bconst(expr|init)?\b")


def programs(build):
    """{program folder: [member sources and the headers they include from their own folders]} of
    the test programs' batches (sources under a tests/ or fuzz/ folder)."""
    found = collections.defaultdict(list)
    for batch in glob.glob(os.path.join(build, "**", "Unity", "unity_*_cxx.cxx"), recursive=True):
        with open(batch, encoding="utf-8") as f:
            members = re.findall(r'^#include "(.*)"$', f.read(), re.M)
        if members and all(re.search(r"/(tests|fuzz)/", m) for m in members):
            found[os.path.relpath(os.path.dirname(os.path.dirname(batch)), build)] += members
    # A header of the sources' own folder is included into the batch once, its names beside theirs.
    for program, members in found.items():
        for source in members:
            with open(source, encoding="utf-8", errors="replace") as f:
                for name in re.findall(r'^\s*#\s*include\s*"([^"]+)"', f.read(), re.M):
                    header = os.path.normpath(os.path.join(os.path.dirname(source), name))
                    if os.path.isfile(header) and header not in members:
                        members.append(header)
    return found


def definition(path, line):
    """A macro's whole definition from its line on (ctags keeps only its name); None for one its
    source takes back (#undef) further on, which no later source sees."""
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()[line - 1:]
    name = re.match(r"\s*#\s*define\s+(\w+)", lines[0])
    if name and any(re.match(rf"\s*#\s*undef\s+{name.group(1)}\b", later) for later in lines[1:]):
        return None
    text = ""
    for part in lines:
        text += part.rstrip("\\").strip() + " "
        if not part.rstrip().endswith("\\"):
            break
    return " ".join(text.split())


def file_local_names(ctags, sources):
    """{name: {source: {what it is}}}: a definition's own text for a macro or an alias (the same
    text twice is one name), the source itself for anything else."""
    out = subprocess.run([ctags, "--languages=C++", "--kinds-C++=+pA", "--fields=+fKns", "--output-format=json",
                          "-o", "-"] + sources, check=True, capture_output=True, text=True).stdout
    found = []
    opened = collections.defaultdict(set)
    for line in out.splitlines():
        tag = json.loads(line)
        kind, scope, scope_kind = tag.get("kind"), tag.get("scope", ""), tag.get("scopeKind")
        if kind == "namespace" and not tag["name"].startswith("__anon"):
            outer = "::".join(part for part in scope.split("::") if part and not part.startswith("__anon"))
            opened[f"{outer}::{tag['name']}" if outer else tag["name"]].add(tag["path"])
        if kind not in KINDS or scope_kind not in (None, "namespace"):
            continue
        pattern = tag.get("pattern", "")
        name = tag["name"].split("::")[-1]
        if kind == "macro":
            what = definition(tag["path"], tag["line"])
            if what is None:
                continue
        elif kind == "alias":
            alias = ALIAS.search(pattern)
            if not alias:
                continue
            name, what = alias.group(1), alias.group(2).lstrip(":")
        elif "__anon" in scope and kind == "typedef" and TYPE_ALIAS.search(pattern):
            # The same type under the same name again is one name.
            what = TYPE_ALIAS.search(pattern).group(2).lstrip(":")
        elif "__anon" in scope or (kind in ("function", "variable") and tag.get("file")) or \
                (kind == "variable" and CONSTANT.search(pattern.split(name)[0])):
            # A macro's use at the start of a line (TEST_F(...) {) reads as a function definition.
            if kind == "function" and re.match(rf"/\^\s*{re.escape(name)}\s*\(", pattern):
                continue
            what = tag["path"]
        else:
            continue
        found.append((name, scope, tag["path"], what))
    # Names are judged by their own name, whatever namespace holds them: a using-directive of one
    # source reaches the later sources of its batch, and the namespace it names with it. A
    # namespace that only one source opens is that source's own (its names stay behind its name).
    names = collections.defaultdict(lambda: collections.defaultdict(set))
    for name, scope, path, what in found:
        named = "::".join(part for part in scope.split("::") if part and not part.startswith("__anon"))
        if named and opened.get(named) == {path}:
            continue
        names[name][path].add(what)
    return names


def shared(build, ctags):
    """[program: name: sources] of every file-local name two of a program's sources define apart."""
    wrong = []
    for program, sources in sorted(programs(build).items()):
        for name, where in sorted(file_local_names(ctags, sorted(set(sources))).items()):
            if len(where) > 1 and name not in FRAMEWORK_HOOKS and len(set().union(*where.values())) > 1:
                wrong.append(f"{program}: {name}: " + " ".join(sorted(where)))
    return wrong


def main():
    ctags = shutil.which("ctags-universal") or shutil.which("ctags")
    if not ctags:
        print("universal-ctags is not installed (scripts/install-deps.sh all)")
        return 1
    build = sys.argv[1]
    if not programs(build):
        print(f"no test program's batch in {build}: nothing judged")
        return 1
    wrong = shared(build, ctags)
    for line in wrong:
        print(line)
    if wrong:
        print("Each name above is defined apart by two sources of one test program: rename one, "
              "whichever batch each lands in.")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
