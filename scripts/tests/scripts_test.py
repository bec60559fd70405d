#!/usr/bin/env python3
"""The scripts a new user runs first (the main job and the update demo of ./run.sh), run as a user
would: on a machine root whose path is long and holds a space and non-ASCII letters, with Ctrl-C
typed in a terminal, with writes failing as on a full disk (a file-size limit on the run, or a
small disk of the test's own that it fills), and with requests that fail.

    scripts_test.py [Class.test_name ...]     (QORV_BUILD_DIR: the build folder, default build/default)

Every wait is bounded and ends on what the scripts print or do, never on a guessed time; a run's
bound comes from the demos' own waits (QUIET, LIMIT).
"""

import contextlib
import fcntl
import glob
import inspect
import io
import json
import os
import pty
import pwd
import re
import runpy
import select
import shlex
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import types
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAIN_JOB = os.path.join(SOURCE, "scripts", "run-main-job.sh")
UPDATE_DEMO = os.path.join(SOURCE, "scripts", "run-update-demo.sh")
FAKE_SERVICE = os.path.join(SOURCE, "test_support", "fake_updater_service", "fake_updater_service.py")
sys.path.insert(0, os.path.join(SOURCE, "test_support", "update_host"))
import update_demo  # noqa: E402  (the demo's own waits)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import by_path_writes  # noqa: E402  (what a traced run changed by path)
import root_lookups  # noqa: E402  (what a traced run looked up, started and loaded where she may write)

# A run is bounded by what the demo itself waits for, not by a guess at how long it takes on a
# loaded machine. QUIET: the longest the demo may go without a sign of progress (output, or its
# logs under runs/ growing): its longest single wait, the update host's (the main job's longest,
# the utility's single-instance lock, is 60 s), with a minute for the work around it. LIMIT: a
# whole run, the update demo's every wait one after the other: the server's start and six host
# waits (three for each build's road), with a minute for the rest.
QUIET = max(update_demo.HOST_WAIT_S, 60) + 60
LIMIT = update_demo.SERVER_START_S + 6 * update_demo.HOST_WAIT_S + 60
# The signals a user's terminal and shell leave to each command: its keys' (Ctrl-C, Ctrl-\\, Ctrl-Z),
# job control's and the ends a script or the test sends. A test run started where one of them is
# blocked or ignored (a runner that shields itself from a key) hands that on to every program it
# starts, through exec: a key, or the test's own SIGTERM, then never acts, and a run held for it
# waits for ever.
USER_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU, signal.SIGTERM,
                signal.SIGCHLD)


def as_a_user_starts():
    """This process's signals as a user's shell would start it (nothing blocked, none of
    USER_SIGNALS ignored), so that whatever it starts has them so too; its own Ctrl-C stays Python's."""
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    for number in USER_SIGNALS:
        if signal.getsignal(number) == signal.SIG_IGN:
            signal.signal(number, signal.default_int_handler if number == signal.SIGINT else signal.SIG_DFL)


as_a_user_starts()  # before any thread, which would keep the mask it began with

# What ./run.sh says first, at once (its build folder in the blank).
FIRST_LINE = "== checking the Debian packages and the build (%s)"
# Root lengths the README promises: 234 bytes was the first that openssl's serial file could not
# take, 493 the first of the registry database, 3299 the longest a root may be.
ROOT_LENGTHS = (234, 493, 3299)


# Shapes of a line a user cannot read, each with what the demos once printed in that shape. The
# output of a full run of either demo holds none of them (assertReadable); the last line of an
# example is the one its shape names.
UNREADABLE = [
    ("a JSON object or list of its own", r"^\s*[\[{]",
     '   {"autostartables": [], "drivers": [], "extensions": {}, "product": {"guid": "{demo-core}"}}'),
    ("a Python list or dict", r"\[\{?'|\{'\w", "   updater: installed build 1 [{'depot': 'core', 'installed': True}]"),
    ("a Python bytes literal", r"(?<!\w)b'", "   (registry not readable: b'QDPB\\x01\\x01')"),
    ("a hex dump", r"(?i)\b(0x)?[0-9a-f]{24,}",
     "   MACHINE\\SOFTWARE\\Quorvex\\VazuDuderUzaz\\Data  canary_machine_identifier_ab = 5144504201010000000026000000"),
    ("the states a wait takes, listed", r"\b[A-Z_]{4,} or [A-Z_]{4,} or ",
     "   waiting for the check's answer (UPDATE_AVAILABLE or UPDATE_READY or NO_UPDATES; at most 120 s)"),
    ("a route's request verb", r"-> (GET|SET) /", "   -> SET /updates/check_now: ok"),
    ("the registry stand-in's own name of a hive", r"^\s*MACHINE\\",
     "   MACHINE\\SOFTWARE\\Quorvex  QorvAmbitCertificatesImported12 = True"),
    ("a dash for a value that is not there", r"\(\w+ -\)", "   installed build: none (version -)"),
    ("a state said again", r"status: \w+ -> ", "   status: NO_UPDATES -> the machine is up to date"),
    ("the installed build told twice in one step", r"^\s*(installed build)\b.*\n(?:(?!==).*\n)*?\s*\1\b",
     "   installed build: none\n   status: NO_UPDATES\n   installed build before: none"),
    ("a function's name without a word of what it is", r"\(\w+::\w+\)",
     "   - Excel add-in: install completed (COfficePlugIn::Install)"),
    ("a class's function as a note's text", r"\b[A-Z]\w*::\w+",
     '   - Excel add-in: install completed (its note: "COfficePlugIn::Install")'),
    ("a registry key under an account's raw SID", r"\bS-1-5-\d+(-\d+)+",
     "   - Excel add-in: install completed; registry key HKEY_USERS\\S-1-5-21-2070862100-2074833386-1391852269-1001"
     "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VazuDuderUzazExcelAddin.vsto|vstolocal"),
    ("the exit status's arithmetic", r"\bexit status \d+, since",
     "   result 8192 (0x2000); exit status 255, since an exit status holds 0..255 only; log: /m/runs/pindrel.log"),
    ("a result's flags in hex", r"\b0x[0-9A-Fa-f]+\b",
     "   done: installed: Excel (0x2000 is set on every plain /i, which has no /ic import step)"),
    ("Python's word for a value not there", r"\bNone\b", "      depot core of build 1: None"),
    ("a Python exception's text", r"\[Errno \d+\]",
     "   (not readable: [Errno 2] No such file or directory: '/m/installation.json')"),
    ("a stack frame", r'^\s*File ".*", line \d+', '  File "update_demo.py", line 12, in <module>'),
    ("a feature flag's own name", r"\b[a-z]+_enabled\b",
     "   feature flags in /m/drive_c/ProgramData/VazuDuderUzaz/features_cache.json: xdelta_enabled"),
    ("a helper's file name for what failed", r"\b[\w-]+\.(py|sh) failed\b",
     "== the demo stopped while publishing build 1: make_update_site.py failed: No space left on device"),
    ("a program's name before its line", r"^(qorv|pindrel)_\w+: ",
     "qorv_update_host: the machine root path is 4100 bytes long, paths below it would pass Linux's limit"),
    ("the same line twice in a row", r"^(.+)\n\1$", "      downloading  50.0%  1 of 2 bytes\n"
                                                     "      downloading  50.0%  1 of 2 bytes"),
]


def unreadable(out):
    """(shape, line) for each line of `out` in a shape of UNREADABLE."""
    found = []
    for shape, pattern, _ in UNREADABLE:
        for match in re.finditer(pattern, out, re.M):
            # The whole line the match ends in.
            end = max(match.end() - 1, match.start())
            begin = out.rfind("\n", 0, end) + 1
            found.append((shape, out[begin:(out.find("\n", end) + 1 or len(out) + 1) - 1]))
    return found


def long_root(base):
    """A machine root of 120 characters, a space and non-ASCII letters among them: its pipe's
    socket path is longer than a socket address holds."""
    folder = os.path.join(base, "Ærøskøbing maskine ünïcödé ")
    root = folder + "r" * (120 - len(folder))
    assert len(root) == 120 and len((root + "/objects/pipes/quorvex_tovrin_updater").encode()) > 107
    return root


def root_of_length(base, length):
    """A machine root of `length` bytes under `base`, with a space, a colon and non-ASCII letters."""
    root = os.path.join(base, "Ærø: maskine")
    while len(root.encode()) < length:
        missing = length - len(root.encode())
        root += "x" if missing == 1 else "/" + "x" * min(missing - 1, 200)
    assert len(root.encode()) == length, (base, length)
    return root


def environment(root, **extra):
    """The scripts' environment: the machine root `root` (None: none given), the extras (None: unset)."""
    env = dict(os.environ, QORV_MACHINE_ROOT=root)
    # A user's shell has none: the scripts' Python programs must hand on each line without it.
    env.pop("PYTHONUNBUFFERED", None)
    env.setdefault("QORV_BUILD_DIR", os.path.join(SOURCE, "build", "default"))
    env.pop("QORV_BRAND_ENDPOINT", None)
    env.update(extra)
    return {name: value for name, value in env.items() if value is not None}


def progress_mark(root):
    """What changes while a run works: the sizes of its logs under runs/."""
    if root is None:
        return None
    try:
        return sorted((e.name, e.stat().st_size) for e in os.scandir(os.path.join(root, "runs")) if e.is_file())
    except OSError:
        return None


def run(script, root, *args, limit_kb=None, prefix=(), holds=None, cwd=SOURCE, watch=None, **extra):
    """Runs a script to its end; (exit status, standard output and error together). With limit_kb,
    no file may grow past that many KiB, and a write past it fails as on a full disk. `prefix`
    goes before the command (another mount namespace); `holds`: a Holds whose points the script
    waits at while the test acts (its environment is the caller's to pass in `extra`).
    `watch`: the root whose logs show progress, when `root` is not it (None, or relative)."""
    command = [script, *args]
    if limit_kb is not None:
        command = ["bash", "-c", "trap '' XFSZ; ulimit -f %d; exec \"$@\"" % limit_kb, "limited", *command]
    process = subprocess.Popen([*prefix, *command], env=environment(root, **extra), cwd=cwd,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    output = b""
    begin = last = time.monotonic()
    watch = watch or root
    mark = progress_mark(watch)
    watched = [process.stdout] + ([holds.fd] if holds else [])
    try:
        while True:
            ready, _, _ = select.select(watched, [], [], 1.0)
            if holds and holds.fd in ready:
                holds.take()
                last = time.monotonic()  # the time the test held the script is not the script's
            now = time.monotonic()
            if process.stdout in ready:
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    break
                output += chunk
                last = now
            elif progress_mark(watch) != mark:
                mark, last = progress_mark(watch), now
            text = output.decode("utf-8", "replace")
            if now - last > QUIET:
                raise AssertionError("%s showed no progress for %d s:\n%s" % (script, QUIET, text))
            if now - begin > LIMIT:
                raise AssertionError("%s did not end within %d s:\n%s" % (script, LIMIT, text))
        return process.wait(QUIET), output.decode("utf-8", "replace")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdout.close()
        if holds:
            holds.close()


def sanitized(build, sanitizer="address"):
    """Whether the build folder `build` builds with `sanitizer` (AddressSanitizer unless named)."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            return any(re.match(r"^QORV_SANITIZE:\w+=%s\s*$" % sanitizer, line) for line in f)
    except OSError:
        return False


def sanitizer_room_kb(build):
    """KiB of the root's disk that the build's sanitizer itself holds during a main job: a
    ThreadSanitizer process keeps a 512 KiB file in TMPDIR while it runs, and the job gives the
    utility and each stand-in installer it starts, two at a time, the root's tmp."""
    return 2 * 512 if sanitized(build, "thread") else 0


def installer_calls(calls):
    """How many times the add-ins' installer was run, by the machine's record of program calls."""
    try:
        with open(calls, encoding="utf-8") as f:
            return sum(line.startswith("VSTOInstaller.exe\t") for line in f)
    except FileNotFoundError:
        return 0


def flag_on(flags):
    """Whether the flag cache at `flags` holds console logging."""
    try:
        with open(flags, encoding="utf-8") as f:
            return "logging_enabled" in f.read()
    except FileNotFoundError:
        return False


def unused_uid():
    """A uid no account has, for a child that acts as another user."""
    import pwd
    uid = 54321
    while True:
        try:
            pwd.getpwuid(uid)
            uid += 1
        except KeyError:
            return uid


def leftovers(root):
    """Temporaries a run should never leave behind."""
    found = []
    for pattern in ("**/*.tmp.*", "**/*.new", "**/*.partial"):
        found += glob.glob(os.path.join(glob.escape(root), pattern), recursive=True)
    return found


def fresh_clone(base):
    """What a clone of this tree holds, at <base>/clone: its files as they stand (committed or not,
    none the tree ignores), without a build folder."""
    clone = os.path.join(base, "clone")
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    if listed.returncode != 0:  # no Git here, or a tree that is no clone: all but its builds
        shutil.copytree(SOURCE, clone, symlinks=True, ignore=shutil.ignore_patterns("build", ".git"))
        return clone
    for name in sorted(set(os.fsdecode(n) for n in listed.stdout.split(b"\0") if n)):
        source = os.path.join(SOURCE, name)
        if not os.path.lexists(source):  # removed from the tree, not yet committed
            continue
        os.makedirs(os.path.dirname(os.path.join(clone, name)), exist_ok=True)
        shutil.copy2(source, os.path.join(clone, name), follow_symlinks=False)
    return clone


def held_stand_ins(folder, names, otherwise, pids=None, takes_key=False):
    """Writes stand-ins for the programs `names` in `folder`: one whose name and arguments match the
    pattern $QORV_HELD takes no SIGINT (as a step that is still being started; with `takes_key`, the
    key ends it, as it ends a command the script runs in the foreground), says "held" on the
    terminal and holds until it is ended; any other runs the shell text `otherwise` (its name in
    $me). Returns the file each held one adds its process id to (`pids`, else one in `folder`)."""
    os.makedirs(folder, exist_ok=True)
    pids = pids or os.path.join(folder, "held pids")
    for name in names:
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write("#!/bin/bash\nme=${0##*/}\n"
                    'case "$me $*" in $QORV_HELD) %secho $$ >>"%s"; echo held >/dev/tty;'
                    " exec cat </dev/tty >/dev/null ;; esac\n%s" % ("" if takes_key else "trap '' INT; ", pids,
                                                                     otherwise))
        os.chmod(os.path.join(folder, name), 0o755)
    return pids


# Python's start hook where a test holds its scripts (Holds): a Python script whose name and
# arguments match a held pattern waits for the test's release before its first line; one that
# matches it with "exit " before them, at its exit (after its own last line, its handlers as it
# left them).
HOLD_HOOK = """\
import atexit, fnmatch, os, sys


def hold(at=""):
    folder = os.environ.get("QORV_HOLD_DIR")
    if not folder or not sys.argv[0]:
        return
    called = at + " ".join([os.path.basename(sys.argv[0])] + sys.argv[1:])
    with open(os.path.join(folder, "patterns"), encoding="utf-8") as f:
        pattern = next((p for p in f.read().splitlines() if fnmatch.fnmatchcase(called, p)), None)
    if pattern is None:
        return
    release = os.path.join(folder, "release-%d" % os.getpid())
    os.mkfifo(release)
    fd = os.open(release, os.O_RDWR)
    try:
        with open(os.path.join(folder, "held"), "w", encoding="utf-8") as f:
            f.write("%d %s\\n" % (os.getpid(), pattern))
        said = b""
        while not said.endswith(b"\\n"):
            said += os.read(fd, 1)
    finally:
        os.close(fd)
        os.unlink(release)
    if said != b"go on\\n":
        os._exit(1)


hold()
if os.environ.get("QORV_HOLD_DIR"):
    with open(os.path.join(os.environ["QORV_HOLD_DIR"], "patterns"), encoding="utf-8") as f:
        if any(p.startswith("exit ") for p in f.read().splitlines()):
            atexit.register(hold, "exit ")
"""
# The same for a program the script finds on PATH or in its build folder: a stand-in that holds,
# then runs the program (its path in the blank).
HOLD_STAND_IN = """#!/bin/bash
me=${0##*/}
while IFS= read -r pattern; do
  case "$me $*" in $pattern)
    release="$QORV_HOLD_DIR/release-$$"
    mkfifo "$release" && exec {fd}<>"$release"
    echo "$$ $pattern" >"$QORV_HOLD_DIR/held"
    read -r said <&"$fd"
    exec {fd}<&-
    rm -f "$release"
    [ "$said" = "go on" ] || exit 1
    break ;;
  esac
done <"$QORV_HOLD_DIR/patterns"
exec %s "$@"
"""


# Python's start hook where a test holds the update demo at a line it prints: at the end of line
# $QORV_HOLD_LINE of its own output it holds until a signal's handler ends the hold (a key's
# KeyboardInterrupt raised right there, as it would be raised in the print). It says "held" in
# the FIFO $QORV_HOLD_SAID once it holds: the line is on the terminal before, and a key that comes
# then finds the demo in its print, not at the hold.
LINE_HOLD_HOOK = """\
import os, sys


class HeldAtLine:
    def __init__(self, stream, at):
        self.stream, self.at, self.lines = stream, at, 0

    def write(self, text):
        # Once only, decided before the write: a key anywhere after it (the line that says it
        # stopped included) finds no hold again.
        holds = self.at and self.lines + text.count("\\n") >= self.at
        if holds:
            self.at = 0
        written = self.stream.write(text)
        self.lines += text.count("\\n")
        if holds:
            self.stream.flush()
            said = os.open(os.environ["QORV_HOLD_SAID"], os.O_WRONLY | os.O_NONBLOCK)
            os.write(said, b"held\\n")
            os.close(said)
            while True:  # a key that came before the sleep began is taken at the next turn
                __import__("time").sleep(1)
        return written

    def __getattr__(self, name):
        return getattr(self.stream, name)


if os.path.basename(sys.argv[0]) == "update_demo.py" and os.environ.get("QORV_HOLD_LINE"):
    sys.stdout = HeldAtLine(sys.stdout, int(os.environ["QORV_HOLD_LINE"]))
"""


# An update host for the update demo (its build folder's stand-in) that holds it in its first
# request, after a line the demo holds back until the request's answer: it checks the root as the
# host does (the blank: the host), sends that line and no answer, and says "held" in the FIFO
# $QORV_HOLD_SAID once the demo has read the line and waits for the next (no more unread in the
# pipe, the demo in a read of it).
HOST_HELD_IN_A_REQUEST = """#!/usr/bin/env python3
import fcntl, os, struct, sys, termios, time
if "--check-root" in sys.argv:
    os.execv(%r, [%r] + sys.argv[1:])
sys.stdin.readline()
sys.stdout.write('{"error": "a line the request set going"}\\n')
sys.stdout.flush()
pipe, demo = os.readlink("/proc/self/fd/1"), os.getppid()


def waits():
    if struct.unpack("i", fcntl.ioctl(1, termios.FIONREAD, b"\\0" * 4))[0]:
        return False
    try:
        with open("/proc/%%d/syscall" %% demo) as f:
            call = f.read().split()
        return len(call) > 1 and os.readlink("/proc/%%d/fd/%%d" %% (demo, int(call[1], 16))) == pipe
    except PermissionError:  # a system that keeps the look to a tracer: the pipe it waits on, unnamed
        with open("/proc/%%d/wchan" %% demo) as f:
            return "pipe_read" in f.read()
    except (OSError, ValueError):
        return False


while not waits():
    time.sleep(0.05)  # the pace of the look
said = os.open(os.environ["QORV_HOLD_SAID"], os.O_WRONLY | os.O_NONBLOCK)
os.write(said, b"held\\n")
os.close(said)
sys.stdin.read()
"""


class Holds:
    """Points where a script run() runs waits until the test has done there what it came to do, so
    that the act finds the script where the test means it however late it comes. Each point is at
    the start of programs the script runs: stood in for by ones that say they are held and wait for
    their release (those it finds on PATH, `PATH_NAMES`, or in its build folder, `BUILD_NAMES`), or
    held by Python's start hook before their first line (a Python script). A point is (its calls,
    its act): each call a pattern of the program's name and arguments, as `case` takes it, with
    which of its matches it is (1: the first); the act comes once all of the point's calls are held,
    late by QORV_TEST_LATE as every act of a test, and they go on after it; a point without an act
    holds its calls until close() ends them (the test acts by itself meanwhile). A call no point
    waits for goes on at once. `env`: what run() is to add to the script's environment."""

    PATH_NAMES = ("grep", "openssl", "ccache")
    BUILD_NAMES = ((os.path.join("applets", "plugin_installer_win", "Pindrel"), ("pindrel", "pindrel_demo_machine")),
                   ("test_support", ("qorv_update_host",)))

    def __init__(self, base, points):
        self.folder = tempfile.mkdtemp(prefix="holds-", dir=base)  # no colon, as PATH needs
        self.points = [(tuple(calls), act) for calls, act in points]
        self.done = [False] * len(self.points)
        self.matches = {}  # pattern: how many calls it matched so far
        self.waiting = {}  # (pattern, match): the held call's process id
        self.said = b""
        with open(os.path.join(self.folder, "patterns"), "w", encoding="utf-8") as f:
            f.write("".join("%s\n" % p for p in sorted({p for calls, _ in self.points for p, _ in calls})))
        os.mkfifo(os.path.join(self.folder, "held"))
        # Read and write: no call's open waits for the test, and no read ends while none is held.
        self.fd = os.open(os.path.join(self.folder, "held"), os.O_RDWR | os.O_NONBLOCK)
        path, build = os.path.join(self.folder, "path"), os.path.join(self.folder, "build")
        real = environment(None)["QORV_BUILD_DIR"]
        stand_ins = [(os.path.join(path, name), shutil.which(name)) for name in self.PATH_NAMES]
        stand_ins += [(os.path.join(build, folder, name), os.path.join(real, folder, name))
                      for folder, names in self.BUILD_NAMES for name in names]
        for stand_in, program in stand_ins:
            os.makedirs(os.path.dirname(stand_in), exist_ok=True)
            with open(stand_in, "w", encoding="utf-8") as f:
                # No compiler cache here: the compiler it launches runs as the build would run it.
                f.write(HOLD_STAND_IN % (shlex.quote(program) if program else ""))
            os.chmod(stand_in, 0o755)
        hook = os.path.join(self.folder, "python")
        os.makedirs(hook)
        with open(os.path.join(hook, "sitecustomize.py"), "w", encoding="utf-8") as f:
            f.write(HOLD_HOOK)
        self.env = dict(QORV_HOLD_DIR=self.folder, QORV_BUILD_DIR=build, PATH=path + os.pathsep + os.environ["PATH"],
                        PYTHONPATH=os.pathsep.join([hook] + ([os.environ["PYTHONPATH"]]
                                                             if os.environ.get("PYTHONPATH") else [])))

    def take(self):
        """Takes what the held calls said; acts at each point all of whose calls are held, and lets
        go on each call no point waits for any more."""
        self.said += os.read(self.fd, 4096)
        *lines, self.said = self.said.split(b"\n")
        for line in lines:
            pid, pattern = line.decode("utf-8", "replace").split(" ", 1)
            self.matches[pattern] = self.matches.get(pattern, 0) + 1
            self.waiting[(pattern, self.matches[pattern])] = int(pid)
        for i, (calls, act) in enumerate(self.points):
            if not self.done[i] and all(call in self.waiting for call in calls):
                if act:
                    time.sleep(float(os.environ.get("QORV_TEST_LATE", "0")))  # as Terminal.type
                    act()
                self.done[i] = True
        awaited = {call for i, (calls, act) in enumerate(self.points) if not (self.done[i] and act)
                   for call in calls}
        for call in [call for call in self.waiting if call not in awaited]:
            self.release(self.waiting.pop(call), b"go on\n")

    def poll(self):
        """take() when a held call said something (for a test that waits on other things meanwhile)."""
        if select.select([self.fd], [], [], 0)[0]:
            self.take()

    def release(self, pid, word):
        try:
            fd = os.open(os.path.join(self.folder, "release-%d" % pid), os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # it ended meanwhile (the script that ran it was ended)
            return
        try:
            os.write(fd, word)
        finally:
            os.close(fd)

    def unreached(self):
        """The calls of each point the script never came to."""
        return [calls for i, (calls, _) in enumerate(self.points) if not self.done[i]]

    def close(self):
        """Ends the calls still held (the run that made them is over) and the test's end of the holds."""
        for pid in self.waiting.values():
            self.release(pid, b"end\n")
        self.waiting = {}
        os.close(self.fd)


class SmallDisk:
    """A small disk (tmpfs) at `folder`, seen only by the commands run through `prefix` (a mount
    namespace of its own, kept by a holder process), so that a test can fill it without touching
    any disk of the machine. Skips the test where mount namespaces cannot be had."""

    def __init__(self, test, folder, size_mb, inodes=None):
        os.makedirs(folder)
        self.folder = folder
        options = "size=%dm" % size_mb + (",nr_inodes=%d" % inodes if inodes else "")
        self.holder = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs -o %s tmpfs "$0" && echo mounted && exec cat' % options, folder],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if self.holder.stdout.readline().strip() != b"mounted":
            self.close()
            test.skipTest("no mount namespace with a tmpfs to be had here")
        self.prefix = ["nsenter", "-t", str(self.holder.pid), "-m", "--"]
        self.filler = os.path.join(folder, "filler")

    def fill(self, leave_kb):
        """Fills the disk but `leave_kb` KiB."""
        script = ("import os, sys\n"
                  "st = os.statvfs(sys.argv[1])\n"
                  "size = st.f_bavail * st.f_frsize - int(sys.argv[2]) * 1024\n"
                  "with open(sys.argv[1] + '/filler', 'ab') as f:\n"
                  "    while size > 0:\n"
                  "        size -= f.write(bytes(min(size, 1 << 20)))\n")
        subprocess.run([*self.prefix, sys.executable, "-c", script, self.folder, str(leave_kb)], check=False,
                       stderr=subprocess.DEVNULL, timeout=QUIET)

    def empty(self):
        subprocess.run([*self.prefix, "rm", "-f", self.filler], check=True, timeout=QUIET)

    def read(self, path):
        done = subprocess.run([*self.prefix, "cat", path], stdout=subprocess.PIPE, timeout=QUIET)
        return done.stdout.decode("utf-8", "replace")

    def close(self):
        self.holder.stdin.close()
        self.holder.wait(QUIET)
        self.holder.stdout.close()


class HoldingServer:
    """A TCP server on 127.0.0.1 that accepts connections and never answers; `connected` is set at
    the first one. The demo's brand look-up waits on it, so a test knows where the demo is."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.connected = threading.Event()
        self.held = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(conn)
            self.connected.set()

    def close(self):
        # Wakes the accept() that waits in the thread; closing alone would not.
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(LIMIT)
        for conn in self.held:
            conn.close()


class Terminal:
    """A script run in a terminal of its own (a pty), as a user starts it."""

    def __init__(self, command, env, cwd=SOURCE):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            # A user's terminal delivers the keys' signals: a test run started in the background
            # (Ctrl-C and Ctrl-\ ignored there) must not hand that on to the script; nor Python's own
            # ignored SIGPIPE and SIGXFSZ, which a shell's commands do not have.
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            for number in USER_SIGNALS + (signal.SIGHUP, signal.SIGPIPE, signal.SIGXFSZ):
                signal.signal(number, signal.SIG_DFL)
            os.chdir(cwd)
            os.execvpe(command[0], command, env)
        self.output = b""
        self.closed = False  # every process let go of the terminal
        # The terminal's own name, by which end() finds a process that holds it from elsewhere.
        number = fcntl.ioctl(self.master, getattr(termios, "TIOCGPTN", 0x80045430), b"\0\0\0\0")
        self.name = "/dev/pts/%d" % struct.unpack("I", number)[0]
        self.started = started_at(self.pid)

    def read_until(self, done, limit=LIMIT, wake=()):
        """Reads until `done(text so far)` holds or the script ends; False when the bound passed.
        `wake`: descriptors on which what `done` looks at arrives besides the terminal."""
        until = time.monotonic() + limit
        while not done(self.text()):
            left = until - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.master, *wake], [], [], min(left, 1.0))
            if self.master in ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # the script and everything on the terminal ended
                    chunk = b""
                if not chunk:
                    self.closed = True
                    return done(self.text())
                self.output += chunk
        return True

    def until(self, done, what, limit=LIMIT, wake=()):
        """read_until(); when `done` does not hold by the bound (or the run ended first), every process
        the run started is ended and the test fails, naming those left: the test goes no further on
        a run that did not come where it waits, and leaves none of it behind."""
        if not (self.read_until(done, limit, wake) and done(self.text())):
            self.fail_ended("did not come to %s within %d s" % (what, limit))

    def fail_ended(self, why):
        left = self.end()
        raise AssertionError("the script %s; left then: %s\n%s"
                             % (why, ", ".join("%d %s (%s)" % (pid, program, state)
                                               for pid, (state, program) in sorted(left.items())), self.text()))

    def type(self, keys):
        # A busy machine may run the test a while after it saw what it waited for: a test that acts on
        # what it saw must hold the script there, and QORV_TEST_LATE (seconds) shows whether it does.
        time.sleep(float(os.environ.get("QORV_TEST_LATE", "0")))
        mark = len(self.output)
        os.write(self.master, keys)
        # The terminal takes typed keys in a kernel worker of its own, later: a key's signal is sent
        # only when its echo is written. Until then a script let go on could end before the key came.
        echo = b"".join(b"^" + bytes([key + 64]) for key in keys if key < 32)
        until = time.monotonic() + QUIET
        while echo and echo not in self.output[mark:]:
            ready, _, _ = select.select([self.master], [], [], max(until - time.monotonic(), 0))
            if not ready:
                self.end()
                raise AssertionError("the terminal never took the keys %r:\n%s" % (keys, self.text()))
            try:
                chunk = os.read(self.master, 1)  # no further: what comes after the key is the caller's
            except OSError:  # the script and everything on the terminal ended
                return
            if not chunk:
                return
            self.output += chunk

    def wait(self, limit=LIMIT, meanwhile=None):
        """Reads to the end and returns the exit status (128 + N for a signal). Within `limit` in all,
        else every process the run started is ended and the test fails, naming those that were left
        (a step stopped or deaf to the key, a held call): a run the test cannot end must not outlive
        it. `meanwhile`: called at each turn (a Holds' poll, so that no call is held unawaited)."""
        def never(_):
            if meanwhile:
                meanwhile()
            return False
        until = time.monotonic() + limit
        self.read_until(never, limit)
        # A process that still holds the terminal (one the key did not end) is the run's too: its
        # script's end alone is no end.
        while self.closed and time.monotonic() < until:
            if meanwhile:
                meanwhile()
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                os.close(self.master)
                return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)
            time.sleep(0.05)
        self.fail_ended("did not end within %d s" % limit)

    def end(self):
        """Ends the script and every process it started (also those stopped, in process groups or
        sessions of their own, or left by a parent that ended); {pid: (state, program)} of those
        there were. The terminal is then closed."""
        left = {}
        for _ in range(100):  # a parent killed first may have forked meanwhile: again until none are left
            # None older than the script: whatever the look found, what ran before it is not the run's.
            found = {pid: what for pid, what in {**descendants(self.pid), **in_session(self.pid),
                                                 **holding(self.name)}.items()
                     if what[0] != "Z" and started_at(pid) >= self.started}
            if not found:
                break
            for pid, what in found.items():
                left.setdefault(pid, what)
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)  # a stopped one too
            time.sleep(0.05)  # the pace of the look, not a wait on the run
        with contextlib.suppress(ChildProcessError):
            os.waitpid(self.pid, 0)
        with contextlib.suppress(OSError):
            os.close(self.master)
        return left

    def text(self):
        return self.output.decode("utf-8", "replace").replace("\r\n", "\n")


def start_in_terminal(test, command, env, cwd=SOURCE):
    """The script in a terminal of its own; skips the test where no terminal can be had."""
    try:
        for fd in os.openpty():
            os.close(fd)
    except OSError as e:
        test.skipTest("no terminal to be had here: %s" % e)
    return Terminal(command, env, cwd)


class ScriptsTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="scripts-test-")
        self.root = long_root(self.base)
        self.system_temp = os.environ.get("TMPDIR", tempfile.gettempdir())

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.base], check=False)

    def assertNoTraceback(self, out):
        self.assertNotIn("Traceback", out, out)

    def assertReadable(self, out):
        """No line of `out` in a shape a user cannot read."""
        self.assertEqual(unreadable(out), [], out)

    def ctrl_c_at(self, command, when, env, cwd=SOURCE, limit=QUIET, meanwhile=None):
        """Runs `command` in a terminal and types Ctrl-C once `when(text)` holds; the run ends with
        130 and no traceback, within `limit` seconds of the key (it stops at once: the bound is one
        only a hung run reaches). `meanwhile`: as Terminal.wait's. (What came after the key, the
        whole text.)"""
        terminal = start_in_terminal(self, command, env, cwd=cwd)
        terminal.until(when, "where the key is to come")
        before = len(terminal.text())
        terminal.type(b"\x03")
        status = terminal.wait(limit, meanwhile)
        out = terminal.text()
        self.assertEqual(status, 130, out)
        self.assertNoTraceback(out)
        # The key's echo, and the steps Ninja ended while the key was on its way.
        after = [re.sub(r"^(\^C)+", "", line) for line in out[before:].splitlines()]
        return [line for line in after if line.strip() and not re.match(r"^\[\d+/\d+\] ", line)], out

    def lines_after_key_at(self, script, calls, go_on, limit=QUIET):
        """Runs `script` in a terminal and types Ctrl-C once `calls` (a point of Holds) are held;
        they then go on (`go_on`), or stay held to the end. The run ends with 130 and no traceback;
        (the lines after the key, its echo left out; the whole text)."""
        terminal = None

        def key():
            terminal.type(b"\x03")
        holds = Holds(self.base, [(calls, key if go_on else None)])
        try:
            terminal = start_in_terminal(self, [script], environment(self.root, **holds.env))
            terminal.until(lambda _: holds.poll() or not holds.unreached(), "its held calls")
            before = len(terminal.text())
            if not go_on:
                key()
            status = terminal.wait(limit, holds.poll)
        finally:
            holds.close()
        out = terminal.text()
        self.assertEqual(status, 130, out)
        self.assertNoTraceback(out)
        after = [re.sub(r"^(\^C)+", "", line) for line in out[before:].splitlines()]
        return [line for line in after if line.strip()], out

    def assertKeyEndsTheHeldStep(self, command, env, pids, stage, again, cwd=SOURCE):
        """Ctrl-C once a stand-in of held_stand_ins() says it began: the script says it stopped in
        `stage` (`again`: what to run to go on) and the held step is gone."""
        try:
            after, out = self.ctrl_c_at(command, lambda text: "held\n" in text, env, cwd, limit=QUIET)
        finally:  # each case its own held steps
            with open(pids, encoding="utf-8") as f:
                held = f.read().split()
            os.remove(pids)
        self.assertEqual(after, ["== stopped (Ctrl-C) while %s; %s to go on from there" % (stage, again)], out)
        for pid in held:
            with self.assertRaises(ProcessLookupError, msg=out):
                os.kill(int(pid), 0)

    def run_on_a_disk_filled_at(self, script, *points, folder="machine", at="disk"):
        """Runs `script` on a root on a small disk of its own (mounted at <base>/<at>), filled at each
        of `points` (the calls of a point of Holds: the script waits there until the disk is full;
        again at each: what the run removed meanwhile, a program's temporary files, made room); (the
        disk, the root, the output) of the run, which failed (1) without a traceback."""
        disk = SmallDisk(self, os.path.join(self.base, at), 256)
        self.addCleanup(disk.close)
        root = os.path.join(disk.folder, folder)
        holds = Holds(self.base, [(calls, lambda: disk.fill(0)) for calls in points])
        code, out = run(script, root, prefix=disk.prefix, holds=holds, **holds.env)
        self.assertEqual(holds.unreached(), [], out)
        self.assertEqual(code, 1, out)
        self.assertNoTraceback(out)
        return disk, root, out

    def assertNothingInSystemTemp(self):
        """A root holds everything a run wrote: the programs' temporaries stay in <root>/tmp."""
        self.assertEqual(glob.glob(os.path.join(glob.escape(self.system_temp), "com.qorv.*")), [])


class MainJob(ScriptsTest):
    def test_long_root_and_exit_status_per_request(self):
        # (arguments, exit status, the verdict in words)
        cases = [([], 0, "== done: installed: Excel"),
                 (["/i", "0000000000000000"], 1, "== not done: no add-in matches the identifier"),
                 (["hello"], 1, '== not done: the utility knows no request in "hello" (./run.sh --help lists the '
                                'requests)'),
                 (["/q"], 0, "== done: installed add-ins: Excel")]
        for args, status, words in cases:
            with self.subTest(args=args):
                code, out = run(MAIN_JOB, self.root, *args)
                self.assertEqual(code, status, out)
                self.assertNoTraceback(out)
                self.assertReadable(out)
                # The job ends in its verdict; what only a developer reads is in the run's details.
                self.assertEqual(out.strip().splitlines()[-1], words, out)
                details = re.findall(r"^   details \(.*\): (.*-details\.txt)$", out, re.M)
                self.assertEqual(len(details), 1, out)
                with open(details[0], encoding="utf-8") as f:
                    kept = f.read()
                self.assertRegex(kept, r"(?m)^  result -?\d+ \(0x[0-9A-F]+\)", kept)
                if not args:
                    for told in ("exit status 255, since an exit status holds 0..255 only",
                                 "0x2000 is set on every plain /i", '(its note: "COfficePlugIn::Install"); registry '
                                 "key HKEY_USERS\\S-1-5-", "VSTOInstaller.exe /install "):
                        self.assertIn(told, kept)
        self.assertNothingInSystemTemp()
        # Console logging was on for the job's own runs only: the utility run by hand without the
        # updater service says in one line that the service is absent, not in hundreds.
        pindrel = os.path.join(environment(self.root)["QORV_BUILD_DIR"], "applets", "plugin_installer_win",
                               "Pindrel", "pindrel")
        by_hand = subprocess.run([pindrel, "/q"], env=environment(self.root, TMPDIR=os.path.join(self.root, "tmp")),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=LIMIT)
        out = by_hand.stdout.decode("utf-8", "replace")
        self.assertEqual(by_hand.returncode, 2, out)  # the Excel add-in's bit
        self.assertEqual(out.count("the updater service is not running"), 1, out)
        self.assertLessEqual(len(out.splitlines()), 3, out)

    def test_runs_keep_the_last_ten(self):
        runs = os.path.join(self.root, "runs")
        os.makedirs(runs)
        older = ["2001010%dT000000Z" % day for day in range(1, 10)] + ["2002010%dT000000Z" % day for day in range(1, 4)]
        for stamp in older:
            for what in ("pindrel.log", "service.jsonl"):
                open(os.path.join(runs, "%s-%s" % (stamp, what)), "w").close()
        lock = os.path.join(self.root, ".demo-run.lock")
        open(lock, "w").close()
        os.chmod(lock, 0o644)  # as an older run left it
        umask = os.umask(0o002)
        try:
            code, out = run(MAIN_JOB, self.root, "/q")
        finally:
            os.umask(umask)
        self.assertEqual(code, 0, out)
        # Another user who could open the lock could hold every demo off this root.
        self.assertEqual(os.stat(lock).st_mode & 0o777, 0o600)
        stamps = sorted({name.split("-")[0] for name in os.listdir(runs) if name[0].isdigit()})
        self.assertEqual(len(stamps), 10, stamps)
        self.assertEqual(stamps[:9], sorted(older)[-9:])
        self.assertTrue(os.path.isdir(os.path.join(runs, "service-classes")))

    def test_full_disk_one_line_nothing_left_and_a_rerun_completes(self):
        code, out = run(MAIN_JOB, self.root, limit_kb=1)
        self.assertEqual(code, 1, out)
        self.assertNoTraceback(out)
        lines = out.strip().splitlines()
        self.assertEqual(len(lines), 2, out)  # the root, then why it stopped
        self.assertIn("cannot be written", lines[1])
        self.assertEqual(leftovers(self.root), [])
        code, out = run(MAIN_JOB, self.root)
        self.assertEqual(code, 0, out)
        self.assertIn("done: installed: Excel", out)


    def test_root_lengths_up_to_the_longest(self):
        # A colon, a space and non-ASCII letters in each; every length the README promises works.
        for length in ROOT_LENGTHS:
            with self.subTest(length=length):
                root = root_of_length(os.path.join(self.base, str(length)), length)
                code, out = run(MAIN_JOB, root)
                self.assertEqual(code, 0, out)
                self.assertNoTraceback(out)
                self.assertIn("done: installed: Excel", out)
                # What it says of the run holds at this length too: the notes and the report read.
                self.assertRegex(out, r"== status notes the updater service received: [1-9]")
                self.assertNotIn("cannot be read", out)
                self.assertIn("   installed: Excel\n", out)

    def test_ctrl_c_says_where_it_stopped_and_a_rerun_completes(self):
        # The key while the utility is at work: held in the add-in's installer, which it runs and
        # waits on, so that the key finds it there however late the test types it.
        code, out = run(MAIN_JOB, self.root, "/q")  # the root prepared
        self.assertEqual(code, 0, out)
        calls = os.path.join(self.root, "program_calls.log")
        installs_before = installer_calls(calls)
        release = os.path.join(self.base, "release")
        hold = os.path.join(self.root, "program_holds", "VSTOInstaller.exe")
        os.makedirs(os.path.dirname(hold), exist_ok=True)
        with open(hold, "w", encoding="utf-8") as f:
            f.write("%s\ngo on\n" % release)
        try:
            after, out = self.ctrl_c_at([MAIN_JOB], lambda _: installer_calls(calls) > installs_before,
                                        environment(self.root))
        finally:  # an installer the key left behind ends too
            with open(release, "w", encoding="utf-8") as f:
                f.write("go on\n")
            os.remove(hold)
        self.assertEqual(after, ["== stopped (Ctrl-C) while running pindrel /i 6318a727d31bc5d7; run the job again "
                                 "(./run.sh) to go on from there"], out)
        code, out = run(MAIN_JOB, self.root)
        self.assertEqual(code, 0, out)
        self.assertIn("done: installed: Excel", out)

    def test_a_key_after_each_run_of_the_utility_names_the_stage_it_came_in(self):
        # The key while the job tells of a run of the utility that has ended, its helper held there.
        for held, stage in (("main-job-report.py notes *", "telling what pindrel /i 6318a727d31bc5d7 did"),
                            ("main-job-report.py verdict *", "telling where the add-ins stand")):
            with self.subTest(stage=stage):
                after, out = self.lines_after_key_at(MAIN_JOB, ((held, 1),), go_on=True)
                self.assertEqual(after[-1:],
                                 ["== stopped (Ctrl-C) while %s; run the job again (./run.sh) to go on from there"
                                  % stage], out)

    def test_disk_full_as_the_service_starts_says_so_and_leaves_no_empty_module(self):
        # Filled as the service begins, before its first line, and with the job's wait for it held at
        # its first look: the service's start is bounded, and the fill is no part of it.
        disk, root, out = self.run_on_a_disk_filled_at(MAIN_JOB, (("fake_updater_service.py *", 1),
                                                                  ('grep -q "listening" *', 1)))
        self.assertIn("== starting the fake updater service\n", out)
        self.assertRegex(out, r"the fake updater service did not start(: [^(]*No space left on device|, as the disk of "
                              r"the machine root is full)")
        # No generated module is left empty where a later start would import it.
        empty = subprocess.run([*disk.prefix, "find", root, "-name", "*.py", "-empty"], stdout=subprocess.PIPE,
                               timeout=QUIET).stdout.decode()
        self.assertEqual(empty, "")
        disk.empty()
        code, out = run(MAIN_JOB, root, prefix=disk.prefix)
        self.assertEqual(code, 0, out)
        self.assertIn("done: installed: Excel", out)

    def test_ctrl_c_twice_and_three_times_at_each_stage_leaves_no_flag_unsaid(self):
        # Two keys 0.05 s apart (the pace of a user), and three with the last two while the
        # clean-up runs: console logging is off at the end, or one line says it stays on and that
        # the next run takes it out; no helper writes a traceback. Each stage is held until its key
        # came (its program stood in for by one that says "held"): on a busy machine a job left
        # free would be in the next stage by then. So is the clean-up, where it has the flag to take
        # out (in each stage after the first): its helper waits before its first line until the last
        # two keys came, and takes the flag out whatever keys came.
        flags = os.path.join(self.root, "drive_c/ProgramData/VazuDuderUzaz/features_cache.json")
        real = environment(self.root)["QORV_BUILD_DIR"]
        build = os.path.join(self.base, "build")
        folder = os.path.join("applets", "plugin_installer_win", "Pindrel")
        pids = held_stand_ins(os.path.join(build, folder), ("pindrel", "pindrel_demo_machine"),
                              'exec "%s/$me" "$@"\n' % os.path.join(real, folder))
        # The service's start: the job asks its record, grep after grep, whether it listens; the key
        # ends a grep the job runs as it would end any.
        path = os.path.join(self.base, "path")
        held_stand_ins(path, ("grep",), 'exec %s "$@"\n' % shlex.quote(shutil.which("grep")), pids, takes_key=True)
        stages = (("pindrel_demo_machine prepare *", "preparing the machine root", False),
                  ('grep -q "listening" *', "starting the fake updater service", True),
                  ("pindrel /i *", "running pindrel /i 6318a727d31bc5d7", True),
                  ("pindrel /q", "running pindrel /q", True))
        for held, stage, flag_to_take_out in stages:
            for keys, in_clean_up in ((2, False), (3, True)):
                with self.subTest(stage=stage, keys=keys):
                    flag_at_keys = []

                    def more_keys():
                        for _ in range(keys - 1):
                            time.sleep(0.05)  # the pace of the keys, not a wait on the job
                            try:
                                terminal.type(b"\x03")
                            except OSError:  # the job and its terminal ended already
                                break
                        flag_at_keys.append(flag_on(flags))
                    holds = Holds(self.base, [((("feature_cache.py * off *", 1),), more_keys)]
                                  if in_clean_up and flag_to_take_out else [])
                    env = environment(self.root, QORV_BUILD_DIR=build, QORV_HELD=held,
                                      PATH=path + os.pathsep + os.environ["PATH"], QORV_HOLD_DIR=holds.folder,
                                      PYTHONPATH=holds.env["PYTHONPATH"])
                    terminal = start_in_terminal(self, [MAIN_JOB], env)
                    terminal.until(lambda text: "held\n" in text, "its held step")
                    before = len(terminal.text())
                    terminal.type(b"\x03")
                    if holds.points:
                        terminal.until(lambda _: holds.poll() or not holds.unreached(), "its held clean-up", QUIET)
                        # The keys came before the helper took the flag out: it was held.
                        self.assertEqual(flag_at_keys, [True], terminal.text())
                    else:
                        if in_clean_up:  # nothing in it to hold: the job ends as it says it stopped
                            terminal.until(lambda text: "== stopped" in text, "its line that it stopped", QUIET)
                        more_keys()
                    try:
                        status = terminal.wait(QUIET)
                    finally:
                        holds.close()
                    out = terminal.text()
                    if holds.points:
                        self.assertFalse(flag_on(flags), out)
                    self.assertEqual(status, 130, out)
                    self.assertNoTraceback(out)
                    with open(pids, encoding="utf-8") as f:
                        for pid in f.read().split():  # the held step went with the job
                            with self.assertRaises(ProcessLookupError, msg=out):
                                os.kill(int(pid), 0)
                    os.remove(pids)
                    # The terminal echoes each key as "^C", at the start of whatever line comes next.
                    said = [re.sub(r"^(\^C)+", "", line) for line in out[before:].splitlines()]
                    said = [line for line in said if line.strip()]
                    self.assertEqual(said[:1], ["== stopped (Ctrl-C) while %s; run the job again (./run.sh) to go on "
                                                "from there" % stage], out[before:])
                    stays_on = "console logging stays on in %s: " % flags
                    told = [line for line in said if line.startswith(stays_on)]
                    self.assertEqual(len(said), 1 + len(told), out[before:])
                    if flag_on(flags):
                        self.assertEqual(len(told), 1, out[before:])
                        self.assertTrue(told[0].endswith("; the next run takes it out"), told[0])
                    else:
                        self.assertEqual(told, [], out[before:])
        code, out = run(MAIN_JOB, self.root, "/q")
        self.assertEqual(code, 0, out)
        self.assertFalse(flag_on(flags), out)

    def test_a_nearly_full_disk_at_each_size_is_one_line_saying_to_make_room(self):
        # A fresh root and a prepared one on a disk with as little free as once ended in a class's
        # name (100 KiB), a torn record and an empty details file named (300, 500) or a clean-up
        # that could not write (620): refused at once in one line; from 1 MiB the job runs.
        disk = SmallDisk(self, os.path.join(self.base, "disk"), 256)
        self.addCleanup(disk.close)
        fresh, prepared = os.path.join(disk.folder, "fresh"), os.path.join(disk.folder, "prepared")
        code, out = run(MAIN_JOB, prepared, "/q", prefix=disk.prefix)
        self.assertEqual(code, 0, out)
        for kb in (100, 300, 500, 620):
            for root in (fresh, prepared):
                with self.subTest(kb=kb, root=os.path.basename(root)):
                    disk.fill(kb)
                    code, out = run(MAIN_JOB, root, prefix=disk.prefix)
                    disk.empty()
                    self.assertEqual(code, 1, out)
                    self.assertEqual(out.strip().splitlines(), [
                        "== not done: the disk of the machine root has %d KiB free, less than a run needs (1 MiB); "
                        "free some space and run the job again (./run.sh)" % kb], out)
                    self.assertFalse(os.path.exists(root) and root == fresh, "the refused run made the root")
        # Room enough is 1 MiB of the job's own, beside what a sanitizer's build holds for itself.
        room = 1024 + sanitizer_room_kb(environment(None)["QORV_BUILD_DIR"])
        for root in (fresh, prepared):
            with self.subTest(kb=1024, root=os.path.basename(root)):
                disk.fill(room)
                code, out = run(MAIN_JOB, root, prefix=disk.prefix)
                disk.empty()
                self.assertEqual(code, 0, out)
                self.assertEqual(out.strip().splitlines()[-1], "== done: installed: Excel", out)

    def test_a_disk_filled_at_each_start_step_ends_in_a_line_saying_to_make_room(self):
        # Filled as each step before the utility's run begins (the utility's run and the verdict
        # have the test below): the job's last line says to make room and run again.
        for point in ((("pindrel_demo_machine prepare *", 1),), (("feature_cache.py * on *", 1),),
                      (("fake_updater_service.py *", 1), ('grep -q "listening" *', 1))):
            with self.subTest(step=point[0][0]):
                disk, root, out = self.run_on_a_disk_filled_at(MAIN_JOB, point, at="disk at " + point[0][0][:8])
                self.assertRegex(out.strip().splitlines()[-1], r"free some space and run the job again( \(\./run\.sh\))?"
                                                                r"(, which takes it out| \(all: .*\))?$", out)
                self.assertNotIn("PluginMachine", out)
                if point[0][0].startswith("pindrel_demo_machine"):  # the preparation's own words, whole
                    self.assertRegex(out.strip().splitlines()[-1], r"^== not done: the machine root cannot be prepared: "
                                                                    r"(cannot write .*|the registry database .* cannot be "
                                                                    r"written): the disk is full( \(\d+ bytes free\))?; "
                                                                    r"free some space and run the job again \(\./run\.sh\)$")
                disk.close()

    def test_disk_full_during_the_run_no_traceback_and_logging_taken_out_later(self):
        # Full from the utility's run on, and filled again as the flag's clean-up begins: whatever
        # the run freed in between (a sanitizer's slower run found room at its clean-up) leaves the
        # clean-up none.
        disk, root, out = self.run_on_a_disk_filled_at(MAIN_JOB, (("pindrel /i *", 1),),
                                                       (("feature_cache.py * off *", 1),),
                                                       folder="machine: ünïcödé")
        self.assertIn("== pindrel", out)
        flags = os.path.join(root, "drive_c/ProgramData/VazuDuderUzaz/features_cache.json")
        # The clean-up could not take the flag out: the last line, the only one that tells of the
        # disk, says to make room and run again, which takes it out.
        self.assertRegex(out.strip().splitlines()[-1], r"^== not done: the disk of the machine root is full \(\d+ KiB "
                                                       r"free\); free some space and run the job again \(\./run\.sh\), "
                                                       r"which also switches the utility's console logging off again$")
        self.assertEqual(out.count("free some space"), 1, out)
        for named in re.findall(r"^   details \(.*\): (.*-details\.txt)$", out, re.M):
            self.assertNotEqual(disk.read(named), "", "an empty details file named:\n" + out)
        self.assertIn("logging_enabled", disk.read(flags))
        disk.empty()
        code, out = run(MAIN_JOB, root, "/q", prefix=disk.prefix)
        self.assertEqual(code, 0, out)
        self.assertNotIn("logging_enabled", disk.read(flags))


class FullDiskMidRun(ScriptsTest):
    """The main job on a disk that fills after its check of the free space (as another program may
    fill it): whatever stage the disk fills in, the job ends at once in one line that says to make
    room, names no details file that is not whole, and the next run with room goes on."""

    # KiB left free at the job's root check, chosen by a sweep of 40 KiB steps to fill the disk in
    # each stage: a fresh root's preparation (its files, its registry), the service's start, the
    # utility's run (its log, the service's records), the query, the details, the clean-up of the
    # flag, and room enough; a prepared root's flag, service, run and room enough.
    SIZES = {"fresh": (0, 40, 100, 200, 240, 300, 440, 480, 520, 560, 700),
             "prepared": (0, 40, 80, 120, 160, 200)}
    DETAILS = re.compile(r"^   details \(.*\): (.*-details\.txt)$", re.M)

    def test_a_disk_filled_after_the_check_at_each_size_ends_in_one_line_saying_to_make_room(self):
        disk = SmallDisk(self, os.path.join(self.base, "disk"), 256)
        self.addCleanup(disk.close)
        to_do = re.compile(r"free some space and run the job again \(\./run\.sh\)(, which .*)?$")
        for kind, sizes in self.SIZES.items():
            for kb in sizes:
                with self.subTest(root=kind, kb=kb):
                    root = os.path.join(disk.folder, "%s %d" % (kind, kb))
                    if kind == "prepared":
                        code, out = run(MAIN_JOB, root, "/q", prefix=disk.prefix)
                        self.assertEqual(code, 0, out)
                    holds = Holds(self.base, [((("pindrel_demo_machine check *", 1),), lambda: disk.fill(kb))])
                    code, out = run(MAIN_JOB, root, prefix=disk.prefix, holds=holds, **holds.env)
                    disk.empty()
                    lines = out.strip().splitlines()
                    self.assertIn(code, (0, 1), out)
                    self.assertNoTraceback(out)
                    self.assertReadable(out)
                    self.assertNotIn("PluginMachine", out)
                    # Only the last line tells of the disk, and it says what to do. An add-in's
                    # note may say its install failed: the stand-in could not write its key.
                    told = [line for line in lines if re.search(r"space|torn|cannot|stays on|failed", line)
                            and not re.fullmatch(r"   - \w+ add-in: install failed", line)]
                    self.assertEqual(told, [line for line in lines[-1:] if line in told], out)
                    if code == 0:
                        self.assertTrue(lines[-1].startswith("== done: installed: Excel"), out)
                    else:
                        self.assertRegex(lines[-1], to_do, out)
                    for named in self.DETAILS.findall(out):
                        self.assertIn("programs the stand-ins ran so far:", disk.read(named), out)
                    # With room the next run goes on, and takes out what the full one left.
                    code, again = run(MAIN_JOB, root, "/q", prefix=disk.prefix)
                    self.assertEqual(code, 0, out + again)
                    self.assertRegex(again.strip().splitlines()[-1], r"^== done: installed add-ins: (none|Excel)$")
                    flags = os.path.join(root, "drive_c/ProgramData/VazuDuderUzaz/features_cache.json")
                    self.assertNotIn("logging_enabled", disk.read(flags), out + again)
                    subprocess.run([*disk.prefix, "rm", "-rf", root], check=True, timeout=QUIET)

    def test_the_service_that_cannot_record_goes_on_answering(self):
        # Its records on a full disk: each message is still answered on its connection (a service
        # that dropped it held the utility up for tens of seconds of reconnecting), and the record
        # that could not be written whole is its last.
        disk = SmallDisk(self, os.path.join(self.base, "disk"), 1)
        self.addCleanup(disk.close)
        disk.fill(0)
        socket_path, gen = os.path.join(self.base, "s"), os.path.join(self.base, "gen")
        service = subprocess.Popen(
            [*disk.prefix, "/usr/bin/python3", FAKE_SERVICE, "--socket", socket_path,
             "--record", os.path.join(disk.folder, "records.jsonl"), "--gen-dir", gen],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(service.wait, QUIET)
        self.addCleanup(service.kill)
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(conn.close)
        while True:  # its "listening" record cannot be written: its socket tells that it listens
            if service.poll() is not None:
                self.fail(service.stderr.read().decode("utf-8", "replace"))
            try:
                conn.connect(socket_path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                time.sleep(0.05)
        framing = runpy.run_path(FAKE_SERVICE, run_name="service")
        conn.settimeout(QUIET)

        def receive():
            """(verb, msg_id) of the next message: fields 1 and 2, as the schema numbers them."""
            header = framing["read_exact"](conn, 4)
            self.assertIsNotNone(header, "the service closed the connection")
            data = framing["ipc_decode"](framing["read_exact"](conn, struct.unpack("<I", header)[0]))[1]
            fields, at = {}, 0
            while at < len(data):
                key, at = data[at], at + 1
                if key & 7 == 0:
                    fields[key >> 3], at = data[at], at + 1
                else:
                    fields[key >> 3], at = data[at + 1:at + 1 + data[at]], at + 1 + data[at]
            return fields.get(2, 0), fields.get(1, b"").decode()
        self.assertEqual(receive(), (7, ""))  # OPTIONS: ready
        for number in range(1, 21):
            msg_id, path = str(number).encode(), b"/updates/plugin_installer_status"
            request = b"\x0a%c%s\x10\x02\x1a%c%s" % (len(msg_id), msg_id, len(path), path)  # SET
            frame = framing["ipc_encode"](request)
            conn.sendall(struct.pack("<I", len(frame)) + frame)
            self.assertEqual(receive(), (2, str(number)))
        whole = disk.read(os.path.join(disk.folder, "records.jsonl")).split("\n")[:-1]
        self.assertEqual([json.loads(line)["event"] for line in whole], ["listening"][:len(whole)])

    def test_a_service_whose_records_are_lost_holds_the_job_up_for_no_bound(self):
        # The disk filled just as the service started (what it compiles to bytecode can take the
        # last of it): its record that it listens is lost while it serves on. The job sees it listen
        # all the same, at once, not at the bound for a hung service (300 s), and runs on.
        hook = os.path.join(self.base, "lost records")
        os.makedirs(hook)
        with open(os.path.join(hook, "sitecustomize.py"), "w", encoding="utf-8") as f:
            f.write("import errno, os, sys\n"
                    "if os.path.basename(sys.argv[0]) == 'fake_updater_service.py':\n"
                    "    written = os.write\n"
                    "    def write(fd, data):\n"
                    "        if os.readlink('/proc/self/fd/%d' % fd).endswith('-service.jsonl'):\n"
                    "            raise OSError(errno.ENOSPC, 'No space left on device')\n"
                    "        return written(fd, data)\n"
                    "    os.write = write\n")
        started = time.monotonic()
        code, out = run(MAIN_JOB, self.root, PYTHONPATH=hook)
        self.assertLess(time.monotonic() - started, 300, out)
        self.assertNotIn("hangs", out)
        self.assertEqual(code, 0, out)
        self.assertTrue(out.strip().splitlines()[-1].startswith("== done: installed: Excel"), out)


class Registration(unittest.TestCase):
    def test_every_case_of_this_file_is_a_ctest_test(self):
        # CTest runs the cases its list names (CMakeLists.txt beside this file): one left off it
        # would never run in CI, and pass for ever.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "CMakeLists.txt"), encoding="utf-8") as f:
            listed = re.search(r"set\(_qorv_script_cases\s([^)]*)\)", f.read()).group(1).split()
        here = sys.modules[__name__]
        cases = [name for name, case in vars(here).items() if isinstance(case, type) and issubclass(case, unittest.TestCase)
                 for name in ["%s.%s" % (name, test) for test in unittest.TestLoader().getTestCaseNames(case)]]
        self.assertGreater(len(cases), 50)
        self.assertEqual(sorted(set(cases) - set(listed)), [])
        self.assertEqual(sorted(set(listed) - set(cases)), [])
        self.assertEqual(len(listed), len(set(listed)))


class DemoStartKeys(ScriptsTest):
    def test_a_key_while_python_starts_the_demo_stops_it_in_one_line(self):
        # The key while the demo's Python starts, before it has its own handler (it starts with the
        # key ignored, so that no traceback comes): held right there, the key once went unseen and
        # the demo ran on to its end.
        # Held till the end: a key unseen leaves it held, and only that takes the bound.
        after, out = self.lines_after_key_at(UPDATE_DEMO, (("update_demo.py *", 1),), go_on=False, limit=QUIET)
        self.assertEqual(after,
                         ["== stopped (Ctrl-C) while starting the demo; run the demo again (./run.sh update) to go on "
                          "from there"], out)


class BothDemos(ScriptsTest):
    def test_root_too_long_for_the_paths_below_it_is_refused_in_one_line(self):
        root = os.path.join(self.base, *["ünïcödé " + "x" * 200] * 16)
        for script in (MAIN_JOB, UPDATE_DEMO):
            with self.subTest(script=os.path.basename(script)):
                code, out = run(script, root)
                self.assertEqual(code, 1, out)
                self.assertEqual(len(out.strip().splitlines()), 1, out)
                self.assertTrue(out.startswith("the machine root path is "), out)  # the same words in each
                self.assertReadable(out)
                self.assertIn("bytes long", out)
                self.assertIn("QORV_MACHINE_ROOT", out)
                self.assertFalse(os.path.exists(root))

    def test_relative_root_is_taken_from_where_the_user_stood(self):
        # A file where the root should be: the one line that refuses it names the folder the
        # user meant, under the folder the command was started in, not under the clone.
        open(os.path.join(self.base, "not a folder"), "w").close()
        for script in (MAIN_JOB, UPDATE_DEMO):
            with self.subTest(script=os.path.basename(script)):
                code, out = run(script, "not a folder", cwd=self.base)
                self.assertEqual(code, 1, out)
                self.assertEqual(len(out.strip().splitlines()), 1, out)
                self.assertIn(os.path.join(self.base, "not a folder"), out)
                self.assertFalse(os.path.exists(os.path.join(SOURCE, "not a folder")))

    def test_root_another_user_prepared_is_refused_in_one_line(self):
        # `sudo -E ./run.sh` on the root she prepared: told whose it is, nothing of hers used.
        if os.geteuid() != 0:
            self.skipTest("needs root to act as a second user")
        uid = unused_uid()
        root = os.path.join(self.base, "her root")
        os.makedirs(os.path.join(root, "runs"))
        for folder in (root, os.path.join(root, "runs")):
            os.chown(folder, uid, uid)
        for script in (MAIN_JOB, UPDATE_DEMO):
            with self.subTest(script=os.path.basename(script)):
                code, out = run(script, root)
                self.assertEqual(code, 1, out)
                self.assertEqual(out.strip().splitlines(), [
                    "the machine root %s was prepared by uid %d: its registry and files are uid %d's, not root's to "
                    "use; run the demo as uid %d, or set QORV_MACHINE_ROOT to a folder of your own" % (root, uid, uid,
                                                                                                       uid)])
                self.assertEqual(sorted(os.listdir(root)), ["runs"])
        # Her folder where the demos write on root's own root: refused too, left to her.
        os.chown(root, 0, 0)
        for script in (MAIN_JOB, UPDATE_DEMO):
            with self.subTest(script=os.path.basename(script), folder="runs"):
                code, out = run(script, root)
                self.assertEqual(code, 1, out)
                self.assertEqual(out.strip().splitlines(), [
                    "%s/runs is not root's alone (a link, or another user's, or others may write to it): remove it, "
                    "or set QORV_MACHINE_ROOT to a folder of your own" % root])

    def test_a_folder_the_demos_write_in_open_to_others_writes_is_refused_in_one_line(self):
        # Open to its group's writes is as open as to all: each folder below the root the demos write
        # in, with group write alone and with others' write alone, refused and left as it is.
        try:
            who = pwd.getpwuid(os.geteuid()).pw_name
        except KeyError:  # no account of that uid: the demos name it by its number
            who = "uid %d" % os.geteuid()
        for below in ("runs", "tmp", "update-demo", "trust", "trust/Root"):
            for mode in (0o775, 0o757):
                root = os.path.join(self.base, "root %s %o" % (below.replace("/", "-"), mode))
                folder = os.path.join(root, below)
                os.makedirs(folder)
                os.chmod(root, 0o755)
                os.chmod(folder, mode)
                for script in (MAIN_JOB, UPDATE_DEMO):
                    with self.subTest(script=os.path.basename(script), folder=below, mode=oct(mode)):
                        code, out = run(script, root)
                        self.assertEqual(code, 1, out)
                        self.assertEqual(out.strip().splitlines(), [
                            "%s is not %s's alone (a link, or another user's, or others may write to it): remove "
                            "it, or set QORV_MACHINE_ROOT to a folder of your own" % (folder, who)])
                        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), mode)
        # The root itself: another who may write there could put her folder or link at any name below.
        for mode in (0o775, 0o757, 0o1777):
            root = os.path.join(self.base, "root itself %o" % mode)
            os.makedirs(root)
            os.chmod(root, mode)
            for script in (MAIN_JOB, UPDATE_DEMO):
                with self.subTest(script=os.path.basename(script), folder="the root", mode=oct(mode)):
                    code, out = run(script, root)
                    self.assertEqual(code, 1, out)
                    self.assertEqual(out.strip().splitlines(), [
                        "others may write to the machine root %s (mode %o): take their write away (chmod go-w), "
                        "or set QORV_MACHINE_ROOT to a folder of your own" % (root, mode)])
                    self.assertEqual(stat.S_IMODE(os.stat(root).st_mode), mode)
                    self.assertEqual(os.listdir(root), [])

    def test_her_link_at_the_flag_cache_temporary_is_not_written_through(self):
        # A second user makes the product's data folder first in the shared ProgramData (1777)
        # and links the flag cache's temporary name to a root-only file; then each demo runs as
        # root: her file is neither written nor made readable, her folder is moved aside unread.
        if os.geteuid() != 0:
            self.skipTest("needs root to act as a second user")
        uid = unused_uid()
        os.chmod(self.base, 0o755)
        secret = os.path.join(self.base, "root only")
        with open(secret, "w", encoding="utf-8") as f:
            f.write("root's own\n")
        os.chmod(secret, 0o600)

        def as_her():
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
        # The system's Python: she may not reach this one's.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        for script in (MAIN_JOB, UPDATE_DEMO):
            with self.subTest(script=os.path.basename(script)):
                root = os.path.join(self.base, os.path.basename(script))
                programdata = os.path.join(root, "drive_c", "ProgramData")
                os.makedirs(programdata)
                for folder in (root, os.path.dirname(programdata)):
                    os.chmod(folder, 0o755)
                os.chmod(programdata, 0o1777)
                data = os.path.join(programdata, "VazuDuderUzaz")
                plant = ("import os, sys\nos.mkdir(sys.argv[1], 0o777)\nos.chmod(sys.argv[1], 0o777)\n"
                         "os.symlink(sys.argv[2], os.path.join(sys.argv[1], 'features_cache.json.new'))\n"
                         "with open(os.path.join(sys.argv[1], 'features_cache.json'), 'w') as f:\n"
                         "    f.write('{\"featureFlags\": [\"hers\"]}')\n")
                subprocess.run([python, "-c", plant, data, secret], check=True, preexec_fn=as_her,
                               timeout=QUIET)
                code, out = run(script, root)
                self.assertEqual(code, 0, out)
                self.assertNoTraceback(out)
                with open(secret, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "root's own\n")
                self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
                st = os.lstat(data)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode), stat.S_ISDIR(st.st_mode)), (0, 0o755, True))
                with open(os.path.join(data, "features_cache.json"), encoding="utf-8") as f:
                    self.assertNotIn("hers", json.load(f)["featureFlags"])
                aside = [n for n in os.listdir(programdata) if n.startswith("VazuDuderUzaz.untrusted-")]
                self.assertEqual(len(aside), 1, os.listdir(programdata))
                self.assertTrue(os.path.islink(os.path.join(programdata, aside[0], "features_cache.json.new")))

    def test_as_root_under_her_entries_nothing_is_changed_by_path_where_she_may_write(self):
        # A second user makes the plug-in payload's folders in the shared ProgramData (1777) first,
        # with the version file a link to a root-only file, and the product's data folder with a
        # link at the flag cache's temporary; then the README's commands run as root under strace,
        # `./run.sh update` first (they share a root), with a shared temporary folder (1777, as
        # /tmp) and this build's tree, built: their build steps are checks alone. No call of any
        # process they start (their own shell included) looks a name up through a folder she may
        # write, unless root made the entry there itself or it was root's before (root_lookups.py),
        # no program, interpreter, loader or library is started or loaded from such a folder, and
        # nothing is changed by path below the root where she may write; her file is untouched, her
        # folders are moved aside unread.
        if os.geteuid() != 0:
            self.skipTest("needs root to act as a second user")
        strace = shutil.which("strace")
        if strace is None or subprocess.run([strace, "-f", "-o", os.devnull, "true"], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, timeout=QUIET).returncode != 0:
            self.skipTest("no strace that may trace here")
        uid = unused_uid()
        os.chmod(self.base, 0o755)
        secret = os.path.join(self.base, "root only")
        with open(secret, "w", encoding="utf-8") as f:
            f.write("root's own\n")
        os.chmod(secret, 0o600)
        root = os.path.join(self.base, "root")
        programdata = os.path.join(root, "drive_c", "ProgramData")
        os.makedirs(programdata)
        for folder in (root, os.path.dirname(programdata)):
            os.chmod(folder, 0o755)
        os.chmod(programdata, 0o1777)

        def as_her():
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        plant = ("import os, sys\n"
                 "data, secret = sys.argv[1], sys.argv[2]\n"
                 "plugins = os.path.join(data, 'Qorvshrd', 'VazuDuderUzaz', 'Plugins')\n"
                 "for folder in ('Qorvshrd', 'Qorvshrd/VazuDuderUzaz', 'Qorvshrd/VazuDuderUzaz/Plugins',\n"
                 "               'VazuDuderUzaz'):\n"
                 "    os.mkdir(os.path.join(data, folder), 0o777)\n"
                 "    os.chmod(os.path.join(data, folder), 0o777)\n"
                 "os.symlink(secret, os.path.join(plugins, 'PlugInVersion.ini'))\n"
                 "os.symlink(secret, os.path.join(data, 'VazuDuderUzaz', 'features_cache.json.new'))\n")
        subprocess.run([python, "-c", plant, programdata, secret], check=True, preexec_fn=as_her, timeout=QUIET)
        shared_temp = os.path.join(self.base, "shared temp")
        os.mkdir(shared_temp)
        os.chmod(shared_temp, 0o1777)
        # A script runs meanwhile from a folder of hers (root's process, as another test's may be):
        # the programs that look at every process see its name and its path, and take neither as a
        # name to look up.
        hers = os.path.join(self.base, "hers")
        os.mkdir(hers)
        os.chown(hers, uid, uid)
        script = os.path.join(hers, "her-script")
        with open(script, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\necho up\nread line\n")
        os.chmod(script, 0o755)
        os.chown(script, uid, uid)
        running = subprocess.Popen([script], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def stop():
            running.stdin.close()
            running.stdout.close()
            running.wait(timeout=QUIET)
        self.addCleanup(stop)
        self.assertEqual(running.stdout.readline(), b"up\n")
        build = environment(root)["QORV_BUILD_DIR"]
        extra = {}
        if sanitized(build):  # LeakSanitizer cannot run under a tracer
            extra["ASAN_OPTIONS"] = ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "detect_leaks=0")))
        traces = []
        for args in (("update",), ()):
            with self.subTest(command=" ".join(("./run.sh",) + args)):
                trace = os.path.join(self.base, "run.sh %s.trace" % " ".join(args))
                code, out = run("./run.sh", root, *args, prefix=(strace, *root_lookups.STRACE_OPTIONS, "-o", trace),
                                TMPDIR=shared_temp, **extra)
                with open(trace, encoding="utf-8", errors="surrogateescape") as f:
                    traces.append((f.readlines(), SOURCE))
                self.assertEqual(root_lookups.findings(traces, root), [])
                with open(secret, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "root's own\n")
                self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
                self.assertEqual(code, 0, out)
                self.assertNoTraceback(out)
                self.assertNotIn("== building", out)  # the build was a check alone
        self.assertEqual(os.listdir(shared_temp), [])
        # Root's own folders stand at the names; hers aside, her links in them as she left them.
        for name, link in (("Qorvshrd", "VazuDuderUzaz/Plugins/PlugInVersion.ini"),
                           ("VazuDuderUzaz", "features_cache.json.new")):
            st = os.lstat(os.path.join(programdata, name))
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode), stat.S_ISDIR(st.st_mode)), (0, 0o755, True))
            aside = [n for n in os.listdir(programdata) if n.startswith(name + ".untrusted-")]
            self.assertEqual(len(aside), 1, os.listdir(programdata))
            self.assertEqual(os.readlink(os.path.join(programdata, aside[0], link)), secret)
        with open(os.path.join(programdata, "Qorvshrd", "VazuDuderUzaz", "Plugins", "PlugInVersion.ini"),
                  encoding="utf-8") as f:
            self.assertEqual(f.read(), "PlugInVersion=2.4.1187\n")

    def test_a_key_while_a_program_of_a_demo_is_being_started_stops_it_at_once(self):
        # The demos' programs (the root's check and preparation, the utility, which may wait on its
        # lock, the update host), stood in for by ones that take no key while they are being
        # started: the key ends them at once.
        real = environment(self.root)["QORV_BUILD_DIR"]
        build = os.path.join(self.base, "build")
        pids = None
        for folder, names in ((os.path.join("applets", "plugin_installer_win", "Pindrel"),
                               ("pindrel", "pindrel_demo_machine")), ("test_support", ("qorv_update_host",))):
            pids = held_stand_ins(os.path.join(build, folder), names,
                                  'exec "%s/$me" "$@"\n' % os.path.join(real, folder), pids)
        job, demo = "run the job again (./run.sh)", "run the demo again (./run.sh update)"
        reinstall = os.path.join(SOURCE, "scripts", "reinstall-depot.sh")
        for command, held, stage, again in (
                ([MAIN_JOB], "pindrel_demo_machine check *", "checking the machine root", job),
                ([MAIN_JOB], "pindrel_demo_machine prepare *", "preparing the machine root", job),
                ([MAIN_JOB], "pindrel /i *", "running pindrel /i 6318a727d31bc5d7", job),
                ([MAIN_JOB], "pindrel /q", "running pindrel /q", job),
                ([UPDATE_DEMO], "qorv_update_host --check-root", "checking the machine root", demo),
                ([reinstall, "core", "2"], "qorv_update_host --check-root", "checking the machine root",
                 "run it again (scripts/reinstall-depot.sh core 2)"),
                ([reinstall, "core", "2"], "qorv_update_host ", "reinstalling core of build 2",
                 "run it again (scripts/reinstall-depot.sh core 2)")):
            with self.subTest(command=os.path.basename(command[0]), held=held):
                self.assertKeyEndsTheHeldStep(command, environment(self.root, QORV_BUILD_DIR=build, QORV_HELD=held),
                                              pids, stage, again)

    def test_half_written_feature_cache_is_named_in_one_line(self):
        cache = os.path.join(self.root, "drive_c", "ProgramData", "VazuDuderUzaz", "features_cache.json")
        os.makedirs(os.path.dirname(cache))
        for script in (MAIN_JOB, UPDATE_DEMO):
            with self.subTest(script=os.path.basename(script)):
                with open(cache, "w", encoding="utf-8") as f:
                    f.write('{"featureFlags": ["logg')
                code, out = run(script, self.root)
                self.assertEqual(code, 1, out)
                self.assertNoTraceback(out)
                self.assertRegex(out.strip().splitlines()[-1], r"the feature cache .* does not read \(.*\): remove "
                                                               r"it and run the (job|demo) again")


class RunScript(ScriptsTest):
    def test_ninja_stopped_by_the_key_is_said_in_our_words_whichever_line_it_printed(self):
        # Ninja's own line on a Ctrl-C differs with where the key found it (building, or checking its
        # manifest, which on a busy machine takes a while): the job says where it stopped instead.
        stub = os.path.join(self.base, "ninja stand-in")
        os.makedirs(stub)
        # Each on the stream Ninja writes it to: its status on the output, its errors on the error output.
        for line, stream in (("ninja: build stopped: interrupted by user.", ""),
                             ("ninja: error: rebuilding 'build.ninja': interrupted by user", " >&2")):
            with self.subTest(line=line):
                with open(os.path.join(stub, "ninja"), "w", encoding="utf-8") as f:
                    f.write('#!/bin/sh\ncase " $* " in *" -n "*) echo "[1/1] a step"; exit 0 ;; esac\n'
                            'echo "%s"%s\nexit 1\n' % (line, stream))
                os.chmod(os.path.join(stub, "ninja"), 0o755)
                code, out = run(os.path.join(SOURCE, "run.sh"), self.root,
                                PATH=stub + os.pathsep + os.environ["PATH"])
                self.assertEqual(code, 130, out)
                self.assertNotIn("ninja:", out)
                self.assertEqual(out.strip().splitlines()[-1], "== stopped (Ctrl-C) while building the utility; "
                                                               "run the job again (./run.sh) to go on from there", out)

    def test_a_step_a_signal_ended_stops_the_job_where_it_was_though_the_script_was_not_told(self):
        # The key can reach a step and not the shell that waits on it (bash takes it late while it
        # starts the step): the step's status alone says so. Each program here ends by SIGINT untold.
        stub = os.path.join(self.base, "stopped steps")
        os.makedirs(stub)
        installer = os.path.join(self.base, "apt-get ran")
        for name in ("apt-get", "sudo"):
            with open(os.path.join(stub, name), "w", encoding="utf-8") as f:
                f.write('#!/bin/sh\necho "$*" >>"%s"\n' % installer)
            os.chmod(os.path.join(stub, name), 0o755)
        killed = ("exec %s -c 'import os, signal; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                  "os.kill(os.getpid(), signal.SIGINT)'\n" % sys.executable)
        for program, when, stage in (("dpkg-query", "", "checking the Debian packages"),
                                     ("awk", "*build.ninja*", "counting the steps to build the utility"),
                                     ("ninja", "*' -n '*", "counting the steps to build the utility")):
            with self.subTest(program=program):
                real = shutil.which(program)
                with open(os.path.join(stub, program), "w", encoding="utf-8") as f:
                    f.write('#!/bin/sh\ncase " $* " in %s) %s;; esac\nexec "%s" "$@"\n'
                            % (when or "*", killed, real))
                os.chmod(os.path.join(stub, program), 0o755)
                try:
                    code, out = run(os.path.join(SOURCE, "run.sh"), self.root,
                                    PATH=stub + os.pathsep + os.environ["PATH"])
                finally:
                    os.remove(os.path.join(stub, program))
                self.assertEqual(code, 130, out)
                self.assertEqual(out.strip().splitlines()[-1], "== stopped (Ctrl-C) while %s; run the job again "
                                                               "(./run.sh) to go on from there" % stage, out)
                self.assertNotIn("== building", out)
                self.assertFalse(os.path.exists(installer), out)


    def test_the_build_filter_hands_on_each_line_as_it_comes(self):
        # Ninja's lines reach the screen as Ninja writes them: fed a line at a time through a pipe,
        # the filter hands each on within a second (mawk, Debian's awk, would hold them until its
        # buffer fills, minutes in a build), under each awk this machine has.
        lines = [("[1/3] Building CXX object a.o", "[1/3] Building CXX object a.o"),
                 ("ninja: no work to do.", None),
                 ("[2/9] Re-running CMake...", "== configuring the build in build/x again (CMake: its inputs changed)"),
                 ("ld: final link failed: No space left on device", "ld: final link failed: No space left on device"),
                 ("[3/3] Linking CXX executable b", "[3/3] Linking CXX executable b")]
        for awk in [a for a in ("mawk", "gawk", "original-awk") if shutil.which(a)]:
            with self.subTest(awk=awk):
                stub = os.path.join(self.base, awk)
                os.makedirs(stub)
                os.symlink(shutil.which(awk), os.path.join(stub, "awk"))
                process = subprocess.Popen([os.path.join(SOURCE, "scripts", "build-lines.sh"), "build/x",
                                            "run the job again (./run.sh)"], stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, env=dict(os.environ, PATH=stub + os.pathsep +
                                                                            os.environ["PATH"]))
                try:
                    for given, shown in lines:
                        process.stdin.write(given.encode() + b"\n")
                        process.stdin.flush()
                        if shown is None:
                            continue  # left out: the next line shows that nothing came of it
                        written = time.monotonic()
                        got = b""
                        while not got.endswith(b"\n") and time.monotonic() - written < 1.0:
                            ready, _, _ = select.select([process.stdout], [], [], 1.0 - (time.monotonic() - written))
                            if ready:
                                got += os.read(process.stdout.fileno(), 4096)
                        self.assertEqual(got.decode(), shown + "\n", "within a second of %r" % given)
                    process.stdin.close()
                    # The build that a full disk stopped ends in the line that says what to do.
                    self.assertEqual(process.stdout.read().decode(), "== the build stopped: a disk is full (No space "
                                     "left on device, above); free some space and run the job again (./run.sh)\n")
                    self.assertEqual(process.wait(QUIET), 0)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    process.stdout.close()

    def test_a_build_a_full_disk_stopped_ends_in_one_line_saying_to_free_space(self):
        # The compilers' own lines stay; the last says what to do.
        stub = os.path.join(self.base, "ninja stand-in")
        os.makedirs(stub)
        with open(os.path.join(stub, "ninja"), "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\ncase " $* " in *" -n "*) echo "[1/1] a step"; exit 0 ;; esac\n'
                    'echo "[1/2] Building CXX object a.o"\n'
                    'echo "a.cpp:1: fatal error: cannot write a.o: No space left on device" >&2\n'
                    'echo "ninja: build stopped: subcommand failed."\nexit 1\n')
        os.chmod(os.path.join(stub, "ninja"), 0o755)
        for args, again in (((), "run the job again (./run.sh)"), (("update",), "run the demo again (./run.sh update)")):
            with self.subTest(args=args):
                code, out = run(os.path.join(SOURCE, "run.sh"), self.root, *args,
                                PATH=stub + os.pathsep + os.environ["PATH"])
                self.assertEqual(code, 1, out)
                self.assertIn("a.cpp:1: fatal error: cannot write a.o: No space left on device\n", out)
                self.assertEqual(out.strip().splitlines()[-1], "== the build stopped: a disk is full (No space left "
                                 "on device, above); free some space and %s" % again, out)


class PackageCheck(ScriptsTest):
    def test_what_is_missing_is_installed_and_a_query_that_did_not_answer_installs_nothing(self):
        stub = os.path.join(self.base, "package tools")
        os.makedirs(stub)
        installer = os.path.join(self.base, "apt-get ran")
        for name, body in (("apt-get", 'echo "$*" >>"%s"' % installer), ("sudo", 'exec "$@"')):
            with open(os.path.join(stub, name), "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\n%s\n" % body)
            os.chmod(os.path.join(stub, name), 0o755)
        # dpkg-query's answer for each package it is asked about, and how it ends.
        each = 'for p; do case $p in -*) ;; %s) %s ;; *) echo "$p install ok installed" ;; esac; done'
        killed = ("exec %s -c 'import os, signal; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                  "os.kill(os.getpid(), signal.SIGINT)'" % sys.executable)
        for case, query, status, installs in (
                ("all installed", each % ("none", ":"), 0, None),
                ("one removed, its files kept", each % ("cmake", 'echo "$p deinstall ok config-files"'), 0,
                 "cmake"),
                ("one unknown", each % ("xdelta3", ":") + "; exit 1", 1, "xdelta3"),
                ("ended by a signal", killed, 130, None),
                ("failed", "exit 2", 2, None)):
            with self.subTest(case=case):
                with open(os.path.join(stub, "dpkg-query"), "w", encoding="utf-8") as f:
                    f.write("#!/bin/bash\n%s\n" % query)
                os.chmod(os.path.join(stub, "dpkg-query"), 0o755)
                code, out = run(os.path.join(SOURCE, "scripts", "install-deps.sh"), None,
                                PATH=stub + os.pathsep + os.environ["PATH"])
                self.assertEqual(code, 0 if installs else status, out)
                ran = ""
                if os.path.exists(installer):
                    with open(installer, encoding="utf-8") as f:
                        ran = f.read()
                    os.remove(installer)
                if installs:
                    self.assertRegex(ran, r"(?m) install -y -q --no-install-recommends %s$" % installs)
                else:
                    self.assertEqual(ran, "", out)



class FreshClone(ScriptsTest):
    """The README's commands as a new user types them in a fresh clone: no QORV_MACHINE_ROOT, so
    the root is ~/.local/state/qorv/machine (HOME a new folder), and once without HOME. The
    programs are this build's (QORV_BUILD_DIR), not built again."""

    def setUp(self):
        super().setUp()
        self.clone = fresh_clone(self.base)
        self.home = os.path.join(self.base, "home")
        os.makedirs(self.home)

    def command(self, *args, root=None, **extra):
        """./run.sh ARGS in the clone, started there as a user would; (exit status, output)."""
        watch = os.path.join(self.home, ".local", "state", "qorv", "machine") if root is None else root
        return run("./run.sh", root, *args, cwd=self.clone, watch=watch, **dict(dict(HOME=self.home), **extra))

    def test_both_demos_twice_on_the_default_root(self):
        # As many systems set a user's umask: the group may write what she makes.
        group_writes = ("bash", "-c", 'umask 002; exec "$@"', "umask")
        code, out = self.command("--help")
        self.assertEqual(code, 0, out)
        self.assertTrue(out.startswith("usage: ./run.sh"), out)
        self.assertReadable(out)
        self.assertEqual(os.listdir(self.home), [])  # the help makes nothing
        default = os.path.join(self.home, ".local", "state", "qorv", "machine")
        # What the README promises a second run says, as the job says it.
        with open(os.path.join(self.clone, "README.md"), encoding="utf-8") as f:
            self.assertIn("`== done: found installed: Excel`", f.read())
        for attempt, verdict in ((1, "== done: installed: Excel"), (2, "== done: found installed: Excel")):
            with self.subTest(demo="main job", attempt=attempt):
                code, out = self.command(prefix=group_writes)
                self.assertEqual(code, 0, out)
                self.assertNoTraceback(out)
                self.assertTrue(out.startswith(FIRST_LINE % environment(None)["QORV_BUILD_DIR"]), out)
                self.assertIn("== machine root: %s\n" % default, out)
                self.assertEqual(out.strip().splitlines()[-1], verdict, out)
                self.assertIn("   - Excel add-in: %s\n" % ("install completed" if attempt == 1 else
                                                         "found installed, left as it was"), out)
                self.assertReadable(out)
                # Nothing was to be built: the build says nothing.
                self.assertNotIn("== building", out)
        for attempt in (1, 2):
            with self.subTest(demo="update", attempt=attempt):
                code, out = self.command("update", prefix=group_writes)
                self.assertEqual(code, 0, out)
                self.assertNoTraceback(out)
                self.assertTrue(out.startswith(FIRST_LINE % environment(None)["QORV_BUILD_DIR"]), out)
                self.assertIn("== machine root: %s\n" % default, out)
                self.assertIn("installed build: 2", out)
                self.assertReadable(out)
                self.assertNotIn("== building", out)
                if attempt == 2:
                    self.assertIn("the machine is up to date", out)
        # Nothing of the runs outside the root: the home holds the root alone.
        self.assertEqual(sorted(os.path.relpath(os.path.join(d, n), self.home) for d, ds, fs in os.walk(self.home)
                                for n in ds + fs if d.count(os.sep) - self.home.count(os.sep) < 4),
                         [".local", ".local/state", ".local/state/qorv", ".local/state/qorv/machine"])

    def test_first_line_at_once_and_ctrl_c_in_each_stage_says_where_it_stopped(self):
        # ./run.sh in a fresh clone with no build folder given (its own, build/default, with a
        # compiler cache in the new HOME), as a new user's first run goes.
        env = environment(None, HOME=self.home, QORV_BUILD_DIR=None, QORV_JOBS="2")
        stopped = "== stopped (Ctrl-C) while %s; run the %s again (%s) to go on from there"
        first = FIRST_LINE % "build/default"
        # A stage held until the key stops it: its program says so on the terminal and waits on it
        # (the key ends it). The package check: the first line came before. The configure: a
        # stopped one is done again by the next run, with the real CMake.
        for program, line, stage in (("dpkg-query", first, "checking the Debian packages"),
                                     ("cmake", "== configuring the build in build/default", "configuring the build "
                                                                                             "(CMake)")):
            stub = os.path.join(self.base, "held " + program)
            os.makedirs(stub)
            with open(os.path.join(stub, program), "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\necho held >/dev/tty\nexec cat >/dev/null\n")
            os.chmod(os.path.join(stub, program), 0o755)
            held = dict(env, PATH=stub + os.pathsep + env["PATH"])
            for args, what, again in (((), "job", "./run.sh"), (("update",), "demo", "./run.sh update")):
                with self.subTest(stage=stage, args=args):
                    after, out = self.ctrl_c_at(["./run.sh", *args], lambda text: "held\n" in text, held,
                                                self.clone)
                    self.assertTrue(out.startswith(first + "\n"), out)
                    self.assertLess(out.index(line), out.index("held\n"), out)
                    self.assertEqual(after, [stopped % (stage, what, again)], out)
        # The key while a compile of the build is held (Holds: the compiler cache it runs, stood in
        # for on the PATH the configure finds it on, which the later runs keep): Ninja runs it, so
        # the key cannot come while bash is still starting Ninja (bash would take a key Ninja never
        # sees, and the build would then run to its end before the script stops).
        def key_at_compile(match):
            holds = Holds(self.base, [((("ccache *", match),), None)])
            try:
                return self.ctrl_c_at(["./run.sh"], lambda _: holds.poll() or not holds.unreached(),
                                      dict(env, PATH=holds.env["PATH"], QORV_HOLD_DIR=holds.folder), self.clone,
                                      meanwhile=holds.poll)
            finally:
                holds.close()

        # The configure that was stopped runs again; then the build, stopped at its third compile:
        # Ninja runs two at a time here, so a step had ended by then, and the next run goes on from it.
        with self.subTest(stage="build"):
            after, out = key_at_compile(3)
            self.assertIn("== configuring the build in build/default", out)
            self.assertEqual(after, [stopped % ("building the utility", "job", "./run.sh")], out)
            steps = int(re.search(r"== building the utility: (\d+) steps", out).group(1))

        # A changed CMakeLists.txt: Ninja's own check re-runs CMake and says so; the build goes on
        # from where it stopped.
        os.utime(os.path.join(self.clone, "CMakeLists.txt"))
        with self.subTest(stage="build, after a changed CMakeLists.txt"):
            after, out = key_at_compile(1)
            self.assertIn("== configuring the build in build/default again (CMake: its inputs changed)\n", out)
            self.assertLess(int(re.search(r"== building the utility: (\d+) steps", out).group(1)), steps, out)
            self.assertEqual(after, [stopped % ("building the utility", "job", "./run.sh")], out)
        # Nothing asks for a configure: none runs.
        with self.subTest(stage="build, configured"):
            after, out = key_at_compile(1)
            self.assertNotIn("== configuring", out)
            self.assertEqual(after, [stopped % ("building the utility", "job", "./run.sh")], out)

    def test_a_key_while_a_long_step_is_being_started_stops_it_at_once(self):
        # A step that takes no key while it is being started (bash starts a job with SIGINT ignored;
        # a program has its own handler only once it runs): the key reaches the script and not the
        # step, which would then run to its end, however long. Each long step of the README's
        # commands, stood in for by a program that ignores SIGINT, says it began and holds until
        # ended: the script ends it at once, says where it stopped, and nothing of it goes on.
        stub = os.path.join(self.base, "stand-ins")
        # Not held, each gives the script what it needs to go on (a configure makes the preset's
        # build folder; the dry run counts one step).
        pids = held_stand_ins(stub, ("dpkg-query", "cmake", "awk", "ninja", "ctest"),
                              'case "$me $*" in\n'
                              '  "cmake --build"*|ctest*|"ninja "*build.ninja|"ninja "*" -j "*) ;;\n'
                              '  "cmake --preset "*) d=build/$2; mkdir -p "$d/CMakeFiles";'
                              ' touch "$d/build.ninja" "$d/CMakeCache.txt" ;;\n'
                              '  "ninja "*" -n "*) echo "[1/1] a step" ;;\n'
                              '  *) PATH="$QORV_REAL_PATH" exec "$me" "$@" ;;\n'
                              "esac\n")
        env = environment(None, HOME=self.home, QORV_BUILD_DIR=None, QORV_JOBS="2",
                          PATH=stub + os.pathsep + os.environ["PATH"], QORV_REAL_PATH=os.environ["PATH"])
        job, demo, tests = "run the job again (./run.sh)", "run the demo again (./run.sh update)", "run the tests again"
        # In order: a stopped configure is done again by the next run, after which the build's own
        # check of its configuration runs instead.
        for command, held, stage, again in (
                (["./run.sh"], "dpkg-query *", "checking the Debian packages", job),
                (["./run.sh"], "cmake --preset *", "configuring the build (CMake)", job),
                (["./run.sh"], "awk *build.ninja", "counting the steps to build the utility", job),
                (["./run.sh"], "ninja * -n *", "counting the steps to build the utility", job),
                (["./run.sh"], "ninja * -j *", "building the utility", job),
                (["./run.sh"], "ninja *build.ninja", "checking the build's configuration", job),
                (["./run.sh", "update"], "ninja * -j *", "building the update host", demo),
                (["./test.sh"], "dpkg-query *", "checking the Debian packages", tests + " (./test.sh)"),
                (["./test.sh", "asan"], "cmake --preset *", "configuring the build (CMake)",
                 tests + " (./test.sh asan)"),
                (["./test.sh"], "cmake --build *", "building the tests", tests + " (./test.sh)"),
                (["./test.sh", "--only", "scripts_test"], "ctest *", "running the tests",
                 tests + " (./test.sh --only scripts_test)")):
            with self.subTest(command=command, held=held):
                self.assertKeyEndsTheHeldStep(command, dict(env, QORV_HELD=held), pids, stage, again, self.clone)

    def test_test_sh_configures_only_when_something_asks_for_it(self):
        # Stand-ins for CMake and ctest (none held): the configure is the one run without --build.
        stub = os.path.join(self.base, "stand-ins")
        calls = os.path.join(self.base, "configures")
        held_stand_ins(stub, ("cmake", "ctest"),
                       'case "$me $*" in\n'
                       '  "cmake --preset "*) echo "$*" >>"%s"; mkdir -p "build/$2/CMakeFiles";'
                       ' touch "build/$2/build.ninja" "build/$2/CMakeCache.txt" ;;\n'
                       "esac\n" % calls)
        env = dict(HOME=self.home, QORV_BUILD_DIR=None, PATH=stub + os.pathsep + os.environ["PATH"])
        build = os.path.join(self.clone, "build", "default")

        def newer_presets():  # than the configure's stamp, on a file system of any time resolution
            presets = os.stat(os.path.join(self.clone, "CMakePresets.json")).st_mtime
            os.utime(os.path.join(build, "CMakeFiles", "qorv-configured.stamp"), (presets - 1, presets - 1))

        for why, change, extra, configures in (
                ("a folder never configured", None, {}, True),
                ("nothing changed", None, {}, False),
                ("the presets changed", newer_presets, {}, True),
                ("a configure that did not finish", lambda: os.remove(os.path.join(build, "build.ninja")), {}, True),
                ("nothing changed since", None, {}, False),
                ("another argument", None, {"QORV_WARNINGS_AS_ERRORS": "ON"}, True),
                ("the same argument", None, {"QORV_WARNINGS_AS_ERRORS": "ON"}, False)):
            with self.subTest(why=why):
                if change:
                    change()
                code, out = run("./test.sh", None, "--only", "scripts_test", cwd=self.clone, **dict(env, **extra))
                self.assertEqual(code, 0, out)
                self.assertTrue(out.startswith(FIRST_LINE % "build/default" + "\n"), out)
                self.assertEqual("== configuring the build in build/default" in out, configures, out)
                self.assertEqual(os.path.exists(calls), configures, out)
                if configures:
                    os.remove(calls)
                self.assertIn("== running the tests of build/default", out)

    def test_a_second_run_in_the_clone_waits_for_the_first_runs_build_and_says_so(self):
        # ./run.sh, and a moment later ./run.sh update in another terminal (or ./test.sh beside
        # either): the second waits until the first has built, saying so, and never configures or
        # builds beside it. A stand-in CMake holds each run in its configure until it is ended.
        stub = os.path.join(self.base, "cmake stand-in")
        os.makedirs(stub)
        calls = os.path.join(self.base, "configures")
        with open(os.path.join(stub, "cmake"), "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\necho "$*" >>"%s"\nexec sleep infinity\n' % calls)
        os.chmod(os.path.join(stub, "cmake"), 0o755)
        env = environment(None, HOME=self.home, QORV_BUILD_DIR=None, PATH=stub + os.pathsep + os.environ["PATH"])

        def configures():
            try:
                with open(calls, encoding="utf-8") as f:
                    return len(f.read().splitlines())
            except FileNotFoundError:
                return 0

        def start(command):
            process = subprocess.Popen(command, cwd=self.clone, env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, start_new_session=True)
            output = []
            reader = threading.Thread(target=lambda: output.extend(iter(process.stdout.readline, b"")))
            reader.start()
            return process, output, reader

        def until(done, process, output, configured):
            """Waits until `done()`, while the run goes on and no more than `configured` configures began."""
            while not done():
                self.assertIsNone(process.poll(), b"".join(output).decode())
                self.assertLessEqual(configures(), configured, b"".join(output).decode())
                time.sleep(0.02)  # the pace of the look, not a wait on the run

        def end(process, reader):
            try:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(process.pid, signal.SIGTERM)
                process.wait(QUIET)
            finally:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                reader.join()
                process.stdout.close()

        said = "== another run is building in build/default: waiting for it to end\n"
        for first, second in ((["./run.sh"], ["./run.sh", "update"]), (["./test.sh"], ["./run.sh"]),
                              (["./run.sh", "update"], ["./test.sh"])):
            with self.subTest(first=first, second=second):
                if os.path.exists(calls):
                    os.remove(calls)
                one, one_out, one_reader = start(first)
                two = None
                try:
                    until(lambda: configures() == 1, one, one_out, 1)
                    two, two_out, two_reader = start(second)
                    until(lambda: said.encode() in b"".join(two_out), two, two_out, 1)
                    end(one, one_reader)
                    # The first gone, the second configures.
                    until(lambda: configures() == 2, two, two_out, 2)
                finally:
                    end(one, one_reader)
                    if two:
                        end(two, two_reader)
                out = b"".join(two_out).decode()
                self.assertEqual(out.count(said), 1, out)
                self.assertIn("== configuring the build in build/default", out.split(said)[1])
                self.assertNotIn(said, b"".join(one_out).decode())

    def test_a_build_folder_another_user_made_is_told_in_one_line_with_what_to_do(self):
        # Eve's ./run.sh or ./test.sh in a clone root built: what to do, not Ninja's "Permission denied".
        if os.geteuid() != 0:
            self.skipTest("needs root to act as a second user")
        uid = unused_uid()
        os.makedirs(os.path.join(self.clone, "build", "default"))
        os.chmod(self.base, 0o755)
        os.chown(self.home, uid, uid)

        def as_her():
            os.setgid(uid)
            os.setuid(uid)

        for command in (["./run.sh"], ["./run.sh", "update"], ["./test.sh"]):
            with self.subTest(command=command):
                # A temporary folder of hers, as /tmp is everyone's (the test's own is root's).
                done = subprocess.run(command, cwd=self.clone, env=environment(None, HOME=self.home, TMPDIR=self.home,
                                                                                QORV_BUILD_DIR=None),
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=as_her,
                                      timeout=QUIET)
                out = done.stdout.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 1, out)
                self.assertEqual(out.strip().splitlines()[1:], [
                    "== %s/build is root's and uid %d cannot write in it: build in a clone of your own (git clone %s "
                    "<folder>), or run as root" % (self.clone, uid, self.clone)], out)

    def test_without_home(self):
        code, out = self.command("--help", HOME=None)
        self.assertEqual(code, 0, out)
        self.assertTrue(out.startswith("usage: ./run.sh"), out)
        # No root at all: said in one line, for either demo, before anything is built or made.
        for args in ((), ("update",)):
            with self.subTest(args=args, root=None):
                code, out = self.command(*args, HOME=None)
                self.assertEqual(code, 1, out)
                self.assertEqual(out.strip().splitlines(), ["no machine root: HOME is not set, so there is no "
                                                            "~/.local/state/qorv/machine; set QORV_MACHINE_ROOT to "
                                                            "a folder"])
        # A root given: both demos run without HOME, a relative root taken from where the user stood.
        root = os.path.join(self.clone, "machine")
        for args, words in (((), "done: installed: Excel"), (("update",), "installed build: 2")):
            with self.subTest(args=args, root="machine"):
                code, out = run("./run.sh", "machine", *args, cwd=self.clone, watch=root, HOME=None)
                self.assertEqual(code, 0, out)
                self.assertNoTraceback(out)
                self.assertIn("== machine root: %s\n" % root, out)
                self.assertIn(words, out)

    def test_every_entry_point_takes_an_unset_empty_relative_and_absolute_root(self):
        # A file where the root should be: each entry point refuses it in one line that names the
        # root it took, before running anything.
        cwd = os.path.join(self.base, "where the user stood")
        os.makedirs(cwd)
        default = os.path.join(self.home, ".local", "state", "qorv", "machine")
        os.makedirs(os.path.dirname(default))
        roots = {"unset": (None, default), "empty": ("", default),
                 "relative": ("not a folder", os.path.join(cwd, "not a folder")),
                 "absolute": (os.path.join(self.base, "absolute"), os.path.join(self.base, "absolute"))}
        for _, meant in roots.values():
            open(meant, "w").close()
        entries = {"./run.sh": [os.path.join(self.clone, "run.sh")],
                   "./run.sh update": [os.path.join(self.clone, "run.sh"), "update"],
                   "scripts/run-main-job.sh": [os.path.join(self.clone, "scripts", "run-main-job.sh")],
                   "scripts/run-update-demo.sh": [os.path.join(self.clone, "scripts", "run-update-demo.sh")]}
        for entry, command in entries.items():
            for form, (given, meant) in roots.items():
                with self.subTest(entry=entry, root=form):
                    code, out = run(command[0], given, *command[1:], cwd=cwd, watch=meant, HOME=self.home)
                    self.assertEqual(code, 1, out)
                    # ./run.sh says first what it checks before the job (the root is the job's to judge).
                    lines = out.strip().splitlines()
                    if entry.startswith("./run.sh"):
                        self.assertEqual(lines[0], FIRST_LINE % environment(None)["QORV_BUILD_DIR"], out)
                        lines = lines[1:]
                    self.assertEqual(len(lines), 1, out)
                    self.assertIn(meant, out)
                    self.assertTrue(os.path.isfile(meant), out)


class Docs(unittest.TestCase):
    def test_the_step_counts_given_are_what_the_build_counts(self):
        # Each count of build steps the README and docs/building.md give, against what Ninja counts
        # for those targets in an empty build folder: every command it would run for them. The
        # counts are the default build's (what ./run.sh builds), whichever build runs this test, so
        # the default preset is configured into a folder of the test's own.
        with tempfile.TemporaryDirectory() as folder:
            build = os.path.join(folder, "default")
            subprocess.run(["cmake", "--preset", "default", "-B", build], cwd=SOURCE, stdout=subprocess.DEVNULL,
                           stderr=subprocess.STDOUT, check=True, timeout=QUIET)
            self.assertStepCounts(build)

    def assertStepCounts(self, build):
        given = {"README.md": (r"The first `\./run\.sh` builds (\d+) steps\s+\(`\./run\.sh update` (\d+);",
                               [["pindrel", "pindrel_demo_machine"], ["qorv_update_host"]]),
                 "docs/building.md": (r"`pindrel_demo_machine`\) (\d+) steps, the update host (\d+) \(both demos "
                                      r"(\d+)\), the whole default build (\d+)\.",
                                      [["pindrel", "pindrel_demo_machine"], ["qorv_update_host"],
                                       ["pindrel", "pindrel_demo_machine", "qorv_update_host"], []])}
        for name, (pattern, targets) in given.items():
            with open(os.path.join(SOURCE, name), encoding="utf-8") as f:
                found = re.search(pattern, f.read())
            self.assertIsNotNone(found, "%s gives no step counts in the shape %s" % (name, pattern))
            for count, what in zip(found.groups(), targets):
                with self.subTest(doc=name, targets=what):
                    commands = subprocess.run(["ninja", "-C", build, "-t", "commands", *what], stdout=subprocess.PIPE,
                                              stderr=subprocess.DEVNULL, check=True, timeout=QUIET).stdout
                    self.assertEqual(int(count), len(commands.splitlines()))


class CompilerCache(unittest.TestCase):
    """What the compiler cache keys a compile by holds no path of the clone, so that it serves every
    clone wherever it lies (scripts/cache-clones.sh measures the hits)."""

    # Left out of the cache's key (it maps the paths itself, or they name only outputs and inputs
    # the key covers by content): the path after these options, or joined to them.
    PATH_OPTIONS = ("-I", "-isystem", "-iquote", "-idirafter", "-include", "-o", "-MF", "-MT", "-MQ", "-c")
    MAPS = ("-ffile-prefix-map=", "-fdebug-prefix-map=", "-fmacro-prefix-map=")

    def commands(self):
        build = environment(None)["QORV_BUILD_DIR"]
        listed = subprocess.run(["ninja", "-C", build, "-t", "commands", "pindrel", "pindrel_demo_machine",
                                 "qorv_update_host"], stdout=subprocess.PIPE, check=True, timeout=QUIET)
        compiles = []
        for line in listed.stdout.decode().splitlines():
            words = shlex.split(line)
            if "-c" not in words:
                continue
            # The compiler itself, past the cache (and any `cmake -E env` in front of it).
            launchers = [i for i, w in enumerate(words) if os.path.basename(w) == "ccache"]
            compiles.append(words[launchers[0] + 1 if launchers else 0:])
        self.assertGreater(len(compiles), 50, listed.stdout[:2000])
        return build, compiles

    def test_no_compile_line_names_the_clone(self):
        build, compiles = self.commands()
        named = []
        for words in compiles:
            skip = False
            for word in words[1:]:
                if skip:
                    skip = False
                    continue
                if word in self.PATH_OPTIONS:
                    skip = True
                    continue
                if word.startswith(self.MAPS) or word.startswith(self.PATH_OPTIONS[:5]) or not word.startswith("-"):
                    continue
                if SOURCE in word:
                    named.append(word)
        self.assertEqual(named, [])

    def test_no_compiled_text_names_the_clone(self):
        # The first unity batch of each library and program the demos build (the log macro's and
        # the test framework's __FILE__ among their sources), preprocessed as the cache would see
        # them without their line markers (which the cache makes relative itself).
        build, compiles = self.commands()
        batches = [w for w in compiles if any(x.endswith("unity_0_cxx.cxx") for x in w)]
        self.assertGreater(len(batches), 5)
        found = {}
        for words in batches:
            out = []
            skip = False
            for word in words:
                if skip:
                    skip = False
                    continue
                if word in ("-o", "-MF", "-MT", "-MQ"):
                    skip = True
                    continue
                if word in ("-MD", "-MMD", "-c"):
                    continue
                out.append(word)
            text = subprocess.run(out + ["-E", "-P"], cwd=build, stdout=subprocess.PIPE, check=True,
                                  timeout=QUIET).stdout.decode("utf-8", "replace")
            lines = [line.strip()[:200] for line in text.splitlines() if SOURCE in line]
            if lines:
                found[next(x for x in words if x.endswith("unity_0_cxx.cxx"))] = lines[:3]
        self.assertEqual(found, {})

    def test_no_batch_holds_a_source_that_names_the_clone(self):
        # Every unity batch of the build, not only the demos': a member whose text holds a path of
        # the clone (a program's generated build paths) makes the whole batch miss in every other
        # clone. Such a source compiles alone, wherever the target that takes it was made. Read
        # from the configured build folder alone: nothing needs to be built.
        build = os.path.realpath(environment(None)["QORV_BUILD_DIR"])
        clone = {SOURCE, os.path.realpath(SOURCE), build}
        batches = [path for path in glob.glob(os.path.join(build, "**", "Unity", "unity_*"), recursive=True)
                   if re.search(r"/unity_\d+_(c\.c|cxx\.cxx)$", path)]
        self.assertGreater(len(batches), 50)
        named = {}
        for batch in batches:
            with open(batch, encoding="utf-8") as f:
                members = re.findall(r'^#include "([^"]+)"', f.read(), re.M)
            for member in members:
                # Its own text: a path an include directive gives is gone once preprocessed.
                with open(member, encoding="utf-8", errors="replace") as f:
                    text = "".join(line for line in f if not re.match(r"\s*#\s*include\b", line))
                if any(path in text for path in clone):
                    named.setdefault(os.path.relpath(batch, build), []).append(member)
        self.maxDiff = None
        self.assertEqual(named, {})


class UpdateDemo(ScriptsTest):
    def test_long_root_twice_own_brand_server(self):
        code, out = run(UPDATE_DEMO, self.root)
        self.assertEqual(code, 0, out)
        self.assertNoTraceback(out)
        self.assertIn("installed build: 2", out)
        self.assertReadable(out)
        # What a user needs of the road, in words: the build installed, its depot and how it came.
        for told in ("   updater: installed build 1 (depot core installed)\n",
                     "   downloaded from the update server: core (xz-compressed)\n",
                     "   updater: installed build 2 (depot core installed)\n",
                     "   downloaded from the update server: core (a delta against build 1)\n",
                     "   installed build: 2 (version 3.2)\n"):
            self.assertIn(told, out)
        # The answer to a request comes before what it set going; the result closes the demo.
        self.assertLess(out.index("asked: install (/updates/install): accepted"), out.index("status: UPDATE_INSTALLING"))
        self.assertEqual(out.strip().splitlines()[-1],
                         "== done: build 2 is installed; run it again: the machine is then up to date", out)
        # The installations' brand look-up went to the demo's own server, not to a port someone
        # else may hold.
        with open(os.path.join(self.root, "update-demo", "server", "records.jsonl"), encoding="utf-8") as f:
            self.assertRegex(f.read(), r'"scheme": "http", "method": "GET", "path": "/brand"')
        code, out = run(UPDATE_DEMO, self.root)
        self.assertEqual(code, 0, out)
        self.assertEqual(out.strip().splitlines()[-1], "== done: the machine is up to date: build 2 is installed "
                                                       "and the server offers nothing newer", out)
        self.assertReadable(out)
        self.assertNothingInSystemTemp()

    def test_reinstall_recipe_puts_a_file_back_and_says_so_in_one_line(self):
        code, out = run(UPDATE_DEMO, self.root)
        self.assertEqual(code, 0, out)
        readme = os.path.join(self.root, "drive_c", "Program Files", "VazuDuderUzaz", "app", "readme.txt")
        os.unlink(readme)
        reinstall = os.path.join(SOURCE, "scripts", "reinstall-depot.sh")
        for args, status, line in ((("core", "2"), 0, "core of build 2: its files are back"),
                                   (("core", "7"), 1, "core of build 7 was not reinstalled: Build not installed "
                                                      "(its log: "),
                                   (("core",), 2, "usage: scripts/reinstall-depot.sh NAME BUILD")):
            with self.subTest(args=args):
                code, out = run(reinstall, self.root, *args)
                self.assertEqual(code, status, out)
                self.assertEqual(len(out.strip().splitlines()), 1, out)
                self.assertTrue(out.startswith(line), out)
        with open(readme, encoding="utf-8") as f:
            self.assertEqual(f.read(), "build 2\n")

    def test_ctrl_c_says_where_it_stopped_and_a_rerun_goes_on(self):
        # Once, and three times 0.05 s apart (the pace of a user): one line either way.
        for keys in (1, 3):
            with self.subTest(keys=keys):
                root = os.path.join(self.root, "keys %d" % keys)
                brand = HoldingServer()
                try:
                    env = environment(root, QORV_BRAND_ENDPOINT="http://127.0.0.1:%d/brand" % brand.port)
                    terminal = start_in_terminal(self, [UPDATE_DEMO], env)
                    # The installation asks the brand: the demo is then installing build 1.
                    terminal.until(lambda _: brand.connected.is_set(), "the brand's look-up")
                    before = len(terminal.text())
                    for key in range(keys):
                        if key:
                            time.sleep(0.05)  # the pace of the keys, not a wait on the demo
                        try:
                            terminal.type(b"\x03")
                        except OSError:  # the demo and its terminal ended already
                            break
                    status = terminal.wait(QUIET)
                finally:
                    brand.close()
                out = terminal.text()
                self.assertEqual(status, 130, out)
                self.assertNoTraceback(out)
                after = [re.sub(r"^(\^C)+", "", line) for line in out[before:].splitlines()]  # the keys' echo
                after = [line for line in after if line.strip()]
                self.assertEqual(len(after), 1, out[before:])
                self.assertRegex(after[0], r"stopped \(Ctrl-C\) while installing build 1; run the demo again "
                                           r"\(./run.sh update\) to go on")
                code, out = run(UPDATE_DEMO, root)
                self.assertEqual(code, 0, out)
                self.assertIn("installed build: 2", out)

    def test_a_key_at_each_line_of_the_start_is_said_in_one_line(self):
        # The key the moment the demo has printed each line of its start, up to its first road, and
        # inside a request that holds back what the host said before its answer: the demo is held
        # right there (its start hook; a host that answers nothing), and the key comes once the hold
        # says it holds, not when the terminal shows the line (it does before the hold).
        hook = os.path.join(self.base, "line hook")
        os.makedirs(hook)
        with open(os.path.join(hook, "sitecustomize.py"), "w", encoding="utf-8") as f:
            f.write(LINE_HOLD_HOOK)
        said = os.path.join(self.base, "held")
        os.mkfifo(said)
        # Read and write: no hold's open waits for the test.
        fd = os.open(said, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        build = os.path.join(self.base, "build")
        os.makedirs(os.path.join(build, "test_support"))
        with open(os.path.join(build, "test_support", "qorv_update_host"), "w", encoding="utf-8") as f:
            real = os.path.join(environment(None)["QORV_BUILD_DIR"], "test_support", "qorv_update_host")
            f.write(HOST_HELD_IN_A_REQUEST % (real, real))
        os.chmod(os.path.join(build, "test_support", "qorv_update_host"), 0o755)
        held = []

        def holds(_):
            with contextlib.suppress(BlockingIOError):
                held.append(os.read(fd, 64))
            return b"held\n" in b"".join(held)

        def row(where, at=None, **extra):
            del held[:]
            with self.subTest(where=where):
                env = environment(self.root, PYTHONPATH=hook, QORV_HOLD_LINE=str(at or ""), QORV_HOLD_SAID=said,
                                  **extra)
                terminal = start_in_terminal(self, [UPDATE_DEMO], env)
                terminal.until(holds, "its hold", wake=[fd])
                # Written before the hold said so: on the terminal, though maybe not read yet.
                terminal.until(lambda text: text[text.find(first):].count("\n") >= (at or 0), "the line held at",
                               QUIET)
                out = terminal.text()
                before = len(out)
                terminal.type(b"\x03")
                status = terminal.wait(QUIET)
                out = terminal.text()
                self.assertEqual(status, 130, out)
                self.assertNoTraceback(out)
                after = [re.sub(r"^(\^C)+", "", l) for l in out[before:].splitlines()]
                after = [l for l in after if l.strip()]
                self.assertEqual(len(after), 1, out)
                self.assertRegex(after[0], r"^== stopped \(Ctrl-C\) while [a-z]+ [^;]+; run the demo again "
                                           r"\(./run.sh update\) to go on from there$")
                return out[out.find(first):].splitlines()[at - 1] if at else None

        first, line, at = "== machine root: ", "", 0
        while not line.startswith("== the road for build 1"):
            at += 1
            line = row("line %d" % at, at)
        self.assertGreater(at, 3)
        row("a request's answer awaited", QORV_BUILD_DIR=build)

    def test_a_key_as_the_demo_ends_leaves_its_own_status_and_words(self):
        # The key as the demo ends, after its last line: held at its exit, the demo ends once the key
        # came, and the script looks at it only once it has reaped it (a busy machine's order). The
        # key interrupted the script's wait, which then gave 130 and no line under "== done:". The
        # demo's end and its failure on a disk it filled (no room left to write its status in).
        late = os.path.join(self.base, "reaped-first.sh")
        with open(late, "w", encoding="utf-8") as f:
            f.write('kill() {\n'
                    '  if [ "$1" = -0 ] && [ "${2:-}" = "${demo:-}" ]; then\n'
                    '    while [ -e "/proc/$2" ]; do sleep 0.05; done\n'  # the pace of the look
                    '  fi\n'
                    '  builtin kill "$@"\n'
                    '}\n')
        at_exit = ("exit update_demo.py *", 1)
        for full, status, last in ((False, 0, r"^== done: build 2 is installed"),
                                   (True, 1, r"^== the demo stopped while [a-z ]+ build 1: .*; free some space")):
            with self.subTest(full=full):
                prefix, root, terminal = [], os.path.join(self.root, "full %s" % full), None
                if full:
                    disk = SmallDisk(self, os.path.join(self.base, "disk"), 256)
                    self.addCleanup(disk.close)
                    prefix, root = disk.prefix, os.path.join(disk.folder, "machine")
                else:  # what an earlier run left is not this run's status
                    os.makedirs(os.path.join(root, "tmp"))
                    with open(os.path.join(root, "tmp", "update-demo.status"), "w", encoding="utf-8") as f:
                        f.write("3\n")

                def key():
                    terminal.type(b"\x03")
                points = [((at_exit,), key)] + ([(((("qorv_update_host --pipeline-host *", 2),)),
                                                  lambda: disk.fill(0))] if full else [])
                holds = Holds(self.base, points)
                try:
                    terminal = start_in_terminal(self, prefix + [UPDATE_DEMO],
                                                 environment(root, BASH_ENV=late, **holds.env))
                    code = terminal.wait(LIMIT, holds.poll)
                finally:
                    holds.close()
                out = terminal.text()
                self.assertEqual(holds.unreached(), [], out)
                self.assertEqual(code, status, out)
                self.assertNoTraceback(out)
                self.assertRegex(re.sub(r"\^C", "", out).rstrip().splitlines()[-1], last, out)

    def test_full_disk_one_line_nothing_left_and_a_rerun_completes(self):
        code, out = run(UPDATE_DEMO, self.root, limit_kb=50)
        self.assertEqual(code, 1, out)
        self.assertNoTraceback(out)
        last = out.strip().splitlines()[-1]
        self.assertRegex(last, r"^== the demo stopped while publishing build 1: .*File too large")
        self.assertNotIn("update host's log", out)  # the host did nothing wrong
        self.assertEqual(leftovers(self.root), [])
        # No key or certificate of the demo's own is left half-written.
        pems = glob.glob(os.path.join(glob.escape(self.root), "**", "*.pem"), recursive=True)
        self.assertEqual([p for p in pems if os.path.getsize(p) == 0], [])
        code, out = run(UPDATE_DEMO, self.root)
        self.assertEqual(code, 0, out)
        self.assertIn("installed build: 2", out)

    def test_root_lengths_up_to_the_longest(self):
        # A colon, a space and non-ASCII letters in each; each root also holds the empty server
        # certificate that a failed first step of an older demo left: it is made anew.
        for length in ROOT_LENGTHS:
            with self.subTest(length=length):
                root = root_of_length(os.path.join(self.base, str(length)), length)
                os.makedirs(os.path.join(root, "update-demo", "ca"))
                open(os.path.join(root, "update-demo", "ca", "server.pem"), "w").close()
                code, out = run(UPDATE_DEMO, root)
                self.assertEqual(code, 0, out)
                self.assertNoTraceback(out)
                self.assertIn("installed build: 2", out)
                # The machine as it stands is read at this length too: registry, record, files.
                self.assertNotIn("not readable", out)
                self.assertRegex(out, r"\n   HKLM\\SOFTWARE\\Quorvex\S*: \S+ = ")
                self.assertRegex(out, r"\n   file   ")
                self.assertIn("readme.txt (8 bytes): build 2", out)

    def test_a_disk_out_of_inodes_during_the_unpack_is_named_in_the_failure(self):
        # A disk with room but few inodes: the counts where the unpack of build 1 is the first to
        # find none (57-63 on this demo's files, each at another step of the unpack); every failure
        # of the unpack (704) says why. At the counts just outside (56, 64) a state file of the
        # pipeline is what cannot be written: the road ends at once in its error (700), naming the
        # file and why, never in the demo's wait for the host running out. Which state file meets
        # the full disk first depends on timing (the keys and the details are fetched side by
        # side), and so does the step that names it: the file alone, or inside the words of the
        # step that wrote it ("The keys of group ... were stored, but not all of their state
        # (Cannot write '...groups.json': ...)").
        reached, state_files = [], []
        for inodes in range(56, 65):
            disk = SmallDisk(self, os.path.join(self.base, "disk %d" % inodes), 64, inodes=inodes)
            self.addCleanup(disk.close)
            code, out = run(UPDATE_DEMO, os.path.join(disk.folder, "machine"), prefix=disk.prefix)
            self.assertNoTraceback(out)
            self.assertReadable(out)
            self.assertNotIn("did not come in time", out)
            failures = [line for line in out.splitlines() if "704:" in line]
            if failures:
                reached.append(inodes)
                for line in failures:
                    # The step, and the platform's words for why.
                    self.assertRegex(line, r"704: Failed to unpack depot 'core': .*There is not enough space on the "
                                           r"disk\.", out)
            for line in out.splitlines():
                if "700:" in line:
                    state_files.append(inodes)
                    self.assertRegex(line, r"700: (.+ \()?Cannot write '[^']+\.json': There is not enough space on "
                                           r"the disk\.", out)
        self.assertNotEqual(reached, [], "no count of inodes ran out during the unpack")
        self.assertNotEqual(state_files, [], "no count of inodes ran out at a state file")

    def test_a_full_disk_on_the_road_stops_the_demo_there_with_what_to_do(self):
        # The disk fills as the road for build 1 begins (the update host it starts for the road is
        # the demo's second): the demo stops there, its last line says what to do, and build 2 is
        # neither published nor tried.
        disk, root, out = self.run_on_a_disk_filled_at(UPDATE_DEMO, (("qorv_update_host --pipeline-host *", 2),))
        self.assertIn("== the road for build 1", out)
        self.assertReadable(out)
        self.assertRegex(out.strip().splitlines()[-1],
                         r"^== the demo stopped while (checking for|downloading|installing) build 1: build 1 is not "
                         r"installed \(.*; free some space and run the demo again \(\./run\.sh update\) to go on "
                         r"from there$")
        self.assertNotIn("build 2", out)
        disk.empty()
        code, out = run(UPDATE_DEMO, root, prefix=disk.prefix)
        self.assertEqual(code, 0, out)
        self.assertIn("installed build: 2", out)

    def test_a_disk_full_at_each_step_stops_the_demo_there_and_its_last_line_says_what_to_do(self):
        # Filled as each step of the demo begins (the road for build 1 has a test of its own above),
        # at the first program the demo runs after the step's line (the update hosts: the first
        # tells the build installed, then one for each road; the site maker publishes each build):
        # the demo goes no further than the step it was in, and its last line says what to do.
        host = "qorv_update_host --pipeline-host *"
        for mark, held, later in (("== machine root:", ("openssl req -x509 *", 1), "== the road for build 1"),
                                  ("== published build 1", (host, 2), "== installed files under"),
                                  ("== installed files under", ("make_update_site.py", 2), "== the road for build 2"),
                                  ("== published build 2", (host, 3), "== done:"),
                                  ("== the road for build 2", (host, 3), "== done:")):
            with self.subTest(mark=mark):
                disk, root, out = self.run_on_a_disk_filled_at(UPDATE_DEMO, (held,), at="disk at " + mark[3:])
                self.assertIn(mark, out)
                self.assertReadable(out)
                self.assertRegex(out.strip().splitlines()[-1], r"^== the demo stopped while .*; free some space and "
                                                                r"run the demo again \(\./run\.sh update\) to go on "
                                                                r"from there$")
                self.assertNotIn(later, out)
                disk.close()

    def test_nearly_full_disk_names_the_disk_and_a_rerun_completes(self):
        disk = SmallDisk(self, os.path.join(self.base, "disk"), 256)
        self.addCleanup(disk.close)
        root = os.path.join(disk.folder, "machine")
        disk.fill(64)
        code, out = run(UPDATE_DEMO, root, prefix=disk.prefix)
        self.assertEqual(code, 1, out)
        self.assertNoTraceback(out)
        last = out.strip().splitlines()[-1]
        self.assertRegex(last, r"^== the demo stopped while [^:]*: .*(No space left on device|the disk of the machine "
                               r"root is full).*; free some space and run the demo again")
        disk.empty()
        code, out = run(UPDATE_DEMO, root, prefix=disk.prefix)
        self.assertEqual(code, 0, out)
        self.assertIn("installed build: 2", out)


class TerminalKeys(unittest.TestCase):
    """The terminal the tests type keys in: a key acts whatever the test run inherited, and a run
    the key did not end fails the test within its bound and leaves nothing behind."""

    # What a program the test run starts shows of its signals, in a terminal and as a plain child.
    SHOW = "grep -E '^Sig(Blk|Ign):' /proc/self/status"

    def test_a_key_acts_whatever_signals_the_test_run_inherited(self):
        # The test program started by a runner that blocks or ignores signals (its own shield from
        # a key): each start of a script hands on no such state, and Ctrl-C ends a step at once.
        child = (
            "import os, signal, subprocess, sys\n"
            "{state}\n"
            "sys.path.insert(0, %r)\n"
            "import scripts_test\n"
            "subprocess.run(['sh', '-c', %r])\n"
            "t = scripts_test.Terminal(['bash', '-c', %r], dict(os.environ))\n"
            "t.read_until(lambda text: 'ready' in text, scripts_test.QUIET)\n"
            "if 'SigBlk:\\t0000000000000000' in t.text():  # else the key would wait for the bound\n"
            "    t.type(b'\\x03')\n"
            "    print('status', t.wait(scripts_test.QUIET))\n"
            "else:\n"
            "    t.end()\n"
            "print(t.text())\n") % (os.path.dirname(os.path.abspath(__file__)), self.SHOW,
                                     self.SHOW + "; echo ready; exec sleep 1000")
        states = [("SIGINT blocked", "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})"),
                  ("SIGINT ignored", "signal.signal(signal.SIGINT, signal.SIG_IGN)"),
                  ("SIGTERM and SIGCHLD blocked", "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, "
                                                  "signal.SIGCHLD})"),
                  ("SIGQUIT, SIGTERM and job control's ignored",
                   "[signal.signal(n, signal.SIG_IGN) for n in (signal.SIGQUIT, signal.SIGTERM, signal.SIGTSTP, "
                   "signal.SIGTTIN, signal.SIGTTOU)]"),
                  ("SIGCHLD ignored", "signal.signal(signal.SIGCHLD, signal.SIG_IGN)"),
                  ("everything blocked", "signal.pthread_sigmask(signal.SIG_BLOCK, range(1, signal.NSIG))")]
        shielded = sum(1 << (n - 1) for n in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGTSTP,
                                              signal.SIGTTIN, signal.SIGTTOU, signal.SIGCHLD, signal.SIGPIPE))
        for what, state in states:
            with self.subTest(inherited=what):
                done = subprocess.run([sys.executable, "-c", child.format(state=state)], stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, timeout=3 * QUIET)
                out = done.stdout.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 0, out)
                blocked = [int(v, 16) for v in re.findall(r"(?m)^SigBlk:\s*(\w+)", out)]
                ignored = [int(v, 16) for v in re.findall(r"(?m)^SigIgn:\s*(\w+)", out)]
                self.assertEqual(len(blocked), 2, out)  # the plain child's, the terminal's
                self.assertEqual(blocked, [0, 0], out)
                self.assertEqual([mask & shielded for mask in ignored], [0, 0], out)
                self.assertIn("status 130\n", out)

    def test_a_run_the_key_does_not_end_fails_within_the_bound_and_leaves_nothing(self):
        # Each way a run outlives the key: the test fails within its bound (not at the run's end,
        # nor passes when the script alone ended as it should), and every process of the run is
        # gone then. But the first, each script stops at the key with 130 and leaves a step behind.
        # Each step says "step <pid>" once it is in the state its case names (its trap set, stopped,
        # in its own session, let go of the terminal): a key before that would find another run (a
        # step the script's end hangs up), and a busy machine may start a step long after its script
        # went on. The key comes once the script says "ready", after its steps.
        stopped = ('until read -r _ _ state _ </proc/$!/stat && [ "$state" = T ]; do sleep 0.05; done; '
                   'echo "step $!"')  # the pace of the look; the step cannot say it stopped
        for what, script in (
                ("a step deaf to the key", "trap '' INT; sh -c 'echo \"step $$\"; echo ready; exec sleep 1000'; "
                                           "echo over"),
                ("a step that ignores the key", "trap 'exit 130' INT; sh -c \"trap '' INT HUP; echo \\\"step \\$\\$\\\"; "
                                                "echo ready; exec sleep 1000\" & wait"),
                ("a step stopped when the key came", "trap 'exit 130' INT; sh -c 'kill -STOP $$; exec sleep 1000' & "
                                                     + stopped + "; echo ready; wait"),
                ("a step in a session of its own", "trap 'exit 130' INT; setsid sh -c 'echo \"step $$\"; echo ready; "
                                                   "exec sleep 1000' & wait"),
                ("a step that let go of the terminal, its parent gone",
                 # Read to the end: the step's exec let go of the pipe with the terminal. (Deaf to the
                 # hang-up of the script's end too: the look alone is to find it.)
                 "away=$( (sh -c 'trap \"\" HUP; echo $$; exec sleep 1000 </dev/null >/dev/null 2>&1' &) ); "
                 "echo \"step $away\"; "
                 "trap '' INT; echo ready; sleep 1000")):
            with self.subTest(what):
                terminal = Terminal(["bash", "-c", script], dict(os.environ))
                terminal.until(lambda text: "ready\n" in text, "its steps' readiness", QUIET)
                # The terminal is the run's until it is closed: looked at before, as its number is
                # then free for another test's terminal.
                ours = {int(pid) for pid in re.findall(r"(?m)^step (\d+)$", terminal.text())}
                self.assertTrue(ours, terminal.text())
                ours |= set(descendants(terminal.pid)) | set(holding(terminal.name))
                ours = {pid: started_at(pid) for pid in ours - {terminal.pid}}
                terminal.type(b"\x03")
                begin = time.monotonic()
                with self.assertRaisesRegex(AssertionError, r"did not end within 2 s; left then: .*\b\d+ (sleep|sh) \("):
                    terminal.wait(2)
                self.assertLess(time.monotonic() - begin, QUIET)
                with self.assertRaises(ChildProcessError):  # the script was ended and reaped
                    os.waitpid(terminal.pid, os.WNOHANG)
                for pid, started in ours.items():  # ended (a zombie the system's first process has yet to reap)
                    with contextlib.suppress(FileNotFoundError), open("/proc/%d/stat" % pid, encoding="utf-8") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                        if int(fields[19]) == started:  # not a process that took its number since
                            self.assertEqual(fields[0], "Z", (pid, terminal.text()))


class LateActs(unittest.TestCase):
    def test_each_test_that_acts_on_what_it_saw_holds_when_the_act_comes_late(self):
        # A busy machine runs a test a while after it saw what it waited for: each test that acts on
        # what it saw (types a key, fills the disk) must hold the script where it saw it (a held step
        # or program, a held server), or it tests another stage than it names. The list is read from
        # the tests.
        acting = re.compile(r"\.type\(b|ctrl_c_at\(|assertKeyEndsTheHeldStep\(|run_on_a_disk_filled_at\(|\bHolds\(")
        names = ["%s.%s" % (cls.__name__, name) for cls in (MainJob, BothDemos, RunScript, PackageCheck, UpdateDemo,
                                                            Helpers, FreshClone)
                 for name in sorted(vars(cls)) if name.startswith("test_")
                 and acting.search(inspect.getsource(getattr(cls, name)))]
        for member in ("MainJob.test_ctrl_c_twice_and_three_times_at_each_stage_leaves_no_flag_unsaid",
                       "MainJob.test_disk_full_as_the_service_starts_says_so_and_leaves_no_empty_module",
                       "UpdateDemo.test_a_disk_full_at_each_step_stops_the_demo_there_and_its_last_line_says_what_to_do",
                       "FreshClone.test_first_line_at_once_and_ctrl_c_in_each_stage_says_where_it_stopped"):
            self.assertIn(member, names)
        for name in names:
            with self.subTest(test=name):
                done = subprocess.run([sys.executable, os.path.abspath(__file__), name],
                                      env=dict(os.environ, QORV_TEST_LATE="1"), stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, timeout=3 * LIMIT)
                self.assertEqual(done.returncode, 0, done.stdout.decode("utf-8", "replace")[-6000:])


def started_at(pid):
    """When the process `pid` started, in clock ticks since boot (-1: it is gone)."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return -1


def holding(name):
    """{pid: (state, program)} of the processes that have the file `name` open."""
    found = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            if not any(os.readlink("/proc/%s/fd/%s" % (entry, fd)) == name for fd in os.listdir("/proc/%s/fd" % entry)):
                continue
            with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                found[int(entry)] = (state, f.read().split(b"\0")[0].decode("utf-8", "replace"))
        except (OSError, IndexError):
            continue
    return found


def processes():
    """{pid: (state, parent, session, program)} of every process there is."""
    found = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                program = f.read().split(b"\0")[0].decode("utf-8", "replace")
        except (OSError, IndexError):
            continue
        found[int(entry)] = (fields[0], int(fields[1]), int(fields[3]), program)
    return found


def in_session(session):
    """{pid: (state, program)} of the processes of the session `session` (a terminal's)."""
    return {pid: (state, program) for pid, (state, _, of, program) in processes().items() if of == session}


def descendants(ancestor):
    """{pid: (state, program)} of the processes below `ancestor`, in any session (the demos start
    their programs in sessions of their own)."""
    found = processes()
    below = {}
    for pid, (state, _, _, program) in found.items():
        at = pid
        while at in found and at != ancestor and at > 1:
            at = found[at][1]
        if at == ancestor and pid != ancestor:
            below[pid] = (state, program)
    return below


class Waits(ScriptsTest):
    def test_each_wait_holds_when_what_it_awaits_is_stopped_past_its_old_bound(self):
        # Each wait of the demos on a process they start, with that process stopped (SIGSTOP) for
        # longer than the wait's old bound, then continued: the run ends well all the same. The
        # starts stop themselves (QORV_TEST_STOP_AT_START) before they could say they are ready;
        # the update host is stopped as the demo begins to wait on it. The cases run side by side.
        # (what, script, the start stops itself, the command line of a process stopped when the
        # demo says it waits on it, the old bound in seconds, the run's last line)
        cases = [("the update server's start", UPDATE_DEMO, True, None, 20, "installed build: 2"),
                 ("the fake updater service's start", MAIN_JOB, True, None, 20, "== done: installed: Excel"),
                 ("the update host's wait for a state", UPDATE_DEMO, False, "qorv_update_host", 120,
                  "installed build: 2")]
        results = {}

        def one(what, script, stops_itself, stopped_at_wait, old_bound, last):
            root = os.path.join(self.base, "root %d" % len(what))
            extra = {"QORV_TEST_STOP_AT_START": "1"} if stops_itself else {}
            process = subprocess.Popen([script], env=environment(root, **extra), cwd=SOURCE, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, start_new_session=True)
            output = []
            reader = threading.Thread(target=lambda: output.extend(iter(process.stdout.readline, b"")))
            reader.start()
            held = []
            try:
                while process.poll() is None and not held:
                    text = b"".join(output).decode("utf-8", "replace")
                    for pid, (state, program) in descendants(process.pid).items():
                        if stops_itself and state == "T":
                            held.append(pid)
                        elif stopped_at_wait and os.path.basename(program) == stopped_at_wait and "   waiting for " in text:
                            os.kill(pid, signal.SIGSTOP)
                            held.append(pid)
                    time.sleep(0.02)  # the pace of the look, not a wait on the run
                if held:
                    time.sleep(old_bound + 5)
                    with contextlib.suppress(ProcessLookupError):  # a run that gave up on it ended it
                        os.kill(held[0], signal.SIGCONT)
                code = process.wait(LIMIT)
            finally:
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
                reader.join()
                process.stdout.close()
            results[what] = (held, code, b"".join(output).decode("utf-8", "replace"), last)

        threads = [threading.Thread(target=one, args=case) for case in cases]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(sorted(results), sorted(case[0] for case in cases))  # no case ended in an error of its own
        for what, (held, code, out, last) in results.items():
            with self.subTest(what=what):
                self.assertEqual(len(held), 1, out)
                self.assertEqual(code, 0, out)
                self.assertIn(last, out)
                self.assertNoTraceback(out)


class Helpers(ScriptsTest):
    def test_flag_cache_of_an_unknown_shape_is_refused_in_one_line_and_left_as_it_is(self):
        cache = os.path.join(self.base, "features_cache.json")
        marker = os.path.join(self.base, "runs", "console-logging-added")
        shapes = ['[]', '{"featureFlags": null}', '5', '{"featureFlags": "logging_enabled"}',
                  '{"featureFlags": ["a", 1]}', '[' * 100000, '{"featureFlags": ["logg',
                  # What Python reads and the utility does not.
                  '{"featureFlags": [], "a": NaN}', '{"a": Infinity}', '{"a": [-Infinity]}', '{"a": 1e999}',
                  '{"a": %s}' % ("9" * 400), '{"a": "\\ud800"}']
        for shape in shapes:
            for state in ("on", "off"):
                with self.subTest(shape=shape[:40], state=state):
                    with open(cache, "w", encoding="utf-8") as f:
                        f.write(shape)
                    done = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "feature_cache.py"), cache,
                                           state, marker], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          timeout=QUIET)
                    out = done.stdout.decode("utf-8", "replace")
                    self.assertEqual(done.returncode, 1, out)
                    self.assertNoTraceback(out)
                    self.assertEqual(len(out.strip().splitlines()), 1, out)
                    self.assertRegex(out, r"^the feature cache .* does not read \(.+\): remove it and run the job again")
                    with open(cache, encoding="utf-8") as f:
                        self.assertEqual(f.read(), shape)
                    self.assertFalse(os.path.exists(marker))
        # The shapes it knows are kept whole, the other flags and members with them.
        with open(cache, "w", encoding="utf-8") as f:
            f.write('{"featureFlags": ["x"], "other": {"a": 1}}')
        for state, flags in (("on", ["x", "logging_enabled"]), ("off", ["x"])):
            subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "feature_cache.py"), cache, state, marker],
                           check=True, stdout=subprocess.DEVNULL, timeout=QUIET)
            with open(cache, encoding="utf-8") as f:
                self.assertEqual(json.load(f), {"featureFlags": flags, "other": {"a": 1}})

    def test_flag_cache_folder_open_to_others_writes_is_refused_when_it_holds_files(self):
        # This user's own data folder that its group alone, or others alone, may write to: holding
        # a file it is refused in one line and left as it is; empty it is made private and written.
        marker = os.path.join(self.base, "runs", "console-logging-added")
        for mode in (0o775, 0o757):
            for holds in (True, False):
                with self.subTest(mode=oct(mode), holds=holds):
                    folder = os.path.join(self.base, "data %o %s" % (mode, holds))
                    os.mkdir(folder)
                    os.chmod(folder, mode)
                    if holds:
                        with open(os.path.join(folder, "other"), "w") as f:
                            f.write("kept")
                    cache = os.path.join(folder, "features_cache.json")
                    done = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "feature_cache.py"), cache,
                                           "on", marker], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          timeout=QUIET)
                    out = done.stdout.decode("utf-8", "replace")
                    self.assertNoTraceback(out)
                    if holds:
                        self.assertEqual(done.returncode, 1, out)
                        self.assertEqual(out.strip().splitlines(), [
                            "the data folder %s may be written by others and holds files: move it away and run "
                            "again" % folder])
                        self.assertEqual(sorted(os.listdir(folder)), ["other"])
                        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), mode)
                    else:
                        self.assertEqual(done.returncode, 0, out)
                        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o755)
                        with open(cache, encoding="utf-8") as f:
                            self.assertIn("logging_enabled", json.load(f)["featureFlags"])

    def test_flag_cache_at_its_bound_is_taken_and_one_byte_past_is_refused_and_kept(self):
        # The bound as the helper documents it (1 MiB), not its constant: a moved bound fails here.
        cache = os.path.join(self.base, "features_cache.json")
        marker = os.path.join(self.base, "runs", "console-logging-added")
        for size, taken in ((1 << 20, True), ((1 << 20) + 1, False)):
            with self.subTest(size=size):
                head = '{"featureFlags": ["x"]'
                text = head + " " * (size - len(head) - 1) + "}"
                self.assertEqual(len(text), size)
                with open(cache, "w", encoding="utf-8") as f:
                    f.write(text)
                done = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "feature_cache.py"), cache,
                                       "on", marker], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=QUIET)
                out = done.stdout.decode("utf-8", "replace")
                self.assertNoTraceback(out)
                if taken:
                    self.assertEqual((done.returncode, out.strip()), (0, "added"))
                    with open(cache, encoding="utf-8") as f:
                        self.assertEqual(json.load(f), {"featureFlags": ["x", "logging_enabled"]})
                    os.unlink(marker)
                else:
                    self.assertEqual(done.returncode, 1, out)
                    self.assertEqual(out.strip(), "the feature cache %s does not read (larger than 1048576 bytes): "
                                     "remove it and run the job again" % cache)
                    with open(cache, encoding="utf-8") as f:
                        self.assertEqual(f.read(), text)
                    self.assertFalse(os.path.exists(marker))

    def test_flag_cache_that_is_no_regular_file_is_refused_in_one_line_and_left_as_it_is(self):
        cache = os.path.join(self.base, "features_cache.json")
        marker = os.path.join(self.base, "runs", "console-logging-added")
        good = os.path.join(self.base, "good.json")
        with open(good, "w", encoding="utf-8") as f:
            f.write('{"featureFlags": ["x"]}')
        plants = {"a link to a good cache": (lambda: os.symlink(good, cache), "a link"),
                  "a link to nothing": (lambda: os.symlink(os.path.join(self.base, "none"), cache), "a link"),
                  "a folder": (lambda: os.mkdir(cache), "not a regular file"),
                  "a FIFO": (lambda: os.mkfifo(cache), "not a regular file")}
        for what, (plant, why) in plants.items():
            for state in ("on", "off"):
                with self.subTest(what=what, state=state):
                    plant()
                    try:
                        before = os.lstat(cache)
                        done = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "feature_cache.py"), cache,
                                               state, marker], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                              timeout=QUIET)
                        out = done.stdout.decode("utf-8", "replace")
                        self.assertEqual(done.returncode, 1, out)
                        self.assertEqual(out.strip(), "the feature cache %s does not read (%s): remove it and run the "
                                         "job again" % (cache, why))
                        after = os.lstat(cache)
                        self.assertEqual((after.st_ino, after.st_mode), (before.st_ino, before.st_mode))
                        with open(good, encoding="utf-8") as f:
                            self.assertEqual(f.read(), '{"featureFlags": ["x"]}')
                        self.assertFalse(os.path.exists(marker))
                    finally:
                        (os.rmdir if stat.S_ISDIR(os.lstat(cache).st_mode) else os.unlink)(cache)

    def test_a_folder_that_cannot_be_cleared_is_named_with_its_own_reason(self):
        # Files another user left in the update demo's server folder: the demo says why it could not
        # clear it, not "File exists" of the folder it then tried to make.
        server = os.path.join(self.base, "update-demo", "server")
        os.makedirs(os.path.join(server, "site1"))
        for folder in (os.path.dirname(server), server, os.path.join(server, "site1")):
            os.chmod(folder, 0o755)  # whatever the umask: she may reach the file, not remove it
        open(os.path.join(server, "site1", "update.json"), "w").close()
        os.chmod(self.base, 0o755)
        script = ("import sys; sys.path.insert(0, sys.argv[1]); import update_demo as d\n"
                  "try:\n    d.clear(sys.argv[2])\nexcept OSError as e:\n    print(d.failure_reason(e))\n")
        uid = unused_uid() if os.geteuid() == 0 else None
        if uid is None:
            os.chmod(os.path.join(server, "site1"), 0o555)

        def as_other_user():
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
        # The system's Python, as the demos run it: another user may not reach this one's. Nor the
        # clone (a private temporary folder in CI): the demo's module and the one it imports are
        # copied where she may read them, in the layout the demo finds its neighbours by.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        modules = os.path.join(self.base, "modules")
        for part in (("test_support", "update_host", "update_demo.py"), ("scripts", "feature_cache.py")):
            os.makedirs(os.path.join(modules, *part[:-1]), exist_ok=True)
            shutil.copy(os.path.join(SOURCE, *part), os.path.join(modules, *part))
        for folder, _, files in os.walk(modules):
            os.chmod(folder, 0o755)
            for name in files:
                os.chmod(os.path.join(folder, name), 0o644)

        def clear_as_her():
            done = subprocess.run([python, "-c", script, os.path.join(modules, "test_support", "update_host"), server],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=QUIET,
                                  preexec_fn=as_other_user if uid is not None else None)
            return done.stdout.decode("utf-8", "replace").strip()
        self.assertEqual(clear_as_her(), "Permission denied (%s)" % os.path.join(server, "site1", "update.json"))
        self.assertTrue(os.path.exists(os.path.join(server, "site1", "update.json")))
        if uid is not None:
            # A folder she cannot even look at is not cleared either: its own reason, never nothing there.
            os.chmod(os.path.dirname(server), 0o700)
            self.assertEqual(clear_as_her(), "Permission denied (%s)" % server)
            self.assertTrue(os.path.exists(os.path.join(server, "site1", "update.json")))


def process_of_another_uid(test, folder):
    """The id of a process of uid 65534 standing in `folder`, running until the test ends."""
    process = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, cwd=folder, user=65534,
                               group=65534, extra_groups=[])

    def stop():
        process.stdin.close()
        process.wait(timeout=QUIET)
    test.addCleanup(stop)
    return process.pid


class TraceCheck(unittest.TestCase):
    def test_each_change_by_path_where_another_user_may_write_is_found(self):
        # The check the privileged runs are held to (by_path_writes.py), on lines of a trace: each
        # kind of change by path below ProgramData is found, and the same change through an opened
        # folder, below a folder only root writes or on a descriptor is not.
        base = tempfile.mkdtemp(prefix="trace-check-")
        self.addCleanup(shutil.rmtree, base)
        os.chmod(base, 0o755)
        root = os.path.join(base, "root")
        shared = os.path.join(root, "drive_c", "ProgramData")
        os.makedirs(os.path.join(shared, "Ours"))
        os.chmod(shared, 0o1777)
        os.makedirs(os.path.join(base, "loose"))
        os.chmod(os.path.join(base, "loose"), 0o777)
        others = process_of_another_uid(self, os.path.join(base, "loose"))
        p = shared + "/Q/f"
        cases = [
            ('openat(AT_FDCWD</x>, "%s", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 4' % p, True),
            ('open("%s", O_RDWR) = 4' % p, True),
            ('creat("%s", 0644) = 4' % p, True),
            ('mkdir("%s", 0777) = 0' % p, True),
            ('mkdirat(AT_FDCWD</x>, "%s", 0777) = 0' % p, True),
            ('chmod("%s", 0644) = 0' % p, True),
            ('fchmodat(AT_FDCWD</x>, "%s", 0755) = 0' % p, True),
            ('chown("%s", 0, 0) = 0' % p, True),
            ('fchownat(AT_FDCWD</x>, "%s", 0, 0, 0) = 0' % p, True),
            ('rename("%s", "%s/g") = 0' % (p, shared), True),
            ('renameat2(AT_FDCWD</x>, "%s/Ours/a", AT_FDCWD</x>, "%s", RENAME_NOREPLACE) = 0' % (root, p), True),
            ('unlink("%s") = 0' % p, True),
            ('unlinkat(AT_FDCWD</x>, "%s", AT_REMOVEDIR) = 0' % p, True),
            ('rmdir("%s") = 0' % p, True),
            ('link("%s/Ours/a", "%s") = 0' % (root, p), True),
            ('symlink("/etc/passwd", "%s") = 0' % p, True),
            ('truncate("%s", 0) = 0' % p, True),
            # Relative to the folder the process stands in, and to an opened folder, by a path.
            ('chdir("%s") = 0\nmkdir("Q", 0777) = 0' % shared, True),
            ('openat(3<%s>, "Q/f", O_WRONLY|O_CREAT, 0644) = 4' % shared, True),
            ('openat(AT_FDCWD</x>, "/proc/self/fd/3/Q/f", O_WRONLY|O_CREAT, 0644) = 4', True),
            ('openat(3<%s>, "Q/f", O_WRONLY|O_CREAT|O_EXCL, 0644) = 4' % shared, True),
            # Below root's own folder in ProgramData, and below a folder gone since (made there).
            ('openat(AT_FDCWD</x>, "%s/Ours/f", O_WRONLY|O_CREAT|O_EXCL, 0644) = 4' % shared, True),
            ('openat(4<%s/Gone>, "x/y", O_WRONLY|O_CREAT, 0644) = 5' % shared, True),
            # A single name in the opened shared folder: only made new, or not followed.
            ('openat(3<%s>, "f", O_WRONLY|O_CREAT|O_TRUNC, 0644) = 4' % shared, True),
            ('fchmodat(3<%s>, "f", 0644) = 0' % shared, True),
            ('openat(3<%s>, "f", O_WRONLY|O_CREAT|O_EXCL, 0644) = 4' % shared, False),
            ('mkdirat(3<%s>, "Q", 0755) = 0' % shared, False),
            ('renameat2(3<%s>, "Q.x", 3<%s>, "Q", RENAME_EXCHANGE) = 0' % (shared, shared), False),
            # A folder of root's alone, a loose folder above the root, a read, a descriptor.
            ('openat(AT_FDCWD</x>, "%s/Ours/f", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 4' % root, False),
            ('mkdir("%s/loose/x", 0777) = 0' % base, True),
            ('openat(AT_FDCWD</x>, "%s", O_RDONLY) = 4' % p, False),
            ('fchmodat(AT_FDCWD</x>, "/dev/fd/3", 0600) = 0', False),
            ('fchmod(3<%s>, 0644) = 0' % p, False),
            # Another uid's process: its /proc folder is the kernel's; where it stands is not.
            ('openat(AT_FDCWD</x>, "/proc/%d/oom_score_adj", O_WRONLY) = 4' % others, False),
            ('openat(AT_FDCWD</x>, "/proc/%d/cwd/f", O_WRONLY|O_CREAT, 0644) = 4' % others, True),
        ]
        for line, found in cases:
            with self.subTest(line=line):
                lines = ["1 openat(AT_FDCWD</>, \"%s\", O_RDONLY|O_DIRECTORY) = 3<%s>" % (shared, shared)]
                lines += ["1 " + part for part in line.split("\n")]
                self.assertEqual(bool(by_path_writes.findings(lines, root, "/")), found)
        # A call split by another process's line is joined, and a child stands where its parent did.
        lines = ['1 chdir("%s") = 0' % shared,
                 '1 clone(child_stack=NULL, flags=SIGCHLD <unfinished ...>',
                 '2 mkdir("Q", 0777 <unfinished ...>',
                 '1 <... clone resumed>) = 2',
                 '2 <... mkdir resumed>) = 0']
        self.assertEqual(len(by_path_writes.findings(lines, root, "/")), 1)
        # A thread shares its process's descriptors: a folder one opens is the other's by number.
        lines = ['1 clone(child_stack=0x1, flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_THREAD) = 2',
                 '2 openat(AT_FDCWD</>, "%s", O_RDONLY|O_DIRECTORY) = 7<%s>' % (shared, shared),
                 '1 openat(AT_FDCWD</>, "/proc/self/fd/7/Q/f", O_WRONLY|O_CREAT, 0644) = 8']
        self.assertEqual(len(by_path_writes.findings(lines, root, "/")), 1)


    def test_each_look_up_or_start_of_root_through_a_folder_another_user_may_write_is_found(self):
        # The census of the README's commands (root_lookups.py), on lines of a trace: each kind of
        # look-up, start and load through a folder others may write is found; one root made the
        # entry for, a single name not followed, and a process no longer root's are not.
        base = tempfile.mkdtemp(prefix="trace-census-")
        self.addCleanup(shutil.rmtree, base)
        os.chmod(base, 0o755)
        root = os.path.join(base, "root")
        shared, hers, bin_ = (os.path.join(base, n) for n in ("shared", "hers", "bin"))
        for folder, mode in ((root, 0o755), (shared, 0o1777), (hers, 0o777), (bin_, 0o755)):
            os.mkdir(folder)
            os.chmod(folder, mode)
        with open(os.path.join(bin_, "script"), "w", encoding="utf-8") as f:
            f.write("#!%s/sh -e\n" % hers)
        # A 64-bit ELF header and one program header: PT_INTERP naming her loader.
        interp = ("%s/ld.so\0" % hers).encode()
        elf = (b"\x7fELF\x02\x01\x01" + bytes(9) + struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0, 64, 0, 0, 64, 56, 1,
                                                                   0, 0, 0)
               + struct.pack("<IIQQQQQQ", 3, 4, 120, 0, 0, len(interp), len(interp), 1) + interp)
        with open(os.path.join(bin_, "elf"), "wb") as f:
            f.write(elf)
        others = process_of_another_uid(self, hers)
        tmp = shared + "/tmp.1"
        rows = [
            # The shared temporary folder: a name root did not make there, written, read or removed.
            ('openat(AT_FDCWD</>, "%s.steps", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 3' % tmp, True),
            ('openat(AT_FDCWD</>, "%s.steps", O_RDONLY) = 3' % tmp, True),
            ('unlink("%s.steps") = 0' % tmp, True),
            ('newfstatat(AT_FDCWD</>, "%s.steps", 0x1, 0) = 0' % tmp, True),
            # Made exclusively by root first: its own from then on, also inside a folder of 0700.
            ('openat(AT_FDCWD</>, "%s", O_RDWR|O_CREAT|O_EXCL, 0600) = 3\n'
             'openat(AT_FDCWD</>, "%s", O_WRONLY|O_TRUNC) = 3\nunlink("%s") = 0' % (tmp, tmp, tmp), False),
            ('mkdir("%s", 0700) = 0\nopenat(AT_FDCWD</>, "%s/steps", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 3' % (tmp, tmp),
             False),
            ('mkdir("%s", 0777) = 0\nopenat(AT_FDCWD</>, "%s/steps", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 3' % (tmp, tmp),
             True),
            # Made, removed, then looked up again: anyone's name by then.
            ('mkdir("%s", 0700) = 0\nrmdir("%s") = 0\nopenat(AT_FDCWD</>, "%s/x", O_RDONLY) = -1 ENOENT' % (tmp, tmp, tmp),
             True),
            # Through her folder by path, whatever the call, even when the last name is not followed.
            ('newfstatat(AT_FDCWD</>, "%s/a/b", 0x1, AT_SYMLINK_NOFOLLOW) = 0' % hers, True),
            ('access("%s/a", R_OK) = -1 ENOENT' % hers, True),
            ('execve("%s/prog", ["prog"], 0x1 /* 3 vars */) = -1 ENOENT' % hers, True),
            ('openat(AT_FDCWD</>, "%s/libx.so", O_RDONLY|O_CLOEXEC) = -1 ENOENT' % hers, True),
            ('chdir("%s") = 0\nopenat(AT_FDCWD, "x", O_RDONLY) = 3' % hers, True),
            # A single name in her opened folder: followed is found, not followed is not.
            ('openat(3<%s>, "x", O_RDONLY) = 4' % hers, True),
            ('openat(3<%s>, "x", O_RDONLY|O_NOFOLLOW|O_DIRECTORY) = 4' % hers, False),
            ('newfstatat(3<%s>, "x", 0x1, AT_SYMLINK_NOFOLLOW) = 0' % hers, False),
            ('renameat(3<%s>, "x", 3<%s>, "x.untrusted-1") = 0' % (shared, shared), False),
            ('openat(AT_FDCWD</>, "%s/x", O_RDONLY|O_NOFOLLOW|O_DIRECTORY) = 4' % shared, False),
            # Root's programs whose interpreter or loader lies in her folder.
            ('execve("%s/script", ["script"], 0x1 /* 3 vars */) = 0' % bin_, True),
            ('execve("%s/elf", ["elf"], 0x1 /* 3 vars */) = 0' % bin_, True),
            ('execve("/bin/sh", ["sh"], 0x1 /* 3 vars */) = 0', False),
            # Root's own folders, and a process that gave up root.
            ('openat(AT_FDCWD</>, "%s/x", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 3' % bin_, False),
            ('setresuid(-1, 1001, -1) = 0\nopenat(AT_FDCWD</>, "%s/x", O_RDONLY) = 3' % hers, False),
            # What a look at every process reads of another uid's, and a name through where it stands.
            ('openat(AT_FDCWD</>, "/proc/%d/stat", O_RDONLY) = 3' % others, False),
            ('openat(AT_FDCWD</>, "/proc/%d/task/%d/comm", O_RDONLY) = 3' % (others, others), False),
            ('openat(AT_FDCWD</>, "/proc/%d/cwd/x", O_RDONLY) = 3' % others, True),
        ]
        for lines, found in rows:
            with self.subTest(lines=lines):
                trace = ["1 " + line for line in lines.split("\n")]
                self.assertEqual(bool(root_lookups.findings([(trace, "/")], root)), found)
        # A thread started by clone3 shares its process's descriptors: her folder one opened is the other's.
        trace = ['1 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_THREAD, exit_signal=0, stack=0x1}, 88) = 2',
                 '2 openat(AT_FDCWD</>, "%s", O_RDONLY|O_DIRECTORY|O_NOFOLLOW) = 7<%s>' % (bin_, bin_),
                 '1 openat(7<%s>, "x", O_RDONLY) = 8' % bin_]
        self.assertEqual(root_lookups.findings([(trace, "/")], root), [])


class Report(unittest.TestCase):
    def test_each_unreadable_shape_catches_the_line_it_was_once(self):
        # A shape that catches nothing would let its fault come back unseen.
        for shape, _, example in UNREADABLE:
            with self.subTest(shape=shape):
                self.assertIn((shape, example.splitlines()[-1]), unreadable(example))

    def test_a_torn_record_is_named_as_torn_and_by_the_full_disk(self):
        report = runpy.run_path(os.path.join(SOURCE, "scripts", "main-job-report.py"), run_name="report")
        with tempfile.TemporaryDirectory() as folder:
            notes = os.path.join(folder, "service.jsonl")
            with open(notes, "w", encoding="utf-8") as f:
                f.write('{"event": "listening"}\n{"event": "message", "path": "/updates/plugin_in')
            # (bytes free under which the disk counts as full, what is said of the records): a full
            # disk is the verdict's to say, with what to do; the count says it is not all.
            for full_below, words in ((0, "   (the service's record 2 is torn)\n"
                                          "== status notes the updater service received: 0\n"),
                                      (1 << 62, "== status notes the updater service recorded before the disk "
                                                "filled: 0\n")):
                with self.subTest(full_below=full_below):
                    report["show_notes"].__globals__["FULL_BELOW"] = full_below
                    shown = io.StringIO()
                    with contextlib.redirect_stdout(shown):
                        report["show_notes"](notes)
                    self.assertEqual(shown.getvalue(), words)


    def test_words_of_the_install_flags(self):
        report = types.SimpleNamespace(**runpy.run_path(os.path.join(SOURCE, "scripts", "main-job-report.py"),
                                                        run_name="report"))
        log = ("CPlugInInstallLibApp::PreparePlugInInstall: ImportCertificatesAndSetTrustVars returned 1\n"
               "CPlugInInstallLibApp::InstallRedist: (install Adobe) calling  InstallVisualStudioRunTimeTools returned 19\n")
        # (request, result, log, words)
        cases = [("/i 6318a727d31bc5d7", 8192, log, "0x2000 is set on every plain /i, which has no /ic import step"),
                 ("/ic 6318a727d31bc5d7", 8192, log, "0x2000: the /ic import step did not answer 0: the certificate "
                                                     "import succeeded, the VSTO runtime step answered 19 (present "
                                                     "already)"),
                 ("/ic 6318a727d31bc5d7", 8192, log.replace("returned 1", "returned 0"), "the certificate import failed"),
                 ("/ic 6318a727d31bc5d7", 0, log, "result 0 (0x0)")]
        for parameters, result, text, words in cases:
            with self.subTest(parameters=parameters, result=result):
                # The flags' words go to the details; the verdict says what was done in words alone.
                switch = parameters.split()[0]
                done, told = report.verdict(switch, result, parameters, text)
                self.assertTrue(done)
                self.assertEqual(told, "done: installed: Excel")
                said = "\n".join(report.result_details(switch, result, 255 if result > 255 else result, text))
                self.assertIn(words, said)
                self.assertNotIn("not imported", said)
                if not result:
                    self.assertNotIn("0x2000", said)

    def test_a_text_the_utility_knows_no_request_in_is_refused_in_words(self):
        # The utility's answers to a text without a switch (-1) or with none it knows (2), and to
        # an install without an identifier (2), each in words the user can act on.
        report = types.SimpleNamespace(**runpy.run_path(os.path.join(SOURCE, "scripts", "main-job-report.py"),
                                                        run_name="report"))
        unknown = 'not done: the utility knows no request in "%s" (./run.sh --help lists the requests)'
        cases = [("hello", -1, unknown % "hello"), ("hello /x", 2, unknown % "hello /x"),
                 ("/i", 2, "not done: /i names no add-in by its 16-character identifier (./run.sh --help lists them)"),
                 ("/ic abc", 2, "not done: /ic names no add-in by its 16-character identifier (./run.sh --help lists "
                                "them)"),
                 ("/q", 40, "not done: the utility answered 40 (see the details)")]
        for parameters, result, words in cases:
            with self.subTest(parameters=parameters):
                switch = next((s for s in report.SWITCHES if s in parameters), None)
                self.assertEqual(report.verdict(switch, result, parameters, ""), (False, words))

    def test_an_add_in_the_log_found_installed_is_said_found(self):
        # What the library logs of each add-in it found installed; Lightroom's says only what it
        # installs, once for each edition it was missing from.
        report = types.SimpleNamespace(**runpy.run_path(os.path.join(SOURCE, "scripts", "main-job-report.py"),
                                                        run_name="report"))
        found = {"PowerPoint": "VazuDuderUzazPowerPointAddin PlugIn::Install: already installed, skipping installation",
                 "Excel": "VazuDuderUzazExcelAddin PlugIn::Install: already installed, skipping installation",
                 "Word": "VazuDuderUzazWordAddin PlugIn::Install: already installed, skipping installation",
                 "Adobe": "Adobe PlugIn::Install: already installed, skipping installation",
                 "Lightroom": "CLightRoomPlugIn::Install()"}
        installing = {"Lightroom": "CLightRoomPlugIn::Install()\nLightRoom PlugIn::Install: not installed, proceeding "
                                   "with installation"}
        for name, identifier in report.ADD_INS:
            with self.subTest(name=name):
                parameters = "/i %s" % identifier
                for log, words in ((found[name], "done: found installed: %s" % name),
                                   (installing.get(name, "CPlugInBase::ScanForInstalledAddIn()"),
                                    "done: installed: %s" % name)):
                    self.assertEqual(report.verdict("/i", 8192, parameters, "[debug] %s\n" % log), (True, words))
                    # The add-in's note, above the verdict, says what the verdict says.
                    note = {"integrationGuid": identifier, "installerStatus": "PLUGIN_INSTALL_COMPLETED",
                            "operation": "INSTALL"}
                    self.assertEqual(report.note_words(note, "[debug] %s\n" % log),
                                     "found installed, left as it was" if "found" in words else "install completed")
        # Two named: each said as it was; an add-in found installed by another's line is not.
        parameters = "/i 6318a727d31bc5d7 facafed1e789dace"
        self.assertEqual(report.verdict("/i", 8192, parameters, found["Excel"]),
                         (True, "done: installed: Word; found installed: Excel"))
        self.assertEqual(report.verdict("/i", 8192, parameters, found["Excel"] + "\n" + found["Word"]),
                         (True, "done: found installed: Excel, Word"))


if __name__ == "__main__":
    unittest.main()
