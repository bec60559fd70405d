#!/usr/bin/env python3
"""The pipeline's rooms as layers, bottom up, each a folder below the headers' folders and src/ (the
same name in each): shared/, the definitions every layer shares (the configuration, the reporting
handler, an access group, the storage's read-only face the decoders take keys from: headers of the
front door, named one by one; the temporary files' rules, the report gate); depot_file/ (the depot
temporaries, the depot file and the digest and RSA verifier it uses); capsule/ (the decoders) and
validators/ (the checks of a depot's digest), neither knowing the other; storage/ (and the
storage's two headers of the front door, named one by one); download/ (the groups, the depot job
and the servers' addresses); keymaster/ with its jobs; check/, the update check's groups and
document jobs, which queue the keymaster's jobs; and the top level, the engine (pipeline_impl and
its parts, its builder, the features, the cache and the timer). A source or header of a layer
includes nothing of a layer above it or beside it, and no two rooms (folders) include each other,
however many steps round: a second folder of one layer, or an arrow on the allow-list, may not
close a ring. A file in a folder no layer holds fails too. Apart from the layers, the front door:
a header of include/pipeline/ (what other libraries include) includes none of
internal/include/pipeline/ (which the build shows to the library alone), else it would hand them
an internal header after all.

What is judged is what the compiler read, not how an include is spelt: a source's headers are the
build's dependency record of its object (`ninja -t deps`; a unity batch's member as compiled alone),
a header's are what the compiler reads for it alone (its -M), so a bare or relative name, a comment
inside the directive or a digraph all count. Each file read is placed by its real path. A file is
blamed for every file it reads, through whatever header: the layers may include what the layers
they include may, so a forbidden read marks a forbidden include on the way (named there too).
A source outside the pipeline (product code of other libraries) reads no internal header and no
header of src/ at all, however it names one.

Usage: pipeline_layers.py PIPELINE_FOLDER BUILD_DIR
Prints every arrow the layers forbid and the allow-list below does not hold, and exits 1; exits 0
when there is none. A pipeline source not built yet fails the check (build everything first)."""
import concurrent.futures
import json
import os
import pathlib
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "cmake"))
import product_objects  # noqa: E402

SHARED, DEPOT_FILE, CAPSULE, VALIDATORS, STORAGE = "shared", "depot_file", "capsule", "validators", "storage"
DOWNLOAD, KEYMASTER, CHECK, ENGINE = "download", "keymaster", "check", "engine"
# What each layer may include of the others.
MAY_INCLUDE = {SHARED: set(), DEPOT_FILE: {SHARED}, CAPSULE: {SHARED, DEPOT_FILE}, VALIDATORS: {SHARED, DEPOT_FILE},
               STORAGE: {SHARED}, DOWNLOAD: {SHARED, DEPOT_FILE, CAPSULE, VALIDATORS, STORAGE}}
MAY_INCLUDE[KEYMASTER] = MAY_INCLUDE[DOWNLOAD] | {DOWNLOAD}
MAY_INCLUDE[CHECK] = MAY_INCLUDE[KEYMASTER] | {KEYMASTER}
MAY_INCLUDE[ENGINE] = MAY_INCLUDE[CHECK] | {CHECK}
# The front door and the internal headers, and the sources; a header's name below either folder is
# what follows "pipeline/" in an include.
PUBLIC, INTERNAL = pathlib.PurePosixPath("include/pipeline"), pathlib.PurePosixPath("internal/include/pipeline")
ROOTS = (PUBLIC, INTERNAL, pathlib.PurePosixPath("src"))


# Each layer's folder below the headers' folders and src/; "" is the top level, the engine's.
LAYER_FOLDERS = {"shared/": SHARED, "depot_file/": DEPOT_FILE, "capsule/": CAPSULE, "validators/": VALIDATORS,
                 "storage/": STORAGE, "download/": DOWNLOAD, "keymaster/": KEYMASTER, "check/": CHECK, "": ENGINE}
# The front door's headers of the top level that are not the engine's, by name without the suffix:
# other libraries spell these names, so they stay where they are. Their sources are in their
# layers' folders.
LAYER_FILES = {
    **dict.fromkeys(["pipeline_configuration", "download_timing", "access_group_info", "reporting_handler",
                     "pipeline_read_only_storage", "application_public_key"], SHARED),
    **dict.fromkeys(["pipeline_storage", "storage_error"], STORAGE),
}


def folder_of(name):
    """The folder of a name below either headers' folder or src/ ("download/"), "" at the top."""
    parts = pathlib.PurePosixPath(name).parts
    return parts[0] + "/" if len(parts) > 1 else ""


def layer_of(name):
    """The layer of a header below either headers' folder or a source below src/, or None in a
    folder no layer holds."""
    return LAYER_FILES.get(str(pathlib.PurePosixPath(name).with_suffix(""))) or LAYER_FOLDERS.get(folder_of(name))


def room_of(name):
    """The room of a name for the rule against rings: its folder, or for a header of the front door
    named in LAYER_FILES, a room of its layer's name (it includes nothing of the folders)."""
    return LAYER_FILES.get(str(pathlib.PurePosixPath(name).with_suffix(""))) or folder_of(name)


# Arrows the layers forbid that stay for now, each with its reason: {(file, file it reaches), from the
# pipeline folder: reason}. Shrink this list; grow it only with a reason a reviewer accepts.
ALLOWED = {}

# Where only the pipeline itself looks: a header here included from elsewhere hands the inside out.
INSIDE = (INTERNAL, pathlib.PurePosixPath("src"))


# {(folder, path): place} while judged() runs: each file is placed once, not once for every file
# that reads it (resolving links dominated the check's time).
_placed = None


def place(folder, path):
    """(root, name below it) of a file by its real path, or None outside the pipeline's roots."""
    if _placed is None:
        return _place(folder, path)
    if (folder, path) not in _placed:
        _placed[(folder, path)] = _place(folder, path)
    return _placed[(folder, path)]


def _place(folder, path):
    relative = pathlib.PurePosixPath(os.path.relpath(os.path.realpath(path), os.path.realpath(folder)))
    for root in ROOTS:
        if relative.is_relative_to(root):
            return root, relative.relative_to(root).as_posix()
    return None


def compiler_reach(command, directory, paths, jobs=None):
    """{path: {real paths of the files the compiler reads for it alone}} (its -M), `command` being
    the compiler and its flags."""
    def read(path):
        run = subprocess.run(command + ["-M", "-x", "c++", path], cwd=directory, capture_output=True, text=True)
        if run.returncode:
            raise RuntimeError(f"{path}: the compiler cannot read it alone:\n{run.stderr}")
        out = run.stdout
        names = out.replace("\\\n", " ").split(":", 1)[1].split()
        return path, {os.path.realpath(os.path.join(directory, n)) for n in names} - {os.path.realpath(path)}
    jobs = jobs or max(1, int(os.environ.get("QORV_JOBS", "3")))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return dict(pool.map(read, paths))


def arrows_up(folder, reach):
    """Every arrow a layer may not draw, from `reach` ({real path: {real paths read}})."""
    found = []
    for file, reached in sorted(reach.items()):
        own = place(folder, file)
        own_layer = own and layer_of(own[1])
        if own_layer is None:
            continue
        for header in sorted(reached):
            other = place(folder, header)
            other_layer = other and layer_of(other[1])
            if other_layer is not None and other_layer != own_layer and other_layer not in MAY_INCLUDE[own_layer]:
                found.append(f"{os.path.relpath(file, folder)}: {own_layer} includes {other_layer} "
                             f"({os.path.relpath(header, folder)})")
    return found


def unplaced(folder, reach):
    """Every file of the pipeline's roots in a folder that no layer holds."""
    found = []
    for file in sorted(reach):
        own = place(folder, file)
        if own is not None and layer_of(own[1]) is None:
            found.append(f"{os.path.relpath(file, folder)}: in no layer (its folder is not in LAYER_FOLDERS)")
    return found


def rings(folder, reach):
    """Every set of rooms that include each other, directly or round others, each with one read
    for every arrow between two of its rooms."""
    arrows = {}
    for file, reached in sorted(reach.items()):
        own = place(folder, file)
        for header in sorted(reached):
            other = place(folder, header)
            if own is not None and other is not None and room_of(own[1]) != room_of(other[1]):
                arrows.setdefault((room_of(own[1]), room_of(other[1])),
                                  f"{os.path.relpath(file, folder)} reads {os.path.relpath(header, folder)}")
    rooms = sorted({room for pair in arrows for room in pair})
    onward = {room: {b for a, b in arrows if a == room} for room in rooms}
    for via in rooms:
        for room in rooms:
            if via in onward[room]:
                onward[room] |= onward[via]
    found = []
    for ring in sorted({tuple(sorted({room} | {other for other in onward[room] if room in onward[other]}))
                        for room in rooms if room in onward[room]}):
        names = ", ".join(room or "(top level)" for room in ring)
        found.append(f"rooms {names} include each other: "
                     + "; ".join(line for pair, line in sorted(arrows.items()) if set(pair) <= set(ring)))
    return found


def front_door_leaks(folder, reach):
    """Every internal header or header of src/ that a header of the front door reaches."""
    found = []
    for file, reached in sorted(reach.items()):
        own = place(folder, file)
        if own is None or own[0] != PUBLIC:
            continue
        for header in sorted(reached):
            other = place(folder, header)
            if other is not None and other[0] in INSIDE:
                found.append(f"{os.path.relpath(file, folder)}: the front door includes an internal header "
                             f"({os.path.relpath(header, folder)})")
    return found


def outside_leaks(folder, reach):
    """Every internal header or header of src/ that a file outside the pipeline reads, by any name
    (a relative path reaches what no include folder shows)."""
    found = []
    for file, reached in sorted(reach.items()):
        if os.path.realpath(file).startswith(os.path.realpath(folder) + os.sep):
            continue
        for header in sorted(reached):
            other = place(folder, header)
            if other is not None and other[0] in INSIDE:
                found.append(f"{os.path.relpath(file, os.path.dirname(os.path.realpath(folder)))}: reads the pipeline's internal header {os.path.relpath(header, folder)}")
    return found


def judged(folder, reach, outside):
    """The failures of `reach` (the pipeline's files) and `outside` ({product source: files read})
    that ALLOWED does not hold (it holds no ring), and the allowances that hold nothing."""
    global _placed
    _placed = {}
    try:
        return _judged(folder, reach, outside)
    finally:
        _placed = None


def _judged(folder, reach, outside):
    arrows = arrows_up(folder, reach)
    failures = [line for line in arrows if _pair(line) not in ALLOWED]
    failures += unplaced(folder, reach) + rings(folder, reach)
    failures += front_door_leaks(folder, reach) + outside_leaks(folder, outside)
    for pair in sorted(set(ALLOWED) - {_pair(line) for line in arrows}):
        failures.append(f"{pair[0]} -> {pair[1]}: on the allow-list but no longer drawn: take it off")
    return failures


def _pair(line):
    file, rest = line.split(": ", 1)
    return file, rest.rsplit(" (", 1)[1][:-1]


def built_reach(folder, build_dir):
    """({real path: files read} of the pipeline's sources (the build's record) and headers (the
    compiler's -M), {product source outside the pipeline: files read}, failures)."""
    folder = pathlib.Path(os.path.realpath(folder))
    root = str(folder.parent)
    try:
        objects, missing = product_objects.product_objects(root, build_dir)
    except OSError as error:
        return {}, {}, [f"{error}: configure and build everything first"]
    prefix = folder.name + "/"
    failures = product_objects.unread(missing, objects, build_dir)
    ours = {s: o for s, o in objects.items() if s.startswith(prefix + "src/")}
    if not ours:
        failures.append(f"no object of {prefix}src/ in {build_dir}: build everything first")
    if failures:
        return {}, {}, failures
    deps = product_objects.header_dependencies(build_dir, objects)
    reach, outside, unbuilt = {}, {}, []
    real = {}  # each header resolved once, not once for every source that reads it
    for source, objs in objects.items():
        if source.startswith(prefix) and source not in ours:
            continue  # the pipeline's own tools
        read = set()
        for obj in objs:
            if obj not in deps:
                unbuilt.append(source)
            for h in deps.get(obj, ()):
                if h not in real:
                    real[h] = os.path.realpath(h)
                read.add(real[h])
        (reach if source in ours else outside)[os.path.join(root, source)] = read
    if unbuilt:
        failures.append("no dependency record (build everything first): " + ", ".join(sorted(set(unbuilt))))
    entry = next((e for e in _entries(build_dir) if "/CMakeFiles/qorv_pipeline.dir/" in product_objects._output_of(e)),
                 None)
    if entry is None:
        failures.append(f"no compile of the pipeline library in {build_dir}")
        return reach, outside, failures
    headers = [str(p) for root_ in ROOTS for p in sorted((folder / root_).rglob("*.h"))]
    reach.update(compiler_reach(product_objects.compiler_command(entry), entry["directory"], headers))
    return reach, outside, failures


def _entries(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        return json.load(f)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    folder = sys.argv[1]
    reach, outside, failures = built_reach(folder, sys.argv[2])
    failures += judged(os.path.realpath(folder), reach, outside)
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
