#!/usr/bin/env python3
"""The platform boundary: only winapi/ (the Windows stand-in) and filesystem/ (the file layer over it)
include Linux system headers or the stand-in's own headers (those of winapi/include/winapi/ that no
platform-named header includes: path mapping, the machine root, ...). Everything else calls the
platform through the headers a Windows program includes, or through filesystem/.

Usage: platform_boundary.py SOURCE_DIR [--list]
Exits 1 and names each crossing that the allow-list below does not hold; --list prints every
product file outside the two folders that includes such a header, allowed or not, and exits 0.
Test code (tests/, test_support/, bench/, fuzz/) is not checked.
"""
import os
import re
import subprocess
import sys

PLATFORM_FOLDERS = ("winapi/", "filesystem/")
TEST_FOLDERS = {"tests", "test_support", "bench", "fuzz"}
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inc")

# Headers of Linux and POSIX that are not part of ISO C or C++.
LINUX_HEADERS = re.compile(
    r"^(sys|linux|asm|asm-generic|netinet|arpa|net|bits|scsi)/.*"
    r"|^(unistd|fcntl|pwd|grp|dirent|dlfcn|pthread|poll|spawn|termios|syslog|sched|semaphore|execinfo"
    r"|ftw|fts|glob|fnmatch|libgen|mntent|netdb|ifaddrs|utime|utmp|utmpx|wordexp|shadow|paths|err|error"
    r"|sysexits|aio|mqueue|ucontext|malloc|elf|link|endian|byteswap|features|signal|iconv|langinfo"
    r"|getopt|nl_types|regex|strings|stdio_ext|alloca|sgtty|ulimit|crypt|syscall)\.h$")

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')

# What may still cross, each with the reason. Keys are paths from the source root; values the
# headers allowed there. Shrink this list; grow it only with a reason a reviewer accepts.
ALLOWED = {
    # utils/ sits below winapi/ (the stand-in logs and names its threads through it), so it cannot
    # call the stand-in without a cycle: its few thread, barrier and random-number calls stay.
    "utils/include/utils/threading/writer_preferring_mutex.h": {"pthread.h"},
    "utils/src/log.cpp": {"linux/membarrier.h", "sys/syscall.h", "unistd.h"},
    "utils/src/threading/thread_name.cpp": {"pthread.h"},
    "utils/src/uuid/uuid.cpp": {"sys/random.h"},
    # Programs start the stand-in as a program must: the machine root's one-line check at start,
    # loading libcurl and the first registry use ahead on a thread of their own.
    "applets/plugin_installer_win/Pindrel/src/main.cpp": {"winapi/curl_support.h", "winapi/machine_root.h"},
    "applets/plugin_installer_win/Pindrel/src/pindrel.cpp": {"winapi/command_line.h", "winapi/first_use.h"},
    # A developer's tool that lays out a demo machine root: the root is what it writes.
    "applets/plugin_installer_win/Pindrel/tools/pindrel_demo_machine.cpp": {"winapi/machine_root.h",
                                                                          "winapi/path_mapping.h"},
    # Process launch and an uninstall entry's command line follow the platform's quoting rules: one
    # implementation of the rules, the stand-in's, instead of a second copy above it.
    "installer/src/shell_entries.cpp": {"winapi/command_line.h"},
    "qorv_platform/src/process_win.cpp": {"winapi/command_line.h"},
    # A replaced update signing key is a file of the machine root (trust/update-keys/).
    "pipeline/src/application_public_key.cpp": {"winapi/machine_root.h"},
    # The package catalogue's calls (Windows.Management.Deployment on the platform).
    "util/include/util/uwp_application_path_win.h": {"winapi/packages.h"},
    # libcurl's shared certificate store and its loader live in the stand-in.
    "qorv_downloader/src/CurlDownloadQuery.cpp": {"winapi/curl_support.h"},
    "util/src/http_client.cpp": {"winapi/curl_support.h"},
    # A connection's socket is handed to its own asio event loop.
    "local_connection/src/ConnectionImpl.cpp": {"winapi/pipe_socket.h"},
    "local_connection/src/LocalClientImpl.cpp": {"winapi/pipe_socket.h"},
}


def tracked_files(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"], check=True, capture_output=True).stdout
        return [f for f in out.decode().split("\0") if f]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for folder, dirs, names in os.walk(root):
            # Build trees (build/, build-*/) hold generated code, not sources.
            dirs[:] = [d for d in dirs if not d.startswith(".") and not (folder == root and d.startswith("build"))]
            files += [os.path.relpath(os.path.join(folder, n), root) for n in names]
        return files


def stand_in_only_headers(root):
    """winapi/<name>.h headers that none of the platform-named headers includes."""
    include_dir = os.path.join(root, "winapi", "include")
    own = {"winapi/" + n for n in os.listdir(os.path.join(include_dir, "winapi")) if n.endswith(".h")}
    reached = set()
    for name in os.listdir(include_dir):
        path = os.path.join(include_dir, name)
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                reached |= {m.group(1) for m in map(INCLUDE.match, f) if m}
    # What those include in turn is reached as well.
    todo = list(reached & own)
    while todo:
        with open(os.path.join(include_dir, todo.pop()), encoding="utf-8", errors="replace") as f:
            for m in map(INCLUDE.match, f):
                if m and m.group(1) in own and m.group(1) not in reached:
                    reached.add(m.group(1))
                    todo.append(m.group(1))
    return own - reached


def is_product(path):
    if not path.endswith(SOURCE_SUFFIXES) or path.startswith(PLATFORM_FOLDERS):
        return False
    return not (set(path.split("/")[:-1]) & TEST_FOLDERS)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    root = sys.argv[1]
    listing = "--list" in sys.argv[2:]
    stand_in = stand_in_only_headers(root)
    crossings = {}
    for path in tracked_files(root):
        if not is_product(path):
            continue
        full = os.path.join(root, path)
        if not os.path.isfile(full):
            continue
        with open(full, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m and (LINUX_HEADERS.match(m.group(1)) or m.group(1) in stand_in):
                    crossings.setdefault(path, []).append((number, m.group(1)))
    if listing:
        for path in sorted(crossings):
            print(path + ": " + ", ".join(h for _, h in crossings[path]))
        linux = sum(1 for p in crossings if any(LINUX_HEADERS.match(h) for _, h in crossings[p]))
        print(f"{len(crossings)} files include such headers, {linux} of them Linux system headers")
        return 0
    bad = [(p, n, h) for p, found in sorted(crossings.items()) for n, h in found if h not in ALLOWED.get(p, ())]
    for path, number, header in bad:
        print(f"{path}:{number}: includes <{header}>: the platform is reached through winapi/ or filesystem/")
    stale = [p for p in ALLOWED if p not in crossings]
    for path in stale:
        print(f"{path}: on the allow-list but no longer crosses: take it off")
    # A stale entry is only reported: another branch may have cleared it meanwhile.
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
