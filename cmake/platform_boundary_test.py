#!/usr/bin/env python3
"""Test of platform_boundary.py: each route across the platform boundary, planted in a small project
built with the project's compiler, is named under the header or call it reaches (a Linux header
included directly or handed on by a project header, a stand-in header handed on by a platform-named
header, a Linux call declared by a standard header); test code, a Linux header a platform-named
header includes and an include the preprocessor skips pass; an allowance must match what is there.

Usage: platform_boundary_test.py [CMAKE MAKE_PROGRAM C_COMPILER CXX_COMPILER]
(exits 1 naming each case that went wrong)
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_boundary  # noqa: E402
import product_objects  # noqa: E402

STAND_IN_ONLY = {"winapi/path_mapping.h", "winapi/machine_root.h"}

TREE = {
    # The stand-in: a platform-named header of its own parts, one that hands on a stand-in header,
    # one built on Linux's sockets, and a header nobody classified.
    "winapi/include/windows.h": "#pragma once\n#include \"winapi/files.h\"\n",
    "winapi/include/winapi/files.h": "#pragma once\ninline int files() { return 1; }\n",
    "winapi/include/shlobj.h": "#pragma once\n#include \"winapi/files.h\"\n#include \"winapi/path_mapping.h\"\n",
    "winapi/include/ws2tcpip.h": "#pragma once\n#include <sys/socket.h>\n",
    "winapi/include/winapi/path_mapping.h": "#pragma once\ninline int mapping() { return 2; }\n",
    "winapi/include/winapi/machine_root.h": "#pragma once\ninline int root() { return 3; }\n",
    "winapi/include/winapi/orphan.h": "#pragma once\n",
    "winapi/src/stand_in.cpp": "#include <unistd.h>\nint stand_in() { return ::getpid(); }\n",
    # A public header of a product library that hands on a Linux header.
    "app/include/app/mutex.h": "#pragma once\n#include <pthread.h>\n",
    "app/include/app/rw_lock.h": "#pragma once\n#include \"app/mutex.h\"\n",
}
# product source -> (text, the crossing the check must name there)
PLANTED = {
    "direct_unistd.cpp": ("#include <unistd.h>\nint f() { return 0; }\n", "unistd.h"),
    "via_header.cpp": ("#include \"app/rw_lock.h\"\nint f() { return 0; }\n", "pthread.h"),
    "via_platform.cpp": ("#include <shlobj.h>\nint f() { return mapping(); }\n", "winapi/path_mapping.h"),
    "stand_in_direct.cpp": ("#include \"winapi/machine_root.h\"\nint f() { return root(); }\n",
                            "winapi/machine_root.h"),
    "setenv.cpp": ("#include <cstdlib>\nint f() { return ::setenv(\"A\", \"B\", 1); }\n", "setenv"),
    "realpath.cpp": ("#include <cstdlib>\nchar* f(const char* n) { return ::realpath(n, nullptr); }\n", "realpath"),
}
CLEAN = {
    "app/src/clean.cpp": "#if 0\n#include <fcntl.h>\n#endif\n#include <windows.h>\n#include <cstdlib>\n"
                         "int g() { return files() + static_cast<int>(std::strtol(\"1\", nullptr, 10)); }\n",
    "app/src/sockets.cpp": "#include <ws2tcpip.h>\nint h() { return AF_INET; }\n",
    "app/tests/planted_test.cpp": "#include <unistd.h>\n#include \"winapi/path_mapping.h\"\nint t() { return ::getpid(); }\n",
}


def run_main(root, build, allowed):
    return product_objects.run_check(platform_boundary, [root, build], allowed)


def main():
    platform_boundary.STAND_IN_ONLY = STAND_IN_ONLY
    wrong = []
    files = dict(TREE, **CLEAN, **{"app/src/" + name: text for name, (text, _) in PLANTED.items()})
    with tempfile.TemporaryDirectory() as root:
        build = product_objects.build_project(root, files, sys.argv[1:5])
        found, missing, objects = platform_boundary.crossings(root, build)
        for name, (_, expected) in PLANTED.items():
            if expected not in found.get("app/src/" + name, {}):
                wrong.append(f"not seen: app/src/{name} reaching {expected}; found {found.get('app/src/' + name)}")
        for clean in CLEAN:
            if clean in found:
                wrong.append(f"taken for a crossing: {clean} {found[clean]}")
        if missing:
            wrong.append(f"not built: {missing}")
        problems = platform_boundary.stand_in_problems(root)
        for header in ("shlobj.h -> winapi/path_mapping.h", "winapi/orphan.h"):
            if not any(header in p for p in problems):
                wrong.append(f"the stand-in's own headers: nothing said of {header}")
        # The allow-list on its own, without the planted stand-in headers' faults.
        platform_boundary.stand_in_problems = lambda _: []
        exact = {s: set(names) for s, names in found.items()}
        cases = [
            ("no allowance", {}, 1, ": reaches "),
            ("an allowance of each crossing there", exact, 0, ""),
            ("an allowance of a crossing no longer there", dict(exact, **{"app/src/clean.cpp": {"unistd.h"}}), 1,
             "app/src/clean.cpp: unistd.h on the allow-list but no longer reached"),
            ("an allowance of a file that is not there", dict(exact, **{"app/src/gone.cpp": {"unistd.h"}}), 1,
             "app/src/gone.cpp: on the allow-list but no such product source"),
        ]
        for name, allowed, expected, said in cases:
            rc, out = run_main(root, build, allowed)
            if rc != expected or said not in out:
                wrong.append(f"{name}: exit {rc}, not {expected}, or {said!r} not said:\n{out}")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
