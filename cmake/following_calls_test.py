#!/usr/bin/env python3
"""Test of following_calls.py: every spelling of a following call, planted in a small project built
with the project's compiler, is refused under the symbol it ends in; test code and the no-follow
forms pass; an allowance must match what is there and give its reason.

Usage: following_calls_test.py [CMAKE MAKE_PROGRAM C_COMPILER CXX_COMPILER]
(exits 1 naming each case that went wrong)
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import following_calls  # noqa: E402
import product_objects  # noqa: E402

LAYER_H = """#pragma once
#include <string>
namespace qorv::filesystem {
struct path { path(const char*); std::string text; };
bool exists(const path& p);
bool write_file(const path& p, const std::string& data);
void remove_all_no_follow(const path& p);
}
typedef int BOOL;
typedef unsigned long DWORD;
BOOL SetFileAttributesW(const wchar_t* name, DWORD attributes);
DWORD SetNamedSecurityInfoW(wchar_t* name, int type, DWORD what, void* owner, void* group, void* dacl, void* sacl);
void* CreateFileW(const wchar_t* name, DWORD access, DWORD share, void* sa, DWORD how, DWORD flags, void* tmpl);
"""
FS = "#include <filesystem>\n#include <cstdio>\n#include <fstream>\n#include \"layer.h\"\nnamespace fs = std::filesystem;\n"

# file -> (body, the allowance name the check must find there)
PLANTED = {
    "adl.cpp": ("void f(const fs::path& p) { remove_all(p); }", "std::filesystem::remove_all"),
    "after_url.cpp": ("const char* f(const fs::path& p) { const char* u = \"http://host/x\"; fs::remove(p);\n"
                      "  return u; }", "std::filesystem::remove"),
    "split.cpp": ("void f(const fs::path& p) { std::filesystem::\n    rename(p, p); }", "std::filesystem::rename"),
    "std_rename.cpp": ("int f(const char* a) { return std::rename(a, a); }", "rename"),
    "std_remove.cpp": ("int f(const char* a) { return std::remove(a); }", "remove"),
    "global_rename.cpp": ("int f(const char* a) { return ::rename(a, a); }", "rename"),
    "permissions.cpp": ("void f(const fs::path& p) { fs::permissions(p, fs::perms::owner_all); }",
                        "std::filesystem::permissions"),
    "resize.cpp": ("void f(const fs::path& p) { fs::resize_file(p, 0); }", "std::filesystem::resize_file"),
    "write_time.cpp": ("void f(const fs::path& p, fs::file_time_type t) { fs::last_write_time(p, t); }",
                       "std::filesystem::last_write_time"),
    "symlink.cpp": ("void f(const fs::path& p) { fs::create_symlink(p, p); }", "std::filesystem::create_symlink"),
    "attributes.cpp": ("int f(const wchar_t* n) { return SetFileAttributesW(n, 0); }", "SetFileAttributesW"),
    "security.cpp": ("DWORD f(wchar_t* n) { return SetNamedSecurityInfoW(n, 1, 4, 0, 0, 0, 0); }",
                     "SetNamedSecurityInfoW"),
    "create_file.cpp": ("void* f(const wchar_t* n) { return CreateFileW(n, 0, 0, 0, 3, 0, 0); }", "CreateFileW"),
    "macro.cpp": ("#define WIPE(x) fs::remove_all(x)\nvoid f(const fs::path& p) { WIPE(p); }",
                  "std::filesystem::remove_all"),
    "alias.cpp": ("namespace files = std::filesystem;\nusing files::copy_file;\n"
                  "bool f(const fs::path& p) { return copy_file(p, p); }", "std::filesystem::copy_file"),
    "address.cpp": ("using remover = std::uintmax_t (*)(const fs::path&);\n"
                    "remover f() { return static_cast<remover>(&fs::remove_all); }", "std::filesystem::remove_all"),
    "plant.cxx": ("std::FILE* f(const char* n) { return std::fopen(n, \"w\"); }", "fopen"),
    "inl_user.cpp": ("#include \"spelt.inl\"\nvoid f(const fs::path& p) { spelt(p); }", "std::filesystem::create_directories"),
    "tests/in_product.cpp": ("#include <unistd.h>\nint f(const char* n) { return ::unlink(n); }", "unlink"),
    "open.cpp": ("#include <fcntl.h>\n#include <sys/stat.h>\nint f(const char* n) { return ::open(n, O_RDONLY) + "
                 "::chmod(n, 0); }", "open"),
    "chmod.cpp": ("#include <sys/stat.h>\nint f(const char* n) { return ::chmod(n, 0); }", "chmod"),
    "wfstream.cpp": ("bool f(const fs::path& p) { std::wfstream s(p); return s.good(); }", "std::basic_fstream"),
    "ofstream.cpp": ("void f(const fs::path& p) { std::ofstream s(p); s << 1; }", "std::basic_ofstream"),
    "ifstream.cpp": ("int f(const char* n) { std::ifstream s(n); return s.get(); }", "std::basic_ifstream"),
    "exists.cpp": ("bool f(const fs::path& p) { return fs::exists(p); }", "std::filesystem::status"),
    "layer.cpp": ("bool f(const qorv::filesystem::path& p) { return qorv::filesystem::write_file(p, \"x\"); }",
                  "qorv::filesystem::write_file"),
    "layer_adl.cpp": ("bool f(const qorv::filesystem::path& p) { return exists(p); }", "qorv::filesystem::exists"),
}
CLEAN = ("bool f(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)) && !fs::read_symlink(p).empty(); }\n"
         "void g(const qorv::filesystem::path& p) { qorv::filesystem::remove_all_no_follow(p); }\n"
         "// fs::remove_all(p) in a comment\nconst char* h() { return \"fs::rename(a, b)\"; }\n")


def files():
    tree = {"lib/include/layer.h": LAYER_H, "lib/src/clean.cpp": FS + CLEAN,
            "lib/src/spelt.inl": "inline void spelt(const fs::path& p) { fs::create_directories(p); }\n",
            # A test program's calls are its own business.
            "lib/tests/planted_test.cpp": FS + "void t(const fs::path& p) { fs::remove_all(p); }\n"}
    for name, (body, _) in PLANTED.items():
        tree["lib/src/" + name] = FS + body + "\n"
    return tree


def run_main(root, build, allowed):
    return product_objects.run_check(following_calls, [root, build], allowed)


def main():
    wrong = []
    with tempfile.TemporaryDirectory() as root:
        build = product_objects.build_project(root, files(), sys.argv[1:5])
        found, missing, objects = following_calls.following(root, build)
        for name, (_, expected) in PLANTED.items():
            if expected not in found.get("lib/src/" + name, {}):
                wrong.append(f"not refused: lib/src/{name} ({expected}); found {sorted(found.get('lib/src/' + name, {}))}")
        for clean in ("lib/src/clean.cpp", "lib/tests/planted_test.cpp"):
            if clean in found:
                wrong.append(f"refused: {clean} {sorted(found[clean])}")
        if "lib/tests/planted_test.cpp" in objects:
            wrong.append("a test program's source was taken for product code")
        exact = {s: {"calls": sorted(calls), "why": "planted"} for s, calls in found.items()}
        one = "lib/src/adl.cpp"
        cases = [
            ("no allowance", {}, 1),
            ("an allowance of each call there", exact, 0),
            ("an allowance of a call not there", dict(exact, **{one: {"calls": exact[one]["calls"] + ["rename"],
                                                                     "why": "planted"}}), 1),
            ("an allowance of a file that is not there", dict(exact, **{"lib/src/gone.cpp": {
                "calls": ["rename"], "why": "planted"}}), 1),
            ("an allowance without its reason", dict(exact, **{one: {"calls": exact[one]["calls"],
                                                                     "why": following_calls.NEW}}), 1),
        ]
        read = following_calls.following
        following_calls.following = lambda *_: (found, missing, objects)  # the objects read once
        try:
            for name, allowed, expected in cases:
                rc, out = run_main(root, build, allowed)
                if rc != expected:
                    wrong.append(f"{name}: exit {rc}, not {expected}\n{out}")
        finally:
            following_calls.following = read
        # An object not built yet is not a pass.
        os.remove(objects[one][0])
        rc, out = run_main(root, build, exact)
        if rc != 1 or "not built" not in out:
            wrong.append("a missing object passed the check")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
