#!/usr/bin/env python3
"""Test of platform_boundary.py: each route across the platform boundary, planted in a small project
built with the project's compiler, is named under the header or call it reaches (a Linux header
included directly or handed on by a project header, a stand-in header handed on by a platform-named
header, a Linux call declared by a standard header); a close, fclose or closedir the project's own
lines make anywhere but in the owners' source is named, in the platform's folders too; test code, a
Linux header a platform-named header includes and an include the preprocessor skips pass; an
allowance must match what is there.

Usage: platform_boundary_test.py [CMAKE MAKE_PROGRAM C_COMPILER CXX_COMPILER]
(exits 1 naming each case that went wrong)
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_boundary  # noqa: E402
import product_objects  # noqa: E402

# The stand-in's own headers, kept here apart from the check's list: each is planted and included by
# a product source of its own, so a header dropped from (or added to) the list fails this test.
STAND_IN_ONLY = """
winapi/command_line.h winapi/curl_support.h winapi/file_trust.h winapi/first_use.h winapi/machine_root.h
winapi/packages.h winapi/path_mapping.h winapi/pe_resources.h winapi/pipe_socket.h winapi/program_file.h
winapi/winhttp_response.h
"""

# The owners' source: the one that closes.
OWNER = "descriptors/src/descriptor.cpp"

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
    # The file layer is built on Linux as the stand-in is: neither is judged.
    "filesystem/src/layer.cpp": "#include <fcntl.h>\n#include <sys/stat.h>\n"
                                "int layer(const char* n) { struct stat s; return ::open(n, O_RDONLY) + ::stat(n, &s); }\n",
    # A public header of a product library that hands on a Linux header.
    "app/include/app/mutex.h": "#pragma once\n#include <pthread.h>\n",
    "app/include/app/rw_lock.h": "#pragma once\n#include \"app/mutex.h\"\n",
    "app/include/app/by_macro.h": "#pragma once\n#define APP_SYSTEM(name) <name.h>\n#include APP_SYSTEM(unistd)\n",
    "app/include/app/by_digraph.h": "#pragma once\n%:include <poll.h>\n",
    "app/include/app/closer.h": "#pragma once\n#include <unistd.h>\ninline void shut_inline(int fd) { ::close(fd); }\n",
    OWNER: "#include <dirent.h>\n#include <unistd.h>\n#include <cstdio>\n"
           "bool shut(int fd) { return ::close(fd) == 0; }\n"
           "bool shut(std::FILE* f) { return std::fclose(f) == 0; }\n"
           "void shut(DIR* d) { ::closedir(d); }\n",
}
# Any source but the owners', in any folder, that closes by hand is named (the owners' folder
# included: the allowance is the one source, not the floor).
CLOSED_BY_HAND = {
    "winapi/src/hand_close.cpp": ("#include <unistd.h>\nvoid shut(int fd) { ::close(fd); }\n", "close"),
    "filesystem/src/hand_listing.cpp": ("#include <dirent.h>\nvoid shut(DIR* d) { ::closedir(d); }\n", "closedir"),
    "descriptors/src/beside_owner.cpp": ("#include <cstdio>\nvoid shut(std::FILE* f) { std::fclose(f); }\n",
                                         "fclose"),
    "app/src/hand_fclose.cpp": ("#include <cstdio>\nbool shut(std::FILE* f) { return std::fclose(f) == 0; }\n",
                                "fclose"),
    # Made by a project header's inline code: the lines are the project's wherever they are compiled.
    "app/src/inline_close.cpp": ("#include \"app/closer.h\"\nvoid shut(int fd) { shut_inline(fd); }\n", "close"),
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
    "macro_include.cpp": ("#define PLANTED_H <unistd.h>\n#include PLANTED_H\nint f() { return 0; }\n", "unistd.h"),
    # A standard header includes the same header by name: what the compiler read here still counts.
    "macro_include_beside_std.cpp": ("#include <thread>\n#define PLANTED_H <unistd.h>\n#include PLANTED_H\n"
                                     "int f() { return 0; }\n", "unistd.h"),
    "macro_include_in_header.cpp": ("#include <thread>\n#include \"app/by_macro.h\"\nint f() { return 0; }\n",
                                    "unistd.h"),
    # One below the machine's own folder (/usr/include/x86_64-linux-gnu/sys/stat.h), named as included.
    "macro_include_arch.cpp": ("#define PLANTED_H <sys/stat.h>\n#include PLANTED_H\nint f() { return 0; }\n",
                               "sys/stat.h"),
    # Spellings no reading of the text takes for an include: a comment inside the directive, a digraph.
    "comment_include.cpp": ("#include/**/<unistd.h>\nint f() { return 0; }\n", "unistd.h"),
    "comment_include_quoted.cpp": ("#  include /* system */ <sys/stat.h>\nint f() { return 0; }\n", "sys/stat.h"),
    "digraph_include.cpp": ("%:include <unistd.h>\nint f() { return 0; }\n", "unistd.h"),
    "digraph_in_header.cpp": ("#include <thread>\n#include \"app/by_digraph.h\"\nint f() { return 0; }\n", "poll.h"),
    "popen.cpp": ("#include <cstdio>\nint f(const char* c) { return ::pclose(::popen(c, \"r\")); }\n", "popen"),
    "pclose.cpp": ("#include <cstdio>\nint f(std::FILE* p) { return ::pclose(p); }\n", "pclose"),
    "gmtime_r.cpp": ("#include <ctime>\nbool f(std::time_t t, std::tm* out) { return ::gmtime_r(&t, out); }\n",
                     "gmtime_r"),
    "localtime_r.cpp": ("#include <ctime>\nbool f(std::time_t t, std::tm* out) { return ::localtime_r(&t, out); }\n",
                        "localtime_r"),
    "socketpair.cpp": ("#include <ws2tcpip.h>\nint f(int* s) { return ::socketpair(AF_UNIX, SOCK_STREAM, 0, s); }\n",
                       "socketpair"),
    "own_syscall.cpp": ('extern "C" long syscall(long number, ...);\nlong f() { return syscall(39); }\n', "syscall"),
    "proc_path.cpp": ("#include <string>\nstd::string f(int fd) { return \"/proc/self/fd/\" + std::to_string(fd); }\n",
                      "/proc"),
}
ROUTES = {
    "via_header.cpp": ("pthread.h", "through app/include/app/mutex.h"),
    "direct_unistd.cpp": ("unistd.h", "included"),
    "macro_include.cpp": ("unistd.h", "included as the compiler read it"),
    "macro_include_arch.cpp": ("sys/stat.h", "included as the compiler read it"),
    "macro_include_beside_std.cpp": ("unistd.h", "included as the compiler read it"),
    "macro_include_in_header.cpp": ("unistd.h", "through app/include/app/by_macro.h, as the compiler read it"),
    "comment_include.cpp": ("unistd.h", "included as the compiler read it"),
    "comment_include_quoted.cpp": ("sys/stat.h", "included as the compiler read it"),
    "digraph_include.cpp": ("unistd.h", "included as the compiler read it"),
    "digraph_in_header.cpp": ("poll.h", "through app/include/app/by_digraph.h, as the compiler read it"),
    "stand_in_direct.cpp": ("winapi/machine_root.h", "included"),
    "via_platform.cpp": ("winapi/path_mapping.h", "through winapi/include/shlobj.h"),
}
# Every call and header the check judges by, kept here apart from its lists: each gets a plant of
# its own, so an entry dropped from (or added to) a list of the check fails this test.
CALLS = """
accept4 access asctime_r chdir chmod chown clearenv close closedir creat ctime_r dlclose dlopen dlsym dup dup2
dup3 epoll_create epoll_create1 epoll_ctl epoll_wait eventfd execl execlp execv execve execvp execvpe
faccessat fchdir fchmod fchmodat fchown fcntl fdatasync fdopen fdopendir fileno fork fstat fstat64 fstatat
fsync ftruncate ftw getcwd getegid getentropy geteuid getgid getgrgid getgrnam getpid getppid getpriority
getpwnam getpwnam_r getpwuid getpwuid_r getrandom getrlimit getuid glob gmtime_r inotify_add_watch
inotify_init1 ioctl isatty kill lchown link linkat localtime_r lseek lstat lstat64 madvise mkdir mkdirat
mkdtemp mkstemp mmap mprotect munmap nftw open open64 openat opendir pause pclose pipe pipe2 poll popen
posix_spawn posix_spawnp ppoll prctl pread pthread_create pthread_detach pthread_getname_np pthread_join
pthread_kill pthread_rwlockattr_setkind_np pthread_setaffinity_np pthread_setname_np pthread_sigmask putenv
pwrite read readdir readdir64 readlink readlinkat realpath recvmmsg recvmsg renameat renameat2 rmdir
sched_getaffinity sched_setaffinity sendmmsg sendmsg setenv setgid setpriority setresgid setresuid setrlimit
setuid sigaction sigemptyset sigfillset sigprocmask socketpair stat stat64 symlink symlinkat syscall sysconf
timegm timerfd_create timerfd_settime truncate tzset umask uname unlink unlinkat unsetenv vfork wait4 waitpid
write
"""
HEADER_FOLDERS = {"sys": "sys/stat.h", "linux": "linux/limits.h", "asm": "asm/unistd.h",
                  "asm-generic": "asm-generic/errno-base.h", "netinet": "netinet/in.h", "arpa": "arpa/inet.h",
                  "net": "net/if.h", "bits": "bits/wordsize.h", "scsi": "scsi/sg.h"}
HEADER_NAMES = """
unistd fcntl pwd grp dirent dlfcn pthread poll spawn termios syslog sched semaphore execinfo ftw fts glob
fnmatch libgen mntent netdb ifaddrs utime utmp utmpx wordexp shadow paths err error sysexits aio mqueue
ucontext malloc elf link endian byteswap features signal iconv langinfo getopt nl_types regex strings
stdio_ext alloca sgtty ulimit crypt syscall
"""


def header_plants():
    """{plant file: header} of one plant per folder and name; a header this machine lacks is judged by
    name alone (see main)."""
    headers = list(HEADER_FOLDERS.values()) + [n + ".h" for n in HEADER_NAMES.split()]
    return {f"app/src/headers/{h.replace('/', '_')}.cpp": h for h in headers
            if os.path.isfile("/usr/include/" + h) or os.path.isfile("/usr/include/x86_64-linux-gnu/" + h)}

CLEAN = {
    "app/src/clean.cpp": "#if 0\n#include <fcntl.h>\n#endif\n#include <windows.h>\n#include <cstdlib>\n"
                         "int g() { return files() + static_cast<int>(std::strtol(\"1\", nullptr, 10)); }\n",
    "app/src/sockets.cpp": "#include <ws2tcpip.h>\nint h() { return AF_INET; }\n",
    # A macro include of a standard header, beside one that includes a Linux header by name.
    "app/src/macro_standard.cpp": "#include <thread>\n#define STANDARD_H <vector>\n#include STANDARD_H\n"
                                  "int m() { return static_cast<int>(std::vector<int>(1).size()); }\n",
    # The standard library's inline code makes its own calls (an atomic wait's syscall).
    "app/src/atomic_wait.cpp": "#include <atomic>\nvoid w(std::atomic<int>& a) { a.wait(1); a.notify_all(); }\n",
    "app/tests/planted_test.cpp": "#include <unistd.h>\n#include \"winapi/path_mapping.h\"\nint t() { return ::getpid(); }\n",
}


# One plant per call, in a folder of their own compiled as one batch: each still a source judged alone.
CALLS_TOP = "calls"


def call_plant(name):
    return f"{CALLS_TOP}/src/{name}.cpp"


# One product source includes each of them: each is named on its own.
STAND_IN_PLANT = "app/src/stand_in_headers.cpp"


def main_says(result, *texts):
    """What is wrong with the check's main() over `result` (what crossings() answers: a build whose
    objects could not all be read) with the allow-list of what is there: it must fail saying each
    of `texts`."""
    crossings = platform_boundary.crossings
    platform_boundary.crossings = lambda *_: result
    try:
        rc, out = product_objects.run_check(platform_boundary, ["/nonexistent", "/nonexistent"],
                                            {s: set(n) for s, n in result[0].items()})
    finally:
        platform_boundary.crossings = crossings
    if rc != 1 or not all(text in out for text in texts):
        return [f"{texts}: exit {rc}\n{out}"]
    return []


def main():
    wrong = []
    files = dict(TREE, **CLEAN, **{"app/src/" + name: text for name, (text, _) in PLANTED.items()},
                 **{path: text for path, (text, _) in CLOSED_BY_HAND.items()})
    for header in STAND_IN_ONLY.split():
        # Each its own text: the compiler takes headers of the same text for one under #pragma once.
        files.setdefault("winapi/include/" + header, f"#pragma once\n// {header}\n")
    files[STAND_IN_PLANT] = "".join(f'#include "{h}"\n' for h in STAND_IN_ONLY.split()) + "int f() { return 0; }\n"
    files.update({call_plant(c): f'extern "C" long {c}(...);\nlong planted_{c}() {{ return {c}(0); }}\n'
                  for c in CALLS.split()})
    files.update({path: f"#include <{h}>\n" for path, h in header_plants().items()})
    for name in sorted(set(STAND_IN_ONLY.split()) ^ platform_boundary.STAND_IN_ONLY):
        wrong.append(f"the check's stand-in headers and this test's differ at {name}")
    for name in sorted(set(CALLS.split()) ^ platform_boundary.LINUX_CALLS):
        wrong.append(f"the check's calls and this test's differ at {name}")
    if set(HEADER_FOLDERS) != set(platform_boundary.LINUX_HEADER_FOLDERS) or \
            set(HEADER_NAMES.split()) != set(platform_boundary.LINUX_HEADER_NAMES):
        wrong.append("the check's Linux headers and this test's differ")
    for h in list(HEADER_FOLDERS.values()) + [n + ".h" for n in HEADER_NAMES.split()]:
        if not platform_boundary.LINUX_HEADERS.match(h):
            wrong.append(f"not a Linux header to the check: {h}")
    with tempfile.TemporaryDirectory() as root:
        build = product_objects.build_project(root, files, sys.argv[1:5], batched=(CALLS_TOP,))
        found, missing, objects = platform_boundary.crossings(root, build)
        # One compile for the calls' plants, each a member judged alone.
        batch = [o for c in CALLS.split() for o in objects.get(call_plant(c), ())]
        if len({str(o) for o in batch}) != 1 or not all(isinstance(o, product_objects.Part) for o in batch):
            wrong.append(f"the calls' plants not compiled as one batch: {sorted({str(o) for o in batch})[:3]}")
        for name, (_, expected) in PLANTED.items():
            if expected not in found.get("app/src/" + name, {}):
                wrong.append(f"not seen: app/src/{name} reaching {expected}; found {found.get('app/src/' + name)}")
        # Named by the way it came: each route is judged on its own, not only by the one behind it.
        for name, (header, how) in ROUTES.items():
            if found.get("app/src/" + name, {}).get(header) != how:
                wrong.append(f"app/src/{name} reaching {header}: {found.get('app/src/' + name)}, not {how!r}")
        for c in CALLS.split():
            if c not in found.get(call_plant(c), {}):
                wrong.append(f"not seen: a call of {c}")
        for path, h in list(header_plants().items()) + [(STAND_IN_PLANT, h) for h in STAND_IN_ONLY.split()]:
            if h not in found.get(path, {}):
                wrong.append(f"not seen: {path} reaching {h}; found {found.get(path)}")
        for path, (_, name) in CLOSED_BY_HAND.items():
            if found.get(path, {}).get(name) != platform_boundary.BY_HAND:
                wrong.append(f"not seen: {path} closing by hand with {name}; found {found.get(path)}")
        for clean in list(CLEAN) + ["winapi/src/stand_in.cpp", "filesystem/src/layer.cpp", OWNER]:
            if clean in found:
                wrong.append(f"taken for a crossing: {clean} {found[clean]}")
        # Passing what was never compiled shows nothing.
        with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
            compiled = {os.path.relpath(os.path.realpath(e["file"]), os.path.realpath(root)) for e in json.load(f)}
        for clean in sorted(set(CLEAN) - compiled):
            wrong.append(f"not compiled: {clean}")
        if missing:
            wrong.append(f"not built: {missing}")
        problems = platform_boundary.stand_in_problems(root)
        gone = platform_boundary.STAND_IN_ONLY
        platform_boundary.STAND_IN_ONLY = gone | {"winapi/gone.h"}
        try:
            problems += platform_boundary.stand_in_problems(root)
        finally:
            platform_boundary.STAND_IN_ONLY = gone
        for header in ("shlobj.h -> winapi/path_mapping.h", "winapi/orphan.h: neither",
                       "winapi/gone.h: on the stand-in's own list but not in winapi/include/"):
            if not any(header in p for p in problems):
                wrong.append(f"the stand-in's own headers: nothing said of {header}")
        # What is wrong with the stand-in's headers fails the check itself, whatever is allowed.
        platform_boundary.stand_in_problems = lambda _: problems
        wrong += main_says((found, missing, objects), "winapi/include/winapi/orphan.h: neither")
        # A build the check cannot read whole is no pass: an object not built, none at all, a
        # dependency record lost (the headers read are unknown).
        platform_boundary.stand_in_problems = lambda _: []
        wrong += main_says((found, ["app/src/clean.cpp"], objects), "not built", "app/src/clean.cpp")
        wrong += main_says(({}, [], {}), "no product object found")
        deps = os.path.join(build, ".ninja_deps")
        os.rename(deps, deps + ".aside")
        reader = product_objects.product_objects
        product_objects.product_objects = lambda *_: ({"app/src/clean.cpp": objects["app/src/clean.cpp"]}, [])
        try:
            unread = platform_boundary.crossings(root, build)[1]
        finally:
            os.rename(deps + ".aside", deps)
            product_objects.product_objects = reader
        if "app/src/clean.cpp" not in unread:
            wrong.append(f"a dependency record lost: {unread} taken as not built")
        # The allow-list on its own (stand_in_problems still answers nothing).
        exact = {s: set(names) for s, names in found.items()}
        cases = [
            ("no allowance", {}, 1, *[f"{s}: reaches {name} (" for s, hits in found.items() for name in hits]),
            ("an allowance of each crossing there", exact, 0, ""),
            ("an allowance of a crossing no longer there", dict(exact, **{"app/src/clean.cpp": {"unistd.h"}}), 1,
             "app/src/clean.cpp: unistd.h on the allow-list but no longer reached"),
            ("an allowance of a file that is not there", dict(exact, **{"app/src/gone.cpp": {"unistd.h"}}), 1,
             "app/src/gone.cpp: on the allow-list but no such product source"),
        ]
        wrong += product_objects.allowance_problems(platform_boundary, "crossings", (found, missing, objects),
                                                    [root, build], cases, exact, "app/src/popen.cpp",
                                                    "app/src/setenv.cpp")
        # What the compiler read is kept beside the build while an object is unchanged: a source
        # changed and built again is read again.
        with open(os.path.join(root, "app/src/sockets.cpp"), "a", encoding="utf-8") as f:
            f.write("%:include <unistd.h>\n")
        subprocess.run([(sys.argv[1:2] or ["cmake"])[0], "--build", build], check=True, capture_output=True)
        again = platform_boundary.crossings(root, build)[0].get("app/src/sockets.cpp", {})
        if again.get("unistd.h") != "included as the compiler read it":
            wrong.append(f"a source changed since the last check judged as it was: {again}")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
