#!/usr/bin/env python3
"""Test of source_names.py: each case plants files in a small tree and expects the check to name
exactly the planted faults (none for the cases it must let pass).

Usage: source_names_test.py (exits 1 naming each case that went wrong)
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "source_names.py")

SAID = "// What this file holds.\n"
CLEAN = {
    "lib/include/lib/a.h": "#pragma once\n",
    "lib/src/a.cpp": SAID + "int a;\n",
    "other/src/b.cc": "/* What this file holds. */\nint b;\n",
    "other/include/other/b.h": "#pragma once\n",
}
# name -> (planted files, the words each expected line holds; an empty list: the tree passes)
CASES = {
    "clean tree": ({}, []),
    "header name twice in two libraries": (
        {"other/include/other/a.h": "#pragma once\n"},
        [["header name held twice: a.h", "lib/include/lib/a.h", "other/include/other/a.h"]]),
    "header name twice in one library's include and src": (
        {"lib/src/a.h": "#pragma once\n"}, [["header name held twice: a.h"]]),
    "a .hpp twice": ({"lib/include/lib/c.hpp": "", "other/src/c.hpp": ""}, [["c.hpp"]]),
    "source opening with code": ({"lib/src/c.cpp": "#include \"lib/a.h\"\n// late\n"}, [["lib/src/c.cpp"]]),
    "source opening with a blank line": ({"lib/src/c.cpp": "\n" + SAID}, [["lib/src/c.cpp"]]),
    "empty source": ({"other/src/d.cc": ""}, [["other/src/d.cc"]]),
    "source opening with a comment after blanks": ({"lib/src/c.cpp": "  " + SAID}, []),
    # Test locations are not product code: their names and openings are their own business.
    "test locations": (
        {"lib/tests/a.h": "", "lib/tests/a_test.cpp": "int t;\n", "bench/a.h": "", "bench/b.cpp": "int x;\n",
         "fuzz/a.h": "", "fuzz/f.cpp": "int f;\n", "test_support/include/test_support/a.h": "",
         "cmake/test_pch.cpp": "int p;\n", "lib/src/tests/a.h": ""},
        []),
    "build and hidden folders": (
        {"build/default/gen/a.h": "", "build-tsan/x.cpp": "int x;\n", ".git/a.h": ""}, []),
    "a build-named folder below the top is product": (
        {"lib/src/build/x.cpp": "int x;\n"}, [["lib/src/build/x.cpp"]]),
    "several faults at once": (
        {"other/include/other/a.h": "", "lib/src/c.cpp": "int c;\n"},
        [["a.h", "lib/include/lib/a.h"], ["lib/src/c.cpp"]]),
}


def run_case(planted):
    with tempfile.TemporaryDirectory(prefix="source_names_test.") as root:
        for relative, text in {**CLEAN, **planted}.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        result = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    lines = [line for line in result.stdout.splitlines() if line.startswith(("header name", "opens with"))]
    return result.returncode, lines


def main():
    failed = []
    for name, (planted, expected) in CASES.items():
        code, lines = run_case(planted)
        want_code = 1 if expected else 0
        unmatched = [words for words in expected if not any(all(w in line for w in words) for line in lines)]
        if code != want_code or len(lines) != len(expected) or unmatched:
            failed.append(f"{name}: exit {code} (wanted {want_code}), reported {lines}, missing {unmatched}")
    for line in failed:
        print(line)
    print(f"{len(CASES) - len(failed)} of {len(CASES)} cases as expected")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
