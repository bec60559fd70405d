#!/usr/bin/env python3
"""Following calls in product code. The product's privileged processes (the updates service, the
update host, the installer's exports, the plug-in utility) write below folders a user may write, and
any product library may run in them. There a file call that follows links can be led by a planted
link to a file the user could never touch, so destinations are reached only through the no-follow
layer (filesystem/no_follow.h, filesystem/private_folder.h).

What is judged is what each object file of the build references (its relocations) and, from the
line tables, which source line made each reference: a call counts under what the source called
(std::filesystem::exists, a stream's constructor), whether the optimiser inlined it or not, so a
sanitizer's build is judged like the default one; an unqualified call found by argument-dependent
lookup, a macro, an alias or a call split over lines all end in the same reference. Refused:
std::filesystem's and the file layer's following operations, C's and POSIX's path calls and their
folder-descriptor (*at) forms (a descriptor the layer did not open, or AT_FDCWD, is a path), programs
run by path or through a shell, `syscall` made by the project's own code, the file streams of every
character type, the libraries' own path calls (SQLite, zlib, pugixml, spdlog's file sinks, OpenSSL,
...) and the platform's path calls; and the ways to a path that no symbol of their own names,
read from the code itself (object_code.py): a `syscall` instruction, a path's option number (or
one the code does not show) given to libcurl's, a BIO's or an X509 lookup's setter, and a statement
text that makes a database open a file by its name (ATTACH, VACUUM INTO, load_extension). winapi/
and filesystem/ are judged like the rest: their allowances name what they call, each with its
reason.

An allowance is per source file: these symbols, with the reason they reach no destination a user
could have planted a link at. One more call of an allowed symbol in an allowed file passes unseen;
a new symbol or a new file fails. In winapi/ and filesystem/, where the platform's file calls and
the no-follow forms are built out of path calls, an allowance names each function whose written
body makes a call, with its namespaces and class (found from the line that makes it, so every
build names the same one, and a function of the same written name in another namespace is judged
on its own), and what it calls there: a path call added to another function of such a file fails. An allowed call that is
no longer made fails too (it would let new calls in unseen). Calls in a header's inline code count
for each source that compiles them. Socket calls that take an address count: the address may be a
path (AF_UNIX), and the object does not say which family it is.

Usage: following_calls.py SOURCE_DIR BUILD_DIR [--list | --suggest]
Exits 1 naming each refused symbol by file. --list prints every refused symbol found; --suggest
prints the allow-list the code needs now (existing reasons kept, new entries marked NEW); both exit 0.
"""
import json
import os
import re
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import argument_rules  # noqa: E402
import object_code  # noqa: E402
import product_objects  # noqa: E402

# Operations that follow a link at the path (or on the way to it). read_symlink, symlink_status,
# absolute and the *_no_follow forms do not.
STD_FOLLOWING = ("canonical weakly_canonical relative proximate exists status file_size is_empty current_path "
                 "hard_link_count equivalent space last_write_time permissions resize_file copy copy_file "
                 "copy_symlink create_directory create_directories create_symlink create_directory_symlink "
                 "create_hard_link remove remove_all rename temp_directory_path").split()
LAYER_FOLLOWING = ("canonical weakly_canonical exists status is_directory is_regular_file is_empty file_size "
                   "available_space is_writable last_write_time permissions resize_file copy copy_file "
                   "copy_directory create_directory create_directories create_symlink remove remove_all rename "
                   "read_file write_file write_replacing open_file").split()
ITERATORS = ("directory_iterator", "recursive_directory_iterator")
# C's and POSIX's calls that take a path: every component on the way is followed, and most follow
# the last one too (queries included: what they answer is about whatever the link leads to).
C_PATH_CALLS = (
    "open open64 __open_2 __open64_2 creat creat64 fopen fopen64 freopen freopen64 rename remove unlink rmdir "
    "mkdir chmod lchmod chown lchown truncate truncate64 link symlink mkfifo mknod utime utimes lutimes "
    "realpath stat stat64 lstat lstat64 __xstat __xstat64 __lxstat __lxstat64 statx statfs statfs64 statvfs "
    "statvfs64 access euidaccess eaccess readlink opendir scandir scandir64 nftw nftw64 ftw ftw64 glob glob64 "
    "chdir chroot pathconf mkstemp mkstemp64 mkostemp mkostemp64 mkstemps mkostemps mkdtemp mktemp tmpnam "
    "tempnam dlopen dlmopen getxattr lgetxattr setxattr lsetxattr removexattr lremovexattr listxattr "
    "llistxattr inotify_add_watch fanotify_mark mount umount umount2 name_to_handle_at setmntent "
    "canonicalize_file_name posix_spawn_file_actions_addopen posix_spawn_file_actions_addchdir_np").split()
# The folder-descriptor forms: a descriptor the layer did not open, or AT_FDCWD, makes them path
# calls, so only the no-follow primitives that pass a folder they opened are allowed them.
AT_CALLS = ("openat openat64 __openat_2 __openat64_2 mkdirat unlinkat renameat renameat2 linkat symlinkat "
            "readlinkat fchmodat fchownat fstatat fstatat64 newfstatat __fxstatat __fxstatat64 faccessat "
            "faccessat2 utimensat futimesat mknodat mkfifoat scandirat execveat").split()
# A program run by its path, or a command line handed to a shell.
# wordexp runs a shell's command substitution and globs names on the drive.
PROCESS_CALLS = ("system popen execl execle execlp execv execve execvp execvpe fexecve posix_spawn "
                 "posix_spawnp wordexp").split()
# A socket's address may be a path (AF_UNIX): a link at it is followed to the socket it leads to,
# and a name bound is made there. The address family is not in the object, so every such call is
# judged and its allowance says what address it takes.
SOCKET_CALLS = "bind connect sendto sendmsg".split()
# Any call at all, by number; counted where the project's own code makes it (the standard library's
# atomic waits make it inline in every program that waits on an atomic).
RAW_CALLS = ["syscall"]
# The libraries' own calls that open, write or load a file by its name.
LIBRARY_PATH_CALLS = (
    "sqlite3_open sqlite3_open16 sqlite3_open_v2 sqlite3_load_extension gzopen gzopen64 gzopen_w pugi::xml_document::load_file "
    "pugi::xml_document::save_file spdlog::details::file_helper::open spdlog::basic_logger_mt "
    "spdlog::basic_logger_st spdlog::rotating_logger_mt spdlog::rotating_logger_st spdlog::daily_logger_mt "
    "spdlog::daily_logger_st spdlog::sinks::basic_file_sink::basic_file_sink "
    "spdlog::sinks::rotating_file_sink::rotating_file_sink spdlog::sinks::daily_file_sink::daily_file_sink "
    "fmt::file::file fmt::buffered_file::buffered_file fmt::output_file BIO_new_file "
    "SSL_CTX_load_verify_locations SSL_CTX_load_verify_file SSL_CTX_load_verify_dir "
    "SSL_CTX_use_certificate_file SSL_CTX_use_certificate_chain_file SSL_CTX_use_PrivateKey_file "
    "X509_STORE_load_locations X509_STORE_load_file X509_STORE_load_path CONF_modules_load_file "
    "RAND_load_file RAND_write_file png_image_begin_read_from_file png_image_write_to_file "
    "curl_mime_filedata").split()
PLATFORM_PATH_CALLS = (
    "CreateFileA CreateFileW CreateFile2 CopyFileA CopyFileW CopyFile2 CopyFileExA CopyFileExW MoveFileA "
    "MoveFileW MoveFileExA MoveFileExW MoveFileWithProgressA MoveFileWithProgressW DeleteFileA DeleteFileW "
    "CreateDirectoryA CreateDirectoryW CreateDirectoryExA CreateDirectoryExW RemoveDirectoryA RemoveDirectoryW "
    "SHFileOperationA SHFileOperationW SHCreateDirectory SHCreateDirectoryExA SHCreateDirectoryExW ReplaceFileA "
    "ReplaceFileW CreateHardLinkA CreateHardLinkW CreateSymbolicLinkA CreateSymbolicLinkW SetFileAttributesA "
    "SetFileAttributesW SetFileSecurityA SetFileSecurityW SetNamedSecurityInfoA SetNamedSecurityInfoW "
    "TreeResetNamedSecurityInfoW WritePrivateProfileStringA WritePrivateProfileStringW LoadLibraryA "
    "LoadLibraryW LoadLibraryExA LoadLibraryExW CreateProcessA CreateProcessW CreateProcessAsUserW "
    "ShellExecuteA ShellExecuteW ShellExecuteExA ShellExecuteExW _wfopen _wfreopen _fsopen _wfsopen _wopen "
    "_wsopen _wsopen_s _wfopen_s fopen_s _wrename _wremove _wunlink _wmkdir _wrmdir _wchmod "
    # A variable may name a file a library then opens (SSLKEYLOGFILE, SSL_CERT_FILE): judged with
    # the variable's name (argument_rules.py).
    "SetEnvironmentVariableW SetEnvironmentVariableA").split()
# The file streams: any of their constructors or their open, of any character type, counts as the
# stream class; the buffer's open as itself where no stream class stands for it.
STREAM_CLASSES = ("std::basic_ifstream", "std::basic_ofstream", "std::basic_fstream")
STREAM_MEMBER = re.compile(r"^(std::basic_(?:i|o)?fstream)::(?:basic_(?:i|o)?fstream|open)$")
STREAM_OPENS = ("std::basic_filebuf::open", "std::__basic_file::open")

# Ways to a path that no symbol of their own names, read from the code itself (object_code.py).
# A system call made by an instruction the project's code holds, as the raw `syscall` call is.
INSTRUCTIONS = {"syscall": "syscall instruction", "sysenter": "syscall instruction",
                "int $0x80": "syscall instruction"}
# A library's one setter given the number of an option that names a file, a folder or a local
# socket (libcurl reads or writes it when the transfer runs; BIO_write_filename and its kin are
# BIO_ctrl(BIO_C_SET_FILENAME); X509_LOOKUP_load_file and _add_dir are X509_LOOKUP_ctrl), or a
# number the code does not show (a value passed on from elsewhere may be any of them).
CURL_PATH_OPTIONS = {
    "CURLOPT_SSLCERT": 10025, "CURLOPT_COOKIEFILE": 10031, "CURLOPT_NETRC": 51, "CURLOPT_CAINFO": 10065,
    "CURLOPT_RANDOM_FILE": 10076, "CURLOPT_EGDSOCKET": 10077, "CURLOPT_COOKIEJAR": 10082, "CURLOPT_SSLKEY": 10087,
    "CURLOPT_CAPATH": 10097, "CURLOPT_NETRC_FILE": 10118, "CURLOPT_COOKIELIST": 10135,
    "CURLOPT_SSH_PUBLIC_KEYFILE": 10152, "CURLOPT_SSH_PRIVATE_KEYFILE": 10153, "CURLOPT_CRLFILE": 10169,
    "CURLOPT_ISSUERCERT": 10170, "CURLOPT_SSH_KNOWNHOSTS": 10183, "CURLOPT_PINNEDPUBLICKEY": 10230,
    "CURLOPT_UNIX_SOCKET_PATH": 10231, "CURLOPT_PROXY_CAINFO": 10246, "CURLOPT_PROXY_CAPATH": 10247,
    "CURLOPT_PROXY_SSLCERT": 10254, "CURLOPT_PROXY_SSLKEY": 10256, "CURLOPT_PROXY_CRLFILE": 10260,
    "CURLOPT_PROXY_PINNEDPUBLICKEY": 10263, "CURLOPT_ALTSVC": 10287, "CURLOPT_PROXY_ISSUERCERT": 10296,
    "CURLOPT_HSTS": 10300,
    # A proxy may be a local socket (socks5h://localhost/path); an abstract socket's name is one
    # too; an engine's name may be a library's path that OpenSSL loads.
    "CURLOPT_PROXY": 10004, "CURLOPT_PRE_PROXY": 10262, "CURLOPT_ABSTRACT_UNIX_SOCKET": 10264,
    "CURLOPT_SSLENGINE": 10089}
OPTION_PATHS = {
    "curl_easy_setopt": CURL_PATH_OPTIONS,
    "BIO_ctrl": {"BIO_C_SET_FILENAME": 108},
    "X509_LOOKUP_ctrl": {"X509_L_FILE_LOAD": 1, "X509_L_ADD_DIR": 2, "X509_L_ADD_STORE": 3, "X509_L_LOAD_STORE": 4},
}
OPTION_CALLS = {call: ({number: f"{call}({option})" for option, number in options.items()}, f"{call}(?)")
                for call, options in OPTION_PATHS.items()}
# A statement text that opens a file by its name when a database runs it: ATTACH, VACUUM INTO
# (a VACUUM alone at a text's end may have INTO added), the load_extension function.
STATEMENTS = [(re.compile(r"(?i)(?:^|;)\s*ATTACH\b"), "SQL ATTACH"),
              (re.compile(r"(?i)(?:^|;)\s*VACUUM\b(?:\s+\w+)?(?:\s+INTO\b|\s*$)"), "SQL VACUUM INTO"),
              (re.compile(r"(?i)\bload_extension\s*\("), "SQL load_extension")]
SPELLED = ({*INSTRUCTIONS.values()} | {n for names, unknown in OPTION_CALLS.values() for n in [*names.values(), unknown]}
           | {name for _, name in STATEMENTS})


def spelled(obj):
    """[(section, offset, name)] of the ways to a path in `obj` that no symbol names (see SPELLED)."""
    return object_code.spelled(obj, INSTRUCTIONS, OPTION_CALLS, STATEMENTS)


REFUSED = ({"std::filesystem::" + n for n in STD_FOLLOWING}
           | {"qorv::filesystem::" + n for n in LAYER_FOLLOWING}
           | {f"{space}::{it}::{it}" for space in ("std::filesystem", "qorv::filesystem") for it in ITERATORS}
           | set(C_PATH_CALLS) | set(AT_CALLS) | set(PROCESS_CALLS) | set(SOCKET_CALLS) | set(RAW_CALLS) | set(LIBRARY_PATH_CALLS)
           | set(PLATFORM_PATH_CALLS) | set(STREAM_OPENS) | SPELLED)


def lists():
    """Every entry the check judges by, as the plain name a call of it ends in: what the check's
    test plants one by one."""
    return sorted(REFUSED) + [c + "::" + c.rsplit("::", 1)[1] for c in STREAM_CLASSES]


# A logger factory made for one of spdlog's file sinks makes that sink (the factory is spdlog's own
# code, so the sink's constructor is called from there).
FILE_SINKS = ("basic", "rotating", "daily")
FILE_SINK = re.compile(r"\bspdlog::sinks::(" + "|".join(FILE_SINKS) + r")_file_sink\b")


def wanted(plain, full):
    """The name a reference is judged by (see product_objects.chains), or None."""
    if refused(plain):
        return plain
    sink = FILE_SINK.search(full)
    return f"spdlog::sinks::{sink.group(1)}_file_sink::{sink.group(1)}_file_sink" if sink else None


def refused(name):
    """The name an allowance uses for a call's plain name, or None when the call is not refused."""
    stream = STREAM_MEMBER.match(name)
    if stream and stream.group(1) in STREAM_CLASSES:
        return stream.group(1)
    if name == "std::__basic_file::open" and name in REFUSED:
        return "std::basic_filebuf::open"
    return name if name in REFUSED else None


# The stand-in and the file layer build the platform's file calls and the no-follow forms out of
# path calls: there each function that makes one is named, so a new one in another function fails.
BY_FUNCTION = ("winapi/", "filesystem/")

STAND_IN = ("The stand-in itself: the platform's own file calls, made on Linux paths below the machine root "
            "for the programs above it.")
LAYER = "The file layer itself: its following forms are built here, its no-follow forms from descriptor calls."
NEW = "NEW: write why this file reaches no destination a user could have planted a link at"

# source -> {"calls": [symbols], "why": reason}. Shrink this list; grow it only with a reason a
# reviewer accepts: a query or a read that leads to no write, a path no user can write below, or a
# folder being reworked elsewhere. An entry marked OPEN is a known fault still to mend.
ALLOWED = {
    "app_permissions/src/app_permissions_impl.cpp": {
        "calls": ["qorv::filesystem::status"],
        "why": "Whether the permissions file exists and its mode, read to report them; nothing is written "
                "through them."},
    "applets/plugin_installer_win/Pindrel/tools/pindrel_demo_machine.cpp": {
        "calls": ["std::basic_ifstream(read)", "std::filesystem::exists"],
        "why": "Reads the add-in manifest its stand-in was handed and looks for the root's marker; what it "
                "writes goes through the plug-in machine's held folders."},
    "applets/plugin_installer_win/PlugInInstallLib/src/CAdobePlugIn.cpp": {
        "calls": ["qorv::filesystem::copy_file", "qorv::filesystem::exists", "qorv::filesystem::read_file"],
        "why": "Program Files targets (no user writes there), looked at, read and copied to only after the "
                "payload they come from was opened as a secured folder."},
    "applets/plugin_installer_win/PlugInInstallLib/src/CLightRoomPlugIn.cpp": {
        "calls": ["qorv::filesystem::read_file"],
        "why": "An installed Program Files file read to compare versions; nothing is written through it."},
    "applets/plugin_installer_win/PlugInInstallLib/src/CPlugIns.cpp": {
        "calls": ["SHFileOperationW", "qorv::filesystem::is_directory"],
        "why": "The shell's copy out of the secured payload into Program Files, and the removal of the "
                "extension's folder there; whether that folder is there."},
    "applets/plugin_installer_win/PlugInInstallLib/src/PDRL_Utility.cpp": {
        "calls": ["qorv::filesystem::status"],
        "why": ("Whether a payload name is there, a query only: the program is then opened once from the drive "
                "down (no link another user made followed) and started from that opened file, never by its path; "
                "nothing is written through it.")},
    "filesystem/src/data_folder.cpp": {
        "functions": {
            "qorv::filesystem::(anonymous namespace)::still_at_its_name": ["fstatat"],
        },
        "why": ("A query only: whether the data folder's name still gives the folder the process holds (its "
                "last element not followed), compared with that folder; what is used is the held folder, "
                "never the name.")},
    "filesystem/src/directory_iterator.cpp": {
        "functions": {
            "qorv::filesystem::(anonymous namespace)::Listing::next": ["fstatat"],
            "qorv::filesystem::(anonymous namespace)::Listing::open": ["opendir", "stat"],
            "qorv::filesystem::begin": ["qorv::filesystem::directory_iterator::directory_iterator",
                "qorv::filesystem::recursive_directory_iterator::recursive_directory_iterator"],
            "qorv::filesystem::directory_iterator::directory_iterator": ["qorv::filesystem::directory_iterator::directory_iterator"],
            "qorv::filesystem::end": ["qorv::filesystem::directory_iterator::directory_iterator",
                "qorv::filesystem::recursive_directory_iterator::recursive_directory_iterator"],
            "qorv::filesystem::recursive_directory_iterator::recursive_directory_iterator": ["qorv::filesystem::recursive_directory_iterator::recursive_directory_iterator"],
        },
        "why": LAYER},
    "filesystem/src/native.cpp": {
        "functions": {
            "qorv::filesystem::detail::from_errno": ["stat"],
            "qorv::filesystem::detail::(anonymous namespace)::read_umask": ["open"],
        },
        "why": LAYER},
    "filesystem/src/no_follow.cpp": {
        "functions": {
            "qorv::filesystem::(anonymous namespace)::copy_into": ["openat", "unlinkat"],
            "qorv::filesystem::(anonymous namespace)::error_at": ["fstatat"],
            "qorv::filesystem::(anonymous namespace)::lent_perms": ["fstatat"],
            "qorv::filesystem::(anonymous namespace)::open_anchor": ["open"],
            "qorv::filesystem::(anonymous namespace)::open_source_at": ["openat"],
            "qorv::filesystem::copy_file_new_at": ["linkat", "openat"],
            "qorv::filesystem::copy_symlink_at": ["readlinkat", "symlinkat"],
            "qorv::filesystem::create_directory_no_follow": ["fstatat", "mkdirat", "openat"],
            "qorv::filesystem::create_folder_at": ["mkdirat", "openat"],
            "qorv::filesystem::open_folder_at": ["openat"],
            "qorv::filesystem::open_folder_no_follow": ["openat"],
            "qorv::filesystem::rename_at": ["renameat"],
            "qorv::filesystem::rename_no_follow": ["renameat"],
            "qorv::filesystem::type_no_follow": ["fstatat"],
        },
        "why": LAYER},
    "filesystem/src/no_follow_remove.cpp": {
        "functions": {
            "qorv::filesystem::remove_empty_directory_no_follow": ["fstatat", "unlinkat"],
        },
        "why": LAYER},
    "filesystem/src/open_files.cpp": {
        "functions": {
            "qorv::filesystem::link_opened_file": ["linkat", "open", "rename", "unlink"],
            "qorv::filesystem::read_owned_file": ["openat"],
        },
        "why": LAYER},
    "filesystem/src/operations.cpp": {
        "functions": {
            "qorv::filesystem::(anonymous namespace)::query_or_throw": ["lstat", "stat"],
            "qorv::filesystem::(anonymous namespace)::stat_path": ["lstat", "stat"],
            "qorv::filesystem::(anonymous namespace)::write_replacing": ["fopen", "lstat", "mkostemp", "qorv::filesystem::create_directories", "rename", "unlink"],
            "qorv::filesystem::available_space": ["statvfs"],
            "qorv::filesystem::canonical": ["qorv::filesystem::canonical", "realpath"],
            "qorv::filesystem::copy_file": ["stat", "std::filesystem::copy_file"],
            "qorv::filesystem::create_directories": ["qorv::filesystem::create_directories", "stat", "std::filesystem::create_directories"],
            "qorv::filesystem::create_symlink": ["symlink"],
            "qorv::filesystem::exists": ["qorv::filesystem::exists", "stat"],
            "qorv::filesystem::file_size": ["qorv::filesystem::file_size"],
            "qorv::filesystem::is_empty": ["opendir"],
            "qorv::filesystem::is_reparse_point": ["lstat"],
            "qorv::filesystem::is_writable": ["stat"],
            "qorv::filesystem::last_write_time": ["utimensat"],
            "qorv::filesystem::open_file": ["fopen"],
            "qorv::filesystem::permissions": ["fchmodat", "fstatat", "qorv::filesystem::permissions"],
            "qorv::filesystem::read_file": ["qorv::filesystem::open_file"],
            "qorv::filesystem::read_symlink": ["readlink"],
            "qorv::filesystem::remove": ["lstat", "qorv::filesystem::remove", "rmdir", "unlink"],
            "qorv::filesystem::rename": ["lstat", "qorv::filesystem::rename", "rename", "std::filesystem::copy_file", "unlink"],
            "qorv::filesystem::status": ["stat"],
            "qorv::filesystem::temp_directory_path": ["qorv::filesystem::weakly_canonical", "stat", "std::filesystem::create_directories",
                "std::filesystem::temp_directory_path"],
            "qorv::filesystem::weakly_canonical": ["qorv::filesystem::canonical", "qorv::filesystem::exists",
                "qorv::filesystem::weakly_canonical"],
        },
        "why": LAYER},
    "filesystem/src/private_folder.cpp": {
        "functions": {
            "qorv::filesystem::(anonymous namespace)::is_private_entry": ["fstatat"],
            "qorv::filesystem::(anonymous namespace)::open_error": ["fstatat"],
            "qorv::filesystem::(anonymous namespace)::stat_entry": ["fstatat"],
            "qorv::filesystem::(anonymous namespace)::take_lock::take_lock": ["open", "openat"],
            "qorv::filesystem::file_handle::open_stream": ["open"],
            "qorv::filesystem::folder_handle::create_file": ["openat", "unlinkat"],
            "qorv::filesystem::folder_handle::last_write_time": ["fstatat", "utimensat"],
            "qorv::filesystem::folder_handle::link_file": ["open", "openat"],
            "qorv::filesystem::folder_handle::link_opened": ["linkat"],
            "qorv::filesystem::folder_handle::open_file": ["openat"],
            "qorv::filesystem::move_aside_at": ["renameat2"],
            "qorv::filesystem::names_in": ["openat"],
            "qorv::filesystem::open_append_at": ["openat"],
            "qorv::filesystem::read_file_at": ["openat"],
            "qorv::filesystem::remove_file_at": ["unlinkat"],
            "qorv::filesystem::sync_folder": ["openat"],
            "qorv::filesystem::take_private_folder_at": ["renameat2", "unlinkat"],
        },
        "why": LAYER},
    "filesystem/src/temporary_file.cpp": {
        "functions": {
            "qorv::filesystem::make_temporary_at": ["openat", "unlinkat"],
            "qorv::filesystem::temporary_file::discard": ["unlinkat"],
            "qorv::filesystem::temporary_file::keep": ["renameat"],
        },
        "why": LAYER},
    "filesystem/src/tree_operations.cpp": {
        "functions": {
            "qorv::filesystem::(anonymous namespace)::TreeRemover::remove_child": ["fstatat"],
            "qorv::filesystem::(anonymous namespace)::TreeRemover::remove_folder": ["openat"],
            "qorv::filesystem::(anonymous namespace)::TreeRemover::remove_listed": ["unlinkat"],
            "qorv::filesystem::(anonymous namespace)::TreeRemover::unlink_child": ["unlinkat"],
            "qorv::filesystem::(anonymous namespace)::copy_link": ["qorv::filesystem::create_symlink"],
            "qorv::filesystem::(anonymous namespace)::remove_all_impl": ["open"],
            "qorv::filesystem::copy_directory": ["qorv::filesystem::copy_file", "qorv::filesystem::create_directories",
                "qorv::filesystem::directory_iterator::directory_iterator", "qorv::filesystem::exists",
                "qorv::filesystem::is_directory", "qorv::filesystem::is_regular_file",
                "qorv::filesystem::permissions", "qorv::filesystem::status"],
            "qorv::filesystem::make_fresh_folder_at": ["renameat2", "unlinkat"],
        },
        "why": LAYER},
    "installer/src/device_ownership_impl.cpp": {
        "calls": ["qorv::filesystem::status"],
        "why": "The mode of the ownership file, read to report it; nothing is written through it."},
    "installer/src/file_step.cpp": {
        "calls": ["qorv::filesystem::canonical", "qorv::filesystem::exists", "qorv::filesystem::is_regular_file",
                  "qorv::filesystem::recursive_directory_iterator::recursive_directory_iterator",
                  "qorv::filesystem::weakly_canonical"],
        "why": "The depot side only: a depot link's target checked to stay inside the depot, and the depot "
                "listed. Nothing there is written."},
    "installer/src/installer.cpp": {
        "calls": ["qorv::filesystem::exists"],
        "why": "Whether the device-ownership file was written, to record it; nothing is written through it."},
    "local_connection/src/LocalClientImpl.cpp": {
        "calls": ["CreateFileA"],
        "why": "Opens a named pipe, not a file: the stand-in connects only a socket of its pipes folder owned by"
                " root or this user."},
    "local_connection/src/PeerIdentity.cpp": {
        "calls": ["CreateFileA", "CreateFileW"],
        "why": "Reads the peer's program image to identify it; nothing is written through it."},
    "pipeline/src/capsule/file_handler.cpp": {
        "calls": ["qorv::filesystem::open_file"],
        "why": "A capsule or an installed depot's file read for unpacking or for the key its header names "
                "(depot files come opened from their folder); nothing is written through it."},
    "pipeline/src/depot_file/depot_verifier.cpp": {
        "calls": ["qorv::filesystem::open_file"],
        "why": "The digest of a file named by its path (the depot road's files come opened from their folder); "
                "nothing is written through it."},
    "pipeline/src/features_config.cpp": {
        "calls": ["qorv::filesystem::exists", "qorv::filesystem::file_size", "qorv::filesystem::read_file",
                  "qorv::filesystem::remove_all"],
        "why": "features.json of an unpacked depot, in the private data folder, read with its size looked at "
                "first; the removal is of a depot folder the pipeline made there."},
    "pipeline/src/shared/application_public_key.cpp": {
        "calls": ["std::basic_ifstream(read)", "std::filesystem::status"],
        "why": "The update key override in the machine's trust store (below the machine root, which only "
                "administrators write), read with a size bound, only when what its name leads to is a regular "
                "file (a FIFO would hold the open); nothing is written."},
    "pipeline/src/storage/pipeline_file_storage_settings.cpp": {
        "calls": ["qorv::filesystem::is_directory", "qorv::filesystem::is_regular_file"],
        "why": "Queries that decide whether to read a local depot; nothing is written through them."},
    "pipeline/src/storage/zip_entry_size.cpp": {
        "calls": ["qorv::filesystem::open_file"],
        "why": "A depot archive read for an entry's size; nothing is written through it."},
    "pipeline/tools/qorv_delta_apply.cpp": {
        "calls": ["std::basic_ifstream(read)", "std::basic_ofstream(out|trunc|binary)", "std::filesystem::remove", "std::filesystem::rename"],
        "why": "A developer's tool, run as the user who runs it on the files that user names."},
    "pipeline/tools/qorv_road_runner.cpp": {
        "calls": ["std::basic_ifstream(read)"],
        "why": "A developer's tool, run as the user who runs it on the files that user names."},
    "updates/src/updates_endpoint_impl_depots.cpp": {
        "calls": ["qorv::filesystem::exists"],
        "why": "Queries that decide whether to read or hand out a file; nothing is written through them."},
    "qorv_downloader/src/CurlDownloadQuery.cpp": {
        "calls": ["curl_easy_setopt(CURLOPT_PROXY)", "qorv::filesystem::available_space"],
        "why": "The free space below the download's folder; nothing is touched. The proxy is handed to libcurl through the stand-in's curl_easy_setopt, which refuses one with a path (a local socket to libcurl, is_network_proxy)."},
    "qorv_util/src/http_client.cpp": {
        "calls": ["curl_easy_setopt(CURLOPT_PROXY)"],
        "why": "The proxy is handed to libcurl through the stand-in's curl_easy_setopt, which refuses one with a path (a local socket to libcurl, is_network_proxy)."},
    "qorv_downloader/src/DownloadJob.cpp": {
        "calls": ["qorv::filesystem::available_space"],
        "why": "The free space below the download's folder, asked before anything is written; nothing is "
                "touched."},
    "qorv_logging/src/controller_impl.cpp": {
        "calls": ["qorv::filesystem::exists", "qorv::filesystem::open_file",
                  "spdlog::sinks::rotating_file_sink::rotating_file_sink"],
        "why": ("spdlog's rotating file sink opens and renames the log files by path: it is given them through "
                "the log folder's descriptor (path_through), the folder taken as this process's private one (a "
                "foreign one moved aside) and held open while the sink lives, so only entries of that folder, "
                "which no other uid can change, are reached. The saved in-memory log is created exclusively "
                "(\"x\": a link at the name fails it); the existence check only words the error.")},
    "qorv_logging/src/zip.cpp": {
        "calls": ["qorv::filesystem::read_file"],
        "why": "The archive's inputs, read; nothing is written through them."},
    "qorv_platform/src/process_win.cpp": {
        "calls": ["CreateProcessAsUserW", "CreateProcessW"],
        "why": ("The platform starts a program only by its path. The privileged callers name paths no other "
                "uid can change: the updater installer's private copy, checked signed (updater_launch.cpp), and "
                "regsvr32 of the System folder (installer_launchables.cpp); a start as the console user runs with "
                "her uid, taken before exec.")},
    "qorv_platform/src/system_info_win.cpp": {
        "calls": ["LoadLibraryExW"],
        "why": "Kernel32.dll loaded from the system folder only (LOAD_LIBRARY_SEARCH_SYSTEM32), which no user "
                "writes."},
    "resource_access/src/depot_file.cpp": {
        "calls": ["qorv::filesystem::exists", "qorv::filesystem::file_size", "qorv::filesystem::is_directory",
                  "qorv::filesystem::open_file"],
        "why": "A file of an installed depot read to hand it out; nothing is written through it."},
    "qorv_util/reporting/src/process_dumps.cpp": {
        "calls": ["CreateFileW", "LoadLibraryExW", "qorv::filesystem::is_regular_file",
                  "qorv::filesystem::remove", "qorv::filesystem::write_file"],
        "why": "Crash reports: the dump folder is taken as private on its opened descriptor (a foreign one moved"
                " aside) before use; the dump and the inputs of the archive are then reached by path in it. "
                "DBGHELP.DLL is loaded from the system folder only."},
    "qorv_util/reporting/src/secured_temp_folder.cpp": {
        "calls": ["SetNamedSecurityInfoW"],
        "why": "The secured folder is taken as the file layer's private folder (take_private_folder) at a new "
                "random name, made here and empty, before its descriptor is set by path."},
    "qorv_util/src/application_path_win.cpp": {
        "calls": ["qorv::filesystem::directory_iterator::directory_iterator", "qorv::filesystem::exists",
                  "qorv::filesystem::is_directory", "qorv::filesystem::is_regular_file"],
        "why": "Queries that decide whether to read or hand out a file; nothing is written through them."},
    "qorv_util/src/file.cpp": {
        "calls": ["qorv::filesystem::available_space", "qorv::filesystem::exists",
                  "qorv::filesystem::is_regular_file", "qorv::filesystem::is_writable", "qorv::filesystem::read_file",
                  "qorv::filesystem::recursive_directory_iterator::recursive_directory_iterator"],
        "why": "Queries that decide whether to read or hand out a file; nothing is written through them."},
    "qorv_util/src/platform_win.cpp": {
        "calls": ["qorv::filesystem::permissions"],
        "why": "The write bit changed with nofollow, so a link's target never changes (the symbol cannot tell "
                "the flag)."},
    "qorv_util/src/uri.cpp": {
        "calls": ["qorv::filesystem::weakly_canonical"],
        "why": "Text of a local URI; no file is touched."},
    "qorv_util/src/uwp_application_path_win.cpp": {
        "calls": ["pugi::xml_document::load_file", "qorv::filesystem::directory_iterator::directory_iterator",
                  "qorv::filesystem::exists", "qorv::filesystem::is_directory", "qorv::filesystem::is_regular_file"],
        "why": "Queries that decide whether to read or hand out a file, and a package's manifest read with "
                "pugixml; nothing is written through them."},
    "qorv_util/src/windows_filesystem_utils.cpp": {
        "calls": ["CreateFileW", "TreeResetNamedSecurityInfoW", "qorv::filesystem::canonical",
                  "qorv::filesystem::weakly_canonical"],
        "why": "create_secure_folder takes the folder as the file layer's private folder (take_private_folder_at: "
                "whatever is not private at the name moved aside, the name taken in one rename) and then sets its "
                "descriptor, the stand-in entering each folder of the path without following;"
                " safe_rename compares resolved paths only after refusing a link at the source and the root "
                "through opened handles."},
    "utils/src/log.cpp": {
        "calls": ["syscall(membarrier)"],
        "why": "The membarrier call, which takes no path."},
    "winapi/src/authenticode.cpp": {
        "functions": {
            "qorv::winapi::detail::read_signature_file": ["openat"],
            "(anonymous namespace)::root_store": ["std::filesystem::directory_iterator::directory_iterator", "std::filesystem::status"],
            "WinVerifyTrust": ["open"],
        },
        "why": STAND_IN + " WinVerifyTrust by path opens the file it is named once, for reading, without waiting, "
                "and reads only a regular file, no more than its size then."},
    "winapi/src/com.cpp": {
        "functions": {
            "(anonymous namespace)::ShellLink::Load": ["std::basic_ifstream(read)"],
            "(anonymous namespace)::ShellLink::Resolve": ["stat"],
            "(anonymous namespace)::ShellLink::Save": ["stat"],
            "(anonymous namespace)::write_whole_file": ["openat", "renameat", "unlinkat"],
        },
        "why": STAND_IN},
    "winapi/src/curl_library.cpp": {
        "functions": {
            "qorv::winapi::(anonymous namespace)::load": ["dlopen"],
        },
        "why": STAND_IN},
    "winapi/src/curl_support.cpp": {
        "functions": {
            "qorv::winapi::(anonymous namespace)::machine_certificates::add_to": ["stat", "std::filesystem::directory_iterator::directory_iterator"],
            "qorv::winapi::(anonymous namespace)::read_whole": ["std::basic_ifstream(read)"],
            "qorv::winapi::(anonymous namespace)::system_certificates::matching": ["stat"],
            "qorv::winapi::https_trust::https_trust": ["curl_easy_setopt(CURLOPT_CAINFO)", "curl_easy_setopt(CURLOPT_CAPATH)"],
        },
        "why": STAND_IN + " libcurl's own certificate file and folder are set to none, so it loads nothing by a path: "
                "each connection is handed the process's shared store. Certificates are only read (the machine root's "
                "trust/Root and the system's certificate folder, both root's), never written through."},
    "winapi/src/data_protection.cpp": {
        "functions": {
            "(anonymous namespace)::load_or_make_key": ["linkat", "openat", "unlinkat"],
        },
        "why": STAND_IN},
    "winapi/src/minidump.cpp": {
        "functions": {
            "(anonymous namespace)::read_modules": ["std::basic_ifstream(read)"],
        },
        "why": STAND_IN},
    "winapi/src/debug_timing.cpp": {
        "functions": {
            "GetThreadPriority": ["syscall(gettid)"],
            "IsDebuggerPresent": ["open"],
            "SetThreadPriority": ["syscall(gettid)"],
        },
        "why": STAND_IN},
    "winapi/src/file_trust.cpp": {
        "functions": {
            "qorv::winapi::(anonymous namespace)::judge": ["stat"],
            "qorv::winapi::writable_only_by_root_or_self": ["realpath"],
        },
        "why": STAND_IN},
    "winapi/src/files.cpp": {
        "functions": {
            "CreateDirectoryW": ["mkdir", "rmdir"],
            "CreateFileW": ["CreateFileA", "fstatat", "open", "openat"],
            "qorv::winapi::detail::open_without_waiting": ["openat"],
            "SetFileInformationByHandle": ["fstatat", "open", "renameat2"],
        },
        "why": STAND_IN},
    "winapi/src/folder_index.cpp": {
        "functions": {
            "qorv::winapi::detail::(anonymous namespace)::folder_indexes::find": ["stat"],
            "qorv::winapi::detail::(anonymous namespace)::folder_indexes::index": ["inotify_add_watch", "openat"],
            "qorv::winapi::detail::(anonymous namespace)::folder_indexes::scan_for": ["openat"],
        },
        "why": STAND_IN},
    "winapi/src/gdi.cpp": {
        "functions": {
            "qorv::winapi::gdi::read_image_file": ["std::basic_ifstream(read)"],
        },
        "why": STAND_IN},
    "winapi/src/held_folders.cpp": {
        "functions": {
            "qorv::winapi::detail::(anonymous namespace)::move_aside": ["renameat2"],
            "qorv::winapi::detail::(anonymous namespace)::open_element": ["openat"],
            "qorv::winapi::detail::make_held_folder": ["mkdirat", "open"],
        },
        "why": STAND_IN + " A folder is made one opened folder at a time from its anchor (the machine root, taken as "
                "it is): each element made or opened in the folder above without following a link or waiting; "
                "another's entry on the way is renamed aside in that folder, never replacing a name."},
    "winapi/src/machine_root.cpp": {
        "functions": {
            "qorv::winapi::(anonymous namespace)::RootLock::RootLock": ["open"],
            "qorv::winapi::(anonymous namespace)::probe_write": ["mkstemp", "unlink"],
            "qorv::winapi::(anonymous namespace)::stamp_of": ["stat"],
            "qorv::winapi::(anonymous namespace)::write_atomically": ["open", "rename", "unlink"],
            "qorv::winapi::detail::nothing_at": ["lstat"],
            "qorv::winapi::detail::program_data_folder": ["mkdir", "mkdirat", "open", "openat"],
            "qorv::winapi::detail::read_root_file": ["open"],
            "qorv::winapi::detail::shared_folder": ["mkdir", "open"],
            "qorv::winapi::machine_root": ["std::filesystem::create_directories", "std::filesystem::status"],
            "qorv::winapi::machine_root_problem": ["open", "stat", "std::filesystem::create_directories"],
        },
        "why": STAND_IN},
    "winapi/src/modules.cpp": {
        "functions": {
            "LoadLibraryW": ["LoadLibraryExW"],
        },
        "why": STAND_IN},
    "winapi/src/named_pipe.cpp": {
        "functions": {
            "(anonymous namespace)::boot_time": ["std::basic_ifstream(read)"],
            "(anonymous namespace)::check_server_socket": ["fstatat"],
            "(anonymous namespace)::open_pipe": ["connect", "open"],
            "GetProcessTimes": ["std::basic_ifstream(read)"],
            "WaitNamedPipeA": ["lstat"],
            "qorv::winapi::bind_socket_file": ["bind", "open"],
        },
        "why": STAND_IN + " Pipes are local sockets named through their opened folder (/proc/self/fd/N/<leaf>): bind "
                "makes a new socket and refuses any entry at the name, a link included, so it follows none; "
                "connect makes and writes no file, and is made only after the name was found a socket (not a "
                "link) owned by root or this user in the opened folder."},
    "winapi/src/narrow_files.cpp": {
        "functions": {
            "(anonymous namespace)::fill": ["lstat", "stat"],
            "CreateDirectoryA": ["mkdir", "rmdir"],
            "DeleteFileA": ["lstat", "unlink"],
            "FindFirstFileA": ["opendir"],
        },
        "why": STAND_IN},
    "winapi/src/pipe_socket.cpp": {
        "functions": {
            "qorv::winapi::send_pipe_now": ["sendmsg"],
        },
        "why": "A pipe's bytes sent on its connected socket with no address (no msg_name), so no path is named."},
    "winapi/src/owner_only_file.cpp": {
        "functions": {
            "qorv::winapi::detail::(anonymous namespace)::find_holders": ["openat", "opendir"],
            "qorv::winapi::detail::(anonymous namespace)::holds_by_descriptor": ["fstatat", "openat"],
            "qorv::winapi::detail::(anonymous namespace)::holds_by_mapping": ["openat"],
            "qorv::winapi::detail::(anonymous namespace)::lock_replacing": ["openat"],
            "qorv::winapi::detail::(anonymous namespace)::look_at_owned": ["openat"],
            "qorv::winapi::detail::(anonymous namespace)::narrow": ["openat"],
            "qorv::winapi::detail::(anonymous namespace)::replace_with_copy": ["openat", "renameat", "unlinkat"],
            "qorv::winapi::detail::(anonymous namespace)::uids_of": ["openat"],
        },
        "why": STAND_IN + " Who holds a narrowed file is read from /proc, only read (a process's status, maps and "
                "descriptor links, looked at to compare their files)."},
    "winapi/src/path_mapping.cpp": {
        "functions": {
            "qorv::winapi::(anonymous namespace)::is_letter": ["fstatat", "open", "openat", "std::filesystem::weakly_canonical"],
        },
        "why": STAND_IN},
    "winapi/src/program_file.cpp": {
        "functions": {
            "qorv::winapi::program_opening::walk_to_program": ["fstatat", "open", "openat", "readlinkat"],
            "qorv::winapi::program_opening::origin_of": ["readlink"],
        },
        "why": STAND_IN + " The program is walked to from the drive's root one held folder at a time, each element "
                "opened without following; a link is read (readlinkat) and followed only where root, this user or "
                "the user the program runs as made it, and what is started is the file so opened. origin_of reads "
                "only the kernel's name of a descriptor this process holds (/proc/self/fd), for $ORIGIN."},
    "winapi/src/process.cpp": {
        "functions": {
            "TerminateProcess": ["syscall(pidfd_send_signal)"],
            "qorv::winapi::detail::(anonymous namespace)::alive_by_proc": ["std::basic_ifstream(read)"],
            "qorv::winapi::detail::(anonymous namespace)::create_process": ["stat"],
            "qorv::winapi::detail::(anonymous namespace)::is_regular": ["stat"],
            "qorv::winapi::detail::(anonymous namespace)::may_start_script": ["faccessat"],
            "qorv::winapi::detail::(anonymous namespace)::open_pidfd": ["syscall(pidfd_open)"],
            "qorv::winapi::detail::(anonymous namespace)::spawn": ["chdir", "execve", "open", "posix_spawn",
                "posix_spawn_file_actions_addchdir_np", "posix_spawn_file_actions_addopen", "syscall(execveat)"],
        },
        "why": STAND_IN},
    "winapi/src/machine_processes.cpp": {
        "functions": {
            "qorv::winapi::detail::MachineProcesses::MachineProcesses": ["realpath"],
            "qorv::winapi::detail::MachineProcesses::holds_parent": ["open"],
            "qorv::winapi::detail::MachineProcesses::is_root": ["readlinkat"],
            "qorv::winapi::detail::read_small_file_at": ["openat"],
        },
        "why": STAND_IN + " Only reads: the /proc files of the processes a snapshot looks at, and the real "
                "path of this process's own machine root; the roots other processes name are compared as text, never looked up."},
    "winapi/src/process_image.cpp": {
        "functions": {
            "qorv::winapi::detail::linux_image_path": ["open"],
            "qorv::winapi::detail::linux_image_path_at": ["openat", "readlinkat"],
            "qorv::winapi::detail::process_owner_uid": ["std::basic_ifstream(read)"],
        },
        "why": STAND_IN},
    "winapi/src/registry_store.cpp": {
        "functions": {
            "qorv::winapi::detail::RegistryStore::follow_copy": ["fstatat"],
        },
        "why": STAND_IN},
    "winapi/src/security_descriptor.cpp": {
        "functions": {
            "qorv::winapi::detail::(anonymous namespace)::DescriptorStore::DescriptorStore": ["fstatat"],
            "qorv::winapi::detail::(anonymous namespace)::apply_mode": ["chmod"],
            "qorv::winapi::detail::(anonymous namespace)::every_uid_reaches": ["lstat"],
            "qorv::winapi::detail::(anonymous namespace)::linux_object": ["lstat"],
            "qorv::winapi::detail::(anonymous namespace)::open_item": ["openat"],
            "qorv::winapi::detail::(anonymous namespace)::open_parent_of": ["open"],
            "qorv::winapi::detail::(anonymous namespace)::reset_entries_then_folder": ["openat"],
            "qorv::winapi::detail::(anonymous namespace)::set_opened": ["chmod"],
            "qorv::winapi::descriptor_copy_follows_folder": ["lstat"],
            "qorv::winapi::store_file_descriptor": ["open"],
        },
        "why": STAND_IN},
    "winapi/src/services_runtime.cpp": {
        "functions": {
            "StartServiceW": ["std::filesystem::remove", "std::filesystem::status"],
            "qorv::winapi::detail::(anonymous namespace)::live_start_time": ["std::basic_ifstream(read)"],
            "qorv::winapi::detail::(anonymous namespace)::save_run": ["open", "rename", "unlink"],
            "qorv::winapi::detail::ServicesLock::ServicesLock": ["open", "openat"],
            "qorv::winapi::detail::current_service_status": ["std::filesystem::remove"],
            "qorv::winapi::detail::forget_service_runs": ["std::filesystem::remove"],
        },
        "why": STAND_IN},
    "winapi/src/shell_icons.cpp": {
        "functions": {
            "qorv::winapi::detail::MappedFile::MappedFile": ["open"],
        },
        "why": STAND_IN},
    "winapi/src/shell_operations.cpp": {
        "functions": {
            "qorv::winapi::detail::(anonymous namespace)::copy_or_move": ["std::filesystem::status",
                "std::filesystem::weakly_canonical"],
            "qorv::winapi::detail::(anonymous namespace)::copy_tree": ["std::filesystem::copy_file", "std::filesystem::copy_symlink",
                "std::filesystem::directory_iterator::directory_iterator", "std::filesystem::exists",
                "std::filesystem::remove", "std::filesystem::status"],
            "qorv::winapi::detail::(anonymous namespace)::expand": ["std::filesystem::directory_iterator::directory_iterator", "std::filesystem::status"],
            "qorv::winapi::detail::(anonymous namespace)::inside": ["std::filesystem::weakly_canonical"],
            "qorv::winapi::detail::(anonymous namespace)::move_tree": ["std::filesystem::remove_all", "std::filesystem::rename"],
            "qorv::winapi::detail::(anonymous namespace)::remove": ["std::filesystem::remove_all"],
            "qorv::winapi::detail::(anonymous namespace)::rename_one": ["std::filesystem::rename"],
        },
        "why": STAND_IN},
    "winapi/src/sqlite_open.cpp": {
        "functions": {
            "qorv::winapi::detail::(anonymous namespace)::lock_publishing": ["openat"],
            "qorv::winapi::detail::(anonymous namespace)::open_folder": ["open"],
            "qorv::winapi::detail::open_database": ["sqlite3_open_v2"],
            "qorv::winapi::detail::open_private_database": ["sqlite3_open_v2"],
            "qorv::winapi::detail::open_published_copy": ["fstatat", "sqlite3_open_v2"],
            "qorv::winapi::detail::publish_copy": ["SQL VACUUM INTO", "openat", "renameat", "unlinkat"],
        },
        "why": STAND_IN + " A published copy is written by VACUUM INTO a file this process has just made exclusively "
                "(not followed) in the opened folder, named through that folder's descriptor."},
    "winapi/src/sync.cpp": {
        "functions": {
            "qorv::winapi::detail::(anonymous namespace)::GuardLock::GuardLock": ["open"],
            "qorv::winapi::detail::(anonymous namespace)::NewObject::publish": ["rename"],
            "qorv::winapi::detail::(anonymous namespace)::NewObject::~NewObject": ["unlink"],
            "qorv::winapi::detail::(anonymous namespace)::Presence::open_live": ["open"],
            "qorv::winapi::detail::(anonymous namespace)::fresh_file": ["open", "unlink"],
            "qorv::winapi::detail::(anonymous namespace)::futex_wait": ["syscall(futex)"],
            "qorv::winapi::detail::(anonymous namespace)::futex_wake_all": ["syscall(futex)"],
            "qorv::winapi::detail::(anonymous namespace)::keep_descriptor": ["rename", "unlink"],
            "qorv::winapi::detail::(anonymous namespace)::live": ["open"],
            "qorv::winapi::detail::(anonymous namespace)::make_named_mutex": ["open"],
            "qorv::winapi::detail::(anonymous namespace)::same_file": ["lstat"],
        },
        "why": STAND_IN},
    "winapi/src/system_info.cpp": {
        "functions": {
            "GetVolumeInformationW": ["stat"],
        },
        "why": STAND_IN},
    "winapi/src/toolhelp.cpp": {
        "functions": {
            "CreateToolhelp32Snapshot": ["opendir"],
            "qorv::winapi::detail::(anonymous namespace)::read_record": ["open"],
        },
        "why": STAND_IN},
    "winapi/src/version_resource.cpp": {
        "functions": {
            "qorv::winapi::detail::MappedFile::MappedFile": ["open"],
        },
        "why": STAND_IN},
    "winapi/src/wait_on_address.cpp": {
        "functions": {
            "WaitOnAddress": ["syscall(futex)"],
            "WakeByAddressAll": ["syscall(futex)"],
            "WakeByAddressSingle": ["syscall(futex)"],
        },
        "why": STAND_IN},
    "winapi/src/winhttp.cpp": {
        "functions": {
            "WinHttpSendRequest": ["curl_easy_setopt(CURLOPT_PROXY)"],
        },
        "why": STAND_IN + " The proxy is handed to libcurl through the stand-in's curl_easy_setopt, which refuses one with a path (a local socket to libcurl, is_network_proxy)."},
    "winapi/src/winhttp_proxy.cpp": {
        "functions": {
            "(anonymous namespace)::download_script": ["curl_easy_setopt(CURLOPT_PROXY)"],
            "qorv::winapi::detail::script_answer": ["posix_spawn"],
        },
        "why": STAND_IN + " The proxy script is fetched with no proxy (an empty one)."},
    "xlog/src/xlog.cpp": {
        "calls": ["SetNamedSecurityInfoW", "_fsopen"],
        "why": "The log folder is taken as the file layer's private folder (take_private_folder: a foreign one "
                "moved aside, the name taken in one rename) before a folder made there gets its descriptor, the "
                "stand-in entering each folder without following; the log file is created exclusively in it "
                "(\"x\"), never through a link."},
}


# Where ALLOWED is written, read for keys written twice.
ALLOWED_SOURCE = os.path.abspath(__file__)


def key(source, function, name):
    """What an allowance names for a refused call: the call, and in the platform folders the function
    whose body makes it too ("open_folder_at: openat")."""
    return f"{function}: {name}" if source.startswith(BY_FUNCTION) else name


def following(source_dir, build_dir):
    """({source: {allowance key: call}} of the refused calls (see key), [sources not built],
    {source: objects}).
    A call is what the source's own code called: a library's inline function counts under its own
    name (std::filesystem::exists, a stream's constructor) whether or not the optimiser inlined it,
    so every build of a source is judged the same; what a library's code calls on counts where no
    refused name of the library stands before it (a header-only logger's fopen)."""
    objects, missing = product_objects.product_objects(source_dir, build_dir)
    found = {}
    for source, refs in product_objects.chains(objects, wanted, spelled=spelled, qualify=argument_rules.qualify).items():
        hits = {}
        for name, chain in refs:
            plain, given = argument_rules.base(name)
            called = product_objects.called_by_project(chain, plain)
            if called is None or (plain in RAW_CALLS and len(called) > 1):
                continue
            first = next(c for c in called if refused(c))
            judged = refused(first)
            # A call whose argument decides is named with it (argument_rules.py): the stream the
            # project made, opened with the mode the code gives.
            if given is not None and (argument_rules.ruled(first) or judged in STREAM_CLASSES):
                judged, first = argument_rules.qualified(judged, given), argument_rules.qualified(first, given)
            function = product_objects.making_function(source_dir, chain, source) if source.startswith(BY_FUNCTION) else ""
            hits.setdefault(key(source, function, judged), first)
        if hits:
            found[source] = hits
    return found, missing, objects


def unruled(entry):
    """The calls an allowance names without the argument their rule needs (argument_rules.py)."""
    return sorted({name for k in allowed_keys(entry) for name in [k.rsplit(": ", 1)[-1]]
                   if argument_rules.base(name)[1] is None and (argument_rules.ruled(name) or name in STREAM_CLASSES
                                                                or name in STREAM_OPENS)})


def allowed_keys(entry):
    """The keys (see key) an allowance lets through."""
    return set(entry.get("calls", ())) | {key(BY_FUNCTION[0], function, name)
                                          for function, names in entry.get("functions", {}).items() for name in names}


def _entry(source, calls, why):
    shared = {STAND_IN: "STAND_IN", LAYER: "LAYER"}
    listed = textwrap.wrap(", ".join(json.dumps(c) for c in calls), 100, break_on_hyphens=False)
    text = [f"    {json.dumps(source)}: {{", '        "calls": [' + "\n                  ".join(listed) + "],"]
    if source.startswith(BY_FUNCTION):
        functions = {}
        for call in calls:
            function, _, name = call.rpartition(": ")
            functions.setdefault(function, []).append(name)
        text = [f"    {json.dumps(source)}: {{", '        "functions": {']
        for function, names in sorted(functions.items()):
            listed = textwrap.wrap(", ".join(json.dumps(c) for c in sorted(names)), 90, break_on_hyphens=False)
            text.append(f"            {json.dumps(function)}: [" + "\n                ".join(listed) + "],")
        text.append("        },")
    if why in shared:
        text.append(f'        "why": {shared[why]}}},')
    else:
        parts = textwrap.wrap(why, 96, drop_whitespace=False)
        text.append('        "why": ' + "\n                ".join(json.dumps(p) for p in parts) + "},")
    return "\n".join(text)


def suggest(found):
    print("ALLOWED = {")
    for source in sorted(found):
        print(_entry(source, sorted(found[source]), ALLOWED.get(source, {}).get("why") or NEW))
    print("}")


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    source_dir, build_dir = sys.argv[1], sys.argv[2]
    found, missing, objects = following(source_dir, build_dir)
    if "--list" in sys.argv[3:]:
        for source in sorted(found):
            for name, symbol in sorted(found[source].items()):
                print(f"{source}: {symbol}")
        return 0
    if "--suggest" in sys.argv[3:]:
        suggest(found)
        return 0
    failures = product_objects.unread(missing, objects, build_dir)
    failures += [f"{source}: allowed twice (the later entry hides the earlier): merge them"
                 for source in product_objects.repeated_allowances(ALLOWED_SOURCE)]
    for source in sorted(found):
        allowed = allowed_keys(ALLOWED.get(source, {}))
        for name in sorted(set(found[source]) - allowed):
            function = name.rsplit(": ", 1)[0] + " " if ": " in name else ""
            failures.append(f"{source}: {function}calls {found[source][name]}")
    for source, entry in sorted(ALLOWED.items()):
        if not entry.get("why") or entry["why"].startswith("NEW"):
            failures.append(f"{source}: an allowance needs its reason")
        if source not in objects:
            failures.append(f"{source}: allowed calls, but no such product source: drop its allowance")
            continue
        for name in unruled(entry):
            failures.append(f"{source}: {name} allowed without its argument: name what the code gives it "
                            f"({name}(...), see argument_rules.py)")
        if source.startswith(BY_FUNCTION) and entry.get("calls"):
            failures.append(f"{source}: the platform folders' allowances name the function of each call")
        for name in sorted(allowed_keys(entry) - set(found.get(source, {}))):
            failures.append(f"{source}: {name} allowed but no longer called: drop it from the allowance")
    if failures:
        print("Following file calls in product code; reach destinations through filesystem/no_follow.h:")
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
