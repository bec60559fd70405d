#!/usr/bin/env python3
"""Builds the files of an update server for tests and prints the route table that the HTTPS test
server (test_support/https_test_server) serves them with.

Reads one JSON object on standard input:

  {"out": "/folder",                      # body files go here
   "host": "https://127.0.0.1:1234",      # the pipeline host the documents name
   "update_path": "/pipeline/v2/update/p/win/live",   # folder of update.json and details.json
   "password": "pw", "iv_word": "abcdefgh",
   "encrypt": false,                      # serve update.json and details.json encrypted
   "build_id": 42, "version": "1.2.3", "branch": "main",
   "access_group": "<uuid>",              # details' keys.accessGroup (omitted when null)
   "summary": {...}, "details": {...},    # served as they are instead of the built documents
   "sign": true,                          # sign each depot with a fresh RSA key (openssl)
   "signing_key": "/folder/key.pem",      # or with this one (PEM private key; implies "sign")
   "depots": [{"name": "core", "size_hint": 0,
               "files": [{"name": "a.txt", "data_hex": "..."}],   # capsule writer's fields
               "old_files": [...],        # an older build: the delta from it is served too
               "capsule_extra": {...},    # capsule writer's fields (e.g. "key", "header_sha")
               "url": "...",              # the details' url (default "/depots/<name>")
               "details_extra": {...}}],  # merged into the depot's details entry
   "groups": [{"uuid": "...", "lastModified": 5, "iat": 5, "keys": [{...Key...}]}],
   "routes": {"/path": {...ROUTE...}}}    # merged over the built routes: scripted failures

Depots are capsules of the capsule writer; "<url>.xz" is made with `xz`, "<url>.delta-<old mac>"
with `xdelta3 -e -s old new`. Update documents are encrypted with AES-128-GCM without its tag: the
key is the first 16 characters of the hex SHA-256 of the password, the IV the first 24 characters
of the hex SHA-256 of the IV word.

Prints {"routes": {...}, "depots": {name: {"mac", "size", "path", "old_mac", "old_path",
"signatures"}}, "public_key": PEM or null, "summary": ..., "details": ...}.
"""

import copy
import hashlib
import json
import os
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
CAPSULE_WRITER = os.path.join(HERE, "..", "capsule_writer", "capsule_writer.py")


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def encrypt_document(text, password, iv_word):
    key = hashlib.sha256(password.encode()).hexdigest()[:32][:16].encode()
    iv = hashlib.sha256(iv_word.encode()).hexdigest()[:24].encode()
    sealed = AESGCM(key).encrypt(iv, text.encode(), None)
    return sealed[:-16]  # no tag travels


def write_whole(path, data, mode=0o644):
    """`data` (bytes or text) at `path`, written under a temporary name and renamed onto it: a
    failure (a full disk) leaves no half-written file that a later run would take as made."""
    temporary = path + ".partial"
    try:
        with open(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        os.replace(temporary, path)
    finally:
        if os.path.lexists(temporary):
            os.unlink(temporary)


def write_capsule(out, files, extra=None):
    recipe = {"kind": "v2", "out": out, "files": files}
    recipe.update(extra or {})
    subprocess.run([sys.executable, CAPSULE_WRITER], input=json.dumps(recipe).encode(), check=True)


def sign(path, key):
    digest = path + ".sha256"
    subprocess.run(["openssl", "dgst", "-sha256", "-binary", "-out", digest, path], check=True)
    sig = path + ".sig"
    subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-out", sig, digest], check=True)
    with open(sig, "rb") as f:
        return f.read().hex()


def build_site(recipe):
    """The site of `recipe`: the files written under its "out", and the object main() prints."""
    out = recipe["out"]
    os.makedirs(out, exist_ok=True)
    routes = {}
    result = {"depots": {}, "public_key": None}

    key = recipe.get("signing_key")
    if recipe.get("sign") and not key:
        key = os.path.join(out, "signer.pem")
        made = subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
                              check=True, capture_output=True)
        write_whole(key, made.stdout, 0o600)
    if key:
        pub = subprocess.run(["openssl", "pkey", "-in", key, "-pubout"], check=True, capture_output=True)
        result["public_key"] = pub.stdout.decode()

    details_depots = []
    for depot in recipe.get("depots", []):
        name = depot["name"]
        folder = os.path.join(out, "depots")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".capsule")
        write_capsule(path, depot["files"], depot.get("capsule_extra"))
        subprocess.run(["xz", "-k", "-f", "-6", path], check=True)
        url = depot.get("url", "/depots/" + name)
        route = url if url.startswith("/") else "/" + url.split("/", 3)[-1]
        info = {"mac": sha256_file(path), "size": os.path.getsize(path), "path": path,
                "old_mac": None, "old_path": None, "signatures": []}
        routes[route] = {"body_file": path}
        routes[route + ".xz"] = {"body_file": path + ".xz"}
        if depot.get("old_files") is not None:
            old = os.path.join(folder, name + ".old.capsule")
            write_capsule(old, depot["old_files"])
            info["old_mac"] = sha256_file(old)
            info["old_path"] = old
            delta = os.path.join(folder, name + ".delta")
            subprocess.run(["xdelta3", "-e", "-f", "-s", old, path, delta], check=True)
            routes[route + ".delta-" + info["old_mac"]] = {"body_file": delta}
        if key:
            info["signatures"] = [sign(path, key)]
        result["depots"][name] = info
        entry = {"name": name, "url": url, "size": info["size"], "mac": info["mac"],
                 "signatures": {"version": 1, "signatures": [{"signature": s} for s in info["signatures"]]}}
        entry.update(depot.get("details_extra", {}))
        details_depots.append(entry)

    summary = recipe.get("summary")
    if summary is None:
        summary = {"buildId": recipe.get("build_id", 42), "version": recipe.get("version", "1.0.0")}
    details = recipe.get("details")
    if details is None:
        details = {"buildId": recipe.get("build_id", 42), "version": recipe.get("version", "1.0.0"),
                   "branch": recipe.get("branch", "main"), "depots": details_depots}
        if recipe.get("access_group") is not None:
            details["keys"] = {"accessGroup": recipe["access_group"]}
    result["summary"] = summary
    result["details"] = details

    update_path = recipe.get("update_path", "/pipeline/v2/update/p/win/live")
    for doc_name, doc in (("update.json", summary), ("details.json", details)):
        text = json.dumps(doc)
        doc_path = os.path.join(out, doc_name)
        if recipe.get("encrypt"):
            write_whole(doc_path, encrypt_document(text, recipe.get("password", ""), recipe["iv_word"]))
        else:
            write_whole(doc_path, text)
        routes[update_path + "/" + doc_name] = {"body_file": doc_path}

    for group in recipe.get("groups", []):
        base = "/pipeline/v2/access/" + group["uuid"]
        content = {"accessGroup": group["uuid"], "lastModified": str(group.get("lastModified", 0)),
                   "keys": group.get("keys", [])}
        routes[base + "/content.json"] = {"body": json.dumps(content)}
        routes[base + "/iat.json"] = {"body": json.dumps({"lastModified": group.get("iat", group.get("lastModified", 0))})}

    for path, route in recipe.get("routes", {}).items():
        merged = copy.deepcopy(routes.get(path, {}))
        merged.update(route)
        routes[path] = merged
    result["routes"] = routes
    return result


def main():
    """Prints the site; a failure is told in one line on standard error (exit status 1)."""
    try:
        site = build_site(json.load(sys.stdin))
    except OSError as e:
        where = " (%s)" % e.filename if e.filename else ""
        print("make_update_site.py: %s%s" % (e.strerror or e, where), file=sys.stderr)
        return 1
    except subprocess.CalledProcessError as e:
        # The tool's own words went to standard error already, unless they were taken here.
        said = (e.stderr or b"").decode("utf-8", "replace").strip().splitlines()
        tool = e.cmd[1] if e.cmd[0] == sys.executable and len(e.cmd) > 1 else e.cmd[0]
        print("make_update_site.py: %s failed (exit status %d)%s" % (os.path.basename(tool), e.returncode,
              ": " + said[-1] if said else ""), file=sys.stderr)
        return 1
    json.dump(site, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
