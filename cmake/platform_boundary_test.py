#!/usr/bin/env python3
"""Test of platform_boundary.py: each route across the platform boundary, planted in a small project
built with the project's compiler, is named under the header or call it reaches (a Linux header
included directly or handed on by a project header, a stand-in header handed on by a platform-named
header, a Linux call declared by a standard header); a close, fclose or closedir the project's own
lines make anywhere but in the owners' source is named, in the platform's folders too; test code, a
Linux header a platform-named header includes, an include the preprocessor skips and every header
and call the check allows (ISO's, the compiler's, the linked libraries') pass; an allowance must match
what is there.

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
    # A header outside the project is judged by the file the name leads to, whatever the spelling: a
    # path through a linked library's folder, one up and out of the project, an absolute one, a link
    # in the project's own folders.
    "through_library_root.cpp": ("#include <nlohmann/../pty.h>\nint f() { return 0; }\n", "pty.h"),
    "up_and_out.cpp": ('#include "' + "../" * 24 + 'usr/include/search.h"\nint f() { return 0; }\n', "search.h"),
    "absolute.cpp": ("#include </usr/include/resolv.h>\nint f() { return 0; }\n", "resolv.h"),
    "linked_header.cpp": ('#include "app/terminal.h"\nint f() { return 0; }\n', "pty.h"),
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
    "through_library_root.cpp": ("pty.h", "included"),
    "linked_header.cpp": ("pty.h", "included"),
    "via_platform.cpp": ("winapi/path_mapping.h", "through winapi/include/shlobj.h"),
}
# Linux's own calls, each planted in a source of its own that must be named: what the check once
# named by a list of Linux's calls, then calls that list missed (a pty, the auxiliary vector, POSIX's
# locales and stream offsets, thread identity, a bounded length, a C library datum).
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
openpty forkpty getauxval newlocale uselocale fseeko ftello pthread_self strnlen wcsnlen environ
"""
# glibc's other names of a call, each planted on its own: named as the call (None: an ISO call's).
CALL_FORMS = {"__read_chk": "read", "__realpath_chk": "realpath", "__memcpy_chk": None, "__isoc99_fscanf": None}
# Linux's and POSIX's headers, each included by a source of its own that must be named: by folder
# and by name what the check once named by a list of them, then headers that list missed, a library
# nobody chose (bzip2) and a name that only begins as a linked library's folder does (fmtmsg.h).
HEADER_FOLDERS = {"sys": "sys/stat.h", "linux": "linux/limits.h", "asm": "asm/unistd.h",
                  "asm-generic": "asm-generic/errno-base.h", "netinet": "netinet/in.h", "arpa": "arpa/inet.h",
                  "net": "net/if.h", "bits": "bits/wordsize.h", "scsi": "scsi/sg.h", "gnu": "gnu/libc-version.h",
                  "netpacket": "netpacket/packet.h", "ext": "ext/stdio_filebuf.h"}
HEADER_NAMES = """
unistd fcntl pwd grp dirent dlfcn pthread poll spawn termios syslog sched semaphore execinfo ftw fts glob
fnmatch libgen mntent netdb ifaddrs utime utmp utmpx wordexp shadow paths err error sysexits aio mqueue
ucontext malloc elf link endian byteswap features signal iconv langinfo getopt nl_types regex strings
stdio_ext alloca sgtty ulimit crypt syscall
pty search resolv argp libintl cxxabi threads bzlib fmtmsg
"""

# What the check allows, kept here apart from its lists: an entry added to (or dropped from) a list
# of the check fails this test, and every one is planted where it must pass.
ISO_CPP_HEADERS = """
algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts condition_variable
coroutine deque exception execution expected filesystem flat_map flat_set format forward_list fstream functional
future generator initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale map mdspan
memory memory_resource mutex new numbers numeric optional ostream print queue random ranges ratio regex
scoped_allocator semaphore set shared_mutex source_location span spanstream sstream stack stacktrace stdexcept
stdfloat stop_token streambuf string string_view strstream syncstream system_error thread tuple type_traits
typeindex typeinfo unordered_map unordered_set utility valarray variant vector version
cassert ccomplex cctype cerrno cfenv cfloat cinttypes ciso646 climits clocale cmath csetjmp csignal cstdalign
cstdarg cstdbool cstddef cstdint cstdio cstdlib cstring ctgmath ctime cuchar cwchar cwctype
"""
ISO_C_HEADERS = """
assert complex ctype errno fenv float inttypes iso646 limits locale math setjmp stdalign stdarg stdatomic stdbit
stdbool stdckdint stddef stdint stdio stdlib stdnoreturn string tgmath time uchar wchar wctype
"""
# Each linked library's root, with a header of it to include (after what that header needs).
LIBRARY_HEADERS = {
    "nlohmann/": "nlohmann/json_fwd.hpp", "fmt/": "fmt/core.h", "spdlog/": "spdlog/version.h",
    "asio.hpp": "asio.hpp", "asio/": "asio/version.hpp", "google/protobuf/": "google/protobuf/port.h",
    "pugixml.hpp": "pugixml.hpp", "pugiconfig.hpp": "pugiconfig.hpp", "sqlite3.h": "sqlite3.h",
    "lzma.h": "lzma.h", "lzma/": "lzma/version.h", "zlib.h": "zlib.h", "zconf.h": "zconf.h",
    "curl/": "curl/curlver.h", "openssl/": "openssl/opensslv.h", "libpng16/": "png.h", "pacparser.h": "pacparser.h",
}
ISO_C_MATH = """
acos asin atan atan2 cos sin tan acosh asinh atanh cosh sinh tanh exp exp2 expm1 frexp ilogb ldexp log log10
log1p log2 logb modf scalbn scalbln cbrt fabs hypot pow sqrt erf erfc lgamma tgamma ceil floor nearbyint rint
lrint llrint round lround llround trunc fmod remainder remquo copysign nan nextafter nexttoward fdim fmax fmin
fma cacos casin catan ccos csin ctan cacosh casinh catanh ccosh csinh ctanh cexp clog cabs cpow csqrt carg
cimag conj cproj creal
"""
ISO_C_FUNCTIONS = """
isalnum isalpha isblank iscntrl isdigit isgraph islower isprint ispunct isspace isupper isxdigit tolower toupper
feclearexcept fegetexceptflag feraiseexcept fesetexceptflag fetestexcept fegetround fesetround fegetenv
feholdexcept fesetenv feupdateenv imaxabs imaxdiv strtoimax strtoumax wcstoimax wcstoumax setlocale localeconv
longjmp signal raise remove rename tmpfile tmpnam fclose fflush fopen freopen setbuf setvbuf fprintf fscanf
printf scanf snprintf sprintf sscanf vfprintf vfscanf vprintf vscanf vsnprintf vsprintf vsscanf fgetc fgets
fputc fputs getc getchar putc putchar puts ungetc fread fwrite fgetpos fseek fsetpos ftell rewind clearerr feof
ferror perror stdin stdout stderr atof atoi atol atoll strtod strtof strtold strtol strtoll strtoul strtoull
rand srand aligned_alloc calloc free malloc realloc abort atexit at_quick_exit exit _Exit getenv quick_exit
system bsearch qsort abs labs llabs div ldiv lldiv mblen mbtowc wctomb mbstowcs wcstombs memcpy memmove strcpy
strncpy strcat strncat memcmp strcmp strcoll strncmp strxfrm memchr strchr strcspn strpbrk strrchr strspn
strstr strtok memset strerror strlen clock difftime mktime time timespec_get asctime ctime gmtime localtime
strftime mbrtoc16 c16rtomb mbrtoc32 c32rtomb fwprintf fwscanf swprintf swscanf vfwprintf vfwscanf vswprintf
vswscanf vwprintf vwscanf wprintf wscanf fgetwc fgetws fputwc fputws fwide getwc getwchar putwc putwchar
ungetwc wcstod wcstof wcstold wcstol wcstoll wcstoul wcstoull wcscpy wcsncpy wmemcpy wmemmove wcscat wcsncat
wcscmp wcscoll wcsncmp wcsxfrm wmemcmp wcschr wcscspn wcspbrk wcsrchr wcsspn wcsstr wcstok wmemchr wcslen
wmemset wcsftime btowc wctob mbsinit mbrlen mbrtowc wcrtomb mbsrtowcs wcsrtombs iswalnum iswalpha iswblank
iswcntrl iswdigit iswgraph iswlower iswprint iswpunct iswspace iswupper iswxdigit iswctype wctype towlower
towupper towctrans wctrans
"""
C_LIBRARY_SPELLINGS = """
__errno_location __assert_fail __cxa_atexit __cxa_thread_atexit_impl __cxa_finalize __stack_chk_fail
__libc_single_threaded
"""
SOCKET_CALLS = """
accept bind connect freeaddrinfo gai_strerror getaddrinfo gethostbyaddr gethostbyname gethostname getnameinfo
getpeername getprotobyname getprotobynumber getservbyname getservbyport getsockname getsockopt htonl htons
inet_addr inet_ntoa inet_ntop inet_pton listen ntohl ntohs recv recvfrom select send sendto setsockopt shutdown
socket
"""
ALLOWED_CALLS = (set(ISO_C_FUNCTIONS.split()) | {m + s for m in ISO_C_MATH.split() for s in ("", "f", "l")}
                 | set(C_LIBRARY_SPELLINGS.split()) | set(SOCKET_CALLS.split()))

# The project's compilers by language (the test's arguments set them).
COMPILERS = {"c": "cc", "c++": "c++"}


def found_header(name, language="c++"):
    """Whether the project's compiler finds the header `name` in the folders it searches for `language`."""
    _, bracket, _ = platform_boundary.search_folders({"directory": "/", "command": f"{COMPILERS[language]} -c x",
                                                      "file": "x.c" if language == "c" else "x.cpp"})
    return any(os.path.isfile(os.path.join(folder, name)) for folder in bracket)


def header_plants():
    """{plant file: header} of one plant per Linux header; a header this machine lacks is left out."""
    headers = list(HEADER_FOLDERS.values()) + [n + ".h" for n in HEADER_NAMES.split()]
    return {f"app/src/headers/{h.replace('/', '_')}.cpp": h for h in headers if found_header(h)}


# Compiled with full debug information: at -g1 addr2line names the including source for the lines of
# an inline library function emitted out of line (asio's error category calling strerror_r), which
# would make the library's call the plant's.
LIBRARY_PLANT = "app/src/libraries/allowed_libraries.cpp"


def allowed_plants():
    """{plant file: text}: every header and call the check allows, where it must pass, one source a kind
    (a header's verdict is its directive's, a call's its reference's); ISO C's headers in a C source
    (some are C's alone), with a header of the compiler's own."""
    def included(names, language):
        return "".join(f"#include <{n}>\n" for n in names if found_header(n, language))
    # fclose has a rule of its own (CLOSED_BY_HAND).
    calls = (ALLOWED_CALLS | {form for form, call in CALL_FORMS.items() if call is None}) - {"fclose"}
    return {
        "app/src/allowed_cpp_headers.cpp": included(ISO_CPP_HEADERS.split(), "c++"),
        "app/src/allowed_c_headers.c": included([n + ".h" for n in ISO_C_HEADERS.split()] + ["cpuid.h"], "c"),
        # LibLZMA's parts refuse to be included but by lzma.h, which says so by this macro.
        LIBRARY_PLANT: included(LIBRARY_HEADERS.values(), "c++").replace(
            "#include <lzma/", "#define LZMA_H_INTERNAL 1\n#include <lzma/"),
        "app/src/allowed_calls.cpp": "".join(f'extern "C" long planted_{n}(...) __asm__("{n}");\n'
                                             f"long use_{n}() {{ return planted_{n}(0); }}\n" for n in sorted(calls)),
    }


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


# libstdc++'s static inline lock calls emitted out of line (as a sanitizer's build emits them; here
# the inliner is kept off), which the line table puts in the batch's own source: the library's.
LOCKS_TOP = "locks"
LOCKS = {f"{LOCKS_TOP}/src/{name}.cpp": f"{pragma}#include <mutex>\nstd::mutex {name}_mutex;\n"
         f"int {name}(int& n) {{ std::lock_guard<std::mutex> hold({name}_mutex); return ++n; }}\n"
         for name, pragma in (("counter", '#pragma GCC optimize("no-inline")\n'), ("gauge", ""))}

# Two members of one batch, the first clean, the second reaching a Linux header through a project
# header: each member's own headers decide which of its include directives are judged.
MEMBERS_TOP = "members"
MEMBERS = {f"{MEMBERS_TOP}/src/a_clean.cpp": "int a_clean() { return 1; }\n",
           f"{MEMBERS_TOP}/src/b_through_header.cpp": '#include "app/mutex.h"\nint b_through() { return 2; }\n'}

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
    COMPILERS.update(zip(("c", "c++"), sys.argv[3:5]))
    files = dict(TREE, **CLEAN, **{"app/src/" + name: text for name, (text, _) in PLANTED.items()},
                 **{path: text for path, (text, _) in CLOSED_BY_HAND.items()})
    for header in STAND_IN_ONLY.split():
        # Each its own text: the compiler takes headers of the same text for one under #pragma once.
        files.setdefault("winapi/include/" + header, f"#pragma once\n// {header}\n")
    files[STAND_IN_PLANT] = "".join(f'#include "{h}"\n' for h in STAND_IN_ONLY.split()) + "int f() { return 0; }\n"
    files.update({call_plant(c): f'extern "C" long {c}(...);\nlong planted_{c}() {{ return {c}(0); }}\n'
                  for c in CALLS.split() + list(CALL_FORMS)})
    files.update({path: f"#include <{h}>\n" for path, h in header_plants().items()})
    files.update(allowed_plants())
    for name in sorted(set(STAND_IN_ONLY.split()) ^ platform_boundary.STAND_IN_ONLY):
        wrong.append(f"the check's stand-in headers and this test's differ at {name}")
    for mine, theirs in [(ISO_CPP_HEADERS.split(), platform_boundary.ISO_CPP_HEADERS),
                         ([n + ".h" for n in ISO_C_HEADERS.split()], platform_boundary.ISO_C_HEADERS),
                         (LIBRARY_HEADERS, platform_boundary.LIBRARY_HEADERS),
                         (ALLOWED_CALLS, platform_boundary.ALLOWED_C_NAMES)]:
        for name in sorted(set(mine) ^ set(theirs)):
            wrong.append(f"what the check allows and this test's copy differ at {name}")
    with tempfile.TemporaryDirectory() as root:
        # A project header that is a link to a Linux header.
        os.makedirs(os.path.join(root, "app/include/app"))
        os.symlink("/usr/include/pty.h", os.path.join(root, "app/include/app/terminal.h"))
        build = product_objects.build_project(root, dict(files, **LOCKS, **MEMBERS), sys.argv[1:5],
                                              batched=(CALLS_TOP, LOCKS_TOP, MEMBERS_TOP),
                                              folder_flags={os.path.dirname(LIBRARY_PLANT): "-g"})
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
        members = sorted(MEMBERS)
        if len({str(o) for m in members for o in objects.get(m, ())}) != 1:
            wrong.append(f"the members' plants not compiled as one batch: {[objects.get(m) for m in members]}")
        if members[0] in found or found.get(members[1], {}).get("pthread.h") != "through app/include/app/mutex.h":
            wrong.append(f"a batch's members judged by another's headers: {[found.get(m) for m in members]}")
        for c, name in [(c, c) for c in CALLS.split()] + list(CALL_FORMS.items()):
            if name and name not in found.get(call_plant(c), {}):
                wrong.append(f"not seen: a call of {c} as {name}; found {found.get(call_plant(c))}")
            if not name and call_plant(c) in found:
                wrong.append(f"taken for a crossing: {c}, a form of an ISO call: {found[call_plant(c)]}")
        for path, h in list(header_plants().items()) + [(STAND_IN_PLANT, h) for h in STAND_IN_ONLY.split()]:
            if h not in found.get(path, {}):
                wrong.append(f"not seen: {path} reaching {h}; found {found.get(path)}")
        for path, (_, name) in CLOSED_BY_HAND.items():
            if found.get(path, {}).get(name) != platform_boundary.BY_HAND:
                wrong.append(f"not seen: {path} closing by hand with {name}; found {found.get(path)}")
        for clean in list(CLEAN) + list(allowed_plants()) + list(LOCKS) + ["winapi/src/stand_in.cpp",
                                                                            "filesystem/src/layer.cpp", OWNER]:
            if clean in found:
                wrong.append(f"taken for a crossing: {clean} {found[clean]}")
        # Passing what was never compiled shows nothing.
        with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
            compiled = {os.path.relpath(os.path.realpath(e["file"]), os.path.realpath(root)) for e in json.load(f)}
        for clean in sorted((set(CLEAN) | set(allowed_plants())) - compiled):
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
        # A build folder outside the source tree is the project's too: its generated headers are no
        # header outside the project.
        with tempfile.TemporaryDirectory() as elsewhere:
            generated = os.path.join(os.path.realpath(elsewhere), "gen")
            os.makedirs(generated)
            open(os.path.join(generated, "schema.pb.h"), "w", encoding="utf-8").close()
            entry = {"directory": elsewhere, "command": f"{COMPILERS['c++']} -I{generated} -c x.cpp", "file": "x.cpp"}
            source = os.path.join(os.path.realpath(root), "app/src/clean.cpp")
            for project, expected in [((os.path.realpath(root), os.path.realpath(elsewhere)), None),
                                      ((os.path.realpath(root),), "schema.pb.h")]:
                named = platform_boundary.outside_header(project, entry, source, "schema.pb.h", False, False)
                if named != expected:
                    wrong.append(f"a generated header with the project in {project}: {named}, not {expected}")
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
