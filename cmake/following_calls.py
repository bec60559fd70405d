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
...) and the platform's path calls. winapi/ and filesystem/ are judged like the rest: their
allowances name what they call, each with its reason.

An allowance is per source file: these symbols, with the reason they reach no destination a user
could have planted a link at. One more call of an allowed symbol in an allowed file passes unseen;
a new symbol or a new file fails. In winapi/ and filesystem/, where the platform's file calls and
the no-follow forms are built out of path calls, an allowance names each function whose written
body makes a call (found from the line that makes it, so every build names the same one) and what
it calls there: a path call added to another function of such a file fails. An allowed call that is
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
import product_objects  # noqa: E402

# Operations that follow a link at the path (or on the way to it). read_symlink, symlink_status,
# absolute and the *_no_follow forms do not.
STD_FOLLOWING = ("canonical weakly_canonical relative proximate exists status file_size is_empty "
                 "hard_link_count equivalent space last_write_time permissions resize_file copy copy_file "
                 "copy_symlink create_directory create_directories create_symlink create_directory_symlink "
                 "create_hard_link remove remove_all rename").split()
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
    "llistxattr inotify_add_watch fanotify_mark mount umount umount2 name_to_handle_at").split()
# The folder-descriptor forms: a descriptor the layer did not open, or AT_FDCWD, makes them path
# calls, so only the no-follow primitives that pass a folder they opened are allowed them.
AT_CALLS = ("openat openat64 __openat_2 __openat64_2 mkdirat unlinkat renameat renameat2 linkat symlinkat "
            "readlinkat fchmodat fchownat fstatat fstatat64 newfstatat __fxstatat __fxstatat64 faccessat "
            "faccessat2 utimensat futimesat mknodat mkfifoat scandirat execveat").split()
# A program run by its path, or a command line handed to a shell.
PROCESS_CALLS = ("system popen execl execle execlp execv execve execvp execvpe fexecve posix_spawn "
                 "posix_spawnp").split()
# A socket's address may be a path (AF_UNIX): a link at it is followed to the socket it leads to,
# and a name bound is made there. The address family is not in the object, so every such call is
# judged and its allowance says what address it takes.
SOCKET_CALLS = "bind connect sendto sendmsg".split()
# Any call at all, by number; counted where the project's own code makes it (the standard library's
# atomic waits make it inline in every program that waits on an atomic).
RAW_CALLS = ["syscall"]
# The libraries' own calls that open, write or load a file by its name.
LIBRARY_PATH_CALLS = (
    "sqlite3_open sqlite3_open16 sqlite3_open_v2 gzopen gzopen64 gzopen_w pugi::xml_document::load_file "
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
    "_wsopen _wsopen_s _wfopen_s fopen_s _wrename _wremove _wunlink _wmkdir _wrmdir _wchmod").split()
# The file streams: any of their constructors or their open, of any character type, counts as the
# stream class; the buffer's open as itself where no stream class stands for it.
STREAM_CLASSES = ("std::basic_ifstream", "std::basic_ofstream", "std::basic_fstream")
STREAM_MEMBER = re.compile(r"^(std::basic_(?:i|o)?fstream)::(?:basic_(?:i|o)?fstream|open)$")
STREAM_OPENS = ("std::basic_filebuf::open", "std::__basic_file::open")

REFUSED = ({"std::filesystem::" + n for n in STD_FOLLOWING}
           | {"qorv::filesystem::" + n for n in LAYER_FOLLOWING}
           | {f"{space}::{it}::{it}" for space in ("std::filesystem", "qorv::filesystem") for it in ITERATORS}
           | set(C_PATH_CALLS) | set(AT_CALLS) | set(PROCESS_CALLS) | set(SOCKET_CALLS) | set(RAW_CALLS) | set(LIBRARY_PATH_CALLS)
           | set(PLATFORM_PATH_CALLS) | set(STREAM_OPENS))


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
        "calls": ["std::basic_ifstream", "std::basic_ofstream", "std::filesystem::exists",
                  "std::filesystem::permissions", "std::filesystem::remove", "std::filesystem::rename"],
        "why": "Builds a demonstration machine under a temporary root, as the user who runs it."},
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
        "calls": ["CreateProcessAsUserW", "CreateProcessW", "qorv::filesystem::status"],
        "why": ("A payload program is started by its path (the platform starts programs only by path) once "
                "IsPayloadFileTrusted has taken the payload's three ProgramData folders as the product's own (a "
                "foreign one moved aside) and found every folder below and the file itself, unfollowed, such that "
                "only root or this user can change them; above them C:\\ProgramData is sticky, so no other uid can "
                "rename or plant an entry on the way. Paths outside the payload are System32's. As the console "
                "user (CreateProcessAsUserW) the stand-in takes her uid before exec, so the path is walked with her "
                "rights. Whether a payload name is there is asked before; nothing is written through it.")},
    "filesystem/src/data_folder.cpp": {
        "functions": {
            "still_at_its_name": ["fstatat"],
        },
        "why": ("A query only: whether the data folder's name still gives the folder the process holds (its "
                "last element not followed), compared with that folder; what is used is the held folder, "
                "never the name.")},
    "filesystem/src/directory_iterator.cpp": {
        "functions": {
            "Listing::next": ["fstatat"],
            "Listing::open": ["opendir", "stat"],
            "begin": ["qorv::filesystem::directory_iterator::directory_iterator",
                "qorv::filesystem::recursive_directory_iterator::recursive_directory_iterator"],
            "directory_iterator::directory_iterator": ["qorv::filesystem::directory_iterator::directory_iterator"],
            "end": ["qorv::filesystem::directory_iterator::directory_iterator",
                "qorv::filesystem::recursive_directory_iterator::recursive_directory_iterator"],
            "recursive_directory_iterator::recursive_directory_iterator": ["qorv::filesystem::recursive_directory_iterator::recursive_directory_iterator"],
        },
        "why": LAYER},
    "filesystem/src/native.cpp": {
        "functions": {
            "from_errno": ["stat"],
            "read_umask": ["open"],
        },
        "why": LAYER},
    "filesystem/src/no_follow.cpp": {
        "functions": {
            "copy_file_new_at": ["linkat", "openat"],
            "copy_into": ["openat", "unlinkat"],
            "copy_symlink_at": ["readlinkat", "symlinkat"],
            "create_directory_no_follow": ["fstatat", "mkdirat", "openat"],
            "create_folder_at": ["mkdirat", "openat"],
            "error_at": ["fstatat"],
            "lent_perms": ["fstatat"],
            "open_anchor": ["open"],
            "open_folder_at": ["openat"],
            "open_folder_no_follow": ["openat"],
            "open_source_at": ["openat"],
            "rename_at": ["renameat"],
            "rename_no_follow": ["renameat"],
            "type_no_follow": ["fstatat"],
        },
        "why": LAYER},
    "filesystem/src/no_follow_remove.cpp": {
        "functions": {
            "remove_empty_directory_no_follow": ["fstatat", "unlinkat"],
        },
        "why": LAYER},
    "filesystem/src/open_files.cpp": {
        "functions": {
            "link_opened_file": ["linkat", "open", "rename", "unlink"],
            "read_owned_file": ["openat"],
        },
        "why": LAYER},
    "filesystem/src/operations.cpp": {
        "functions": {
            "available_space": ["statvfs"],
            "canonical": ["qorv::filesystem::canonical", "realpath"],
            "copy_file": ["stat", "std::filesystem::copy_file"],
            "create_directories": ["qorv::filesystem::create_directories", "stat", "std::filesystem::create_directories"],
            "create_symlink": ["symlink"],
            "exists": ["qorv::filesystem::exists", "stat"],
            "file_size": ["qorv::filesystem::file_size"],
            "is_empty": ["opendir"],
            "is_reparse_point": ["lstat"],
            "is_writable": ["stat"],
            "last_write_time": ["utimensat"],
            "open_file": ["fopen"],
            "permissions": ["fchmodat", "fstatat", "qorv::filesystem::permissions"],
            "query_or_throw": ["lstat", "stat"],
            "read_file": ["qorv::filesystem::open_file"],
            "read_symlink": ["readlink"],
            "remove": ["lstat", "qorv::filesystem::remove", "rmdir", "unlink"],
            "rename": ["lstat", "qorv::filesystem::rename", "rename", "std::filesystem::copy_file", "unlink"],
            "stat_path": ["lstat", "stat"],
            "status": ["stat"],
            "temp_directory_path": ["qorv::filesystem::weakly_canonical", "stat", "std::filesystem::create_directories"],
            "weakly_canonical": ["qorv::filesystem::canonical", "qorv::filesystem::exists",
                "qorv::filesystem::weakly_canonical"],
            "write_replacing": ["fopen", "lstat", "mkostemp", "qorv::filesystem::create_directories", "rename", "unlink"],
        },
        "why": LAYER},
    "filesystem/src/private_folder.cpp": {
        "functions": {
            "file_handle::open_stream": ["open"],
            "folder_handle::create_file": ["openat", "unlinkat"],
            "folder_handle::last_write_time": ["fstatat", "utimensat"],
            "folder_handle::link_file": ["open", "openat"],
            "folder_handle::link_opened": ["linkat"],
            "folder_handle::open_file": ["openat"],
            "is_private_entry": ["fstatat"],
            "move_aside_at": ["renameat2"],
            "names_in": ["openat"],
            "open_append_at": ["openat"],
            "open_error": ["fstatat"],
            "read_file_at": ["openat"],
            "remove_file_at": ["unlinkat"],
            "stat_entry": ["fstatat"],
            "sync_folder": ["openat"],
            "take_lock::take_lock": ["open", "openat"],
            "take_private_folder_at": ["renameat2", "unlinkat"],
        },
        "why": LAYER},
    "filesystem/src/temporary_file.cpp": {
        "functions": {
            "make_temporary_at": ["openat", "unlinkat"],
            "temporary_file::discard": ["unlinkat"],
            "temporary_file::keep": ["renameat"],
        },
        "why": LAYER},
    "filesystem/src/tree_operations.cpp": {
        "functions": {
            "TreeRemover::remove_child": ["fstatat", "openat"],
            "TreeRemover::unlink_child": ["unlinkat"],
            "copy_directory": ["qorv::filesystem::copy_file", "qorv::filesystem::create_directories",
                "qorv::filesystem::directory_iterator::directory_iterator", "qorv::filesystem::exists",
                "qorv::filesystem::is_directory", "qorv::filesystem::is_regular_file",
                "qorv::filesystem::permissions", "qorv::filesystem::status"],
            "copy_link": ["qorv::filesystem::create_symlink"],
            "make_fresh_folder_at": ["renameat2", "unlinkat"],
            "remove_all_impl": ["open"],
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
    "installer/src/installer_commands.cpp": {
        "calls": ["CreateProcessAsUserW"],
        "why": ("A manifest's command started as the console user: the stand-in takes her uid before exec, so "
                "its path, and a link at it, is walked and the program run with her rights only.")},
    "installer/src/updater_launch.cpp": {
        "calls": ["CreateFileW"],
        "why": "The updater installer's copy, read as the link itself from the folder it was copied to in "
                "the opened data folder, for its signature."},
    "local_connection/src/LocalClientImpl.cpp": {
        "calls": ["CreateFileA"],
        "why": "Opens a named pipe, not a file: the stand-in connects only a socket of its pipes folder owned by"
                " root or this user."},
    "local_connection/src/PeerIdentity.cpp": {
        "calls": ["CreateFileA", "CreateFileW"],
        "why": "Reads the peer's program image to identify it; nothing is written through it."},
    "pipeline/src/application_public_key.cpp": {
        "calls": ["std::basic_ifstream", "std::filesystem::status"],
        "why": "The update key override in the machine's trust store (below the machine root, which only "
                "administrators write), read with a size bound, only when what its name leads to is a regular "
                "file (a FIFO would hold the open); nothing is written."},
    "pipeline/src/capsule/file_handler.cpp": {
        "calls": ["qorv::filesystem::open_file"],
        "why": "A capsule or an installed depot's file read for unpacking or for the key its header names "
                "(depot files come opened from their folder); nothing is written through it."},
    "pipeline/src/depot_verifier.cpp": {
        "calls": ["qorv::filesystem::open_file"],
        "why": "The digest of a file named by its path (the depot road's files come opened from their folder); "
                "nothing is written through it."},
    "pipeline/src/features_config.cpp": {
        "calls": ["qorv::filesystem::exists", "qorv::filesystem::file_size", "qorv::filesystem::read_file",
                  "qorv::filesystem::remove_all"],
        "why": "features.json of an unpacked depot, in the private data folder, read with its size looked at "
                "first; the removal is of a depot folder the pipeline made there."},
    "pipeline/src/storage/pipeline_file_storage_settings.cpp": {
        "calls": ["qorv::filesystem::is_directory", "qorv::filesystem::is_regular_file"],
        "why": "Queries that decide whether to read a local depot; nothing is written through them."},
    "pipeline/src/storage/zip_entry_size.cpp": {
        "calls": ["qorv::filesystem::open_file"],
        "why": "A depot archive read for an entry's size; nothing is written through it."},
    "pipeline/tools/qorv_delta_apply.cpp": {
        "calls": ["std::basic_ifstream", "std::basic_ofstream", "std::filesystem::remove", "std::filesystem::rename"],
        "why": "A developer's tool, run as the user who runs it on the files that user names."},
    "pipeline/tools/qorv_road_runner.cpp": {
        "calls": ["std::basic_ifstream"],
        "why": "A developer's tool, run as the user who runs it on the files that user names."},
    "provider/updates/src/updates_endpoint_impl_depots.cpp": {
        "calls": ["qorv::filesystem::exists"],
        "why": "Queries that decide whether to read or hand out a file; nothing is written through them."},
    "qorv_downloader/src/CurlDownloadQuery.cpp": {
        "calls": ["qorv::filesystem::available_space"],
        "why": "The free space below the download's folder; nothing is touched."},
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
    "util/reporting/src/process_dumps.cpp": {
        "calls": ["CreateFileW", "LoadLibraryExW", "qorv::filesystem::is_regular_file",
                  "qorv::filesystem::remove", "qorv::filesystem::write_file"],
        "why": "Crash reports: the dump folder is taken as private on its opened descriptor (a foreign one moved"
                " aside) before use; the dump and the inputs of the archive are then reached by path in it. "
                "DBGHELP.DLL is loaded from the system folder only."},
    "util/reporting/src/secured_temp_folder.cpp": {
        "calls": ["SetNamedSecurityInfoW"],
        "why": "The secured folder is taken as the file layer's private folder (take_private_folder) at a new "
                "random name, made here and empty, before its descriptor is set by path."},
    "util/src/application_path_win.cpp": {
        "calls": ["qorv::filesystem::directory_iterator::directory_iterator", "qorv::filesystem::exists",
                  "qorv::filesystem::is_directory", "qorv::filesystem::is_regular_file"],
        "why": "Queries that decide whether to read or hand out a file; nothing is written through them."},
    "util/src/file.cpp": {
        "calls": ["qorv::filesystem::available_space", "qorv::filesystem::exists",
                  "qorv::filesystem::is_regular_file", "qorv::filesystem::is_writable", "qorv::filesystem::read_file",
                  "qorv::filesystem::recursive_directory_iterator::recursive_directory_iterator"],
        "why": "Queries that decide whether to read or hand out a file; nothing is written through them."},
    "util/src/platform_win.cpp": {
        "calls": ["qorv::filesystem::permissions"],
        "why": "The write bit changed with nofollow, so a link's target never changes (the symbol cannot tell "
                "the flag)."},
    "util/src/uri.cpp": {
        "calls": ["qorv::filesystem::weakly_canonical"],
        "why": "Text of a local URI; no file is touched."},
    "util/src/uwp_application_path_win.cpp": {
        "calls": ["pugi::xml_document::load_file", "qorv::filesystem::directory_iterator::directory_iterator",
                  "qorv::filesystem::exists", "qorv::filesystem::is_directory", "qorv::filesystem::is_regular_file"],
        "why": "Queries that decide whether to read or hand out a file, and a package's manifest read with "
                "pugixml; nothing is written through them."},
    "util/src/windows_filesystem_utils.cpp": {
        "calls": ["CreateFileW", "TreeResetNamedSecurityInfoW", "qorv::filesystem::canonical",
                  "qorv::filesystem::weakly_canonical"],
        "why": "create_secure_folder takes the folder as the file layer's private folder (take_private_folder_at: "
                "whatever is not private at the name moved aside, the name taken in one rename) and then sets its "
                "descriptor, the stand-in entering each folder of the path without following;"
                " safe_rename compares resolved paths only after refusing a link at the source and the root "
                "through opened handles."},
    "utils/src/log.cpp": {
        "calls": ["syscall"],
        "why": "syscall for membarrier only, which takes no path."},
    "winapi/src/authenticode.cpp": {
        "functions": {
            "WinVerifyTrust": ["BIO_new_file", "std::basic_ifstream"],
            "read_all": ["std::basic_ifstream"],
            "root_store": ["std::filesystem::directory_iterator::directory_iterator", "std::filesystem::status"],
        },
        "why": STAND_IN},
    "winapi/src/com.cpp": {
        "functions": {
            "ShellLink::Load": ["std::basic_ifstream"],
            "ShellLink::Resolve": ["stat"],
            "ShellLink::Save": ["stat"],
            "write_whole_file": ["openat", "renameat", "unlinkat"],
        },
        "why": STAND_IN},
    "winapi/src/crypt_query.cpp": {
        "functions": {
            "read_signature": ["std::basic_ifstream"],
        },
        "why": STAND_IN},
    "winapi/src/curl_library.cpp": {
        "functions": {
            "load": ["dlopen"],
        },
        "why": STAND_IN},
    "winapi/src/curl_support.cpp": {
        "functions": {
            "add_pem_file": ["std::basic_ifstream"],
            "shared_trust::build": ["std::filesystem::directory_iterator::directory_iterator"],
            "shared_trust::sources_key": ["stat", "std::filesystem::directory_iterator::directory_iterator"],
        },
        "why": STAND_IN},
    "winapi/src/data_protection.cpp": {
        "functions": {
            "load_or_make_key": ["linkat", "openat", "unlinkat"],
            "open_key_folder": ["mkdirat", "open", "openat"],
        },
        "why": STAND_IN},
    "winapi/src/dbghelp.cpp": {
        "functions": {
            "read_modules": ["std::basic_ifstream"],
        },
        "why": STAND_IN},
    "winapi/src/debug_timing.cpp": {
        "functions": {
            "GetThreadPriority": ["syscall"],
            "IsDebuggerPresent": ["open"],
            "SetThreadPriority": ["syscall"],
        },
        "why": STAND_IN},
    "winapi/src/file_trust.cpp": {
        "functions": {
            "judge": ["stat"],
            "writable_only_by_root_or_self": ["realpath"],
        },
        "why": STAND_IN},
    "winapi/src/files.cpp": {
        "functions": {
            "CreateDirectoryW": ["mkdir", "rmdir"],
            "CreateFileW": ["CreateFileA", "fstatat", "open", "openat"],
            "SetFileInformationByHandle": ["fstatat", "open", "renameat2"],
        },
        "why": STAND_IN},
    "winapi/src/folder_index.cpp": {
        "functions": {
            "folder_indexes::find": ["stat"],
            "folder_indexes::index": ["inotify_add_watch", "openat"],
            "folder_indexes::scan_for": ["openat"],
        },
        "why": STAND_IN},
    "winapi/src/gdi.cpp": {
        "functions": {
            "read_image_file": ["std::basic_ifstream"],
        },
        "why": STAND_IN},
    "winapi/src/known_folders.cpp": {
        "functions": {
            "folder_path": ["std::filesystem::create_directories"],
        },
        "why": STAND_IN},
    "winapi/src/machine_root.cpp": {
        "functions": {
            "RootLock::RootLock": ["open"],
            "machine_path": ["std::filesystem::create_directories"],
            "machine_root": ["std::filesystem::create_directories", "std::filesystem::status"],
            "machine_root_problem": ["open", "stat", "std::filesystem::create_directories"],
            "nothing_at": ["lstat"],
            "probe_write": ["mkstemp", "unlink"],
            "program_data_folder": ["mkdir", "mkdirat", "open", "openat"],
            "read_root_file": ["open"],
            "shared_folder": ["mkdir", "open"],
            "stamp_of": ["stat"],
            "write_atomically": ["open", "rename", "unlink"],
        },
        "why": STAND_IN},
    "winapi/src/modules.cpp": {
        "functions": {
            "LoadLibraryW": ["LoadLibraryExW"],
        },
        "why": STAND_IN},
    "winapi/src/named_pipe.cpp": {
        "functions": {
            "GetProcessTimes": ["std::basic_ifstream"],
            "WaitNamedPipeA": ["lstat"],
            "bind_socket_file": ["bind", "open"],
            "boot_time": ["std::basic_ifstream"],
            "check_server_socket": ["fstatat"],
            "open_file": ["open"],
            "open_pipe": ["connect", "open"],
        },
        "why": STAND_IN + " Pipes are local sockets named through their opened folder (/proc/self/fd/N/<leaf>): bind "
                "makes a new socket and refuses any entry at the name, a link included, so it follows none; "
                "connect makes and writes no file, and is made only after the name was found a socket (not a "
                "link) owned by root or this user in the opened folder."},
    "winapi/src/narrow_files.cpp": {
        "functions": {
            "CreateDirectoryA": ["mkdir", "rmdir"],
            "DeleteFileA": ["lstat", "unlink"],
            "FindFirstFileA": ["opendir"],
            "_fsopen": ["open"],
            "fill": ["lstat", "stat"],
        },
        "why": STAND_IN},
    "winapi/src/pipe_socket.cpp": {
        "functions": {
            "send_pipe_now": ["sendmsg"],
        },
        "why": "A pipe's bytes sent on its connected socket with no address (no msg_name), so no path is "
                "named."},
    "winapi/src/path_mapping.cpp": {
        "functions": {
            "is_letter": ["fstatat", "lstat", "open", "openat", "std::filesystem::weakly_canonical"],
        },
        "why": STAND_IN},
    "winapi/src/process.cpp": {
        "functions": {
            "TerminateProcess": ["syscall"],
            "alive_by_proc": ["std::basic_ifstream"],
            "create_process": ["stat"],
            "is_regular": ["stat"],
            "open_pidfd": ["syscall"],
            "spawn": ["chdir", "execve", "open", "posix_spawn"],
        },
        "why": STAND_IN},
    "winapi/src/process_image.cpp": {
        "functions": {
            "linux_image_path": ["access", "readlink"],
            "process_owner_uid": ["std::basic_ifstream"],
            "read_all": ["std::basic_ifstream"],
        },
        "why": STAND_IN},
    "winapi/src/registry_store.cpp": {
        "functions": {
            "RegistryStore::follow_copy": ["fstatat"],
        },
        "why": STAND_IN},
    "winapi/src/security_descriptor.cpp": {
        "functions": {
            "DescriptorStore::DescriptorStore": ["fstatat"],
            "apply_mode": ["chmod"],
            "linux_object": ["lstat"],
            "open_item": ["openat"],
            "open_parent_of": ["open"],
            "reset_entries_then_folder": ["openat"],
            "store_file_descriptor": ["open"],
        },
        "why": STAND_IN},
    "winapi/src/services_runtime.cpp": {
        "functions": {
            "ServicesLock::ServicesLock": ["open"],
            "StartServiceW": ["CreateProcessW", "std::filesystem::remove", "std::filesystem::status"],
            "current_service_status": ["std::filesystem::remove"],
            "forget_service_runs": ["std::filesystem::remove"],
            "live_start_time": ["std::basic_ifstream"],
            "save_run": ["open", "rename", "unlink"],
        },
        "why": STAND_IN},
    "winapi/src/shell_icons.cpp": {
        "functions": {
            "MappedFile::MappedFile": ["open"],
        },
        "why": STAND_IN},
    "winapi/src/shell_operations.cpp": {
        "functions": {
            "copy_or_move": ["std::filesystem::create_directories", "std::filesystem::status",
                "std::filesystem::weakly_canonical"],
            "copy_tree": ["std::filesystem::copy_file", "std::filesystem::copy_symlink",
                "std::filesystem::create_directories",
                "std::filesystem::directory_iterator::directory_iterator", "std::filesystem::exists",
                "std::filesystem::remove", "std::filesystem::status"],
            "expand": ["std::filesystem::directory_iterator::directory_iterator", "std::filesystem::status"],
            "inside": ["std::filesystem::weakly_canonical"],
            "move_tree": ["std::filesystem::remove_all", "std::filesystem::rename"],
            "remove": ["std::filesystem::remove_all"],
            "rename_one": ["std::filesystem::rename"],
        },
        "why": STAND_IN},
    "winapi/src/sqlite_open.cpp": {
        "functions": {
            "lock_publishing": ["openat"],
            "narrow_to_owner": ["openat"],
            "open_database": ["sqlite3_open_v2"],
            "open_folder": ["open"],
            "open_private_database": ["sqlite3_open_v2"],
            "open_published_copy": ["fstatat", "sqlite3_open_v2"],
            "publish_copy": ["openat", "renameat", "unlinkat"],
        },
        "why": STAND_IN},
    "winapi/src/sync.cpp": {
        "functions": {
            "GuardLock::GuardLock": ["open"],
            "NewObject::publish": ["rename"],
            "NewObject::~NewObject": ["unlink"],
            "Presence::open_live": ["open"],
            "fresh_file": ["open", "unlink"],
            "futex_wait": ["syscall"],
            "futex_wake_all": ["syscall"],
            "keep_descriptor": ["rename", "unlink"],
            "live": ["open"],
            "make_named_mutex": ["open"],
            "same_file": ["lstat"],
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
            "read_record": ["std::basic_ifstream"],
        },
        "why": STAND_IN},
    "winapi/src/version_resource.cpp": {
        "functions": {
            "MappedFile::MappedFile": ["open"],
        },
        "why": STAND_IN},
    "winapi/src/wait_on_address.cpp": {
        "functions": {
            "WaitOnAddress": ["syscall"],
            "WakeByAddressAll": ["syscall"],
            "WakeByAddressSingle": ["syscall"],
        },
        "why": STAND_IN},
    "winapi/src/winhttp_proxy.cpp": {
        "functions": {
            "qorv::winapi::detail::script_answer": ["posix_spawn"],
        },
        "why": STAND_IN},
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
    for source, refs in product_objects.chains(objects, wanted).items():
        hits = {}
        for name, chain in refs:
            called = product_objects.called_by_project(chain, name)
            if called is None or (name in RAW_CALLS and len(called) > 1):
                continue
            first = next(c for c in called if refused(c))
            function = product_objects.making_function(source_dir, chain, source) if source.startswith(BY_FUNCTION) else ""
            hits.setdefault(key(source, function, refused(first)), first)
        if hits:
            found[source] = hits
    return found, missing, objects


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
