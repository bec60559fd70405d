#!/usr/bin/env python3
"""Test of pipeline_layers.py: the check's layers and arrows equal this test's own copy, and a tree
planted from the check's lists (a header and a source of every place of every layer, each including
every other place) is refused at exactly the arrows no layer may draw: up, or beside, with its
headers in the internal folder and again in the front door's. A front door header including an
internal one is refused, and nothing else of the front door's rule.

Usage: pipeline_layers_test.py (exits 1 naming each case that went wrong)
"""
import contextlib
import io
import os
import pathlib
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pipeline_layers  # noqa: E402

# Kept here apart from the check: an entry dropped from (or added to) its lists fails this test.
PLACES = {"capsule/": "capsule", "download/": "download", "storage/": "storage", "keymaster/": "keymaster",
          **dict.fromkeys(["pipeline_configuration", "download_timing", "access_group_info", "reporting_handler",
                           "pipeline_read_only_storage", "application_public_key", "temporary_files", "report_gate"],
                          "shared"),
          "depot_temporaries": "base", "depot_temporary_file": "base", "depot_verifier": "base", "depot_validators": "checks",
          **dict.fromkeys(["pipeline_storage", "pipeline_file_storage", "pipeline_storage_tools", "storage_error",
                           "country_region"], "storage"),
          "pipeline_urls": "download", "keymaster": "keymaster", "download/keymaster_jobs": "keymaster",
          "download/update_groups": "updates", "download/update_document_jobs": "updates",
          **dict.fromkeys(["pipeline", "pipeline_impl", "pipeline_impl_builder", "pipeline_impl_check",
                           "pipeline_impl_depots", "pipeline_impl_features", "road_step", "features_config", "cache_manager",
                           "periodic_update_timer"], "engine")}
# Bottom up; each layer may include those below it but the ones beside it (capsule and checks
# beside each other, and both beside the storage).
ORDER = ["shared", "base", "capsule", "checks", "storage", "download", "keymaster", "updates", "engine"]
BESIDE = {("capsule", "checks"), ("checks", "capsule"), ("storage", "base"), ("storage", "capsule"),
          ("storage", "checks")}
ARROWS = {(a, b) for i, a in enumerate(ORDER) for b in ORDER[:i]} - BESIDE
FOUND = re.compile(r"^(\S+): (\w+) includes (\w+) \(pipeline/([^)]+)\)$")


def places():
    """{place: layer} of the check's own lists."""
    return dict({**pipeline_layers.LAYER_FOLDERS, **pipeline_layers.LAYER_FILES})


def file_of(place, suffix):
    return (place + "planted" if place.endswith("/") else place) + suffix


def plant(folder, header_root):
    """Writes one header (below `header_root`) and one source per place, each including every other
    place's header (a source with the preprocessor's spacing), and a file of no layer including them
    all. Returns the {(file, included)} the check must name."""
    expected = set()
    headers = {place: file_of(place, ".h") for place in places()}
    for root, suffix, spelling in ((header_root, ".h", '#include "pipeline/{}"'),
                                   ("src", ".cpp", '  #  include "pipeline/{}"')):
        for place, layer in places().items():
            path = pathlib.Path(folder, root, file_of(place, suffix))
            path.parent.mkdir(parents=True, exist_ok=True)
            others = {p: h for p, h in headers.items() if p != place}
            path.write_text("\n".join(spelling.format(h) for h in others.values()) + "\n")
            for other, header in others.items():
                if places()[other] != layer and (layer, places()[other]) not in \
                        {(a, b) for a, bs in pipeline_layers.MAY_INCLUDE.items() for b in bs}:
                    expected.add((f"{root}/{file_of(place, suffix)}", header))
        free = pathlib.Path(folder, root, "no_layer" + suffix)
        free.write_text("\n".join(spelling.format(h) for h in headers.values()) + "\n")
    return expected


def front_door_wrong():
    """What goes wrong with the front door's rule: a front door header includes one internal header
    and one of its own; an internal header and a source include internal ones (allowed)."""
    wrong = []
    with tempfile.TemporaryDirectory() as folder:
        planted = {"include/pipeline/door.h": ["inner.h", "door_too.h"], "include/pipeline/door_too.h": [],
                   "internal/include/pipeline/inner.h": ["download/deep.h", "door.h"],
                   "internal/include/pipeline/download/deep.h": [], "src/engine.cpp": ["inner.h", "door.h"]}
        for name, includes in planted.items():
            path = pathlib.Path(folder, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("".join(f'#include "pipeline/{i}"\n' for i in includes))
        found = pipeline_layers.front_door_leaks(pathlib.Path(folder))
        if found != ["include/pipeline/door.h: the front door includes an internal header (pipeline/inner.h)"]:
            wrong.append(f"the front door's leaks found: {found}")
        sys.argv = ["pipeline_layers.py", folder]
        with contextlib.redirect_stdout(io.StringIO()):
            if pipeline_layers.main() != 1:
                wrong.append("a front door including an internal header passed")
    return wrong


def layers_wrong(header_root):
    """What goes wrong with the layers on the tree planted with its headers below `header_root`."""
    wrong = []
    with tempfile.TemporaryDirectory() as folder:
        expected = plant(folder, header_root)
        lines = pipeline_layers.arrows_up(pathlib.Path(folder))
        found = set()
        for line in lines:
            match = FOUND.match(line)
            if not match:
                wrong.append(f"not understood: {line}")
                continue
            found.add((match.group(1), match.group(4)))
        for path, header in sorted(expected - found):
            wrong.append(f"not refused: {path} including {header}")
        for path, header in sorted(found - expected):
            wrong.append(f"refused though allowed: {path} including {header}")
        sys.argv = ["pipeline_layers.py", folder]
        with contextlib.redirect_stdout(io.StringIO()):
            refused = pipeline_layers.main()
        if refused != 1:
            wrong.append("the planted tree passed")
        for root in (header_root, "src"):
            for path in pathlib.Path(folder, root).rglob("*"):
                if path.is_file() and path.name != "no_layer.h" and path.name != "no_layer.cpp":
                    path.write_text("")
        if pipeline_layers.arrows_up(pathlib.Path(folder)):
            wrong.append("a tree whose only includes are in a file of no layer was refused")
    return wrong


def main():
    wrong = []
    if places() != PLACES:
        wrong.append(f"the check's places differ: {places()} against {PLACES}")
    arrows = {(a, b) for a, bs in pipeline_layers.MAY_INCLUDE.items() for b in bs}
    if arrows != ARROWS:
        wrong.append(f"the check's arrows differ: {sorted(arrows)} against {sorted(ARROWS)}")
    for header_root in ("internal/include/pipeline", "include/pipeline"):
        wrong += [f"headers in {header_root}: {line}" for line in layers_wrong(header_root)]
    wrong += front_door_wrong()
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
