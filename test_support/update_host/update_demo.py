#!/usr/bin/env python3
"""The update road on the default machine root, shown step by step.

Prepares the machine root (a test CA among its trusted roots, the feature cache with deltas on),
starts the HTTPS test server on 127.0.0.1 and publishes build 1 of a small product signed by a key
of the demo's own (the machine trusts it from trust/update-keys/ambitplus.pem), then drives the
update host through the updates routes: check now, download, install. Then build 2 is published
with deltas against build 1 and the road runs again. Shown: the states as they change, download
progress, and what was installed (files, registry values, installation.json). A machine that
already has build 2 is found up to date.

    update_demo.py --host <qorv_update_host> --machine-root <root>
"""

import argparse
import ctypes
import ctypes.util
import errno
import json
import os
import re
import shutil
import signal
import sqlite3
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.dirname(HERE)
SERVER = os.path.join(SUPPORT, "https_test_server", "https_test_server.py")
MAKE_SITE = os.path.join(SUPPORT, "update_server", "make_update_site.py")
sys.path.insert(0, os.path.join(os.path.dirname(SUPPORT), "scripts"))
import feature_cache  # noqa: E402  (the flag cache, written whole)
UPDATE_PATH = "/pipeline/v2/update/ambitplus4/win/public"
ACCESS_GROUP = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa"
DATA = "drive_c/ProgramData/VazuDuderUzaz"
# The demo's own waits (its tests bound a run by them), each on the event it means: the update
# server's line that it listens, and each state or end of the updater the host is asked to wait
# for. Each bound is one only a hung process reaches: on an idle machine each of these takes a
# second or less, and load slows them many times, never hundreds.
SERVER_START_S = 300
HOST_WAIT_S = 300
PRODUCT = "drive_c/Program Files/VazuDuderUzaz"
# What each state the endpoint broadcasts means, said beside its name.
STATE_WORDS = {
    "INVALID": "no state yet", "INITIALIZING": "starting", "NO_UPDATES": "no update to take",
    "CHECKING_FOR_UPDATES": "asking the update server", "UPDATE_AVAILABLE": "a new build is offered",
    "FEATURE_KEYS_AVAILABLE": "new feature keys, no new build", "UPDATE_DOWNLOADING": "downloading the new build",
    "UPDATE_UNPACKING": "checking and unpacking what was downloaded", "UPDATE_READY": "ready to install",
    "UPDATE_INSTALLING": "the updater is installing it", "RESTARTING": "restarting",
    "DEPOTS_DOWNLOADING": "downloading depots of the installed build", "UPDATER_ERROR": "the update failed",
    "UNSUPPORTED_OS_ERROR": "this system is not supported"}
DEPOT_WORDS = {
    "ABSENT": "not here", "REQUESTED": "to be downloaded", "DOWNLOADING_SIGNATURE": "downloading its signature",
    "SIGNATURE_PRESENT": "its signature is here", "VERIFYING": "checking its signature", "VERIFIED": "signature good",
    "PRESENT": "unpacked, ready to install", "INVALID": "unusable"}
# States in which the pipeline has begun the download of an offered build by itself.
DOWNLOAD_BEGUN = ("UPDATE_DOWNLOADING", "UPDATE_UNPACKING", "UPDATE_READY", "UPDATER_ERROR")
# The routes the demo asks, in words.
ROUTE_WORDS = {"/updates/check_now": "check now", "/updates/download": "download", "/updates/install": "install",
               "/updates/reset": "restart the pipeline, as a restart of the service would"}
# Registry value types (winnt.h) the demo shows as text or numbers.
REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD = 1, 2, 3, 4, 7, 11


def clear(folder):
    """Removes `folder` whole; the first error that kept something of it (files another user left,
    a read-only folder) is raised with its own reason and path."""
    errors = []
    # rmtree names a file below the top by its last name only: the path it was at is kept instead.
    shutil.rmtree(folder, onerror=lambda function, path, info: errors.append((path, info[1])))
    # Only nothing at the name is cleared: one this user cannot look at raises its own reason.
    try:
        os.lstat(folder)
    except FileNotFoundError:
        return
    for path, error in errors:
        if isinstance(error, OSError) and not isinstance(error, FileNotFoundError):
            raise OSError(error.errno, error.strerror, path)
    raise OSError(errno.ENOTEMPTY, os.strerror(errno.ENOTEMPTY), folder)


def write_whole(path, text):
    """`text` at `path`, written under a temporary name and renamed onto it, so that a failure (a
    full disk) leaves nothing half-written that a later run would read."""
    temporary = path + ".partial"
    try:
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(temporary, path)
    finally:
        if os.path.lexists(temporary):
            os.unlink(temporary)


class _Vfs(ctypes.Structure):
    # sqlite3_vfs up to version 3, as sqlite3.h lays it out.
    _fields_ = [("iVersion", ctypes.c_int), ("szOsFile", ctypes.c_int), ("mxPathname", ctypes.c_int),
                ("pNext", ctypes.c_void_p), ("zName", ctypes.c_char_p), ("pAppData", ctypes.c_void_p)] + \
               [(name, ctypes.c_void_p) for name in (
                   "xOpen", "xDelete", "xAccess", "xFullPathname", "xDlOpen", "xDlError", "xDlSym", "xDlClose",
                   "xRandomness", "xSleep", "xCurrentTime", "xGetLastError", "xCurrentTimeInt64",
                   "xSetSystemCall", "xGetSystemCall", "xNextSystemCall")]


_FULL_PATHNAME = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p)
_AS_GIVEN = "qorv-as-given"
_kept = []  # the VFS and its callback live as long as the process


@_FULL_PATHNAME
def _name_as_given(vfs, name, size, out):
    if len(name) + 1 > size:
        return 14  # SQLITE_CANTOPEN
    ctypes.memmove(out, name + b"\0", len(name) + 1)
    return 0


def _as_given_vfs():
    """The unix VFS with its names taken as given: it makes every name absolute and resolves links,
    "/proc/self/fd/N" included, back to the long path, which SQLite refuses past 512 bytes. The
    registry's own reader does the same."""
    if not _kept:
        library = ctypes.CDLL(ctypes.util.find_library("sqlite3") or "libsqlite3.so.0")
        library.sqlite3_vfs_find.restype = ctypes.POINTER(_Vfs)
        library.sqlite3_vfs_find.argtypes = [ctypes.c_char_p]
        library.sqlite3_vfs_register.argtypes = [ctypes.POINTER(_Vfs), ctypes.c_int]
        unix = library.sqlite3_vfs_find(b"unix")
        if not unix:
            raise sqlite3.OperationalError("no unix VFS in SQLite")
        vfs = _Vfs.from_buffer_copy(unix.contents)
        vfs.pNext = None
        vfs.zName = _AS_GIVEN.encode()
        vfs.xFullPathname = ctypes.cast(_name_as_given, ctypes.c_void_p).value
        if library.sqlite3_vfs_register(ctypes.byref(vfs), 0) != 0:
            raise sqlite3.OperationalError("the VFS for long paths could not be registered")
        _kept.extend([library, vfs])
    return _AS_GIVEN


def open_registry(root):
    """The registry of `root` read-only, opened through its folder's descriptor: a short name at
    every root length. The folder stays open with the connection (returned beside it)."""
    folder = os.open(root, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        name = "/proc/self/fd/%d/registry.db" % folder
        return sqlite3.connect("file:%s?mode=ro&vfs=%s" % (name, _as_given_vfs()), uri=True), folder
    except BaseException:
        os.close(folder)
        raise


# Every program the demo starts runs in a session of its own: the terminal's Ctrl-C reaches the
# demo alone, which ends them itself, so none of them stops half-way or writes a traceback.
def openssl(*args, cwd=None):
    subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=cwd, start_new_session=True)


def certificates_usable(folder):
    """Whether `folder` holds what the demo's server and machine take from it: a CA, and a server
    certificate signed by it, valid for a day more, that pairs with its key."""
    try:
        # Relative names in the folder: openssl's own path buffers are shorter than a long root.
        openssl("verify", "-CAfile", "ca.pem", "-attime", str(int(time.time()) + 86400), "server.pem", cwd=folder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
        return True
    except (OSError, subprocess.CalledProcessError, ssl.SSLError):
        return False


def make_certificates(folder):
    """A CA and a certificate for 127.0.0.1 signed by it, kept for later runs. Made in a folder of
    their own and put in place whole once they are checked, so a run that fails half way leaves
    nothing a later run takes as made."""
    if certificates_usable(folder):
        return
    work = folder + ".new"
    for old in (work, folder):
        clear(old)
    os.makedirs(work)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "30", "-subj", "/CN=Qorv Update Demo CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=work)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=work)
    with open(os.path.join(work, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    # A serial of its own: -CAcreateserial names a serial file after the CA's full path, which
    # openssl cannot do for a long root.
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-set_serial", "0x" + os.urandom(16).hex(), "-out", "server.pem", "-days", "30", "-extfile", "server.ext",
            cwd=work)
    if not certificates_usable(work):
        raise DemoFailure("openssl made certificates that do not verify (in %s)" % work)
    os.rename(work, folder)


def core_files(build):
    manifest = {"installer": {"product": {"guid": "{demo-core}", "name": "Demo Core"},
                              "files": [{"source": "app", "destination": "{backend_root}"}]}}
    payload = "".join("line %d%s\n" % (i, " build %d" % build if i == 777 else "") for i in range(20000))
    files = [("manifest.json", json.dumps(manifest)), ("app/readme.txt", "build %d\n" % build),
             ("app/payload.txt", payload)]
    return [{"name": n, "mode": 0o644, "data_hex": d.encode().hex()} for n, d in files]


class HostSession:
    """One update host process, fed a request at a time; every line it writes is shown in words as
    it comes. A quiet one shows the answers and errors, not the broadcasts."""

    def __init__(self, host, port, log_path, quiet=False):
        self.quiet = quiet
        self.log = open(log_path, "a", encoding="utf-8")
        self.process = subprocess.Popen([host, "--pipeline-host", "https://127.0.0.1:%d" % port],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True,
                                        bufsize=1, start_new_session=True)
        self.last_state = None
        self.last_error = None
        self.last_progress = None
        self.held = None  # lines held back until a request's answer is shown

    def __enter__(self):
        return self

    def __exit__(self, kind, *exc):
        if kind is not None and self.process.poll() is None:
            # Ctrl-C or a failure of the demo itself: nothing more of this host is worth showing.
            self.process.kill()
            self.process.wait()
        self.close()

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            for line in self.process.stdout:
                self.show(line)
            self.process.wait()
        self.log.close()
        return self.process.returncode

    def send(self, line):
        self.process.stdin.write(json.dumps(line) + "\n")
        self.process.stdin.flush()

    def until(self, done):
        """Shows lines until `done(line)` holds; that line, or None when the host ended first."""
        for text in self.process.stdout:
            line = self.show(text)
            if line is not None and done(line):
                return line
        return None

    def request(self, line):
        path = line.get("set") or line.get("get")
        self.send(line)
        # What the host broadcasts before its answer is what the request set going: shown after
        # the answer, as a reader takes cause and effect.
        self.held = []
        try:
            answer = self.until(lambda l: l.get("answer") == path) or {}
        finally:
            held, self.held = self.held, None
        # Not after a key or a failure: the line that says it is the last.
        for text in held:
            print(text)
        return answer

    def say(self, text, answer=False):
        if self.held is not None and not answer:
            self.held.append(text)
        else:
            print(text)

    def wait_state(self, states, what, since_last_wait=False):
        print("   waiting for %s (at most %d s)" % (what, HOST_WAIT_S))
        line = {"wait": "/updates/status", "state": states, "timeout_ms": HOST_WAIT_S * 1000}
        if since_last_wait:
            line["since"] = "last wait"
        self.send(line)
        line = self.until(lambda l: l.get("waited") == "/updates/status") or {}
        if not line.get("ok"):
            print("   (%s did not come in time)" % what)
            return None
        return (line.get("payload") or {}).get("state")

    def wait_updater(self):
        print("   waiting for the updater to install the build (at most %d s)" % HOST_WAIT_S)
        self.send({"wait": "updater", "timeout_ms": HOST_WAIT_S * 1000})
        line = self.until(lambda l: l.get("waited") == "updater") or {}
        if not line.get("ok"):
            print("   (the updater did not end in time)")

    def show(self, text):
        try:
            l = json.loads(text)
        except ValueError:
            return None
        if "answer" in l and l["answer"] != "/updates/info":
            path = l["answer"]
            answer = "accepted" if l.get("ok") else "refused (%s)" % l.get("what")
            if not l.get("ok") and path == "/updates/download" and self.last_state in DOWNLOAD_BEGUN:
                # The pipeline downloads an offered build by itself: the request came after it began.
                answer += ", as the download had begun by itself"
            self.say("   asked: %s (%s): %s" % (ROUTE_WORDS.get(path, path), path, answer), answer=True)
        elif l.get("broadcast") == "/updates/status" and not self.quiet:
            s = l.get("payload") or {}
            state = s.get("state", "INVALID")
            progress = s.get("progress")
            if progress and state == "UPDATE_DOWNLOADING":
                shown = "      downloading %5.1f%%  %s of %s bytes" % (progress.get("percent", 0),
                                                                       progress.get("download_size", 0),
                                                                       progress.get("expected_size", 0))
                if shown != self.last_progress:  # the same progress again says nothing new
                    self.say(shown)
                self.last_progress = shown
            elif state != self.last_state:
                if s.get("error_code"):
                    self.last_error = "%s: %s" % (s.get("error_code"), s.get("error_message"))
                    self.say("   status: %s (%s)" % (state, self.last_error))
                else:
                    self.say("   status: %s%s" % (state, words(STATE_WORDS, state)))
            self.last_state = state
        elif l.get("broadcast") in ("/updates/next/depot/info", "/updates/depot/info") and not self.quiet:
            d = l.get("payload") or {}
            state = d.get("state", "INVALID")  # the JSON form leaves out a zero enum
            self.say("      depot %s of build %s: %s%s" % (d.get("name"), d.get("build_id"), state,
                                                         words(DEPOT_WORDS, state)))
        elif "updater" in l:
            self.say("   updater: %s" % updater_words(l))
        elif l.get("answer") == "/updates/info":
            p = l.get("payload") or {}
            version = " (version %s)" % p["version"] if p.get("version") else ""
            self.say("   installed build: %s%s" % (p.get("build_id") or "none", version), answer=True)
        elif "error" in l:
            self.say("   update host: %s" % l["error"])
        return l


def words(table, name):
    """" (what `name` means)" from `table`, or "" for a name it does not hold."""
    return " (%s)" % table[name] if name in table else ""


def updater_words(line):
    """What the update host's updater line says: the build and how each of its depots fared."""
    build = line.get("build_id")
    depots = ", ".join("depot %s %s" % (d.get("depot"), "installed" if d.get("installed") else "not installed")
                       for d in line.get("depots") or [])
    resumed = "; it finished an installation a stopped run had begun" if line.get("resumed") else ""
    if line["updater"] == "installed":
        return "installed build %s (%s%s)" % (build, depots or "no depot to install", resumed)
    if line["updater"] == "failed":
        return "failed to install build %s (%s%s; see the update host's log)" % (build, depots or "no depot installed",
                                                                                 resumed)
    return "%s build %s" % (line["updater"], build)


class Demo:
    def __init__(self, host, root):
        self.host = host
        self.root = root
        self.work = os.path.join(root, "update-demo")
        self.server = None
        self.port = 0
        self.http_port = 0
        self.step = "preparing the machine root"
        runs = os.path.join(root, "runs")
        os.makedirs(runs, exist_ok=True)
        # To the nanosecond: two demos in one second must not share one log.
        now = time.time_ns()
        stamp = time.strftime("%Y%m%dT%H%M%S", time.gmtime(now // 10**9)) + ".%09dZ" % (now % 10**9)
        self.host_log = os.path.join(runs, stamp + "-update-host.log")

    def prepare(self):
        make_certificates(os.path.join(self.work, "ca"))
        trust = os.path.join(self.root, "trust", "Root")
        os.makedirs(trust, exist_ok=True)
        shutil.copyfile(os.path.join(self.work, "ca", "ca.pem"), os.path.join(trust, "qorv-update-demo-ca.pem"))
        cache = os.path.join(self.root, DATA, "features_cache.json")
        try:
            flags = feature_cache.read(cache)
        except ValueError as e:
            raise DemoFailure("the feature cache %s does not read (%s): remove it and run the demo again" % (cache, e))
        if "xdelta_enabled" not in flags.setdefault("featureFlags", []):
            flags["featureFlags"].append("xdelta_enabled")
            feature_cache.write(cache, flags)
        print("   the demo's certificate authority is trusted in %s" % trust)
        print("   updates may come as deltas: switched on in the feature cache %s" % cache)

    def start_server(self):
        folder = os.path.join(self.work, "server")
        clear(folder)
        os.makedirs(folder)
        self.routes_file = os.path.join(folder, "routes.json")
        self.records = os.path.join(folder, "records.jsonl")
        write_whole(self.routes_file, json.dumps({"routes": {}}))
        ca = os.path.join(self.work, "ca")
        command = [sys.executable, SERVER, "--cert", os.path.join(ca, "server.pem"), "--key",
                   os.path.join(ca, "server.key"), "--routes", self.routes_file, "--record", self.records, "--plain"]
        if os.environ.get("QORV_TEST_STOP_AT_START"):
            # A test's hold: the server stops before it runs, until the test continues it.
            command = ["/bin/sh", "-c", 'kill -STOP $$ && exec "$@"', "sh"] + command
        self.server = subprocess.Popen(command, start_new_session=True)
        until = time.monotonic() + SERVER_START_S
        while not self.port:
            if os.path.exists(self.records):
                for line in open(self.records, encoding="utf-8"):
                    try:
                        r = json.loads(line)
                    except ValueError:
                        continue
                    if r.get("event") == "listening":
                        self.port = r["https_port"]
                        self.http_port = r["http_port"]
            if self.port:
                break
            if self.server.poll() is not None:
                raise DemoFailure("the update server (%s) ended before it listened" % SERVER)
            if time.monotonic() > until:
                raise DemoFailure("the update server (%s, process %d) hangs: it did not say it listens within %d s"
                                  % (SERVER, self.server.pid, SERVER_START_S))
            time.sleep(0.05)
        print("   update server: https://127.0.0.1:%d" % self.port)

    def stop_server(self):
        if self.server:
            self.server.kill()
            self.server.wait()

    def publish(self, build, old_build=None):
        depot = {"name": "core", "files": core_files(build), "details_extra": {"required": True}}
        if old_build:
            depot["old_files"] = core_files(old_build)
        recipe = {"out": os.path.join(self.work, "server", "site%d" % build), "update_path": UPDATE_PATH,
                  "sign": True, "build_id": build, "version": "3.%d" % build, "access_group": ACCESS_GROUP,
                  "groups": [{"uuid": ACCESS_GROUP, "lastModified": 1,
                              "keys": [{"name": "k1", "version": 1, "lastModified": "1", "key": "m"}]}],
                  "depots": [depot]}
        self.step = "publishing build %d" % build
        made = subprocess.run([sys.executable, MAKE_SITE], input=json.dumps(recipe), text=True,
                              capture_output=True, check=True, start_new_session=True)
        site = json.loads(made.stdout)
        keys = os.path.join(self.root, "trust", "update-keys")
        os.makedirs(keys, exist_ok=True)
        write_whole(os.path.join(keys, "ambitplus.pem"), site["public_key"])
        write_whole(self.routes_file, json.dumps({"routes": site["routes"]}))
        forms = "whole and xz-compressed" + (", and as a delta against build %d" % old_build if old_build else "")
        print("== published build %d on the update server (its depot %s); its signing key is trusted in %s"
              % (build, forms, keys))

    def start_host(self, quiet=False):
        """The update host, driven one request at a time; its log goes to the run's log file."""
        return HostSession(self.host, self.port, self.host_log, quiet)

    def installed_build(self):
        self.step = "reading the installed build"
        with self.start_host(quiet=True) as host:
            answer = host.request({"get": "/updates/info"})
        return ((answer.get("payload") or {}).get("build_id")) or ""

    def road(self, build):
        """Check now, then download and install as the pipeline's state asks: after an interrupted
        run the pipeline may already hold the downloaded build (UPDATE_READY). Raises RoadFailure
        unless `build` ends installed."""
        self.step = "checking for build %s" % build
        with self.start_host() as host:
            host.request({"set": "/updates/check_now"})
            state = host.wait_state(["UPDATE_AVAILABLE", "UPDATE_READY", "NO_UPDATES", "FEATURE_KEYS_AVAILABLE",
                                     "UPDATER_ERROR", "UNSUPPORTED_OS_ERROR"], "the check's answer")
            if state == "UPDATE_AVAILABLE":
                self.step = "downloading build %s" % build
                host.request({"set": "/updates/download"})
                # The pipeline starts the download by itself: its end may come before the request.
                state = host.wait_state(["UPDATE_READY", "UPDATER_ERROR"], "the download's end", since_last_wait=True)
            if state == "UPDATE_READY":
                self.step = "installing build %s" % build
                host.request({"set": "/updates/install", "type": "qorv.protocol.updates.InstallUpdate",
                              "payload": {"is_automatic": False}})
                host.wait_updater()
                host.request({"set": "/updates/reset"})
            elif state in ("NO_UPDATES", "FEATURE_KEYS_AVAILABLE"):
                print("   nothing to install")
            info = host.request({"get": "/updates/info"})
            code = host.close()
            error = host.last_error
        installed = (info.get("payload") or {}).get("build_id") or "none"
        # The demo stops at the first build that did not come: a road after it would only fail
        # again and bury the line that says what to do.
        if code != 0:
            ended = "ended by signal %s" % signal.Signals(-code).name if code < 0 else "exit status %d" % code
            raise RoadFailure("the update host failed (%s)" % ended)
        if installed != str(build):
            raise RoadFailure("build %d is not installed (installed: %s; the road ended in %s%s)"
                              % (build, installed, state or "no answer", ", last error " + error if error else ""))

    def downloads_since(self, mark, old_build=None):
        """The depots the server was asked for since record `mark`, in words: "core (xz-compressed)"."""
        shown = []
        for i, line in enumerate(open(self.records, encoding="utf-8")):
            if i < mark:
                continue
            r = json.loads(line)
            if r.get("event") == "request" and r.get("path", "").startswith("/depots/"):
                name, _, form = r["path"].split("/")[-1].partition(".")
                if form == "xz":
                    form = "xz-compressed"
                elif form.startswith("delta-"):
                    form = "a delta against build %s" % old_build if old_build else "a delta"
                shown.append("%s (%s)" % (name, form or "whole"))
        return ", ".join(shown) or "nothing"

    def record_count(self):
        return sum(1 for _ in open(self.records, encoding="utf-8"))

    def show_machine(self):
        product = os.path.join(self.root, PRODUCT)
        print("== installed files under %s" % product)
        if not os.path.isdir(product):
            print("   none")
        for folder, _, files in os.walk(product):
            for name in sorted(files):
                path = os.path.join(folder, name)
                shown = ""
                if name.endswith("readme.txt"):
                    shown = ": " + open(path, encoding="utf-8", errors="replace").read().strip()
                print("   %s (%d bytes)%s" % (os.path.relpath(path, product), os.path.getsize(path), shown))
        print("== registry values under HKLM\\SOFTWARE\\Quorvex")
        folder = None
        try:
            db, folder = open_registry(self.root)
            rows = db.execute("""
                WITH RECURSIVE k(id, path) AS (SELECT id, name FROM keys WHERE parent = 0 AND name = 'MACHINE'
                  UNION ALL SELECT keys.id, k.path || '\\' || keys.name FROM keys JOIN k ON keys.parent = k.id)
                SELECT k.path, vals.name, vals.type, vals.data FROM vals JOIN k ON vals.key = k.id
                WHERE k.path LIKE 'MACHINE\\SOFTWARE\\Quorvex%' ORDER BY k.path, vals.name""").fetchall()
            for path, name, kind, data in rows:
                value = registry_words(kind, data)
                value = value if len(value) <= 64 else value[:64] + "..."
                # The stand-in's own name of the machine hive is HKLM's.
                print("   HKLM%s: %s = %s" % (path[len("MACHINE"):], name or "(default)", value))
            db.close()
        except (sqlite3.Error, OSError) as e:
            print("   (registry not readable: %s)" % (failure_reason(e) if isinstance(e, OSError) else e))
        finally:
            if folder is not None:
                os.close(folder)
        record = os.path.join(self.root, DATA, "installation.json")
        print("== what the installer recorded (%s)" % record)
        try:
            with open(record, encoding="utf-8") as f:
                doc = json.load(f)
            for f in doc.get("files", []):
                print("   file   %s" % f.get("path"))
            for f in doc.get("folders", []):
                print("   folder %s" % f.get("path"))
            product = doc.get("product") or {}
            if product:
                version = " version %s" % product["version"] if product.get("version") else ""
                print("   product: %s %s%s" % (product.get("name") or "(no name)", product.get("guid", ""), version))
            for key, value in sorted(doc.items()):
                # The other lists (services, shortcuts, uninstall commands, ...): how many, when any.
                if key not in ("files", "folders", "product") and value:
                    print("   %s: %s" % (key, len(value) if isinstance(value, (list, dict)) else value))
        except FileNotFoundError:
            print("   none: nothing is installed")
        except (OSError, ValueError) as e:
            print("   (not readable: %s)" % (failure_reason(e) if isinstance(e, OSError) else e))


def registry_words(kind, data):
    """A registry value as a reader takes it: text, a number, a list, or what binary data it is."""
    if kind in (REG_SZ, REG_EXPAND_SZ):
        return data.decode("utf-16-le", "replace").rstrip("\0")
    if kind == REG_MULTI_SZ:
        return "; ".join(t for t in data.decode("utf-16-le", "replace").split("\0") if t)
    if kind in (REG_DWORD, REG_QWORD) and len(data) == (4 if kind == REG_DWORD else 8):
        return str(int.from_bytes(data, "little"))
    return "(binary data, %d bytes)" % len(data)


class DemoFailure(Exception):
    """A failure of the demo's own driver (not of the update host), told in one line."""


class RoadFailure(DemoFailure):
    """A road that did not end with its build installed, told in one line with the host's log."""


# What each helper the demo runs was to make, for the line that says it could not.
HELPER_WORDS = {"make_update_site.py": "the build's update site could not be made",
                "openssl": "openssl could not make the demo's certificates"}


def failure_reason(error):
    """One line on why a step of the demo's own failed."""
    if isinstance(error, subprocess.CalledProcessError):
        # The helper's own last words say more than its exit status.
        output = error.stderr or error.output or ""
        if isinstance(output, bytes):
            output = output.decode("utf-8", "replace")
        lines = [line.strip() for line in output.splitlines() if line.strip()]
        # The first system error told (a helper's helper may have failed first) is the cause.
        causes = [m.group(1) for m in (re.match(r"^[\w.]*Error: \[Errno \d+\] (.*)$", l) for l in lines) if m]
        program = os.path.basename(str(error.cmd[1] if error.cmd[0] == sys.executable else error.cmd[0]))
        told = causes[0] if causes else lines[-1] if lines else "exit status %d" % error.returncode
        if told.startswith(program + ": "):  # a helper that names itself in its line
            told = told[len(program) + 2:]
        return "%s: %s" % (HELPER_WORDS.get(program, "%s failed" % program), told)
    if isinstance(error, OSError):
        where = " (%s)" % error.filename if error.filename else ""
        return "%s%s" % (error.strerror or error, where)
    return str(error)


FULL_BELOW = 1 << 20  # bytes free under which a failed step is put down to a full disk


def free_bytes(folder):
    """Bytes free to an unprivileged writer on the disk of `folder`, None when unknown."""
    try:
        st = os.statvfs(folder)
    except OSError:
        return None
    return st.f_bavail * st.f_frsize


# The key as run-update-demo.sh hands it on: a key that came while Python started (with the key
# ignored) reached the script alone.
KEY_HANDED_ON = signal.SIGUSR1


taking_keys = True


def interrupted(signum, frame):
    # The first Ctrl-C ends the demo; the cleanup after it runs undisturbed by a second one, or by
    # the same key handed on. The handler stays: a key due while it was set to be ignored would be
    # told on standard error as "ignored due to race condition".
    global taking_keys
    if taking_keys:
        taking_keys = False
        raise KeyboardInterrupt


def main():
    demo = args = None
    code = 130
    # The key is ignored until the `try` below holds it (run-update-demo.sh starts Python so): a key
    # anywhere in the demo, its start, its failure's line and its end included, is said in one line.
    global taking_keys
    try:
        # The one handed on first: a key that reached both Python and the script is taken as one.
        signal.signal(KEY_HANDED_ON, interrupted)
        signal.signal(signal.SIGINT, interrupted)
        # Each line as it happens, also to a pipe (`./run.sh update | tee`) or a log being read.
        sys.stdout.reconfigure(line_buffering=True)
        parser = argparse.ArgumentParser()
        parser.add_argument("--host", required=True)
        parser.add_argument("--machine-root", required=True)
        parser.add_argument("--status-file")
        args = parser.parse_args()
        os.environ["QORV_MACHINE_ROOT"] = args.machine_root
        demo = Demo(args.host, args.machine_root)
        print("== machine root: %s" % args.machine_root)
        code = told(demo, args.machine_root)
        # signal() first runs a handler still due: a key that came before this line is taken here,
        # inside the `try`, and none after it.
        signal.signal(signal.SIGINT, interrupted)
        taking_keys = False
    except KeyboardInterrupt:
        step = demo.step if demo else "preparing the machine root"
        print("\n== stopped (Ctrl-C) while %s; run the demo again (./run.sh update) to go on from there" % step)
        code = 130
    finally:
        # Ignored from here by the system, not by the handler: Python's own end puts back the
        # default action of a signal it handles, and the key handed on would then end it.
        taking_keys = False
        # Held back while the handlers change: a key that came between one change's look at the keys
        # due and the change itself would be told as "ignored due to race condition"; once ignored,
        # a key held back is dropped.
        keys = {KEY_HANDED_ON, signal.SIGINT}
        signal.pthread_sigmask(signal.SIG_BLOCK, keys)
        signal.signal(KEY_HANDED_ON, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, keys)
        if demo:
            demo.stop_server()
    if args and args.status_file:
        leave_status(args.status_file, code)
    return code


def leave_status(path, code):
    """Writes `code` over the file run-update-demo.sh made at `path` (the script may miss the demo's
    own exit status: a key that came as the demo ended interrupts its wait). Nothing is made anew:
    the file, made at this length, needs no room on a full disk, and no link is followed."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.pwrite(fd, b"%3d\n" % code, 0)
    except OSError:
        pass  # the script then takes the status it saw
    finally:
        os.close(fd)


def told(demo, root):
    """Runs the demo; a failure is said in one line with what to do (the exit status 1)."""
    try:
        return run(demo)
    except (DemoFailure, OSError, subprocess.CalledProcessError) as e:
        reason = failure_reason(e)
        full = isinstance(e, OSError) and e.errno in (errno.ENOSPC, errno.EDQUOT) or "No space left" in reason
        free = free_bytes(root)
        if not full and free is not None and free < FULL_BELOW:
            # A helper that ran out of space often blames what it could not write whole.
            reason += " (the disk of the machine root is full: %d KiB free)" % (free // 1024)
            full = True
        if full:
            hint = "; free some space and run the demo again (./run.sh update) to go on from there"
        elif isinstance(e, RoadFailure):
            hint = ("; the update host's log: %s; run the demo again (./run.sh update) to go on from there"
                    % demo.host_log)
        else:
            hint = ""
        print("== the demo stopped while %s: %s%s" % (demo.step, reason, hint))
        return 1


def run(demo):
    demo.prepare()
    demo.step = "starting the update server"
    demo.start_server()
    # Installations ask a brand service: the demo's own server answers it (no brand route: the
    # default brand), so no port the demo does not own can hold it up.
    os.environ.setdefault("QORV_BRAND_ENDPOINT", "http://127.0.0.1:%d/brand" % demo.http_port)
    installed = demo.installed_build()
    if installed == "2":
        demo.publish(2, 1)
        demo.step = "checking for build 2"
        print("== the road again: check now")
        with demo.start_host() as host:
            host.request({"set": "/updates/check_now"})
            state = host.wait_state(["NO_UPDATES", "FEATURE_KEYS_AVAILABLE", "UPDATE_AVAILABLE", "UPDATE_READY",
                                     "UPDATER_ERROR", "UNSUPPORTED_OS_ERROR"], "the check's answer")
        if state not in ("NO_UPDATES", "FEATURE_KEYS_AVAILABLE"):
            raise RoadFailure("build 2 is installed, yet the check answered %s" % (state or "nothing in time"))
        result = "the machine is up to date: build 2 is installed and the server offers nothing newer"
    else:
        if installed != "1":
            demo.publish(1)
            mark = demo.record_count()
            print("== the road for build 1: check now, download, install")
            demo.road(1)
            print("   downloaded from the update server: %s" % demo.downloads_since(mark))
            demo.show_machine()
        demo.publish(2, 1)
        mark = demo.record_count()
        print("== the road for build 2: check now, download, install")
        demo.road(2)
        print("   downloaded from the update server: %s" % demo.downloads_since(mark, 1))
        demo.show_machine()
        result = "build 2 is installed; run it again: the machine is then up to date"
    # The result closes the demo, as the main job's verdict closes the job.
    print("   the update host's log: %s" % demo.host_log)
    print("== done: %s" % result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
