#!/usr/bin/env python3
"""The platform boundary: only winapi/ (the Windows stand-in), filesystem/ (the file layer over it)
and descriptors/ (the owners of what both open, below them) reach Linux system headers, Linux's own
calls, or the stand-in's own headers (those of winapi/include/winapi/ that are no part of a header
a Windows program includes: path mapping, the machine root, ...). Everything else calls the platform through the headers a Windows program
includes, or through filesystem/.

What is judged is what each product object of the build reached and calls, not only what its
source includes by name:
- every header the compiler read for it (the build's dependency record, `ninja -t deps`), so a
  stand-in header or a Linux header handed on by a project header counts for every source that
  includes that header, with the chain named;
- every include directive of a project file as the compiler read it in each compile (its -dI),
  so a name a macro gives, a digraph (%:include) or a comment inside the directive counts;
- the Linux calls its own lines make (the object's relocations, the line table at each), so a call
  declared by a standard header (::setenv, ::realpath through <cstdlib>) counts as well.
Closing is judged the same way over the whole product, the platform's folders included: close,
fclose and closedir are called by the project's own lines in descriptors/'s owners alone.
A platform-named header that includes one of the stand-in's own headers hands it to every file,
and fails the check itself; so does a stand-in header that is neither on the list below nor part of
a platform-named header. An allowance that no longer matches what is there fails too.

Usage: platform_boundary.py SOURCE_DIR BUILD_DIR [--list]
Exits 1 naming each crossing that the allow-list below does not hold; --list prints every crossing
of the product outside the platform's folders, allowed or not, and exits 0. Test code (tests/,
test_support/, bench/, fuzz/) is not checked.
"""
import concurrent.futures
import contextlib
import hashlib
import json
import os
import re
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import product_objects  # noqa: E402

PLATFORM_FOLDERS = ("winapi/", "filesystem/", "descriptors/")

# Headers of Linux and POSIX that are not part of ISO C or C++: whole folders, and single names.
LINUX_HEADER_FOLDERS = "sys linux asm asm-generic netinet arpa net bits scsi".split()
LINUX_HEADER_NAMES = (
    "unistd fcntl pwd grp dirent dlfcn pthread poll spawn termios syslog sched semaphore execinfo ftw fts glob "
    "fnmatch libgen mntent netdb ifaddrs utime utmp utmpx wordexp shadow paths err error sysexits aio mqueue "
    "ucontext malloc elf link endian byteswap features signal iconv langinfo getopt nl_types regex strings "
    "stdio_ext alloca sgtty ulimit crypt syscall").split()
LINUX_HEADERS = re.compile(r"^(" + "|".join(map(re.escape, LINUX_HEADER_FOLDERS)) + r")/.*"
                           r"|^(" + "|".join(map(re.escape, LINUX_HEADER_NAMES)) + r")\.h$")

# Linux's and POSIX's own calls that no ISO C or C++ header declares (though <cstdio>, <ctime> and
# <cstdlib> declare some of them on Linux). A call counts where the project's own code makes it:
# what the standard library's or asio's inline code calls (an atomic wait's syscall, a mutex's
# pthread calls) is told apart by the line that makes it (product_objects.called_by_project).
# Left out: what the platform's own socket headers declare under the same names (socket, connect,
# send, recv, getaddrinfo, ...).
LINUX_CALLS = set((
    "setenv unsetenv putenv clearenv realpath open open64 openat creat close read write pread pwrite lseek "
    "stat stat64 lstat lstat64 fstat fstat64 fstatat access faccessat mkdir mkdirat rmdir unlink unlinkat "
    "renameat renameat2 chmod fchmod fchmodat chown fchown lchown link linkat symlink symlinkat readlink "
    "readlinkat truncate ftruncate fsync fdatasync opendir fdopendir readdir readdir64 closedir dup dup2 dup3 "
    "pipe pipe2 fork vfork execv execve execvp execvpe execl execlp waitpid wait4 kill getpid getppid getuid "
    "geteuid getgid getegid setuid setgid setresuid setresgid umask chdir fchdir getcwd mmap munmap mprotect "
    "madvise sysconf uname dlopen dlsym dlclose sendmsg recvmsg poll ppoll epoll_create epoll_create1 "
    "epoll_ctl epoll_wait eventfd timerfd_create timerfd_settime inotify_init1 inotify_add_watch ioctl fcntl "
    "isatty prctl getrandom getentropy mkstemp mkdtemp posix_spawn posix_spawnp sigaction sigprocmask "
    "pthread_sigmask sigfillset sigemptyset pause nftw ftw glob getpwnam getpwuid getpwnam_r getpwuid_r "
    "getgrnam getgrgid pthread_create pthread_join pthread_detach pthread_kill pthread_setname_np "
    "pthread_getname_np pthread_setaffinity_np pthread_rwlockattr_setkind_np sched_setaffinity "
    "sched_getaffinity setpriority getpriority getrlimit setrlimit popen pclose fdopen fileno gmtime_r "
    "localtime_r ctime_r asctime_r tzset timegm socketpair accept4 sendmmsg recvmmsg syscall").split())

# What is opened is closed by its owner alone (descriptors/: a descriptor, a C stream, a folder
# listing), which closes it on every way out; a close written anywhere else is one that some way
# out can miss. Judged over every product object, the platform's folders included: the owners'
# source is the one place known safe.
CLOSES = {"close", "fclose", "closedir"}
CLOSE_OWNERS = {"descriptors/src/descriptor.cpp"}
BY_HAND = "closed by hand"

# The stand-in's own headers: what only a program built on the stand-in can name. Every other
# header of winapi/include/winapi/ is part of a platform-named header.
STAND_IN_ONLY = {
    "winapi/command_line.h", "winapi/curl_support.h", "winapi/file_trust.h", "winapi/first_use.h",
    "winapi/machine_root.h", "winapi/packages.h", "winapi/path_mapping.h", "winapi/pe_resources.h",
    "winapi/pipe_socket.h", "winapi/program_file.h", "winapi/winhttp_response.h",
}

PROC = b"/proc/"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
# What the preprocessor writes with -dI: the file it is in (a line marker) and each include directive
# as the compiler read it, its macros expanded.
LINE_MARKER = re.compile(r'^# \d+ "((?:[^"\\]|\\.)*)"')
READ_INCLUDE = re.compile(r'^#\s*include(?:_next)?\s*[<"]([^>"]+)[>"]')

# What may still cross, each with the reason. Keys are product sources from the source root; values
# the headers reached (by name as included) and the Linux calls made there. Shrink this list; grow
# it only with a reason a reviewer accepts.
ALLOWED = {
    # utils/ sits below winapi/ (the stand-in logs and names its threads through it), so it cannot
    # call the stand-in without a cycle: its few thread, barrier and random-number calls stay.
    "utils/src/log.cpp": {"linux/membarrier.h", "sys/syscall.h", "unistd.h", "syscall"},
    "utils/src/threading/thread_name.cpp": {"pthread.h", "pthread_getname_np", "pthread_setname_np"},
    "utils/src/threading/writer_preferring_mutex.cpp": {"pthread.h", "pthread_rwlockattr_setkind_np"},
    "utils/src/uuid/uuid.cpp": {"sys/random.h", "getrandom"},
    # Programs start the stand-in as a program must: the machine root's one-line check at start,
    # loading libcurl and the first registry use ahead on a thread of their own.
    "applets/plugin_installer_win/Pindrel/src/main.cpp": {"winapi/curl_support.h", "winapi/machine_root.h"},
    "applets/plugin_installer_win/Pindrel/src/pindrel.cpp": {"winapi/command_line.h", "winapi/first_use.h"},
    # A developer's tool that lays out a demo machine root: the root is what it writes, and the
    # machine root it names is its own process's.
    "applets/plugin_installer_win/Pindrel/tools/pindrel_demo_machine.cpp": {
        "winapi/machine_root.h", "winapi/path_mapping.h", "setenv"},
    # Process launch and an uninstall entry's command line follow the platform's quoting rules: one
    # implementation of the rules, the stand-in's, instead of a second copy above it.
    "installer/src/shell_entries.cpp": {"winapi/command_line.h"},
    "qorv_platform/src/process_win.cpp": {"winapi/command_line.h"},
    # A program a privileged process starts is the opened file it checked, started from that open
    # file (on the platform a handle that shares neither write nor delete holds the file in place
    # from the check to the start; Linux has no share modes). The checked program owns it; the
    # payload programs of the plug-in library (which stands below qorv_platform) use it directly.
    "qorv_platform/src/checked_program.cpp": {"winapi/program_file.h"},
    "applets/plugin_installer_win/PlugInInstallLib/src/PDRL_Utility.cpp": {"winapi/program_file.h"},
    # A replaced update signing key is a file of the machine's trust store (trust/update-keys/ of
    # the machine root), which no drive path names: on the platform the key would come from its
    # certificate store, not from a folder a program could be told to read.
    "pipeline/src/shared/application_public_key.cpp": {"winapi/machine_root.h"},
    # The package catalogue's calls (Windows.Management.Deployment on the platform).
    "qorv_util/src/uwp_application_path_win.cpp": {"winapi/packages.h"},
    # libcurl's shared certificate store and its loader live in the stand-in.
    "qorv_downloader/src/CurlDownloadQuery.cpp": {"winapi/curl_support.h"},
    "qorv_util/src/http_client.cpp": {"winapi/curl_support.h"},
    # A connection's socket is handed to its own asio event loop (asio's own calls are its own).
    "local_connection/src/ConnectionImpl.cpp": {"winapi/pipe_socket.h"},
    "local_connection/src/LocalClientImpl.cpp": {"winapi/pipe_socket.h"},
    # A time broken down into fields, in UTC or the local zone: the platform's GetSystemTime and
    # GetLocalTime give the same; these take no path and change nothing.
    "qorv_logging/src/logging_settings.cpp": {"gmtime_r"},
    "crash_reporting/src/sentry_kit.cpp": {"gmtime_r"},
    "qorv_util/src/platform_win.cpp": {"gmtime_r"},
    "xlog/src/xlog.cpp": {"localtime_r"},
}


# Where ALLOWED is written, read for keys written twice.
ALLOWED_SOURCE = os.path.abspath(__file__)


def _includes(path, cache={}):
    if path not in cache:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                cache[path] = [m.group(1) for m in map(INCLUDE.match, f) if m]
        except OSError:
            cache[path] = []
    return cache[path]


def read_includes(entry, path):
    """{file: [names]} of the include directives the compiler read, as it read them (a macro's
    name expanded), in each file of the compile of `path` with the command of `entry`."""
    out = subprocess.run(product_objects.compiler_command(entry) + ["-E", "-dI", path], cwd=entry["directory"],
                         check=True, capture_output=True, text=True, errors="replace").stdout
    found, file = {}, None
    for line in out.splitlines():
        if not line.startswith("#"):
            continue
        marker = LINE_MARKER.match(line)
        if marker:
            file = os.path.realpath(os.path.join(entry["directory"], marker.group(1).replace('\\"', '"')))
            continue
        included = READ_INCLUDE.match(line)
        if included and file:
            found.setdefault(file, []).append(included.group(1))
    return found


def _read_all(root, objects, build_dir):
    """{object: read_includes of its compile, the project's files alone} for every object of
    `objects`, a batch's Part compiled as its member alone; kept beside the build for as long as
    the object is unchanged (a compile preprocessed again costs about what the rest of the check
    does)."""
    entries = compile_entries(build_dir)
    store = os.path.join(build_dir, "CMakeFiles", "qorv_read_includes")
    os.makedirs(store, exist_ok=True)

    def read(obj):
        source = obj.source if isinstance(obj, product_objects.Part) else ""
        kept = os.path.join(store, hashlib.sha256(f"{obj}|{source}".encode()).hexdigest()[:24] + ".json")
        stamp = os.stat(obj).st_mtime_ns
        with contextlib.suppress(OSError, ValueError):
            with open(kept, encoding="utf-8") as f:
                found = json.load(f)
            if found.get("stamp") == stamp:
                return obj, found["read"]
        if source:
            found = read_includes(obj.batch.entry, obj.batch.members[source])
        else:
            entry = entries.get(os.path.normpath(str(obj)))
            found = read_includes(entry, os.path.join(entry["directory"], entry["file"])) if entry else {}
        found = {f: names for f, names in found.items() if f.startswith(root + os.sep)}
        temporary = f"{kept}.{os.getpid()}.{threading.get_ident()}"
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump({"stamp": stamp, "read": found}, f)
        os.replace(temporary, kept)
        return obj, found
    jobs = max(1, int(os.environ.get("QORV_JOBS", "3")))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return dict(pool.map(read, [obj for objs in objects.values() for obj in objs]))


def compile_entries(build_dir):
    """{object path: compile_commands.json entry}."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    return {os.path.normpath(os.path.join(e["directory"], product_objects._output_of(e))): e for e in entries}


def stand_in_problems(root):
    """The winapi headers each platform-named header hands on, and what is wrong with that."""
    include_dir = os.path.join(root, "winapi", "include")
    own = {"winapi/" + n for n in os.listdir(os.path.join(include_dir, "winapi")) if n.endswith(".h")}
    problems, part_of_platform = [], set()
    for name in sorted(os.listdir(include_dir)):
        if not os.path.isfile(os.path.join(include_dir, name)):
            continue
        seen, todo = set(), [(name, name)]
        while todo:
            header, chain = todo.pop()
            for included in _includes(os.path.join(include_dir, header)):
                if included in seen or not os.path.isfile(os.path.join(include_dir, included)):
                    continue
                seen.add(included)
                todo.append((included, chain + " -> " + included))
                if included in STAND_IN_ONLY:
                    problems.append(f"winapi/include/{chain} -> {included}: a platform-named header hands the "
                                    "stand-in's own header to every file that includes it")
        part_of_platform |= seen & own
    for header in sorted(own - part_of_platform - STAND_IN_ONLY):
        problems.append(f"winapi/include/{header}: neither part of a platform-named header nor on the stand-in's "
                        "own list: add it to one of them")
    for header in sorted(STAND_IN_ONLY - own):
        problems.append(f"{header}: on the stand-in's own list but not in winapi/include/: drop it")
    return problems


def crossings(root, build_dir):
    """({source: {name: how}} of every crossing of the product outside the platform folders and
    every close by hand anywhere, [sources not built], {source: objects} of the whole product)."""
    root = os.path.realpath(root)
    everything, missing = product_objects.product_objects(root, build_dir)
    objects = {s: o for s, o in everything.items() if not s.startswith(PLATFORM_FOLDERS)}
    deps = product_objects.header_dependencies(build_dir, objects)
    # The stand-in's headers declare the platform, whatever they are built on.
    platform_parts = (os.path.join(root, "winapi") + os.sep, os.path.join(root, "filesystem", "src") + os.sep)
    found = {}
    as_read = _read_all(root, objects, build_dir)
    for source, objs in objects.items():
        reached = set()
        for obj in objs:
            if obj not in deps:
                missing.append(source)
            reached.update(os.path.realpath(h) for h in deps.get(obj, ()))
        system = {h.rsplit("/include/", 1)[-1] for h in reached if not h.startswith(root + os.sep)}
        project = sorted(os.path.relpath(h, root) for h in reached if h.startswith(root + os.sep))
        hits = found.setdefault(source, {})
        for header in project:
            if header.startswith("winapi/include/winapi/") and header[len("winapi/include/"):] in STAND_IN_ONLY:
                via = [h for h in project if header[len("winapi/include/"):] in _includes(os.path.join(root, h))]
                via = [h for h in via if h != source]
                hits.setdefault(header[len("winapi/include/"):], "through " + ", ".join(via) if via else "included")
            # A Linux header counts where product code or the file layer's public headers hand it on;
            # the platform-named headers declare the platform, whatever they are built on.
            if header.startswith("winapi/") or header.startswith("filesystem/src/"):
                continue
            for included in _includes(os.path.join(root, header)):
                if LINUX_HEADERS.match(included) and any(s == included or s.endswith("/" + included) for s in system):
                    hits.setdefault(included, "included" if header == source else "through " + header)
        # Every project file of the compile is judged by the names the compiler read there too: a
        # macro's (#include H), a digraph's (%:include) or one with a comment inside the directive
        # (#include/**/<...>), which no reading of the text takes for an include.
        for obj in objs:
            read = as_read.get(obj, {})
            for file in sorted(h for h in reached | {os.path.join(root, source)}
                               if h.startswith(root + os.sep) and not h.startswith(platform_parts)):
                header = os.path.relpath(file, root)
                plain = _includes(file)
                for included in read.get(file, ()):
                    if LINUX_HEADERS.match(included) and included not in plain:
                        hits.setdefault(included, "included as the compiler read it" if header == source
                                        else f"through {header}, as the compiler read it")
    judged = LINUX_CALLS | CLOSES
    for source, refs in product_objects.chains(objects, lambda plain, _: plain if plain in judged else None).items():
        for name, chain in refs:
            if product_objects.called_by_project(chain, name) == [name]:
                found.setdefault(source, {}).setdefault(name, BY_HAND if name in CLOSES else "called")
    platform = {s: o for s, o in everything.items() if s.startswith(PLATFORM_FOLDERS) and s not in CLOSE_OWNERS}
    for source, refs in product_objects.chains(platform, lambda plain, _: plain if plain in CLOSES else None).items():
        for name, chain in refs:
            if product_objects.called_by_project(chain, name) == [name]:
                found.setdefault(source, {}).setdefault(name, BY_HAND)
    # The process's own files by number: /proc is the file layer's to read.
    for source, objs in objects.items():
        for obj in objs:
            if product_objects.holds(obj, PROC):
                found.setdefault(source, {}).setdefault("/proc", "a /proc path in its data")
    return {s: h for s, h in found.items() if h}, sorted(set(missing)), everything


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    root, build_dir = sys.argv[1], sys.argv[2]
    found, missing, objects = crossings(root, build_dir)
    if "--list" in sys.argv[3:]:
        for source in sorted(found):
            for name, how in sorted(found[source].items()):
                print(f"{source}: {name} ({how})")
        linux = sum(1 for s in found if any(not n.startswith("winapi/") for n in found[s]))
        print(f"{len(found)} files cross, {linux} of them into Linux headers or calls")
        return 0
    failures = stand_in_problems(root)
    failures += product_objects.unread(missing, objects, build_dir)
    failures += [f"{source}: on the allow-list twice (the later entry hides the earlier): merge them"
                 for source in product_objects.repeated_allowances(ALLOWED_SOURCE)]
    for source in sorted(found):
        for name, how in sorted(found[source].items()):
            if name not in ALLOWED.get(source, ()):
                why = ("what is opened is held and closed by an owner of descriptors/" if how == BY_HAND
                       else "the platform is reached through winapi/ or filesystem/")
                failures.append(f"{source}: reaches {name} ({how}): {why}")
    for source, names in sorted(ALLOWED.items()):
        if source not in objects:
            failures.append(f"{source}: on the allow-list but no such product source: take it off")
            continue
        for name in sorted(set(names) - set(found.get(source, {}))):
            failures.append(f"{source}: {name} on the allow-list but no longer reached: take it off")
    if failures:
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
