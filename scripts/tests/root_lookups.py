#!/usr/bin/env python3
"""Names root looked up, and programs it started or loaded, through folders another uid may write.

    root_lookups.py SCOPE CWD TRACE...

TRACE: the output of `strace STRACE_OPTIONS -o TRACE ...` started as root in the folder CWD; more
than one are taken as one run after another (they share what was made). SCOPE: the machine root.
Prints one line per finding; status 1 when there is any. Findings:

- a call of a root process that looks a name up (any call that takes a name: opens for reading
  too, looks, starts, removes) in a folder another uid may write, unless the entry it looks up is
  settled: the folder is root's and sticky and the entry was root's when the call came (root made
  it earlier in the traces, or it stood there as root's before them and nothing moved it since);
  the last name of a call that makes it exclusively (mkdir, O_CREAT|O_EXCL, a link's new name) is
  no look-up. A single name in an opened folder is judged alone: not followed (O_NOFOLLOW,
  AT_SYMLINK_NOFOLLOW, or a call on the entry itself) is no look-up through her entry.
- a program root started whose interpreter (#!) or loader (PT_INTERP) lies where a name in its path
  is so looked up. Libraries are looked up by the loader's own calls, which the first rule judges.
- everything by_path_writes.py finds in each trace.

A folder is judged as it stands when this runs, but one root made in the traces with no write for
group or others and gone since is root's, and one gone that root did not make counts as another
uid's when the folder it was in did.
"""

import os
import re
import stat
import struct
import sys

import by_path_writes
from by_path_writes import kernels_folder, processes, reached, string_argument

# How a run is traced: every process, descriptors with their paths, names whole, structures read
# only for the starts (a thread shares its process's descriptors and folder; the look-ups' results
# would fill the trace); the calls on names (looks included), on
# descriptors, of processes and of their uids, but those that only move data.
STRACE_OPTIONS = ("-f", "-y", "-s", "4096", "-e", "verbose=clone,clone3,execve,execveat", "-e",
                  "trace=%file,%desc,%process,%creds",
                  "-e", "trace=!read,write,pread64,pwrite64,readv,writev,lseek,fstat,close,mmap,munmap,poll,"
                  "ppoll,select,pselect6,epoll_wait,epoll_pwait,sendto,recvfrom,sendmsg,recvmsg")

# Calls that look a name up: the (folder, name) argument positions, as by_path_writes.CHANGES.
LOOKS = dict(by_path_writes.CHANGES, **{
    "stat": [(None, 0)], "lstat": [(None, 0)], "newfstatat": [(0, 1)], "statx": [(0, 1)],
    "access": [(None, 0)], "faccessat": [(0, 1)], "faccessat2": [(0, 1)],
    "readlink": [(None, 0)], "readlinkat": [(0, 1)], "execve": [(None, 0)], "execveat": [(0, 1)],
    "chdir": [(None, 0)], "chroot": [(None, 0)], "statfs": [(None, 0)], "utimes": [(None, 0)],
    "utimensat": [(0, 1)], "futimesat": [(0, 1)], "getxattr": [(None, 0)], "lgetxattr": [(None, 0)],
    "listxattr": [(None, 0)], "llistxattr": [(None, 0)], "inotify_add_watch": [(None, 1)],
    "name_to_handle_at": [(0, 1)], "open_tree": [(0, 1)],
})
# Calls on the entry itself at their last name: nothing there is followed or read.
ON_THE_ENTRY = {"lstat", "readlink", "readlinkat", "unlink", "unlinkat", "rmdir", "rename", "renameat", "renameat2",
                "lchown", "lsetxattr", "lremovexattr", "lgetxattr", "llistxattr", "link", "linkat", "symlink",
                "symlinkat", "mkdir", "mkdirat", "mknod", "mknodat"}
# Calls whose last name they make, failing when anything is there: at their name nothing is looked up.
MAKES = {"mkdir", "mkdirat", "mknod", "mknodat", "symlink", "symlinkat"}
UIDS = {"setuid": 0, "setreuid": 1, "setresuid": 1, "setfsuid": 0}


def succeeded(result):
    return not result.startswith("-1") and not result.startswith("?")


def flags_of(name, parsed):
    if name == "open" and len(parsed) > 1:
        return parsed[1]
    if name in ("openat", "openat2") and len(parsed) > 2:
        return parsed[2]
    return ""


def makes_last(name, parsed, args, position):
    """Whether the call makes its last name at argument `position` exclusively."""
    if name in MAKES:
        return True
    if name in ("link", "linkat"):
        return position == (1 if name == "link" else 3)
    if name in ("rename", "renameat", "renameat2"):
        return position == (1 if name == "rename" else 3) and "RENAME_NOREPLACE" in args
    flags = flags_of(name, parsed).split("|")
    return "O_CREAT" in flags and "O_EXCL" in flags


def no_follow(name, parsed, args):
    """Whether the call leaves a link at its last name unfollowed."""
    if name in ON_THE_ENTRY:
        return True
    if name.startswith("open"):
        return "O_NOFOLLOW" in flags_of(name, parsed).split("|") or "O_EXCL" in flags_of(name, parsed).split("|")
    return "AT_SYMLINK_NOFOLLOW" in args


def looks_without_following(name, parsed, args):
    """Whether the call only looks at the entry at its last name, or opens it, never following it."""
    if name in ("lstat", "readlink", "readlinkat", "lgetxattr", "llistxattr"):
        return True
    if name.startswith("open"):
        return "O_NOFOLLOW" in flags_of(name, parsed).split("|")
    return name in ("newfstatat", "statx", "faccessat", "faccessat2") and "AT_SYMLINK_NOFOLLOW" in args


def program_parts(path):
    """The interpreter (#!) or loader (PT_INTERP) the file at `path` names, or None."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
            if head.startswith(b"#!"):
                words = head[2:].split(b"\n", 1)[0].split()
                return os.fsdecode(words[0]) if words else None
            if head[:4] != b"\x7fELF" or len(head) < 52:
                return None
            wide, little = head[4] == 2, head[5] == 1
            order = "<" if little else ">"
            if wide:
                phoff, = struct.unpack_from(order + "Q", head, 32)
                phentsize, phnum = struct.unpack_from(order + "HH", head, 54)
            else:
                phoff, = struct.unpack_from(order + "I", head, 28)
                phentsize, phnum = struct.unpack_from(order + "HH", head, 42)
            for k in range(phnum):
                f.seek(phoff + k * phentsize)
                entry = f.read(phentsize)
                if len(entry) < (56 if wide else 32):
                    return None
                kind, = struct.unpack_from(order + "I", entry, 0)
                if kind != 3:  # PT_INTERP
                    continue
                offset, size = (struct.unpack_from(order + "Q", entry, 8)[0], struct.unpack_from(order + "Q", entry, 32)[0]) \
                    if wide else (struct.unpack_from(order + "I", entry, 4)[0], struct.unpack_from(order + "I", entry, 16)[0])
                f.seek(offset)
                return os.fsdecode(f.read(size).split(b"\0", 1)[0])
    except OSError:
        return None
    return None


class Census:
    def __init__(self, scope):
        self.scope = os.path.normpath(scope)
        self.count = 0      # calls read so far, of every trace
        self.records = []   # (index, pid, call name, parsed, args, result, [(position, start, parts, held)])
        self.events = {}    # (folder, name) -> [(index, "made" | "gone", mode or None)]
        self.known = {}

    # -- reading the traces ------------------------------------------------------------------------
    def read(self, lines, start_cwd):
        uid = {}
        for pid, parent, name, args, parsed, result, cwd, fds in processes(lines, start_cwd):
            uid.setdefault(pid, uid.get(parent, 0))
            if name in UIDS and succeeded(result):
                value = parsed[UIDS[name]] if UIDS[name] < len(parsed) else "-1"
                if re.match(r"^\d+$", value):
                    uid[pid] = int(value)
            ways = []
            for folder_at, name_at in LOOKS.get(name, []):
                text = string_argument(parsed[name_at]) if name_at < len(parsed) else None
                if not text:
                    continue
                way = reached(text, None if folder_at is None else parsed[folder_at], cwd, fds)
                if way is not None:
                    start, parts, held = way
                    ways.append((name_at, start, [p for p in parts if p not in ("", ".")], held))
            self.count += 1
            if uid[pid] == 0:
                self.records.append((self.count, pid, name, parsed, args, result, ways))
            if succeeded(result):
                self.note_event(self.count, name, parsed, args, ways, uid[pid] == 0)

    @staticmethod
    def entry(start, parts):
        if not parts or parts[-1] == "..":
            return None
        folder = start
        for part in parts[:-1]:
            folder = os.path.dirname(folder) if part == ".." else os.path.join(folder, part)
        return os.path.normpath(folder), parts[-1]

    def note_event(self, index, name, parsed, args, ways, by_root):
        for position, start, parts, _ in ways:
            at = self.entry(start, parts)
            if at is None:
                continue
            kind = None
            if name in ("unlink", "unlinkat", "rmdir") or position == {"rename": 0, "renameat": 1, "renameat2": 1}.get(name):
                kind = "gone"
            elif makes_last(name, parsed, args, position) or name.startswith("rename"):
                kind = "made" if by_root else "gone"  # another's entry is no longer root's
            if kind:
                mode = None
                if name in ("mkdir", "mkdirat"):
                    mode = parsed[-1] if name == "mkdir" else parsed[2]
                self.events.setdefault(at, []).append((index, kind, mode))

    # -- judging -------------------------------------------------------------------------------------
    def foreign(self, folder):
        """Whether another uid may write to `folder`."""
        if folder in self.known:
            return self.known[folder]
        try:
            st = os.lstat(folder)
            if stat.S_ISLNK(st.st_mode):
                # Root's link in a folder of root's (its folder was judged on the way): the names are
                # looked up where it leads, and on the way there.
                real = os.path.realpath(folder)
                self.known[folder] = True  # a loop of links
                verdict = st.st_uid != 0 or self.foreign(real) or any(
                    self.foreign(up) for up in self.ancestors(real))
            else:
                verdict = not kernels_folder(st) and (
                    not stat.S_ISDIR(st.st_mode) or st.st_uid != 0 or bool(st.st_mode & stat.S_IWOTH) or
                    bool(st.st_mode & stat.S_IWGRP and st.st_gid != 0))
        except OSError:
            made = [mode for _, kind, mode in self.events.get((os.path.dirname(folder), os.path.basename(folder)), [])
                    if kind == "made"]
            try:
                verdict = not made or made[-1] is None or int(made[-1], 8) & 0o022 != 0
            except ValueError:
                verdict = True
            if verdict:
                parent = os.path.dirname(folder)
                verdict = parent != folder and self.foreign(parent)
        self.known[folder] = verdict
        return verdict

    @staticmethod
    def ancestors(path):
        while os.path.dirname(path) != path:
            path = os.path.dirname(path)
            yield path

    def settled(self, folder, name, index):
        """Whether `name` in `folder` was root's entry when the call `index` came, which nobody else
        may move or remove (the folder is root's and sticky)."""
        try:
            st = os.lstat(folder)
        except OSError:
            return False
        if not stat.S_ISDIR(st.st_mode) or st.st_uid != 0 or not st.st_mode & stat.S_ISVTX:
            return False
        events = self.events.get((os.path.normpath(folder), name), [])
        before = [kind for at, kind, _ in events if at < index]
        if before:
            return before[-1] == "made"
        if events:  # first made or moved later: what stood there before was not root's doing
            return False
        try:
            return os.lstat(os.path.join(folder, name)).st_uid == 0
        except OSError:
            return False

    def walk(self, index, start, parts, exclusive_last=False):
        """The first folder another uid may write in which a by-path walk of `parts` looks up an
        entry not settled, or None. `exclusive_last`: the last name is made exclusively, or only
        looked at or opened without following (reached through folders of root's alone, as a
        single name in an opened folder is); removing or renaming it by path still counts."""
        folder = start
        for at, part in enumerate(parts):
            if part == "..":
                folder = os.path.dirname(folder)
                continue
            last = at == len(parts) - 1
            if self.foreign(folder) and not self.settled(folder, part, index) and not (last and exclusive_last):
                return folder
            folder = os.path.join(folder, part)
        return None

    def findings(self):
        found = []
        for index, pid, name, parsed, args, result, ways in self.records:
            line = "%d %s(%s) = %s" % (pid, name, args, result)
            for position, start, parts, held in ways:
                if held and len(parts) == 1 and parts[0] != "..":
                    if (self.foreign(start) and not self.settled(start, parts[0], index) and
                            not no_follow(name, parsed, args)):
                        found.append("%s  [a name followed in %s]" % (line, start))
                        break
                    continue
                where = self.walk(index, start, parts, makes_last(name, parsed, args, position) or
                                  looks_without_following(name, parsed, args))
                if where is not None:
                    found.append("%s  [a name looked up in %s]" % (line, where))
                    break
            else:
                if name in ("execve", "execveat") and result.startswith("0") and ways:
                    _, start, parts, _ = ways[0]
                    program = os.path.normpath(os.path.join(start, *parts))
                    for _ in range(4):  # an interpreter's own loader, and so on
                        named = program_parts(program)
                        if not named:
                            break
                        where = (self.walk(index, "/", [p for p in named.split("/") if p])
                                 if named.startswith("/") else "(a relative name)")
                        if where is not None:
                            found.append("%s  [started %s from %s]" % (line, named, where))
                            break
                        program = named
        return found


def findings(traces, scope):
    """Every finding in the traces `traces` ((lines, the folder the run started in) each, in order)."""
    census = Census(scope)
    found = []
    scope = os.path.normpath(scope)
    for lines, start_cwd in traces:
        lines = list(lines)
        census.read(lines, start_cwd)
        # Below the machine root a change by path counts even where the entry is root's (above it,
        # the rule here is the stricter: a name made exclusively in the shared temporary folder is
        # settled by the trace, not by what stands there after).
        for line in by_path_writes.findings(lines, scope, start_cwd):
            where = re.search(r"\[(?:by path through|a name followed in) (.*)\]$", line)
            if where and (where.group(1) == scope or where.group(1).startswith(scope + "/")):
                found.append(line)
    return census.findings() + found


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    traces = []
    for name in argv[3:]:
        with open(name, encoding="utf-8", errors="surrogateescape") as f:
            traces.append((f.readlines(), argv[2]))
    found = findings(traces, argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
