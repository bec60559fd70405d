#!/usr/bin/env python3
"""The scripts a new user runs first (the main job and the update demo of ./run.sh), run as a user
would: on a machine root whose path is long and holds a space and non-ASCII letters, with Ctrl-C
typed in a terminal, with writes failing as on a full disk (a file-size limit on the run stands
for it), and with requests that fail.

    scripts_test.py [Class.test_name ...]     (QORV_BUILD_DIR: the build folder, default build/default)

Every wait is bounded and ends on what the scripts print or do, never on a guessed time.
"""

import glob
import os
import pty
import re
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAIN_JOB = os.path.join(SOURCE, "scripts", "run-main-job.sh")
UPDATE_DEMO = os.path.join(SOURCE, "scripts", "run-update-demo.sh")
LIMIT = 100  # seconds: the bound of every wait, far above what a run takes under load


def long_root(base):
    """A machine root of 120 characters, a space and non-ASCII letters among them: its pipe's
    socket path is longer than a socket address holds."""
    folder = os.path.join(base, "Ærøskøbing maskine ünïcödé ")
    root = folder + "r" * (120 - len(folder))
    assert len(root) == 120 and len((root + "/objects/pipes/quorvex_tovrin_updater").encode()) > 107
    return root


def environment(root, **extra):
    env = dict(os.environ, QORV_MACHINE_ROOT=root)
    env.setdefault("QORV_BUILD_DIR", os.path.join(SOURCE, "build", "default"))
    env.pop("QORV_BRAND_ENDPOINT", None)
    env.update(extra)
    return env


def run(script, root, *args, limit_kb=None, **extra):
    """Runs a script to its end; (exit status, standard output and error together). With limit_kb,
    no file may grow past that many KiB, and a write past it fails as on a full disk."""
    command = [script, *args]
    if limit_kb is not None:
        command = ["bash", "-c", "trap '' XFSZ; ulimit -f %d; exec \"$@\"" % limit_kb, "limited", *command]
    done = subprocess.run(command, env=environment(root, **extra), cwd=SOURCE, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=LIMIT)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def leftovers(root):
    """Temporaries a run should never leave behind."""
    found = []
    for pattern in ("**/*.tmp.*", "**/*.new", "**/*.partial"):
        found += glob.glob(os.path.join(glob.escape(root), pattern), recursive=True)
    return found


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

    def __init__(self, command, env):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            os.chdir(SOURCE)
            os.execvpe(command[0], command, env)
        self.output = b""

    def read_until(self, done, limit=LIMIT):
        """Reads until `done(text so far)` holds or the script ends; False when the bound passed."""
        until = time.monotonic() + limit
        while not done(self.text()):
            left = until - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.master], [], [], min(left, 1.0))
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # the script and everything on the terminal ended
                    return done(self.text())
                if not chunk:
                    return done(self.text())
                self.output += chunk
        return True

    def type(self, keys):
        os.write(self.master, keys)

    def wait(self):
        """Reads to the end and returns the exit status (128 + N for a signal)."""
        self.read_until(lambda _: False)
        until = time.monotonic() + LIMIT
        while time.monotonic() < until:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                os.close(self.master)
                return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)
            time.sleep(0.05)
        os.kill(self.pid, 9)
        raise AssertionError("the script did not end within %d s" % LIMIT)

    def text(self):
        return self.output.decode("utf-8", "replace").replace("\r\n", "\n")


class ScriptsTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="scripts-test-")
        self.root = long_root(self.base)
        self.system_temp = os.environ.get("TMPDIR", tempfile.gettempdir())

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.base], check=False)

    def assertNoTraceback(self, out):
        self.assertNotIn("Traceback", out, out)

    def assertNothingInSystemTemp(self):
        """A root holds everything a run wrote: the programs' temporaries stay in <root>/tmp."""
        self.assertEqual(glob.glob(os.path.join(glob.escape(self.system_temp), "com.qorv.*")), [])


class MainJob(ScriptsTest):
    def test_long_root_and_exit_status_per_request(self):
        # (arguments, exit status, what the result says in words)
        cases = [([], 0, "done: installed: Excel"),
                 (["/i", "0000000000000000"], 1, "not done: no add-in matches the identifier"),
                 (["bogus"], 1, "not done: the parameter text was refused"),
                 (["/q"], 0, "done: installed add-ins: Excel")]
        for args, status, words in cases:
            with self.subTest(args=args):
                code, out = run(MAIN_JOB, self.root, *args)
                self.assertEqual(code, status, out)
                self.assertNoTraceback(out)
                # The result in words comes first, right under the request.
                request = out.index("== pindrel")
                self.assertIn(words, out[request:].splitlines()[1], out)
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
        code, out = run(MAIN_JOB, self.root, "/q")
        self.assertEqual(code, 0, out)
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


class BothDemos(ScriptsTest):
    def test_root_too_long_for_the_paths_below_it_is_refused_in_one_line(self):
        root = os.path.join(self.base, *["ünïcödé " + "x" * 200] * 16)
        for script in (MAIN_JOB, UPDATE_DEMO):
            with self.subTest(script=os.path.basename(script)):
                code, out = run(script, root)
                self.assertEqual(code, 1, out)
                self.assertEqual(len(out.strip().splitlines()), 1, out)
                self.assertIn("bytes long", out)
                self.assertIn("QORV_MACHINE_ROOT", out)
                self.assertFalse(os.path.exists(root))


class UpdateDemo(ScriptsTest):
    def test_long_root_twice_own_brand_server(self):
        code, out = run(UPDATE_DEMO, self.root)
        self.assertEqual(code, 0, out)
        self.assertNoTraceback(out)
        self.assertIn("installed build: 2", out)
        # The installations' brand look-up went to the demo's own server, not to a port someone
        # else may hold.
        with open(os.path.join(self.root, "update-demo", "server", "records.jsonl"), encoding="utf-8") as f:
            self.assertRegex(f.read(), r'"scheme": "http", "method": "GET", "path": "/brand"')
        code, out = run(UPDATE_DEMO, self.root)
        self.assertEqual(code, 0, out)
        self.assertIn("the machine is up to date", out)
        self.assertNothingInSystemTemp()

    def test_ctrl_c_says_where_it_stopped_and_a_rerun_goes_on(self):
        try:
            for fd in os.openpty():
                os.close(fd)
        except OSError as e:
            self.skipTest("no terminal to be had here: %s" % e)
        brand = HoldingServer()
        try:
            env = environment(self.root, QORV_BRAND_ENDPOINT="http://127.0.0.1:%d/brand" % brand.port)
            terminal = Terminal([UPDATE_DEMO], env)
            # The installation asks the brand: the demo is then installing build 1.
            reached = terminal.read_until(lambda _: brand.connected.is_set())
            self.assertTrue(reached, terminal.text())
            before = len(terminal.text())
            terminal.type(b"\x03")
            status = terminal.wait()
        finally:
            brand.close()
        out = terminal.text()
        self.assertEqual(status, 130, out)
        self.assertNoTraceback(out)
        after = [line for line in out[before:].splitlines() if line.strip() and line.strip() != "^C"]
        self.assertEqual(len(after), 1, out[before:])
        self.assertRegex(after[0], r"stopped \(Ctrl-C\) while installing build 1; run the demo again \(./run.sh update\) to go on")
        code, out = run(UPDATE_DEMO, self.root)
        self.assertEqual(code, 0, out)
        self.assertIn("installed build: 2", out)

    def test_full_disk_one_line_nothing_left_and_a_rerun_completes(self):
        code, out = run(UPDATE_DEMO, self.root, limit_kb=50)
        self.assertEqual(code, 1, out)
        self.assertNoTraceback(out)
        last = out.strip().splitlines()[-1]
        self.assertRegex(last, r"^== the demo stopped while publishing build 1: .*File too large")
        self.assertNotIn("update host's log", out)  # the host did nothing wrong
        self.assertEqual(leftovers(self.root), [])
        code, out = run(UPDATE_DEMO, self.root)
        self.assertEqual(code, 0, out)
        self.assertIn("installed build: 2", out)


if __name__ == "__main__":
    unittest.main()
