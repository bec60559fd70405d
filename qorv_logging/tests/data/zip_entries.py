#!/usr/bin/env python3
"""What Python's zipfile reads from archives: the reference the ZIP reader is compared with.

Reads archive paths on standard input, one a line, and writes one JSON object a line for each:
  {"entries": {"<name as hex>": "<bytes as hex>" | null}}   null: zipfile refuses that entry
  {"entries": null}   zipfile has no single reading of the archive (see below)
Names are the directory's raw bytes; of two entries of one name, the later one counts.

An archive gets no reading where zipfile and a plain reader may rightly see different entries:
zipfile cannot open it, more than one end record signature lies where the end record is looked for,
data before the archive shifts every offset (zipfile allows for that), or the directory holds
another number of entries than the end record says. An entry whose local header spells the same
name bytes under another name-encoding flag is left out (zipfile decodes before comparing).
"""

import io
import json
import struct
import sys
import zipfile

END_SIGNATURE = b"PK\x05\x06"


def raw_name(info):
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def local_name(data, info):
    at = info.header_offset
    name_length = struct.unpack("<H", data[at + 26:at + 28])[0]
    return data[at + 30:at + 30 + name_length]


def reading(data):
    if data[-(22 + 65535):].count(END_SIGNATURE) != 1:
        return None
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
        end = zipfile._EndRecData(io.BytesIO(data))
    except Exception:
        return None
    infos = archive.infolist()
    if end is None or end[zipfile._ECD_ENTRIES_TOTAL] != len(infos):
        return None
    if end[zipfile._ECD_LOCATION] != end[zipfile._ECD_OFFSET] + end[zipfile._ECD_SIZE]:
        return None  # data before the archive, or a gap zipfile reads as such
    entries = {}
    for info in infos:
        name = raw_name(info)
        try:
            entries[name.hex()] = archive.read(info).hex()
        except zipfile.BadZipFile as error:
            if "File name in directory" in str(error) and local_name(data, info) == name:
                entries.pop(name.hex(), None)
            else:
                entries[name.hex()] = None
        except Exception:
            entries[name.hex()] = None
    return entries


def main():
    for line in sys.stdin:
        with open(line.rstrip("\n"), "rb") as f:
            print(json.dumps({"entries": reading(f.read())}), flush=True)


if __name__ == "__main__":
    main()
