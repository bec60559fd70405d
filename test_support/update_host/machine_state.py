#!/usr/bin/env python3
"""Prints what the update road left on a machine root as one JSON object, for tests to compare
before and after a run (Python's hashlib, json and sqlite3 read it independently of our code):

  {"files": {path under the product folder: sha256 hex},
   "records": {name: text or null},   # installation.json and the pipeline's state files
   "parsed": {name: bool},            # whether each present record is one JSON object
   "registry": {"KEY\\\\name": [type, data hex]},  # HKLM\\SOFTWARE\\Quorvex and the uninstall entries
   "cache": {"entries": n, "torn": [names]},       # depot cache entries whose bytes miss their MAC name
   "depots": {build: [files below depots/<build>]}}

usage: machine_state.py MACHINE_ROOT
"""

import hashlib
import json
import os
import shutil
import sqlite3
import sys
import tempfile

PRODUCT = os.path.join("drive_c", "Program Files", "VazuDuderUzaz")
DATA = os.path.join("drive_c", "ProgramData", "VazuDuderUzaz")
RECORDS = ["installation.json", "current.json", "next.json", "keys.json", "groups.json", "build_channels.json",
           "pipeline.json", "update_host_install.json"]
REGISTRY = ["MACHINE\\SOFTWARE\\Quorvex", "MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"]


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def files(root):
    found = {}
    base = os.path.join(root, PRODUCT)
    for folder, _, names in os.walk(base):
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, base)] = sha256(path)
    return found


def records(root):
    texts, parsed = {}, {}
    for name in RECORDS:
        path = os.path.join(root, DATA, name)
        try:
            with open(path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            texts[name] = None
            continue
        texts[name] = text
        try:
            parsed[name] = isinstance(json.loads(text), dict)
        except ValueError:
            parsed[name] = False
    return texts, parsed


def registry(root):
    path = os.path.join(root, "registry.db")
    if not os.path.exists(path):
        return {}
    # A writer killed part way leaves its log beside the database, which a reader must replay and
    # a read-only one cannot: the copy is read, and the machine's own files stay as they are.
    with tempfile.TemporaryDirectory() as folder:
        for suffix in ("", "-wal", "-journal"):
            if os.path.exists(path + suffix):
                shutil.copyfile(path + suffix, os.path.join(folder, "registry.db" + suffix))
        db = sqlite3.connect(os.path.join(folder, "registry.db"))
        try:
            # A store made by a process killed before it wrote its tables holds no value yet.
            tables = db.execute("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('keys', 'vals')")
            if tables.fetchone()[0] < 2:
                return {}
            rows = db.execute("""
                WITH RECURSIVE k(id, path) AS (SELECT id, name FROM keys WHERE parent = 0 AND name = 'MACHINE'
                  UNION ALL SELECT keys.id, k.path || '\\' || keys.name FROM keys JOIN k ON keys.parent = k.id)
                SELECT k.path, vals.name, vals.type, vals.data FROM vals JOIN k ON vals.key = k.id""").fetchall()
        finally:
            db.close()
    values = {}
    for key, name, kind, data in rows:
        if any(key.lower().startswith(prefix.lower()) for prefix in REGISTRY):
            values[key + "\\" + (name or "")] = [kind, (data or b"").hex()]
    return values


def cache(root):
    folder = os.path.join(root, DATA, "cache")
    entries, torn = 0, []
    if os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if len(name) != 64 or not os.path.isfile(path):
                continue  # a write cut short leaves "<mac>.XXXXXX", never looked up
            entries += 1
            if sha256(path) != name:
                torn.append(name)
    return {"entries": entries, "torn": torn}


def depots(root):
    folder = os.path.join(root, DATA, "depots")
    found = {}
    if os.path.isdir(folder):
        for build in sorted(os.listdir(folder)):
            names = []
            for sub, _, files in os.walk(os.path.join(folder, build)):
                names += [os.path.relpath(os.path.join(sub, f), os.path.join(folder, build)) for f in files]
            found[build] = sorted(names)
    return found


def main():
    root = sys.argv[1]
    texts, parsed = records(root)
    json.dump({"files": files(root), "records": texts, "parsed": parsed, "registry": registry(root),
               "cache": cache(root), "depots": depots(root)}, sys.stdout, sort_keys=True)


if __name__ == "__main__":
    main()
