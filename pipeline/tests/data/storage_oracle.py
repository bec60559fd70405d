"""What the pipeline's state files must hold, made with Python's protobuf json_format and json.

usage: storage_oracle.py MODULE_DIR MODE ARGS...
  print TYPE RECORD.bin   the state-file text of a record given in binary form
  keys RECORD.bin         keys.json for an AccessGroup: the record with the SHA-256 of each key
                          of version 1 under "keyDigests"
  channel RECORD.bin      pipeline.json for a Channel
  groups INPUT.json       groups.json for {"build": {id: uuid}, "application": [[uuid, stamp]], "additional": [...]}
  periodic RECORD.bin FILE  exit 0 when FILE parses to the record, as text and as JSON
  legacy OUT.json         writes a depository file in the legacy form (signatures as strings)
"""
import hashlib
import json
import os
import sys

sys.path.insert(0, sys.argv[1])
import updates_pb2  # noqa: E402
from google.protobuf import json_format  # noqa: E402


def load(type_name, path):
    record = getattr(updates_pb2, type_name)()
    with open(path, "rb") as f:
        record.ParseFromString(f.read())
    return record


def as_dict(record):
    return json_format.MessageToDict(record, including_default_value_fields=True)


def dump(value):
    sys.stdout.buffer.write(json.dumps(value, sort_keys=True, indent=2, ensure_ascii=False).encode("utf-8"))


mode = sys.argv[2]
if mode == "print":
    dump(as_dict(load(sys.argv[3], sys.argv[4])))
elif mode == "keys":
    record = load("AccessGroup", sys.argv[3])
    value = as_dict(record)
    value["keyDigests"] = {k.name: hashlib.sha256(k.key.encode("utf-8")).hexdigest()
                           for k in record.keys if k.version == 1}
    dump(value)
elif mode == "channel":
    dump({"currentChannel": as_dict(load("Channel", sys.argv[3]))})
elif mode == "groups":
    with open(sys.argv[3], encoding="utf-8") as f:
        groups_input = json.load(f)
    dump({
        "applicationGroups": [{"uuid": u, "lastModified": s} for u, s in groups_input["application"]],
        "additionalGroups": [{"uuid": u, "lastModified": s} for u, s in groups_input["additional"]],
        "buildGroups": groups_input["build"],
    })
elif mode == "periodic":
    record = load("PeriodicCheck", sys.argv[3])
    with open(sys.argv[4], encoding="utf-8") as f:
        text = f.read()
    parsed = json_format.Parse(text, updates_pb2.PeriodicCheck())
    sys.exit(0 if parsed == record and json.loads(text) == as_dict(record) else 1)
elif mode == "legacy":
    legacy = updates_pb2.LegacyDepository(version="3.1", build_id="legacy-7", branch="stable",
                                          access_group="ag", region="PL")
    depot = legacy.depots.add(name="drivers", state=updates_pb2.Depot.PRESENT, url="u", mac="m",
                              size=2**40, local_folder="C:\\d", required=True)
    depot.files.extend(["a.sys", "b.inf"])
    depot.depends_on.append("core")
    depot.signatures.version = 2
    depot.signatures.signatures.extend(["sig-one", "sig-two"])
    legacy.depots.add(name="core", state=updates_pb2.Depot.ABSENT)
    with open(sys.argv[3], "w", encoding="utf-8") as f:
        f.write(json_format.MessageToJson(legacy))
    # The service refuses a state file its group may write: the bits it writes, whatever the umask.
    os.chmod(sys.argv[3], 0o600)
else:
    sys.exit(2)
