#!/usr/bin/env python3
"""Test of following_calls.py: each spelling of a following call planted in a privileged folder
fails the check, the no-follow layer's own calls pass, and an allowance must match what is there.

Usage: following_calls_test.py  (exits 1 naming each case that went wrong)
"""
import contextlib
import io
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import following_calls  # noqa: E402

PLANTED = [
    "fs::canonical(destination);",
    "qorv::filesystem::remove_all(destination, ec);",
    "auto remove = &fs::remove_all;",
    "using fs::exists;",
    "using ::std::filesystem::remove_all;",
    "using namespace fs;",
    "namespace files = fs;",
    "namespace files = ::qorv::filesystem;",
    "FILE* f = _wfopen(L\"x\", L\"w\");",
    "std::wofstream out(destination);",
    "std::basic_ofstream<char> out(destination);",
    "CreateFile2(destination, GENERIC_WRITE, 0, CREATE_ALWAYS, nullptr);",
    "MoveFileExA(\"a\", \"b\", 0);",
    "CreateHardLinkW(destination, source, nullptr);",
]

CLEAN = ("fs::remove_all_no_follow(destination, ec);\n"
         "fs::copy_file_no_follow(source, destination, ec);\n"
         "const auto options = fs::copy_options::overwrite_existing;\n"
         "// fs::canonical(destination) in a comment\n"
         "namespace fs = qorv::filesystem;\n")


def run(body, allowed):
    """The check's exit code over a tree whose installer/src/a.cpp holds `body`."""
    with tempfile.TemporaryDirectory() as root:
        for folder in following_calls.FOLDERS:
            os.makedirs(os.path.join(root, folder, "src"))
            with open(os.path.join(root, folder, "src", "a.cpp" if folder == "installer" else "b.cpp"), "w") as f:
                f.write(body if folder == "installer" else CLEAN)
        following_calls.ALLOWED = allowed
        argv = sys.argv
        sys.argv = ["following_calls.py", root]
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                return following_calls.main()
        finally:
            sys.argv = argv


def main():
    wrong = []
    if run(CLEAN, {}) != 0:
        wrong.append("the no-follow layer's calls fail the check")
    for line in PLANTED:
        if run(CLEAN + line + "\n", {}) != 1:
            wrong.append("not refused: " + line)
    one = "installer/src/a.cpp"
    cases = [
        ("an allowed call", CLEAN + "fs::exists(p);\n", {one: {"exists": 1}}, 0),
        ("an allowance above the calls there", CLEAN, {one: {"exists": 1}}, 1),
        ("an allowance of a file that is not there", CLEAN, {"installer/src/gone.cpp": {"exists": 1}}, 1),
    ]
    for name, body, allowed, expected in cases:
        if run(body, allowed) != expected:
            wrong.append(f"{name}: not {expected}")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
