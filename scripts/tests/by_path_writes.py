#!/usr/bin/env python3
"""Changes a traced run made by path where another user could send them elsewhere.

    by_path_writes.py TRACE SCOPE [CWD]

TRACE: the output of `strace STRACE_OPTIONS -o TRACE ...` started in the folder CWD (default: this
one). SCOPE: the machine root. Prints one line per call that
creates, opens for writing, changes the bits or owner of, renames, removes or links a name it
reaches by path through a folder another uid may write (its owner is not root, or its group or
others may write to it; a process's folder in /proc is the kernel's, whoever runs the process); status 1 when there is any. Below SCOPE every such folder counts; above
it, a sticky folder's root-owned member is settled (nobody else may move or remove it), as the
system's temporary folder's member holding the machine root is.

A call on a single name in an opened folder (`openat(5</folder>, "name", ...)`) reaches nothing
by path, and neither does a call on a descriptor. A single name opened for writing in an opened
folder others may write is still judged: only made exclusively or opened without following a
link it may be.

Folders are judged as they stand when this runs; one gone by then counts as another uid's when
the folder it was made in did (it cannot be told what it was).
"""

import os
import re
import stat
import sys

# How a run is traced: every process, descriptors shown with their paths, names whole; the calls on
# names, on descriptors and of processes, but those that only move data or look (their data would
# fill the trace).
STRACE_OPTIONS = ("-f", "-y", "-s", "4096", "-e", "trace=%file,%desc,%process", "-e",
                  "trace=!read,write,pread64,pwrite64,readv,writev,lseek,fstat,newfstatat,statx,close,mmap,"
                  "munmap,poll,ppoll,select,pselect6,epoll_wait,epoll_pwait,sendto,recvfrom,sendmsg,recvmsg")

def _proc_device():
    try:
        with open("/proc/self/mounts", encoding="utf-8") as f:
            if any(line.split()[1:3] == ["/proc", "proc"] for line in f):
                return os.stat("/proc").st_dev
    except OSError:
        pass
    return None


PROC_DEVICE = _proc_device()


def kernels_folder(st):
    """Whether a folder (its lstat) is one of /proc's, as a process's /proc/PID: the kernel makes its
    entries, and the uid that owns it, the process's, can add none (its links, cwd and the like,
    are no folders and are judged where they lead)."""
    return stat.S_ISDIR(st.st_mode) and PROC_DEVICE is not None and st.st_dev == PROC_DEVICE


# The calls that change something at a name, with the argument positions of the (folder, name)
# pairs they act on (folder None: the call takes a path), and whether the last name is followed.
CHANGES = {
    "open": [(None, 0)], "creat": [(None, 0)], "openat": [(0, 1)], "openat2": [(0, 1)],
    "mkdir": [(None, 0)], "mkdirat": [(0, 1)], "mknod": [(None, 0)], "mknodat": [(0, 1)],
    "chmod": [(None, 0)], "fchmodat": [(0, 1)], "fchmodat2": [(0, 1)],
    "chown": [(None, 0)], "lchown": [(None, 0)], "fchownat": [(0, 1)],
    "rename": [(None, 0), (None, 1)], "renameat": [(0, 1), (2, 3)], "renameat2": [(0, 1), (2, 3)],
    "unlink": [(None, 0)], "unlinkat": [(0, 1)], "rmdir": [(None, 0)],
    "link": [(None, 0), (None, 1)], "linkat": [(0, 1), (2, 3)],
    "symlink": [(None, 1)], "symlinkat": [(1, 2)],
    "truncate": [(None, 0)], "setxattr": [(None, 0)], "lsetxattr": [(None, 0)],
    "removexattr": [(None, 0)], "lremovexattr": [(None, 0)],
}
WRITE_FLAGS = ("O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC")
LINE = re.compile(r"^(\d+) +(.*)$")
CALL = re.compile(r"^(\w+)\((.*)\) += (.*)$")
UNFINISHED = re.compile(r"^(\w+)\((.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
FOLDER_ARG = re.compile(r"^(?:AT_FDCWD|-?\d+)<(.*)>$")


def split_arguments(text):
    """The top-level arguments of a call's text, strings decoded."""
    args, current, depth, quoted, escape = [], "", 0, False, False
    for c in text:
        if quoted:
            current += c
            if escape:
                escape = False
            elif c == "\\":
                escape = True
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
            current += c
        elif c in "[{(":
            depth += 1
            current += c
        elif c in "]})":
            depth -= 1
            current += c
        elif c == "," and depth == 0:
            args.append(current.strip())
            current = ""
        else:
            current += c
    if current.strip():
        args.append(current.strip())
    return args


def string_argument(text):
    """The bytes of a quoted string argument as a str, or None when it is no string."""
    match = re.match(r'^"((?:[^"\\]|\\.)*)"(\.\.\.)?$', text)
    if not match:
        return None
    return bytes(match.group(1), "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8", "surrogateescape")


def calls(lines):
    """(pid, name, arguments text, result text) of every finished call, the split ones joined."""
    pending = {}
    for raw in lines:
        match = LINE.match(raw.rstrip("\n"))
        if not match:
            continue
        pid, rest = int(match.group(1)), match.group(2)
        unfinished = UNFINISHED.match(rest)
        if unfinished:
            pending[pid] = (unfinished.group(1), unfinished.group(2))
            yield pid, unfinished.group(1), None, "entered"
            continue
        resumed = RESUMED.match(rest)
        if resumed and pid in pending:
            name, head = pending.pop(pid)
            whole = CALL.match("%s(%s%s" % (name, head, resumed.group(2)))
            if whole:
                yield pid, whole.group(1), whole.group(2), whole.group(3)
            continue
        whole = CALL.match(rest)
        if whole:
            yield pid, whole.group(1), whole.group(2), whole.group(3)


class Judge:
    def __init__(self, scope):
        self.scope = os.path.normpath(scope)
        self.known = {}

    def foreign(self, folder):
        """Whether another uid may write to `folder` (as it stands now)."""
        if folder in self.known:
            return self.known[folder]
        try:
            st = os.lstat(folder)
            verdict = not kernels_folder(st) and (
                not stat.S_ISDIR(st.st_mode) or st.st_uid != 0 or bool(st.st_mode & stat.S_IWOTH) or
                bool(st.st_mode & stat.S_IWGRP and st.st_gid != 0))
        except OSError:
            parent = os.path.dirname(folder)
            verdict = parent != folder and self.foreign(parent)
        self.known[folder] = verdict
        return verdict

    def settled(self, folder, name):
        """Whether `name` in the sticky `folder` above the scope is root's folder, which nobody
        else may move or remove."""
        try:
            st = os.lstat(folder)
            member = os.lstat(os.path.join(folder, name))
        except OSError:
            return False
        return bool(st.st_mode & stat.S_ISVTX) and member.st_uid == 0 and stat.S_ISDIR(member.st_mode)

    def through_foreign(self, start, parts):
        """The first folder another uid may write that a by-path walk of `parts` from `start`
        looks a name up in, or None."""
        folder = start
        for part in parts:
            if part in ("", "."):
                continue
            if part == "..":
                folder = os.path.dirname(folder)
                continue
            inside = folder == self.scope or folder.startswith(self.scope + "/")
            if self.foreign(folder) and (inside or not self.settled(folder, part)):
                return folder
            folder = os.path.join(folder, part)
        return None


FD_PATH = re.compile(r"^/(?:proc/(?:self|thread-self|\d+)/fd|dev/fd)/(\d+)(?:/(.*))?$")
OPENED = re.compile(r"^(\d+)<(.*)>")


def reached(text, folder_argument, cwd, fds):
    """Where a call's name leads: (the folder it is looked up from, its parts, whether that folder
    is an opened one), or None for a descriptor named through /proc or /dev/fd (no name looked up)."""
    by_number = FD_PATH.match(text)
    if by_number:
        if by_number.group(2) is None:
            return None
        return fds.get(by_number.group(1), "/"), by_number.group(2).split("/"), True
    if text.startswith("/"):
        return "/", text.split("/")[1:], False
    if folder_argument is None or folder_argument.startswith("AT_FDCWD"):
        held = FOLDER_ARG.match(folder_argument or "")
        return (held.group(1) if held else cwd), text.split("/"), False
    held = FOLDER_ARG.match(folder_argument)
    return (held.group(1) if held else "/"), text.split("/"), True


def single_name_safe(name, parsed, args):
    """Whether a call on one name in an opened folder others may write follows nothing there."""
    if name.startswith("open"):
        flags = parsed[2].split("|") if name == "openat" else []
        return "O_EXCL" in flags or "O_NOFOLLOW" in flags
    if name in ("fchmodat", "fchmodat2", "fchownat"):
        return "AT_SYMLINK_NOFOLLOW" in args
    # The entry itself is made, removed, renamed or linked: nothing at the name is followed.
    return name in ("mkdirat", "unlinkat", "renameat", "renameat2", "linkat", "symlinkat", "mknodat")


def opens_for_writing(name, parsed):
    if name == "creat":
        return True
    if name == "open":
        flags = parsed[1]
    elif name in ("openat", "openat2"):
        flags = parsed[2]
    else:
        return True
    return any(re.search(r"\b%s\b" % f, flags) for f in WRITE_FLAGS)


def processes(lines, start_cwd):
    """(pid, its parent's pid or None, name, arguments text, parsed arguments, result, the folder it
    stood in, its descriptors' paths by number) of every finished call, each process's folder and
    descriptors followed: a child starts with its parent's, shared (CLONE_FS, CLONE_FILES: threads)
    or copied; the descriptors include what the call opened."""
    lines = list(lines)
    # Each child's parent, and whether it shares the parent's folder and descriptors: a clone's
    # result names the child.
    parents = {}
    for pid, name, args, result in calls(lines):
        if name in ("clone", "clone3", "fork", "vfork") and args is not None:
            child = re.match(r"^(\d+)", result)
            if child:
                parents[int(child.group(1))] = (pid, "CLONE_FS" in args, "CLONE_FILES" in args)
    cwd, fds = {}, {}
    for pid, name, args, result in calls(lines):
        parent, same_folder, same_files = parents.get(pid, (None, False, False))
        if pid not in cwd:
            cwd[pid] = cwd[parent] if same_folder else [cwd[parent][0] if parent in cwd else start_cwd]
            fds[pid] = fds[parent] if same_files else dict(fds.get(parent, {}))
        if args is None:
            continue
        opened = OPENED.match(result)
        if opened:
            fds[pid][opened.group(1)] = opened.group(2)
        parsed = split_arguments(args)
        here = cwd[pid][0]
        if name in ("chdir", "fchdir") and result.startswith("0"):
            if name == "chdir":
                cwd[pid][0] = os.path.normpath(os.path.join(cwd[pid][0], string_argument(parsed[0]) or ""))
            elif FOLDER_ARG.match(parsed[0]):
                cwd[pid][0] = FOLDER_ARG.match(parsed[0]).group(1)
        yield pid, parent, name, args, parsed, result, here, fds[pid]


def findings(trace_lines, scope, start_cwd):
    judge = Judge(scope)
    found = []
    for pid, _, name, args, parsed, result, cwd, fds in processes(trace_lines, start_cwd):
        if name not in CHANGES or not opens_for_writing(name, parsed):
            continue
        for folder_at, name_at in CHANGES[name]:
            text = string_argument(parsed[name_at]) if name_at < len(parsed) else None
            if not text:
                continue
            way = reached(text, None if folder_at is None else parsed[folder_at], cwd, fds)
            if way is None:
                continue
            start, parts, held = way
            parts = [p for p in parts if p not in ("", ".")]
            if held and len(parts) == 1 and parts[0] != "..":
                if judge.foreign(start) and not single_name_safe(name, parsed, args):
                    found.append("%d %s(%s) = %s  [a name followed in %s]" % (pid, name, args, result, start))
                    break
                continue
            where = judge.through_foreign(start, parts)
            if where is not None:
                found.append("%d %s(%s) = %s  [by path through %s]" % (pid, name, args, result, where))
                break
    return found


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8", errors="surrogateescape") as f:
        found = findings(f, argv[2], argv[3] if len(argv) == 4 else os.getcwd())
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
