#!/usr/bin/env python3
"""Writes depot capsules for tests: version 1, version 2 and single-file containers, keyed or
plain, xz-compressed or not, and hostile variants of them.

Reads one JSON object (or an array of them, written in turn: one start-up for many capsules) on
standard input and writes each container to its "out" path:

  {"kind": "v1" | "v2" | "single",
   "out": "/path/capsule",
   "key": {"name": "k1", "key": "<base64 of 16 bytes>"},   # optional (v2, single)
   "compression": "xz",                                      # optional (v2, single)
   "xz_preset": 6,                                           # optional
   "header_sha": "pw", "file_sha": "pw",                     # block passwords
   "header_extra": {...},                                    # merged into the header
   "files": [{"name": "a/b.txt", "mode": 420, "data_hex": "...", "link": "", "sha": "pw"}],
                                                             # or "data_path": a file to take

   "data_hex": "...",                                        # single: the file's content
   # hostile shapes:
   "magic": 0x12345678, "header_raw": "text", "index_raw": "text",
   "index_plain": true,      # index stored untransformed although a key is named
   "length_delta": {"<block number>": n},  # added to that block's length field
   "truncate": n}            # cut n bytes off the end

Block transformation follows the reader: compress with xz (when named), then encrypt with
AES-128-GCM without the tag, the IV being PBKDF2-HMAC-SHA512(password, salt=key name, 1000, 32).
"""

import base64
import hashlib
import json
import lzma
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = {"v1": 0x20170110, "v2": 0x20210506, "single": 0x20210521}


def transform(data, key, compression, password, preset=6):
    if compression == "xz":
        data = lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, preset=preset)
    if key is not None:
        iv = hashlib.pbkdf2_hmac("sha512", password.encode(), key["name"].encode(), 1000, 32)
        aes = AESGCM(base64.b64decode(key["key"]))
        data = aes.encrypt(iv, data, None)[:-16]  # the format carries no tag
    return data


def write(recipe):
    kind = recipe["kind"]
    key = recipe.get("key")
    compression = recipe.get("compression", "")
    blocks = []  # each: bytes of one length-prefixed block

    if kind in ("v2", "single"):
        header = {}
        if key is not None:
            header["key-id"] = key["name"]
            header["header-sha" if kind == "v2" else "file-sha"] = recipe.get(
                "header_sha" if kind == "v2" else "file_sha", "")
        if compression:
            header["compression"] = compression
        header.update(recipe.get("header_extra", {}))
        text = recipe["header_raw"] if "header_raw" in recipe else json.dumps(header)
        blocks.append(text.encode())
    # A v1 capsule knows no key and no compression.
    if kind == "v1":
        key, compression = None, ""

    if kind in ("v1", "v2"):
        index = {"files": [{k: v for k, v in f.items() if k not in ("data_hex", "data_path")}
                           for f in recipe["files"]]}
        text = (recipe["index_raw"] if "index_raw" in recipe else json.dumps(index)).encode()
        if recipe.get("index_plain"):
            blocks.append(text)
        else:
            blocks.append(transform(text, key, compression, recipe.get("header_sha", "")))
        for f in recipe["files"]:
            if f.get("link"):
                continue
            blocks.append(transform(content(f), key, compression, f.get("sha", "")))
    else:
        blocks.append(transform(content(recipe), key, compression,
                                recipe.get("file_sha", ""), recipe.get("xz_preset", 6)))

    out = bytearray(struct.pack("<I", recipe.get("magic", MAGIC[kind])))
    deltas = {int(k): v for k, v in recipe.get("length_delta", {}).items()}
    for i, block in enumerate(blocks):
        out += struct.pack("<I", (len(block) + deltas.get(i, 0)) & 0xFFFFFFFF)
        out += block
    if recipe.get("truncate"):
        del out[len(out) - recipe["truncate"]:]
    with open(recipe["out"], "wb") as f:
        f.write(out)


def content(item):
    if "data_path" in item:
        with open(item["data_path"], "rb") as f:
            return f.read()
    return bytes.fromhex(item.get("data_hex", ""))


def main():
    recipe = json.load(sys.stdin)
    for one in recipe if isinstance(recipe, list) else [recipe]:
        write(one)


if __name__ == "__main__":
    main()
