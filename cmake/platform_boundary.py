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
  so a name a macro gives, a digraph (%:include) or a comment inside the directive counts; each
  leads to the project or to a header known safe (ISO C's and C++'s, the compiler's own, a linked
  library's), judged by the file it leads to (its name below the search folder that holds it), so
  a path through another folder, an absolute one or a link in the project passes for nothing else;
- the C library's symbols its own lines reference (the object's relocations, the line table at
  each) that are no ISO C (nor the platform's socket calls), so a call declared by a standard
  header (::setenv, ::realpath through <cstdlib>) counts as well, under any of glibc's names.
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
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import product_objects  # noqa: E402

PLATFORM_FOLDERS = ("winapi/", "filesystem/", "descriptors/")

# What a project file may include from outside the project: what every platform's compiler gives
# (ISO C's and C++'s headers by their standard names, the compiler's own headers) and the headers of
# the libraries the product links on purpose. Anything else a product file names (a POSIX or Linux
# header, a library nobody chose) crosses the boundary, judged by where the name led the compiler.
ISO_CPP_HEADERS = set("""
    algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts
    condition_variable coroutine deque exception execution expected filesystem flat_map flat_set format
    forward_list fstream functional future generator initializer_list iomanip ios iosfwd iostream istream
    iterator latch limits list locale map mdspan memory memory_resource mutex new numbers numeric optional
    ostream print queue random ranges ratio regex scoped_allocator semaphore set shared_mutex
    source_location span spanstream sstream stack stacktrace stdexcept stdfloat stop_token streambuf string
    string_view strstream syncstream system_error thread tuple type_traits typeindex typeinfo unordered_map
    unordered_set utility valarray variant vector version
    cassert ccomplex cctype cerrno cfenv cfloat cinttypes ciso646 climits clocale cmath csetjmp csignal
    cstdalign cstdarg cstdbool cstddef cstdint cstdio cstdlib cstring ctgmath ctime cuchar cwchar cwctype
    """.split())
# ISO C's own names. Left out: <signal.h>, which POSIX code names for sigaction, kill and the signal
# masks it declares beside ISO's signal and raise (C++ code names <csignal>), and <threads.h>, a
# second thread library beside C++'s <thread>.
ISO_C_HEADERS = {n + ".h" for n in """
    assert complex ctype errno fenv float inttypes iso646 limits locale math setjmp stdalign stdarg
    stdatomic stdbit stdbool stdckdint stddef stdint stdio stdlib stdnoreturn string tgmath time uchar
    wchar wctype""".split()}
# The include roots of the libraries the product links (cmake/QorvDependencies.cmake, winapi/'s
# libpacparser), each a folder ("name/") or a header as the library's own includes name it. Test-only
# libraries (GoogleTest, Google Benchmark) are not here: test code is not judged, and product code
# that names them is wrong anyway.
LIBRARY_HEADERS = {
    "nlohmann/": "JSON (nlohmann_json)",
    "fmt/": "formatting (fmt)",
    "spdlog/": "logging (spdlog)",
    "asio.hpp": "asio, header-only, standalone",
    "asio/": "asio",
    "google/protobuf/": "the generated schema code's runtime (Protobuf)",
    "pugixml.hpp": "XML (pugixml)",
    "pugiconfig.hpp": "pugixml's configuration, included by pugixml.hpp",
    "sqlite3.h": "the registry's database (SQLite3)",
    "lzma.h": "xz (LibLZMA)",
    "lzma/": "LibLZMA's parts, included by lzma.h",
    "zlib.h": "deflate (ZLIB)",
    "zconf.h": "zlib's configuration, included by zlib.h",
    "curl/": "HTTP transfers (CURL)",
    "openssl/": "signatures, digests, TLS (OpenSSL)",
    "libpng16/": "icons (PNG): png.h and its parts are links into it",
    "pacparser.h": "proxy auto-config scripts (the stand-in's WinHTTP proxies)",
}

# A symbol a product object references that the C library (libc, libm) defines is Linux's own call,
# unless every platform's C library has it: ISO C's library functions and data (C17, by header; a
# math function with its f and l forms), the names by which glibc spells ISO's macros and the C++
# runtime's own needs, and the socket calls the platform's socket headers declare under the same
# names. A call counts where the project's own code makes it: what the standard library's or asio's
# inline code calls (an atomic wait's syscall, a mutex's pthread calls) is told apart by the line
# that makes it (product_objects.called_by_project).
ISO_C_MATH = set("""
    acos asin atan atan2 cos sin tan acosh asinh atanh cosh sinh tanh exp exp2 expm1 frexp ilogb ldexp log
    log10 log1p log2 logb modf scalbn scalbln cbrt fabs hypot pow sqrt erf erfc lgamma tgamma ceil floor
    nearbyint rint lrint llrint round lround llround trunc fmod remainder remquo copysign nan nextafter
    nexttoward fdim fmax fmin fma
    cacos casin catan ccos csin ctan cacosh casinh catanh ccosh csinh ctanh cexp clog cabs cpow csqrt carg
    cimag conj cproj creal""".split())
ISO_C_FUNCTIONS = set("""
    isalnum isalpha isblank iscntrl isdigit isgraph islower isprint ispunct isspace isupper isxdigit tolower
    toupper
    feclearexcept fegetexceptflag feraiseexcept fesetexceptflag fetestexcept fegetround fesetround fegetenv
    feholdexcept fesetenv feupdateenv
    imaxabs imaxdiv strtoimax strtoumax wcstoimax wcstoumax
    setlocale localeconv
    longjmp signal raise
    remove rename tmpfile tmpnam fclose fflush fopen freopen setbuf setvbuf fprintf fscanf printf scanf
    snprintf sprintf sscanf vfprintf vfscanf vprintf vscanf vsnprintf vsprintf vsscanf fgetc fgets fputc
    fputs getc getchar putc putchar puts ungetc fread fwrite fgetpos fseek fsetpos ftell rewind clearerr
    feof ferror perror stdin stdout stderr
    atof atoi atol atoll strtod strtof strtold strtol strtoll strtoul strtoull rand srand aligned_alloc
    calloc free malloc realloc abort atexit at_quick_exit exit _Exit getenv quick_exit system bsearch qsort
    abs labs llabs div ldiv lldiv mblen mbtowc wctomb mbstowcs wcstombs
    memcpy memmove strcpy strncpy strcat strncat memcmp strcmp strcoll strncmp strxfrm memchr strchr
    strcspn strpbrk strrchr strspn strstr strtok memset strerror strlen
    clock difftime mktime time timespec_get asctime ctime gmtime localtime strftime
    mbrtoc16 c16rtomb mbrtoc32 c32rtomb
    fwprintf fwscanf swprintf swscanf vfwprintf vfwscanf vswprintf vswscanf vwprintf vwscanf wprintf wscanf
    fgetwc fgetws fputwc fputws fwide getwc getwchar putwc putwchar ungetwc wcstod wcstof wcstold wcstol
    wcstoll wcstoul wcstoull wcscpy wcsncpy wmemcpy wmemmove wcscat wcsncat wcscmp wcscoll wcsncmp wcsxfrm
    wmemcmp wcschr wcscspn wcspbrk wcsrchr wcsspn wcsstr wcstok wmemchr wcslen wmemset wcsftime btowc wctob
    mbsinit mbrlen mbrtowc wcrtomb mbsrtowcs wcsrtombs
    iswalnum iswalpha iswblank iswcntrl iswdigit iswgraph iswlower iswprint iswpunct iswspace iswupper
    iswxdigit iswctype wctype towlower towupper towctrans wctrans
    """.split()) | {m + suffix for m in ISO_C_MATH for suffix in ("", "f", "l")}
# glibc's own names for what ISO C and C++ write otherwise, each with what it stands for.
C_LIBRARY_SPELLINGS = {
    "__errno_location": "errno",
    "__assert_fail": "assert",
    "__cxa_atexit": "a static object's destructor, registered at its construction",
    "__cxa_thread_atexit_impl": "a thread_local object's destructor",
    "__cxa_finalize": "the static destructors of a shared library, run at its unloading",
    "__stack_chk_fail": "the compiler's stack protector",
    "__libc_single_threaded": "libstdc++'s reference counts, which skip atomics in a single-threaded process",
}
# glibc's forms of an ISO function under another name: _FORTIFY_SOURCE's checked one (__memcpy_chk)
# and the scanf family's C99 and C23 ones (__isoc99_sscanf); a call is judged by the plain name.
C_LIBRARY_FORM = re.compile(r"^__(\w+)_chk$|^__isoc(?:99|23)_(\w+)$")
# What the platform's socket headers (Winsock) declare under the names Linux uses for the same calls.
SOCKET_CALLS = set("""
    accept bind connect freeaddrinfo gai_strerror getaddrinfo gethostbyaddr gethostbyname gethostname
    getnameinfo getpeername getprotobyname getprotobynumber getservbyname getservbyport getsockname
    getsockopt htonl htons inet_addr inet_ntoa inet_ntop inet_pton listen ntohl ntohs recv recvfrom select
    send sendto setsockopt shutdown socket""".split())
ALLOWED_C_NAMES = ISO_C_FUNCTIONS | set(C_LIBRARY_SPELLINGS) | SOCKET_CALLS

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
READ_INCLUDE = re.compile(r'^#\s*include(_next)?\s*([<"])([^>"]+)[>"]')

# What may still cross, each with the reason. Keys are product sources from the source root; values
# the headers reached (by name as included) and the Linux calls made there. Shrink this list; grow
# it only with a reason a reviewer accepts.
ALLOWED = {
    # utils/ sits below winapi/ (the stand-in logs and names its threads through it), so it cannot
    # call the stand-in without a cycle: its few thread, barrier, random-number and locale calls stay
    # (the formatting locale: the wide conversions of printf's family in UTF-8 on this thread).
    "utils/src/log.cpp": {"linux/membarrier.h", "sys/syscall.h", "unistd.h", "syscall"},
    "utils/src/format.cpp": {"newlocale", "uselocale"},
    "utils/src/threading/thread_name.cpp": {"pthread.h", "pthread_getname_np", "pthread_self", "pthread_setname_np"},
    "utils/src/threading/writer_preferring_mutex.cpp": {
        "pthread.h", "pthread_rwlock_destroy", "pthread_rwlock_init", "pthread_rwlock_rdlock",
        "pthread_rwlock_tryrdlock", "pthread_rwlock_trywrlock", "pthread_rwlock_unlock", "pthread_rwlock_wrlock",
        "pthread_rwlockattr_destroy", "pthread_rwlockattr_init", "pthread_rwlockattr_setkind_np"},
    "utils/src/uuid/uuid.cpp": {"sys/random.h", "getrandom"},
    # Programs start the stand-in as a program must: the machine root's one-line check at start,
    # loading libcurl and the first registry use ahead on a thread of their own.
    "applets/plugin_installer_win/Pindrel/src/main.cpp": {"winapi/curl_support.h", "winapi/machine_root.h"},
    "applets/plugin_installer_win/Pindrel/src/pindrel.cpp": {"winapi/command_line.h", "winapi/first_use.h"},
    # The background queue may outlive main: the crypto library's state is started before it, so that
    # the library's exit handler runs after the queue's workers have ended and freed their own.
    "concurrent/src/thread_support.cpp": {"winapi/first_use.h"},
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
    # The local time as above, and the length of a text in a buffer of fixed size: the platform's C
    # runtime declares strnlen and wcsnlen in <string.h> and <wchar.h> as well.
    "xlog/src/xlog.cpp": {"localtime_r", "strnlen"},
    "qorv_util/src/registry_win.cpp": {"wcsnlen"},
    # Offsets past 2 GiB on the C stream the file layer opened (the platform's _fseeki64 and
    # _ftelli64): this names and opens nothing.
    "pipeline/src/storage/zip_entry_size.cpp": {"fseeko", "ftello"},
    # A caught exception's type named in a report, demangled by the C++ runtime (its ABI header).
    "router/src/router_reports.cpp": {"cxxabi.h"},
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


def read_includes(entry, path, dependencies=None):
    """{file: [[name, quoted, next]]} of the include directives the compiler read, as it read them
    (a macro's name expanded; quoted for "name", next for #include_next), in each file of the compile
    of `path` with the command of `entry`. Given a list `dependencies`, the same run's dependency
    file (what -M would print) is appended to it."""
    command = product_objects.compiler_command(entry) + ["-E", "-dI", path]
    with tempfile.TemporaryDirectory() as folder:
        written = os.path.join(folder, "read.d")
        out = subprocess.run(command + (["-MD", "-MF", written] if dependencies is not None else []),
                             cwd=entry["directory"], check=True, capture_output=True, text=True,
                             errors="replace").stdout
        if dependencies is not None:
            with open(written, encoding="utf-8") as f:
                dependencies.append(f.read())
    found, file, real = {}, None, {}
    for line in out.splitlines():
        if not line.startswith("#"):
            continue
        marker = LINE_MARKER.match(line)
        if marker:
            if marker.group(1) not in real:
                real[marker.group(1)] = os.path.realpath(os.path.join(entry["directory"],
                                                                      marker.group(1).replace('\\"', '"')))
            file = real[marker.group(1)]
            continue
        included = READ_INCLUDE.match(line)
        if included and file:
            found.setdefault(file, []).append([included.group(3), included.group(2) == '"', bool(included.group(1))])
    return found


# The form of what _read_all keeps: one kept in another form is read again.
READ_FORM = 2


def _read_all(root, objects, build_dir):
    """{object: read_includes of its compile, the project's files alone} for every object of
    `objects`, a batch's Part compiled as its member alone; kept beside the build for as long as
    the object is unchanged (a compile preprocessed again costs about what the rest of the check
    does)."""
    entries = compile_entries(build_dir)
    store = os.path.join(build_dir, "CMakeFiles", "qorv_read_includes")
    os.makedirs(store, exist_ok=True)

    written = {}  # {batch: ({member: its dependency file}, the object's time)} from the same runs

    def read(obj):
        source = obj.source if isinstance(obj, product_objects.Part) else ""
        kept = os.path.join(store, hashlib.sha256(f"{obj}|{source}|{READ_FORM}".encode()).hexdigest()[:24] + ".json")
        stamp = os.stat(obj).st_mtime_ns
        with contextlib.suppress(OSError, ValueError):
            with open(kept, encoding="utf-8") as f:
                found = json.load(f)
            if found.get("stamp") == stamp:
                return obj, found["read"]
        if source:
            dependencies = []
            found = read_includes(obj.batch.entry, obj.batch.members[source], dependencies)
            written.setdefault(obj.batch, ({}, stamp))[0][source] = dependencies[0]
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
        found = dict(pool.map(read, [obj for objs in objects.values() for obj in objs]))
    # A batch whose members were all preprocessed here needs no second compiler run for their headers.
    for batch, (members, stamp) in written.items():
        batch.keep_headers(members, stamp)
    return found


def compile_entries(build_dir):
    """{object path: compile_commands.json entry}."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    return {os.path.normpath(os.path.join(e["directory"], product_objects._output_of(e))): e for e in entries}


# What decides where a compile's includes lead: its include folders, system root and standard
# library, and its language (C and C++ search different folders).
SEARCH_OPTIONS = ("-I", "-isystem", "-iquote", "-idirafter", "-iprefix", "-iwithprefix", "-iwithprefixbefore",
                  "-isysroot", "--sysroot", "-nostdinc", "-nostdinc++", "-stdlib", "--gcc-toolchain", "-B",
                  "--target", "-target")


def search_folders(entry, cache={}):
    """([folders] of a quoted include after the including file's own, [folders] of an include in angle
    brackets, [the compiler's own header folders]), in order, for a compile with `entry`'s command: as
    the compiler itself lists them (its -v), once a run for each command."""
    key = (entry["directory"], entry.get("command") or tuple(entry["arguments"]), entry["file"].endswith(".c"))
    if key in cache:
        return cache[key]
    command = product_objects.compiler_command(entry)
    words, taking = [command[0]], False
    for word in command[1:]:
        if taking or word.startswith(SEARCH_OPTIONS):
            words.append(word)
            taking = not taking and word in SEARCH_OPTIONS
    words += ["-x", "c" if key[2] else "c++"]
    if tuple(words) not in cache:
        out = subprocess.run(words + ["-E", "-v", "-"], cwd=entry["directory"], input="", check=True,
                             capture_output=True, text=True).stderr
        lists, current = ([], [], compiler_folders(command[0])), None
        for line in out.splitlines():
            if line.startswith('#include "..."'):
                current = lists[0]
            elif line.startswith("#include <...>"):
                current = lists[1]
            elif line.startswith(" ") and current is not None:
                current.append(os.path.realpath(os.path.join(entry["directory"], line.split(" (")[0].strip())))
            else:
                current = None
        cache[tuple(words)] = lists
    cache[key] = cache[tuple(words)]
    return cache[key]


def compiler_folders(compiler):
    """The compiler's own header folders (stddef.h, the intrinsics): what every program built with it
    may include."""
    found = []
    for name in ("include", "include-fixed"):
        path = subprocess.run([compiler, f"-print-file-name={name}"], check=True, capture_output=True,
                              text=True).stdout.strip()
        if os.path.isabs(path) and os.path.isdir(path):
            found.append(os.path.realpath(path))
    return found


def outside_header(project, entry, file, name, quoted, following, cache={}):
    """The name of the header outside the project (the folders of `project`: the source tree, the build
    folder with its generated code) that the directive `name` of the project file `file` leads to when
    it is none known safe (a standard header, the compiler's own, a linked library's), else None (known
    safe, or a file of the project: judged on its own). Judged by the file the name
    leads to: its name below the search folder that holds it, so that no spelling (a macro, a path
    through another folder, a link) passes for another header."""
    quote, bracket, own = search_folders(entry)
    here = os.path.dirname(file) if quoted or following else None
    key = (project, id(quote), here, name, quoted, following)
    if key in cache:
        return cache[key]
    folders = ([here] + quote if quoted else []) + bracket
    if following:
        # #include_next: the folders after the one that holds the including file.
        holding = [i for i, f in enumerate(folders) if file.startswith(f + os.sep)]
        folders = folders[max(holding) + 1:] if holding else folders
    path = name if os.path.isabs(name) else next(
        (os.path.join(f, name) for f in folders if os.path.isfile(os.path.join(f, name))), None)
    real = os.path.realpath(path) if path else None
    under = max((f for f in quote + bracket if real and real.startswith(f + os.sep)), key=len, default=None)
    named = os.path.relpath(real, under) if under else real
    if real is None:
        cache[key] = name
    elif any(real.startswith(f + os.sep) for f in project + tuple(own)):
        cache[key] = None
    elif named in ISO_CPP_HEADERS or named in ISO_C_HEADERS:
        cache[key] = None
    elif any(named == h or (h.endswith("/") and named.startswith(h)) for h in LIBRARY_HEADERS):
        cache[key] = None
    else:
        cache[key] = named
    return cache[key]


def c_library_names(compiler, cache={}):
    """{symbol} the C library (libc and libm) defines, as their dynamic symbol tables say: read once a
    run."""
    if compiler not in cache:
        names = set()
        for library in ("libc.so.6", "libm.so.6"):
            path = subprocess.run([compiler, f"-print-file-name={library}"], check=True, capture_output=True,
                                  text=True).stdout.strip()
            out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True,
                                 text=True).stdout
            names |= {fields[2].split("@")[0] for fields in map(str.split, out.splitlines())
                      if len(fields) == 3 and fields[1] != "A"}
        cache[compiler] = names
    return cache[compiler]


def linux_call(symbol, names):
    """The call a referenced symbol makes into the C library (`names`) by its plain name, when it is
    Linux's own (none ISO C or the platform's sockets have), else None."""
    if symbol not in names:
        return None
    form = C_LIBRARY_FORM.match(symbol)
    name = next(filter(None, form.groups())) if form else symbol
    return None if name in ALLOWED_C_NAMES else name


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


# What a library's frame is named in a chain (see by_project).
LIBRARY_FRAME = product_objects.SYSTEM_FOLDERS[0] + "(a library's inline function)"


def by_project(chain, name, batches):
    """product_objects.called_by_project, where a frame the line table puts in a batch's own source
    at a line no member's nor project header's function of that name holds is a library's: a static
    inline function of a library emitted out of line (libstdc++'s __gthread_mutex_unlock under a
    sanitizer), whose lines the table names the batch's source for."""
    chain = [(function, LIBRARY_FRAME, line)
             if product_objects.UNITY_SOURCE.search(file) and batches
             and not any(b.files_with(function, line) for b in batches) else (function, file, line)
             for function, file, line in chain]
    return product_objects.called_by_project(chain, name)


def crossings(root, build_dir):
    """({source: {name: how}} of every crossing of the product outside the platform folders and
    every close by hand anywhere, [sources not built], {source: objects} of the whole product)."""
    root = os.path.realpath(root)
    everything, missing = product_objects.product_objects(root, build_dir)
    objects = {s: o for s, o in everything.items() if not s.startswith(PLATFORM_FOLDERS)}
    # Before the headers each member reads: the same compiler runs tell both.
    as_read = _read_all(root, objects, build_dir)
    deps = product_objects.header_dependencies(build_dir, objects)
    # The stand-in's headers declare the platform, whatever they are built on.
    platform_parts = (os.path.join(root, "winapi") + os.sep, os.path.join(root, "filesystem", "src") + os.sep)
    found = {}
    project_folders = (root, os.path.realpath(build_dir))
    entries = compile_entries(build_dir)
    for source, objs in objects.items():
        reached = set()
        for obj in objs:
            if obj not in deps:
                missing.append(source)
            reached.update(os.path.realpath(h) for h in deps.get(obj, ()))
        project = sorted(os.path.relpath(h, root) for h in reached if h.startswith(root + os.sep))
        hits = found.setdefault(source, {})
        for header in project:
            if header.startswith("winapi/include/winapi/") and header[len("winapi/include/"):] in STAND_IN_ONLY:
                via = [h for h in project if header[len("winapi/include/"):] in _includes(os.path.join(root, h))]
                via = [h for h in via if h != source]
                hits.setdefault(header[len("winapi/include/"):], "through " + ", ".join(via) if via else "included")
        # Every include directive of a project file of the compile, as the compiler read it (a macro's
        # name, a digraph's %:include, a comment inside the directive count as well), leads to the
        # project or to what is known safe outside it. A Linux header counts where product code or
        # the file layer's public headers hand it on; the platform-named headers declare the
        # platform, whatever they are built on. Named by the plain spelling where there is one.
        routes = []
        for obj in objs:
            entry = obj.batch.entry if isinstance(obj, product_objects.Part) else entries.get(os.path.normpath(obj))
            read = as_read.get(obj, {})
            for file in sorted(h for h in reached | {os.path.join(root, source)}
                               if h.startswith(root + os.sep) and not h.startswith(platform_parts)):
                header = os.path.relpath(file, root)
                for name, quoted, following in read.get(file, ()):
                    outside = entry and outside_header(project_folders, entry, file, name, quoted, following)
                    if outside:
                        how = "included" if header == source else "through " + header
                        if name not in _includes(file):
                            how += " as the compiler read it" if header == source else ", as the compiler read it"
                        routes.append((name not in _includes(file), header != source, header, outside, how))
        for *_, name, how in sorted(routes):
            hits.setdefault(name, how)
    names = c_library_names(product_objects.compiler_command(next(iter(entries.values())))[0]) if entries else set()

    def judged(_, symbol):
        return symbol if symbol in CLOSES else linux_call(symbol, names)
    for source, refs in product_objects.chains(objects, judged).items():
        batches = [obj.batch for obj in objects[source] if isinstance(obj, product_objects.Part)]
        for name, chain in refs:
            if by_project(chain, name, batches) == [name]:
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
