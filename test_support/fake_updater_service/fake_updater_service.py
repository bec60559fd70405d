#!/usr/bin/python3
"""A stand-in for the suite's updater service on its named pipe, for tests and ./run.sh.

It listens on the Unix socket that stands for "\\\\.\\pipe\\<name>" (machine root + pipe name, or a
socket path), reads the 4-byte little-endian frames, decodes the IPC message inside (type and
payload behind 4-byte big-endian lengths) and the router Message in the payload with classes that
protoc generates from the schema files at start, and answers as the updater service does:

  * on every connection it announces itself ready with OPTIONS "/" and its origin (after an
    optional delay, or never);
  * it answers each request with the same msg_id, result SUCCESS and the request's payload;
  * after a SUBSCRIBE for a path named with --broadcast-on-set, each SET it answers is followed by
    a BROADCAST on that path carrying the SET's payload and its own origin.

It can also play a hostile service: --flood broadcasts of a foreign origin after the ready
message, --never-read (ready, then deaf), --drip-type-length (a message dripped a byte per frame
that stalls before its last byte; nothing is answered meanwhile) and --drop-after-requests (the
connection closed when a request arrives, the request unanswered).

Everything received is recorded as JSON lines (--record), with the checks the proxy must pass
written as "violation" records: nothing but SUBSCRIBE before the ready message, message ids that
start at 1 and grow in each client process (a process numbers its requests across its
connections; the next process starts at 1 again), SUBSCRIBE for each --expect-subscribe path
before the first forwarded request of a connection, and a PluginInstallerStatus payload on SET
"/updates/plugin_installer_status".
Only Debian's python3 with python3-protobuf is needed.
"""

import argparse
import hashlib
import json
import os
import signal
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

STATUS_PATH = "/updates/plugin_installer_status"
STATUS_TYPE = "qorv.protocol.integrations.PluginInstallerStatus"
PLAIN_NAME_MAX = 80


def pipe_socket_path(machine_root, name):
    """The socket file of a pipe name, as the stand-in for Windows names it."""
    folded = "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in name)
    folder = os.path.join(machine_root, "objects", "pipes") + "/"
    plain = (folded not in ("", ".", "..") and "/" not in folded and "\0" not in folded
             and len(folded.encode()) <= PLAIN_NAME_MAX)
    if plain:
        return folder + folded
    return folder + "h-" + hashlib.sha256(folded.encode()).hexdigest()[:40]


def bind_socket_file(server, path):
    """Binds to the socket file `path` through a descriptor of its folder, as the stand-in's clients
    connect: a socket address holds 107 bytes, a machine root may be longer. Returns that descriptor."""
    folder = os.open(os.path.dirname(path) or ".", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    server.bind("/proc/self/fd/%d/%s" % (folder, os.path.basename(path)))
    return folder


def generate_classes(args):
    """Runs protoc --python_out on the schema files; returns (message_pb2, integrations_pb2)."""
    gen = os.path.abspath(args.gen_dir or tempfile.mkdtemp(prefix="fake_updater_pb2_"))
    prefix = args.schema_prefix
    # The two files the service reads, with everything they import from the schema set.
    wanted = [prefix + "common_protocol/message.proto", prefix + "protocol/integrations.proto"]
    files = []
    while wanted:
        name = wanted.pop()
        if name in files:
            continue
        files.append(name)
        with open(os.path.join(args.source_root, name[len(prefix):]), encoding="utf-8") as source:
            for line in source:
                line = line.strip()
                if line.startswith("import ") and ('"' + prefix) in line:
                    wanted.append(line.split('"')[1])
    # Run in the output folder and name it "." : protoc reads a colon in --python_out as the end of
    # generator options, and a machine root may hold one.
    # Generated into a folder of their own and put in place whole: on a full disk protoc leaves
    # empty modules, which must never be where a later start imports from.
    work = "%s.new-%d" % (gen, os.getpid())
    os.makedirs(work)
    try:
        command = [args.protoc, args.proto_path, "--python_out=."] + sorted(files)
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=work)
        if result.returncode != 0:
            why = result.stdout.strip() or ("stopped by signal %d" % -result.returncode if result.returncode < 0
                                            else "exit status %d" % result.returncode)
            sys.exit("protoc failed: " + why)
        shutil.rmtree(gen, ignore_errors=True)  # an older run's, made whole the same way
        os.rename(work, gen)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.path.insert(0, gen)
    package = args.schema_prefix.strip("/").replace("/", ".")
    prefix = package + "." if package else ""
    import importlib
    message_pb2 = importlib.import_module(prefix + "common_protocol.message_pb2")
    integrations_pb2 = importlib.import_module(prefix + "protocol.integrations_pb2")
    return message_pb2, integrations_pb2


class Recorder:
    """One JSON line per event. A record that cannot be written whole (a full disk) is the last:
    the file then ends in a torn line, which tells its reader that the rest is missing, and the
    service goes on serving, as a service whose log could not be written would."""

    def __init__(self, path):
        self.lock = threading.Lock()
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644) if path else None
        self.lost = False

    def write(self, **record):
        record["time"] = time.time()
        line = json.dumps(record, sort_keys=True)
        with self.lock:
            if self.fd is None:
                print(line, flush=True)
                return
            if self.lost:
                return
            data = (line + "\n").encode("utf-8")
            try:
                # One write each: a short one is the disk filling, and nothing may follow it.
                self.lost = os.write(self.fd, data) != len(data)
            except OSError:
                self.lost = True


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def peer_pid(conn):
    """The process id of a connected client (0 when the system does not tell)."""
    try:
        return struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))[0]
    except OSError:
        return 0


def ipc_encode(payload, kind=b"protobuf"):
    return struct.pack(">I", len(kind)) + kind + struct.pack(">I", len(payload)) + payload


def ipc_decode(frame):
    if len(frame) < 4:
        raise ValueError("short frame")
    t = struct.unpack(">I", frame[:4])[0]
    kind = frame[4:4 + t]
    rest = frame[4 + t:]
    if len(kind) != t or len(rest) < 4:
        raise ValueError("truncated type")
    p = struct.unpack(">I", rest[:4])[0]
    payload = rest[4:4 + p]
    if len(payload) != p or len(rest) != 4 + p:
        raise ValueError("payload length does not match the frame")
    return kind, payload


class Service:
    def __init__(self, args, message_pb2, integrations_pb2):
        self.args = args
        self.pb = message_pb2
        self.integrations = integrations_pb2
        self.record = Recorder(args.record)
        self.connections = 0
        # By client process id: the last message id and the number of requests forwarded.
        self.last_id = {}
        self.forwarded = {}
        self.lock = threading.Lock()

    def send(self, conn, message, state=None):
        body = ipc_encode(message.SerializeToString())
        frame = struct.pack("<I", len(body)) + body
        if state is None:
            conn.sendall(frame)
        else:
            with state["send_lock"]:
                conn.sendall(frame)

    def flood(self, conn, number, state):
        """Broadcasts --flood messages of a foreign origin as fast as the pipe takes them."""
        m = self.pb.Message()
        m.verb = self.pb.Message.BROADCAST
        m.path = self.args.flood_path
        m.origin = self.args.flood_origin
        if self.args.flood_payload_bytes:
            status = self.integrations.PluginInstallerStatus()
            status.installer_error = "f" * self.args.flood_payload_bytes
            m.payload.Pack(status)
        body = ipc_encode(m.SerializeToString())
        frame = struct.pack("<I", len(body)) + body
        sent = 0
        try:
            while sent < self.args.flood:
                batch = min(256, self.args.flood - sent)
                with state["send_lock"]:
                    conn.sendall(frame * batch)
                sent += batch
        except OSError:
            pass
        self.record.write(event="flood_sent", connection=number, count=sent)

    def drip(self, conn, number, state):
        """Sends one IPC message a byte per frame, its type field --drip-type-length bytes long, and
        stalls before its last byte: a service stuck half-way through a message."""
        kind = b"t" * self.args.drip_type_length
        message = (struct.pack(">I", len(kind)) + kind + struct.pack(">I", self.args.drip_payload_length)
                   + b"\xff" * self.args.drip_payload_length)
        head = 4 + len(kind)
        sent = 0
        try:
            # The length and the type field, paced.
            for i in range(head):
                with state["send_lock"]:
                    conn.sendall(struct.pack("<I", 1) + message[i:i + 1])
                sent += 1
                if self.args.drip_interval_ms:
                    time.sleep(self.args.drip_interval_ms / 1000.0)
            # The payload's length and the payload as fast as the pipe takes them, a byte per
            # frame, all but the last byte.
            rest = message[head:-1]
            step = 4096
            for at in range(0, len(rest), step):
                piece = b"".join(struct.pack("<I", 1) + rest[i:i + 1] for i in range(at, min(at + step, len(rest))))
                with state["send_lock"]:
                    conn.sendall(piece)
                sent += min(step, len(rest) - at)
        except OSError:
            self.record.write(event="drip_cut", connection=number, bytes=sent)
            return
        self.record.write(event="drip_stalled", connection=number, bytes=sent, of=len(message))

    def ready(self, conn, number, state):
        if self.args.ready_delay_ms:
            time.sleep(self.args.ready_delay_ms / 1000.0)
        m = self.pb.Message()
        m.verb = self.pb.Message.OPTIONS
        m.path = "/"
        m.origin = self.args.origin
        with state["lock"]:
            try:
                self.send(conn, m, state)
            except OSError:
                return
            state["ready"] = True
        self.record.write(event="ready_sent", connection=number)
        if self.args.flood:
            threading.Thread(target=self.flood, args=(conn, number, state), daemon=True).start()
        if self.args.drip_type_length:
            threading.Thread(target=self.drip, args=(conn, number, state), daemon=True).start()

    def violation(self, number, what):
        self.record.write(event="violation", connection=number, what=what)

    def describe_payload(self, message):
        if not message.HasField("payload"):
            return None, None
        type_name = message.payload.TypeName()
        if type_name == STATUS_TYPE:
            status = self.integrations.PluginInstallerStatus()
            if message.payload.Unpack(status):
                from google.protobuf import json_format
                return type_name, json_format.MessageToDict(status)
        return type_name, None

    def check(self, number, state, message):
        verb = self.pb.Message.Verb.Name(message.verb)
        if message.verb == self.pb.Message.SUBSCRIBE and not message.msg_id:
            state["subscribed"].add(message.path)
            if state["forwarded"]:
                self.violation(number, "SUBSCRIBE %s after a forwarded request" % message.path)
            return
        with state["lock"]:
            ready = state["ready"]
        if not ready:
            self.violation(number, "%s %s before the ready message" % (verb, message.path))
        if not state["forwarded"]:
            for path in self.args.expect_subscribe:
                if path not in state["subscribed"]:
                    self.violation(number, "no SUBSCRIBE for %s before the first request" % path)
        state["forwarded"] = True
        try:
            msg_id = int(message.msg_id)
        except ValueError:
            self.violation(number, "msg_id %r is not a number" % message.msg_id)
            return
        peer = state["peer"]
        with self.lock:
            last = self.last_id.get(peer, 0)
            if self.forwarded.get(peer, 0) == 0 and msg_id != 1 and not self.args.any_first_id:
                self.violation(number, "first msg_id is %d, not 1" % msg_id)
            if msg_id <= last:
                self.violation(number, "msg_id %d does not grow (last %d)" % (msg_id, last))
            self.last_id[peer] = max(last, msg_id)
            self.forwarded[peer] = self.forwarded.get(peer, 0) + 1
        if message.verb == self.pb.Message.SET and message.path == STATUS_PATH:
            if message.payload.TypeName() != STATUS_TYPE:
                self.violation(number, "SET %s carries %r" % (STATUS_PATH, message.payload.TypeName()))

    def answer(self, conn, number, state, message):
        if message.verb == self.pb.Message.SUBSCRIBE and not message.msg_id:
            return
        # A service stuck in the middle of a message it drips sends nothing else.
        if self.args.drip_type_length:
            return
        if self.args.reply_delay_ms:
            time.sleep(self.args.reply_delay_ms / 1000.0)
        reply = self.pb.Message()
        reply.msg_id = message.msg_id
        reply.verb = message.verb
        reply.path = message.path
        reply.origin = self.args.origin
        reply.result.code = self.args.reply_code
        reply.result.what = self.args.reply_what
        if message.HasField("payload"):
            reply.payload.CopyFrom(message.payload)
        self.send(conn, reply, state)
        self.record.write(event="replied", connection=number, msg_id=message.msg_id)
        if message.verb == self.pb.Message.SET:
            for path in self.args.broadcast_on_set:
                if path in state["subscribed"]:
                    b = self.pb.Message()
                    b.verb = self.pb.Message.BROADCAST
                    b.path = path
                    b.origin = self.args.origin
                    if message.HasField("payload"):
                        b.payload.CopyFrom(message.payload)
                    self.send(conn, b, state)
                    self.record.write(event="broadcast_sent", connection=number, path=path)

    def serve_connection(self, conn, number, peer):
        state = {"ready": False, "forwarded": False, "subscribed": set(), "lock": threading.Lock(),
                 "send_lock": threading.Lock(), "peer": peer}
        if self.args.send_ready:
            threading.Thread(target=self.ready, args=(conn, number, state), daemon=True).start()
        if self.args.never_read:
            # Ready, then deaf: whatever the client writes stays in the pipe until it is full.
            threading.Event().wait()
        requests = 0
        try:
            while True:
                header = read_exact(conn, 4)
                if header is None:
                    break
                length = struct.unpack("<I", header)[0]
                if length > self.args.max_frame:
                    self.violation(number, "frame of %d bytes" % length)
                    break
                frame = read_exact(conn, length)
                if frame is None:
                    self.violation(number, "truncated frame")
                    break
                try:
                    kind, payload = ipc_decode(frame)
                except ValueError as e:
                    self.violation(number, "bad IPC message: %s" % e)
                    break
                message = self.pb.Message()
                try:
                    message.ParseFromString(payload)
                except Exception:
                    self.violation(number, "payload is not a Message")
                    continue
                with state["lock"]:
                    before_ready = not state["ready"]
                type_name, payload_json = self.describe_payload(message)
                self.record.write(event="message", connection=number, ipc_type=kind.decode("latin-1"),
                                  verb=self.pb.Message.Verb.Name(message.verb), path=message.path,
                                  msg_id=message.msg_id, origin=message.origin, before_ready=before_ready,
                                  payload_type=type_name, payload=payload_json)
                self.check(number, state, message)
                if not (message.verb == self.pb.Message.SUBSCRIBE and not message.msg_id):
                    requests += 1
                    if requests == self.args.drop_after_requests:
                        self.record.write(event="dropped", connection=number, msg_id=message.msg_id)
                        break
                self.answer(conn, number, state, message)
        except OSError:
            pass
        finally:
            conn.close()
            self.record.write(event="disconnect", connection=number)

    def run(self, path):
        if os.path.lexists(path):
            os.unlink(path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        folder = bind_socket_file(server, path)
        server.listen(16)
        self.record.write(event="listening", socket=path, pid=os.getpid())
        refused = 0
        try:
            while True:
                conn, _ = server.accept()
                if refused < self.args.refuse:
                    refused += 1
                    conn.close()
                    self.record.write(event="refused", count=refused)
                    continue
                self.connections += 1
                peer = peer_pid(conn)
                self.record.write(event="connect", connection=self.connections, pid=peer)
                threading.Thread(target=self.serve_connection, args=(conn, self.connections, peer),
                                 daemon=True).start()
        finally:
            server.close()
            try:
                os.unlink(os.path.basename(path), dir_fd=folder)
            except FileNotFoundError:
                pass
            os.close(folder)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_root = os.path.dirname(os.path.dirname(here))
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--socket", help="the socket path to listen on")
    where.add_argument("--pipe", help="the pipe name; the socket lies under the machine root")
    p.add_argument("--machine-root", default=os.environ.get("QORV_MACHINE_ROOT"),
                   help="machine root for --pipe (default: $QORV_MACHINE_ROOT)")
    p.add_argument("--record", help="file that receives one JSON record per event (default: stdout)")
    p.add_argument("--origin", default="fake_updater_service", help="origin of the service's messages")
    p.add_argument("--ready-delay-ms", type=int, default=0, help="wait before the ready message")
    p.add_argument("--no-ready", dest="send_ready", action="store_false", help="never send the ready message")
    p.add_argument("--refuse", type=int, default=0, help="close the first N connections at once")
    p.add_argument("--reply-delay-ms", type=int, default=0, help="wait before each reply")
    p.add_argument("--reply-code", type=int, default=1, help="result code of the replies (default SUCCESS)")
    p.add_argument("--reply-what", default="", help="result text of the replies")
    p.add_argument("--broadcast-on-set", action="append", default=[],
                   help="after each SET, broadcast its payload on this path (when subscribed)")
    p.add_argument("--expect-subscribe", action="append", default=[],
                   help="a path that must be subscribed before the first forwarded request")
    p.add_argument("--flood", type=int, default=0, help="after the ready message, broadcast this many messages")
    p.add_argument("--flood-path", default="/updates/status", help="the path of the flood's broadcasts")
    p.add_argument("--flood-origin", default="someone_else", help="the origin of the flood's broadcasts")
    p.add_argument("--flood-payload-bytes", type=int, default=0,
                   help="each flood broadcast carries a status whose error text has this many bytes")
    p.add_argument("--never-read", action="store_true", help="after the ready message, never read")
    p.add_argument("--drip-type-length", type=int, default=0,
                   help="after the ready message, drip a message with a type field this long and answer nothing")
    p.add_argument("--drip-payload-length", type=int, default=16, help="the dripped message's payload length")
    p.add_argument("--drip-interval-ms", type=int, default=0, help="pause after each byte of the dripped type field")
    p.add_argument("--drop-after-requests", type=int, default=0,
                   help="close a connection when its Nth request arrives, without answering it")
    p.add_argument("--any-first-id", action="store_true", help="do not insist on msg_id 1 first")
    p.add_argument("--max-frame", type=int, default=16 * 1024 * 1024)
    p.add_argument("--source-root", default=default_root, help="folder holding common_protocol/ and protocol/")
    p.add_argument("--protoc", default="protoc")
    p.add_argument("--proto-path", default=None, help="protoc's include argument (default --proto_path=qorv=<root>)")
    p.add_argument("--schema-prefix", default="qorv/", help="the name prefix of the schema files")
    p.add_argument("--gen-dir", help="folder for the generated classes (default: a new temporary folder)")
    args = p.parse_args()
    args.source_root = os.path.abspath(args.source_root)
    if args.proto_path is None:
        args.proto_path = "--proto_path=%s=%s" % (args.schema_prefix.rstrip("/"), args.source_root)
    if args.socket:
        path = args.socket
    else:
        if not args.machine_root:
            p.error("--pipe needs --machine-root or QORV_MACHINE_ROOT")
        path = pipe_socket_path(args.machine_root, args.pipe)
    message_pb2, integrations_pb2 = generate_classes(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    Service(args, message_pb2, integrations_pb2).run(path)


if __name__ == "__main__":
    main()
