#!/usr/bin/env python3
"""Test of pipeline_layers.py: the check's layers and arrows equal this test's own copy, and a tree
planted from the check's lists (a header and a source of every place of every layer, each including
every other place) is refused at exactly the arrows no layer may draw: up, or beside, with its
headers in the internal folder and again in the front door's. A front door header including an
internal one is refused, and nothing else of the front door's rule.

Usage: pipeline_layers_test.py [CMAKE MAKE_PROGRAM C_COMPILER CXX_COMPILER] (exits 1 naming each case that
went wrong)
"""
import json
import os
import pathlib
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pipeline_layers  # noqa: E402

# Kept here apart from the check: an entry dropped from (or added to) its lists fails this test.
PLACES = {"capsule/": "capsule", "download/": "download", "storage/": "storage", "keymaster/": "keymaster",
          "engine/": "engine",
          **dict.fromkeys(["pipeline_configuration", "download_timing", "access_group_info", "reporting_handler",
                           "pipeline_read_only_storage", "application_public_key", "temporary_files", "report_gate"],
                          "shared"),
          "depot_temporaries": "base", "depot_temporary_file": "base", "depot_verifier": "base", "depot_validators": "checks",
          **dict.fromkeys(["pipeline_storage", "pipeline_file_storage", "pipeline_storage_tools", "storage_error",
                           "country_region"], "storage"),
          "pipeline_urls": "download", "keymaster": "keymaster", "download/keymaster_jobs": "keymaster",
          "download/update_groups": "updates", "download/update_document_jobs": "updates",
          **dict.fromkeys(["pipeline", "pipeline_impl", "pipeline_impl_builder", "pipeline_impl_check",
                           "pipeline_impl_depots", "road_step", "features_config", "cache_manager",
                           "periodic_update_timer"], "engine")}
# Bottom up; each layer may include those below it but the ones beside it (capsule and checks
# beside each other, and both beside the storage).
ORDER = ["shared", "base", "capsule", "checks", "storage", "download", "keymaster", "updates", "engine"]
BESIDE = {("capsule", "checks"), ("checks", "capsule"), ("storage", "base"), ("storage", "capsule"),
          ("storage", "checks")}
ARROWS = {(a, b) for i, a in enumerate(ORDER) for b in ORDER[:i]} - BESIDE
FOUND = re.compile(r"^(\S+): (\w+) includes (\w+) \(([^)]+)\)$")


# Every spelling an include may take; each planted arrow takes the next one, so every layer is
# reached by each. A relative name from the including file's folder is a bare name beside it.
SPELLINGS = ('#include "pipeline/{name}"', '  #  include "pipeline/{name}"', '#include/**/"pipeline/{name}"',
             '%:include "pipeline/{name}"', '#include "{relative}"', '#include/**/<pipeline/{name}>')


def places():
    """{place: layer} of the check's own lists."""
    return dict({**pipeline_layers.LAYER_FOLDERS, **pipeline_layers.LAYER_FILES})


def file_of(place, suffix):
    return (place + "planted" if place.endswith("/") else place) + suffix


def write(folder, path, includes):
    """Writes `path` (from `folder`) including each of `includes` ({path: name after pipeline/}), the
    spellings taken in turn."""
    full = pathlib.Path(folder, path)
    full.parent.mkdir(parents=True, exist_ok=True)
    # Each file's text its own: GCC takes two files of one text and time under #pragma once as one.
    lines = (["#pragma once"] if path.endswith(".h") else []) + [f"// {path}"]
    for n, (target, name) in enumerate(sorted(includes.items())):
        relative = os.path.relpath(pathlib.Path(folder, target), full.parent)
        # A header of src/ has no name below pipeline/: it is reached by a relative one.
        spelling = SPELLINGS[n % len(SPELLINGS)] if name else '#include "{relative}"'
        lines.append(spelling.format(name=name, relative=relative))
    full.write_text("\n".join(lines) + "\n")


def reach(folder, compiler, pipeline=None):
    """What the compiler reads for each planted file below `folder` alone, as the check reads a
    build, the include folders those of `pipeline` (else `folder`)."""
    folder = pathlib.Path(os.path.realpath(folder))
    base = pathlib.Path(os.path.realpath(pipeline or folder))
    paths = [str(p) for p in sorted(folder.rglob("*")) if p.suffix in (".h", ".cpp")]
    command = [compiler, "-std=c++20"] + [f"-I{base / d}" for d in ("include", "internal/include", "src")]
    return pipeline_layers.compiler_reach(command, str(folder), paths)


def plant(folder, header_root):
    """Writes one header (below `header_root`) and one source per place, each including every other
    place's header, and a file of no layer including them all. Returns the {(file, included)} the
    check must name."""
    expected = set()
    headers = {place: f"{header_root}/{file_of(place, '.h')}" for place in places()}
    names = {place: file_of(place, ".h") for place in places()}
    allowed = {(a, b) for a, bs in pipeline_layers.MAY_INCLUDE.items() for b in bs}
    for root, suffix in ((header_root, ".h"), ("src", ".cpp")):
        for place, layer in places().items():
            path = f"{root}/{file_of(place, suffix)}"
            write(folder, path, {headers[p]: names[p] for p in places() if p != place})
            for other in places():
                if other != place and places()[other] != layer and (layer, places()[other]) not in allowed:
                    expected.add((path, headers[other]))
        write(folder, f"{root}/no_layer{suffix}", {headers[p]: names[p] for p in places()})
    return expected


def front_door_wrong(compiler):
    """What goes wrong with the front door's rule: a front door header includes one internal header
    and one of its own; an internal header and a source include internal ones (allowed); a product
    source outside the pipeline reaches an internal header and a header of src/ by relative names,
    another only the front door."""
    wrong = []
    with tempfile.TemporaryDirectory() as top:
        top = os.path.realpath(top)
        folder = pathlib.Path(top, "pipeline")
        planted = {"include/pipeline/door.h": ["internal/include/pipeline/inner.h", "include/pipeline/door_too.h"],
                   "include/pipeline/door_too.h": [], "include/pipeline/door_beside.h": ["src/step.h"],
                   "internal/include/pipeline/inner.h": ["internal/include/pipeline/download/deep.h",
                                                         "include/pipeline/door.h"],
                   "internal/include/pipeline/download/deep.h": [], "src/step.h": [],
                   "src/engine.cpp": ["internal/include/pipeline/inner.h", "include/pipeline/door.h"]}
        for name, includes in planted.items():
            write(folder, name, {i: i.split("pipeline/", 1)[1] if "pipeline/" in i else None for i in includes})
        for name, includes in {"elsewhere/src/sneaky.cpp": ["internal/include/pipeline/download/deep.h",
                                                            "src/step.h"],
                               "elsewhere/src/polite.cpp": ["include/pipeline/door_too.h"]}.items():
            path = pathlib.Path(top, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("".join(f'#include "{os.path.relpath(folder / i, path.parent)}"\n' for i in includes))
        read = reach(top, compiler, folder)
        ours = {p: r for p, r in read.items() if p.startswith(str(folder) + os.sep)}
        others = {p: r for p, r in read.items() if p not in ours}
        found = pipeline_layers.front_door_leaks(str(folder), ours)
        # What it reads through the internal header is named too.
        if found != ["include/pipeline/door.h: the front door includes an internal header "
                     f"(internal/include/pipeline/{name})" for name in ("download/deep.h", "inner.h")] + [
                "include/pipeline/door_beside.h: the front door includes an internal header (src/step.h)"]:
            wrong.append(f"the front door's leaks found: {found}")
        found = [line.split(": ", 1)[1] for line in pipeline_layers.outside_leaks(str(folder), others)]
        if found != ["reads the pipeline's internal header internal/include/pipeline/download/deep.h",
                     "reads the pipeline's internal header src/step.h"]:
            wrong.append(f"the outside's leaks found: {found}")
        if not pipeline_layers.judged(str(folder), ours, others):
            wrong.append("a front door including an internal header passed")
    return wrong


def layers_wrong(header_root, compiler):
    """What goes wrong with the layers on the tree planted with its headers below `header_root`."""
    wrong = []
    with tempfile.TemporaryDirectory() as folder:
        expected = plant(folder, header_root)
        read = reach(folder, compiler)
        found = set()
        for line in pipeline_layers.arrows_up(os.path.realpath(folder), read):
            match = FOUND.match(line)
            if not match:
                wrong.append(f"not understood: {line}")
                continue
            found.add((match.group(1), match.group(4)))
        for path, header in sorted(expected - found):
            wrong.append(f"not refused: {path} including {header}")
        for path, header in sorted(found - expected):
            wrong.append(f"refused though allowed: {path} including {header}")
        if not pipeline_layers.judged(os.path.realpath(folder), read, {}):
            wrong.append("the planted tree passed")
        for path, header in sorted(expected)[:1]:
            pipeline_layers.ALLOWED[(path, header)] = "planted"
            try:
                if any(line.startswith(f"{path}: ") and line.endswith(f"({header})")
                       for line in pipeline_layers.judged(os.path.realpath(folder), read, {})):
                    wrong.append("an allowed arrow was refused")
                if not any("no longer drawn" in line for line in pipeline_layers.judged(os.path.realpath(folder),
                                                                                        {}, {})):
                    wrong.append("an allowance that holds nothing passed")
            finally:
                del pipeline_layers.ALLOWED[(path, header)]
        for root in (header_root, "src"):
            for path in pathlib.Path(folder, root).rglob("*"):
                if path.is_file() and path.stem != "no_layer":
                    path.write_text(f"#pragma once\n// {path}\n")
        if pipeline_layers.arrows_up(os.path.realpath(folder), reach(folder, compiler)):
            wrong.append("a tree whose only includes are in a file of no layer was refused")
    return wrong


def unbuilt_wrong():
    """A build whose pipeline object is missing, one holding the object but no record of what its
    compile read, and no build at all each fail the check by name."""
    wrong = []
    with tempfile.TemporaryDirectory() as top:
        pathlib.Path(top, "pipeline/src").mkdir(parents=True)
        pathlib.Path(top, "pipeline/src/engine.cpp").write_text("")
        pathlib.Path(top, "other/src").mkdir(parents=True)
        for build, source in (("build", "pipeline"), ("recordless", "pipeline"), ("elsewhere", "other")):
            pathlib.Path(top, build).mkdir()
            pathlib.Path(top, build, "compile_commands.json").write_text(json.dumps([{
                "directory": os.path.join(top, build), "file": os.path.join(top, f"{source}/src/engine.cpp"),
                "command": f"c++ -c e.cpp -o {source}/CMakeFiles/qorv_{source}.dir/src/engine.cpp.o"}]))
        pathlib.Path(top, "other/src/engine.cpp").write_text("")
        pathlib.Path(top, "elsewhere/other/CMakeFiles/qorv_other.dir/src").mkdir(parents=True)
        pathlib.Path(top, "elsewhere/other/CMakeFiles/qorv_other.dir/src/engine.cpp.o").write_text("")
        pathlib.Path(top, "recordless/build.ninja").write_text("")
        obj = pathlib.Path(top, "recordless/pipeline/CMakeFiles/qorv_pipeline.dir/src/engine.cpp.o")
        obj.parent.mkdir(parents=True)
        obj.write_text("")
        for build, says in (("build", "not built"), ("recordless", "no dependency record"),
                            ("nothing", "compile_commands.json"), ("elsewhere", "no object of pipeline/src/")):
            failures = pipeline_layers.built_reach(os.path.join(top, "pipeline"), os.path.join(top, build))[2]
            if not any(says in line and ("engine.cpp" in line or build in ("nothing", "elsewhere"))
                       for line in failures):
                wrong.append(f"an unbuilt tree ({build}) did not fail by name: {failures}")
    return wrong


def main():
    wrong = []
    if places() != PLACES:
        wrong.append(f"the check's places differ: {places()} against {PLACES}")
    arrows = {(a, b) for a, bs in pipeline_layers.MAY_INCLUDE.items() for b in bs}
    if arrows != ARROWS:
        wrong.append(f"the check's arrows differ: {sorted(arrows)} against {sorted(ARROWS)}")
    if any(pipeline_layers.MAY_INCLUDE[b] - bs for bs in pipeline_layers.MAY_INCLUDE.values() for b in bs):
        wrong.append("a layer may include one that includes what the first may not: a read through it is "
                     "blamed on the first")
    compiler = sys.argv[4] if len(sys.argv) > 4 else "c++"
    for header_root in ("internal/include/pipeline", "include/pipeline"):
        wrong += [f"headers in {header_root}: {line}" for line in layers_wrong(header_root, compiler)]
    wrong += front_door_wrong(compiler) + unbuilt_wrong()
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
