"""What "installation.json" must hold for a record: Python's protobuf json_format with default
values printed, dumped by json with sorted keys and an indentation of 2.

usage: installation_oracle.py MODULE_DIR RECORD.bin
"""
import json
import sys

sys.path.insert(0, sys.argv[1])
from qorv.common_protocol import installer_pb2  # noqa: E402
from google.protobuf import json_format  # noqa: E402

record = installer_pb2.Installation()
with open(sys.argv[2], "rb") as f:
    record.ParseFromString(f.read())
value = json_format.MessageToDict(record, including_default_value_fields=True)
sys.stdout.buffer.write(json.dumps(value, sort_keys=True, indent=2, ensure_ascii=False).encode("utf-8"))
