#!/usr/bin/env python3
"""Following calls in privileged code: the installer, the updates provider, util and the plug-in
utility run as the machine's most privileged account and write below folders a user may write.
There a file call that follows links (canonical, weakly_canonical, exists, create_directories,
open_file, write_file, rename, remove_all, ... of qorv::filesystem or std::filesystem, fopen, the
standard file streams, the platform's CreateFileW, CopyFileW, SHFileOperationW, ...) can be led by a planted link to a file the user could never touch, so
destinations are reached only through the no-follow layer (filesystem/no_follow.h,
filesystem/private_folder.h). The calls that remain are counted per file below, each with the
reason it touches no destination; one more than its count fails this check, and so does one
fewer (an allowance left above what is there would let new calls in unseen).

Usage: following_calls.py SOURCE_DIR [--list]
Exits 1 and names each file with more (or fewer) following calls than allowed; --list prints every call
found and exits 0. Test code (tests/ folders) is not checked.
"""
import os
import re
import sys

FOLDERS = ("installer", "provider", "util", "applets/plugin_installer_win")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")

FOLLOWING = ("canonical|weakly_canonical|exists|create_directories|create_directory|open_file|write_file"
             "|write_replacing|rename|remove_all|remove|copy_file|copy_directory|copy|fopen")
# The names the file-system layer goes by here; any other alias of it is refused below.
LAYER = r"(?:::)?(?:(?:qorv::|std::)?filesystem|fs|qfs|stdfs|sfs)"
CALL = re.compile(
    # Named, called or not: a call's address taken (&fs::remove_all) is a call made elsewhere.
    r"\b(?:fs|qfs|stdfs|sfs|filesystem|std::filesystem|qorv::filesystem)::(" + FOLLOWING + r")\b"
    r"|(?<![\w:.>])(?:std::)?(fopen|freopen|_wfopen|_wfreopen|_fsopen|_wfsopen)\s*\("
    # The platform's own path calls follow links as the platform does, in each spelling.
    r"|(?<![\w:.>])(CreateFile[AW2]|CopyFile[AW2]|CopyFileEx[AW]|MoveFile[AW]|MoveFileEx[AW]|MoveFileWithProgress[AW]"
    r"|DeleteFile[AW]|CreateDirectory[AW]|CreateDirectoryEx[AW]|RemoveDirectory[AW]|SHFileOperation[AW]"
    r"|SHCreateDirectory|SHCreateDirectoryEx[AW]|ReplaceFile[AW]|CreateHardLink[AW])\s*\("
    r"|\bstd::(w?ofstream|w?ifstream|w?fstream|basic_ofstream|basic_ifstream|basic_fstream|w?filebuf|basic_filebuf)\b"
    # A using-declaration or another alias would let the calls above go unqualified and unseen.
    r"|\busing\s+(?:namespace\s+)?" + LAYER + r"(?:::(?:" + FOLLOWING + r"))?\s*;"
    r"|\bnamespace\s+(?!(?:fs|qfs|stdfs|sfs)\s*=)(\w+)\s*=\s*" + LAYER + r"\s*;")

# file -> {call: count, "why": reason}. Shrink this list; grow it only with a reason a reviewer
# accepts: a query or a read that leads to no write, a path no user can write below, or a folder
# being reworked elsewhere.
ALLOWED = {
    # A depot's manifest looked for before it is read; nothing is written through it.
    "installer/src/installation_records.cpp": {"exists": 1},
    # Whether the device-ownership file was written, to record it; nothing is written through it.
    "installer/src/installer.cpp": {"exists": 1},
    # The depot side only: a depot link's target checked to stay inside the depot, and the depot
    # listed. Nothing there is written.
    "installer/src/installer_files.cpp": {"weakly_canonical": 1, "canonical": 1, "exists": 1},
    # The updater installer's copy, read as the link itself from the secured folder it was copied to.
    "installer/src/updater_launch.cpp": {"CreateFileW": 1},
    # Queries that decide whether to read or hand out a file; nothing is written through them.
    "provider/updates/src/updates_endpoint_impl_depots.cpp": {"exists": 1},
    "util/src/application_path_win.cpp": {"exists": 3},
    "util/src/uwp_application_path_win.cpp": {"exists": 2},
    "util/src/file.cpp": {"exists": 1},
    # Text of a local URI; no file is touched.
    "util/src/uri.cpp": {"weakly_canonical": 1},
    # safe_rename compares resolved paths only after refusing a link at the source and the root
    # through opened handles.
    # create_secure_folder makes one new folder (a link at the name fails it); safe_rename opens the
    # root and the source as links themselves.
    "util/src/windows_filesystem_utils.cpp": {"canonical": 1, "weakly_canonical": 1, "CreateDirectoryW": 1,
                                              "CreateFileW": 2},
    # The state-file writer: it reads what the target resolves to, and a service refuses a link at
    # the target and renames through safe_rename; only another process renames by path.
    "util/src/synchronized_file_writer.cpp": {"canonical": 1, "exists": 1, "rename": 1},
    # Crash reports: the dump folder is opened private (a foreign one moved aside) and pruned through
    # the opened folder; the dump writer takes a path in it, and write_zip_archive writes where its
    # caller says.
    "util/reporting/src/process_dumps.cpp": {"remove": 1, "write_file": 1, "CreateFileW": 1},
    # Program Files targets (no user writes there), looked at and copied to only after the payload
    # they come from was opened as a secured folder.
    "applets/plugin_installer_win/PlugInInstallLib/src/CAdobePlugIn.cpp": {"exists": 2, "copy_file": 1},
    # The shell's copy out of the secured payload into Program Files, and the removal of the
    # extension's folder there.
    "applets/plugin_installer_win/PlugInInstallLib/src/CPlugIns.cpp": {"SHFileOperationW": 2},
    # Builds a demonstration machine under a temporary root, as the user who runs it.
    "applets/plugin_installer_win/Pindrel/tools/pindrel_demo_machine.cpp": {
        "exists": 1, "rename": 3, "ofstream": 1, "ifstream": 1, "remove": 1},
}


def calls_in(path):
    found = []
    with open(path, encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            code = line.split("//", 1)[0]
            for match in CALL.finditer(code):
                groups = match.groups()
                if groups[-1]:
                    name = "filesystem alias " + groups[-1]
                else:
                    name = next((g for g in groups if g), None) or "using filesystem"
                found.append((number, name, line.strip()))
    return found


def main():
    root = sys.argv[1]
    listing = "--list" in sys.argv[2:]
    failures = []
    seen = set()
    for folder in FOLDERS:
        scanned = 0
        for directory, subfolders, files in os.walk(os.path.join(root, folder)):
            subfolders[:] = sorted(d for d in subfolders if d != "tests")
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                scanned += 1
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, root).replace(os.sep, "/")
                found = calls_in(path)
                if listing:
                    for number, call, text in found:
                        print(f"{relative}:{number}: {call}: {text}")
                    continue
                allowed = ALLOWED.get(relative, {})
                counts = {}
                for _, call, _ in found:
                    counts[call] = counts.get(call, 0) + 1
                seen.add(relative)
                for call, count in sorted(counts.items()):
                    if count > allowed.get(call, 0):
                        lines = [f"    {relative}:{n}: {t}" for n, c, t in found if c == call]
                        failures.append(f"{relative}: {count} call(s) of {call}, {allowed.get(call, 0)} allowed:\n"
                                        + "\n".join(lines))
                # An allowance above what is there would let that many new calls in unseen.
                for call, count in sorted(allowed.items()):
                    if call != "why" and count > counts.get(call, 0):
                        failures.append(f"{relative}: {count} call(s) of {call} allowed, {counts.get(call, 0)} found:"
                                        " lower the allowance")
        if scanned == 0:  # a check that reads nothing would pass for ever
            failures.append(f"{folder}: no source file found")
    if not listing:
        for relative in sorted(set(ALLOWED) - seen):
            failures.append(f"{relative}: allowed calls, but no such source file: drop its allowance")
    if failures:
        print("Following file calls in privileged code; reach destinations through filesystem/no_follow.h:")
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
