#!/usr/bin/env python3
"""Test of the rules an allowance holds a call's argument to (argument_rules.py), through both
checks that use them: each call whose argument decides where it leads is planted beside an
allowance of the product's form (a literal name, a literal number, an open mode, an option), once
with the argument the allowance names and once with another, in a small project built with the
project's compiler and again with each sanitizer preset's flags; the check must pass the first and
refuse the second, naming the argument, in every build. An allowance or a list entry of such a
call without its argument, and a path call on the list of references that take no path, fail.

Usage: argument_rules_test.py [CMAKE MAKE_PROGRAM C_COMPILER CXX_COMPILER]
(exits 1 naming each case that went wrong)
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import argument_rules  # noqa: E402
import following_calls  # noqa: E402
import following_calls_test  # noqa: E402
import outside_references  # noqa: E402
import product_objects  # noqa: E402

HEADERS = ("#include <dlfcn.h>\n#include <locale.h>\n#include <stdlib.h>\n#include <unistd.h>\n"
           "#include <sys/syscall.h>\n#include <fstream>\n#include <curl/curl.h>\n"
           "typedef int BOOL;\nBOOL SetEnvironmentVariableW(const wchar_t* name, const wchar_t* value);\n")
# plant -> (body, the check, the allowance (the product's form), what the check names there, or
# None where it passes). Each plant is a source of its own in lib/src.
FOLLOWING, OUTSIDE = "following_calls", "outside_references"
CASES = {
    # dlsym allowed for libcurl's fixed names (winapi/src/curl_library.cpp).
    "dlsym_default": ('void* f() { return dlsym(RTLD_DEFAULT, "open"); }', OUTSIDE,
                      ['dlsym("curl_easy_init")'], 'dlsym("open")'),
    "dlsym_passed_on": ("void* f(void* h, const char* n) { return dlsym(h, n); }", OUTSIDE,
                        ['dlsym("curl_easy_init")'], "dlsym(?)"),
    "dlsym_fixed": ('void* f(void* h) { return dlsym(h, "curl_easy_init"); }', OUTSIDE,
                    ['dlsym("curl_easy_init")'], None),
    # syscall allowed for membarrier only (utils/src/log.cpp).
    "syscall_openat": ('long f(const char* n) { return syscall(SYS_openat, AT_FDCWD, n, 0); }', FOLLOWING,
                       ["syscall(membarrier)"], "syscall(openat)"),
    "syscall_openat_reference": ('long f(const char* n) { return syscall(SYS_openat, AT_FDCWD, n, 0); }', OUTSIDE,
                                 ["syscall(membarrier)"], "syscall(openat)"),
    "syscall_passed_on": ("long f(long c) { return syscall(c, 0, 0, 0); }", FOLLOWING,
                          ["syscall(membarrier)"], "syscall(?)"),
    "syscall_membarrier": ("long f() { return syscall(SYS_membarrier, 0, 0, 0); }", FOLLOWING,
                           ["syscall(membarrier)"], None),
    # An input stream allowed to read (the stand-in's /proc readers, a key read by its name).
    "ifstream_truncating": ("int f(const char* n) { std::ifstream s(n, std::ios::out | std::ios::trunc); return s.get(); }",
                            FOLLOWING, ["std::basic_ifstream(read)"], "std::basic_ifstream(in|out|trunc)"),
    "ifstream_appending": ("int f(const char* n) { std::ifstream s; s.open(n, std::ios::app); return s.get(); }",
                           FOLLOWING, ["std::basic_ifstream(read)"], "std::basic_ifstream(in|app)"),
    "ifstream_mode_passed_on": ("int f(const char* n, std::ios::openmode m) { std::ifstream s(n, m); return s.get(); }",
                                FOLLOWING, ["std::basic_ifstream(read)"], "std::basic_ifstream(?)"),
    "ifstream_reading": ("int f(const char* n) { std::ifstream s(n, std::ios::binary); return s.get(); }",
                         FOLLOWING, ["std::basic_ifstream(read)"], None),
    # newlocale allowed for the literal "C.UTF-8" (utils/src/format.cpp, winapi/src/text.cpp).
    "newlocale_callers_name": ("locale_t f(const char* n) { return newlocale(LC_CTYPE_MASK, n, nullptr); }", OUTSIDE,
                               ['newlocale("C.UTF-8")'], "newlocale(?)"),
    "newlocale_folder": ('locale_t f() { return newlocale(LC_CTYPE_MASK, "/tmp/her", nullptr); }', OUTSIDE,
                         ['newlocale("C.UTF-8")'], 'newlocale("/tmp/her")'),
    "newlocale_fixed": ('locale_t f() { return newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr); }', OUTSIDE,
                        ['newlocale("C.UTF-8")'], None),
    # A proxy may be a local socket: the proxy options are path options, allowed by name.
    "curl_proxy_socket": ('int f(CURL* h) { return curl_easy_setopt(h, CURLOPT_PROXY, "socks5h://localhost/tmp/s"); }',
                          FOLLOWING, ["curl_easy_setopt(CURLOPT_CAINFO)"], "curl_easy_setopt(CURLOPT_PROXY)"),
    "curl_pre_proxy": ("int f(CURL* h, const char* p) { return curl_easy_setopt(h, CURLOPT_PRE_PROXY, p); }",
                       FOLLOWING, ["curl_easy_setopt(CURLOPT_PROXY)"], "curl_easy_setopt(CURLOPT_PRE_PROXY)"),
    "curl_proxy_allowed": ("int f(CURL* h, const char* p) { return curl_easy_setopt(h, CURLOPT_PROXY, p); }",
                           FOLLOWING, ["curl_easy_setopt(CURLOPT_PROXY)"], None),
    # setenv allowed for the demo machine's root variable (pindrel_demo_machine.cpp).
    "setenv_key_log": ('int f(const char* v) { return setenv("SSLKEYLOGFILE", v, 1); }', OUTSIDE,
                       ['setenv("QORV_MACHINE_ROOT")'], 'setenv("SSLKEYLOGFILE")'),
    "setenv_root": ('int f(const char* v) { return setenv("QORV_MACHINE_ROOT", v, 1); }', OUTSIDE,
                    ['setenv("QORV_MACHINE_ROOT")'], None),
    "platform_environment": ('BOOL f(const wchar_t* v) { return SetEnvironmentVariableW(L"SSLKEYLOGFILE", v); }',
                             FOLLOWING, ['SetEnvironmentVariableW("QORV_MACHINE_ROOT")'],
                             'SetEnvironmentVariableW("SSLKEYLOGFILE")'),
    "platform_environment_root": ('BOOL f(const wchar_t* v) { return SetEnvironmentVariableW(L"QORV_MACHINE_ROOT", v); }',
                                  FOLLOWING, ['SetEnvironmentVariableW("QORV_MACHINE_ROOT")'], None),
}
# Allowances that name a ruled call without its argument: each lets nothing through and fails.
BARE = {FOLLOWING: ("syscall_membarrier", "syscall"), OUTSIDE: ("newlocale_fixed", "newlocale")}
# Entries of the list of references that take no path that it must refuse, and one it keeps.
LIST_ENTRIES = {"fopen": "a path call", "std::filesystem::rename(std::filesystem::__cxx11::path const&, "
                "std::filesystem::__cxx11::path const&)": "a path call",
                "std::basic_ofstream<char, std::char_traits<char> >::open(char const*, std::_Ios_Openmode)":
                "its argument decides", "setenv": "its argument decides",
                "syscall": "its argument decides", "dlsym": "its argument decides", "memcpy": None,
                # A class allowed whole: none whose member takes a path or has its argument decide.
                "std::basic_ifstream<*>::*": "has members", "std::filesystem::*": "has members",
                "google::protobuf::RepeatedField<*>::*": None}


def copies():
    """{plant source: {build: its path}}: each plant once as written and once in a folder of each
    sanitizer preset's, compiled with that preset's flags."""
    found = {}
    for name in CASES:
        found[name] = {"default": f"lib/src/{name}.cpp"}
        for preset in following_calls_test.PRESETS:
            found[name][preset] = f"lib/src/{preset}/{name}.cpp"
    return found


def files():
    tree = {}
    for name, (body, _, _, _) in CASES.items():
        for path in copies()[name].values():
            tree[path] = HEADERS + "#include <fcntl.h>\n" + body + "\n"
    return tree


def verdicts(module, arguments, result, reader, allowed):
    """{source: output lines naming it} of the check `module`'s run with `allowed`, its reader
    answering `result`."""
    read = getattr(module, reader)
    setattr(module, reader, lambda *_: result)
    try:
        rc, out = product_objects.run_check(module, arguments, allowed)
    finally:
        setattr(module, reader, read)
    named = {}
    for line in out.splitlines():
        named.setdefault(line.split(":", 1)[0].split(" (", 1)[0], []).append(line)
    return rc, named, out


def refuses(line, refused):
    """Whether a check's line refuses the call `refused` with its argument (a stream's call is
    named as written, std::basic_ifstream::open(in|app), its allowance by the class)."""
    name, argument = argument_rules.base(refused)
    return "allowed but" not in line and name in line and (argument is None or f"({argument})" in line)


def main():
    wrong = []
    # The list of references that take no path refuses a path call and a call whose argument
    # decides: its reasons could not hold for them.
    for entry, problem in LIST_ENTRIES.items():
        said = outside_references.list_rules({entry: 1})
        if (problem is None) != (not said) or (problem and problem not in said[0]):
            wrong.append(f"the list's entry {entry!r}: {said}, not {problem!r}")
    allowed_list, _ = outside_references.read_allow_list()
    wrong += [f"the check's own list: {p}" for p in outside_references.list_rules(allowed_list)]
    flags = {os.path.dirname(paths[preset]): following_calls_test.PRESETS[preset]
             for paths in copies().values() for preset in paths if preset != "default"}
    with tempfile.TemporaryDirectory() as root:
        build = product_objects.build_project(root, files(), sys.argv[1:5], folder_flags=flags)
        arguments = [root, build]
        following = following_calls.following(root, build)
        allowed_refs, _ = outside_references.read_allow_list()
        outside = outside_references.references(root, build, allowed_refs)
        results = {FOLLOWING: (following_calls, following, "following"),
                   OUTSIDE: (outside_references, outside, "references")}
        for check, (module, result, reader) in results.items():
            key = "calls" if check == FOLLOWING else "references"
            allowed = {path: {key: allowance, "why": "planted"} for name, (_, c, allowance, _) in CASES.items()
                       if c == check for path in copies()[name].values()}
            # The other check's plants: allowed as they are found, so that each check is judged on its own.
            found = result[0]
            for name, (_, c, _, _) in CASES.items():
                for path in copies()[name].values():
                    if c != check and found.get(path):
                        allowed[path] = {key: sorted(found[path]), "why": "planted"}
            rc, named, out = verdicts(module, arguments, result, reader, allowed)
            for name, (_, c, _, refused) in sorted(CASES.items()):
                if c != check:
                    continue
                for build_name, path in copies()[name].items():
                    lines = named.get(path, [])
                    if refused is None and lines:
                        wrong.append(f"{check} refused the allowed form {path} ({build_name}): {lines}")
                    elif refused is not None and not any(refuses(line, refused) for line in lines):
                        wrong.append(f"{check} did not refuse {path} ({build_name}) as {refused}: {lines}")
            if rc != 1:
                wrong.append(f"{check}: exit {rc} with refused plants\n{out}")
            # The allowance of a ruled call without its argument lets nothing through, and fails.
            name, bare = BARE[check]
            path = copies()[name]["default"]
            rc, named, out = verdicts(module, arguments, result, reader,
                                      dict(allowed, **{path: {key: [bare], "why": "planted"}}))
            if not any("allowed without its argument" in line for line in named.get(path, [])) or \
                    not any(bare + "(" in line and "allowed" not in line for line in named.get(path, [])):
                wrong.append(f"{check}: a bare allowance of {bare} for {path}: {named.get(path)}")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
