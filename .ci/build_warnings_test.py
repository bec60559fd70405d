#!/usr/bin/env python3
"""CI's warning check (.ci/build-warnings) over one build log per case: each kind of warning a build
prints fails it, named; what only looks like one, and the tests' own output after ctest's first
line, do not. Usage: build_warnings_test.py [PATH TO build-warnings]"""
import os
import subprocess
import sys
import tempfile

SCRIPT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                             "build-warnings")
BUILD = "[1/3] Building CXX object winapi/CMakeFiles/qorv_winapi.dir/src/files.cpp.o\n"
TESTS = "Test project /work/build/default\n    Start 1: Warnings.Printed\n"
# (case, log, the warning lines it must name)
CASES = [
    ("compiler", BUILD + "winapi/src/files.cpp:3:5: warning: unused variable 'x' [-Wunused-variable]\n",
     ["winapi/src/files.cpp:3:5: warning: unused variable 'x' [-Wunused-variable]"]),
    ("linker", BUILD + "/usr/bin/ld: warning: a.o: missing .note.GNU-stack section implies executable stack\n",
     ["/usr/bin/ld: warning: a.o: missing .note.GNU-stack section implies executable stack"]),
    ("schema compiler at the line's start", "warning: Import qorv/protocol/util.proto is unused.\n",
     ["warning: Import qorv/protocol/util.proto is unused."]),
    ("precompiled header refused", "cc1plus: warning: x.gch: not used because `A' not defined [-Winvalid-pch]\n",
     ["cc1plus: warning: x.gch: not used because `A' not defined [-Winvalid-pch]"]),
    ("a warning before the tests, none in them", BUILD + "ld.lld: warning: x\n" + TESTS + "t.cpp:1: warning: y\n",
     ["ld.lld: warning: x"]),
    ("only the tests' output warns", BUILD + TESTS + "t.cpp:1:1: warning: printed by a test\n", []),
    ("names and errors that are no warning", BUILD.replace("files", "warning_texts")
     + "[2/3] Building CXX object fuzz/warning: x\nsrc/a.cpp:1:1: error: no warning:here\n" + "nowarning: z\n"
     + "src/a.cpp:2:1: error: expected no warning: here\n"
     # A warning is "warning: " with its space, as every tool prints it.
     + "src/a.cpp:3:1: error: no key 'build: warning:x'\n", []),
    ("ctest's first words inside a build line end nothing", BUILD + "-- Test project files: 3\n"
     + "a.cpp:1:1: warning: after it [-Wshadow]\n", ["a.cpp:1:1: warning: after it [-Wshadow]"]),
    ("a clean build", BUILD + TESTS, []),
]


def main():
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for case, text, named in CASES:
            log = os.path.join(folder, "build.log")
            with open(log, "w", encoding="utf-8") as f:
                f.write(text)
            run = subprocess.run([SCRIPT, log], capture_output=True, text=True)
            expected = 1 if named else 0
            if run.returncode != expected or run.stdout.splitlines() != named:
                failures.append(f"{case}: exit {run.returncode} (not {expected}), named {run.stdout.splitlines()} "
                                f"(not {named})")
        # A log that cannot be read, or read to its end, is no clean build.
        for case, path in (("no log", os.path.join(folder, "none.log")), ("a folder for a log", folder)):
            run = subprocess.run([SCRIPT, path], capture_output=True, text=True)
            if run.returncode != 2:
                failures.append(f"{case}: exit {run.returncode}, not 2 (it would read as clean)")
    print("\n".join(failures) or f"{len(CASES)} logs judged as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
