#!/usr/bin/env python3
"""The pipeline's rooms as layers, bottom up: the shared definitions (the configuration, the
reporting handler, an access group, the storage's read-only face the decoders take keys from); the depot temporaries, the depot file and the digest and RSA
verifier it uses; the decoders (capsule/) and the checks of a depot's digest (depot_validators),
neither knowing the other; the storage (storage/ and its headers); the downloads (download/ and the
servers' addresses); the keymaster with its jobs; the update check's groups and document jobs, which
queue the keymaster's jobs; the engine (pipeline_impl and its parts, its builder, the features, the
cache and the timer). A source or header of a layer includes nothing of a layer above it or beside
it, so no two rooms include each other. Apart from the layers, the front door: a header of
include/pipeline/ (what other libraries include) includes none of internal/include/pipeline/ (which
the build shows to the library alone), else it would hand them an internal header after all.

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

SHARED, BASE, CAPSULE, CHECKS, STORAGE = "shared", "base", "capsule", "checks", "storage"
DOWNLOAD, KEYMASTER, UPDATES, ENGINE = "download", "keymaster", "updates", "engine"
# What each layer may include of the others.
MAY_INCLUDE = {SHARED: set(), BASE: {SHARED}, CAPSULE: {SHARED, BASE}, CHECKS: {SHARED, BASE}, STORAGE: {SHARED},
               DOWNLOAD: {SHARED, BASE, CAPSULE, CHECKS, STORAGE}}
MAY_INCLUDE[KEYMASTER] = MAY_INCLUDE[DOWNLOAD] | {DOWNLOAD}
MAY_INCLUDE[UPDATES] = MAY_INCLUDE[KEYMASTER] | {KEYMASTER}
MAY_INCLUDE[ENGINE] = MAY_INCLUDE[UPDATES] | {UPDATES}
# The front door and the internal headers, and the sources; a header's name below either folder is
# what follows "pipeline/" in an include.
PUBLIC, INTERNAL = pathlib.PurePosixPath("include/pipeline"), pathlib.PurePosixPath("internal/include/pipeline")
ROOTS = (PUBLIC, INTERNAL, pathlib.PurePosixPath("src"))


# Where each layer's files are: a folder below the headers' folders and src/, or a file (its path
# there without the suffix, header and source alike), which goes before its folder.
LAYER_FOLDERS = {"capsule/": CAPSULE, "download/": DOWNLOAD, "storage/": STORAGE, "keymaster/": KEYMASTER,
                 "engine/": ENGINE}
LAYER_FILES = {
    **dict.fromkeys(["pipeline_configuration", "download_timing", "access_group_info", "reporting_handler",
                     "pipeline_read_only_storage", "application_public_key", "temporary_files", "report_gate"], SHARED),
    **dict.fromkeys(["depot_temporaries", "depot_temporary_file", "depot_verifier"], BASE),
    "depot_validators": CHECKS,
    **dict.fromkeys(["pipeline_storage", "pipeline_file_storage", "pipeline_storage_tools", "storage_error",
                     "country_region"], STORAGE),
    "pipeline_urls": DOWNLOAD,
    **dict.fromkeys(["keymaster", "download/keymaster_jobs"], KEYMASTER),
    **dict.fromkeys(["download/update_groups", "download/update_document_jobs"], UPDATES),
    **dict.fromkeys(["pipeline", "pipeline_impl", "pipeline_impl_builder", "pipeline_impl_check", "pipeline_impl_depots",
                     "road_step", "features_config", "cache_manager", "periodic_update_timer"], ENGINE),
}


def layer_of(name):
    """The layer of a header below either headers' folder or a source below src/, or None."""
    own = LAYER_FILES.get(str(pathlib.PurePosixPath(name).with_suffix("")))
    if own:
        return own
    for folder, layer in LAYER_FOLDERS.items():
        if name.startswith(folder):
            return layer
    return None


# Arrows the layers forbid that stay for now, each with its reason: {(file, file it reaches), from the
# pipeline folder: reason}. Shrink this list; grow it only with a reason a reviewer accepts.
ALLOWED = {}

# Where only the pipeline itself looks: a header here included from elsewhere hands the inside out.
INSIDE = (INTERNAL, pathlib.PurePosixPath("src"))


def place(folder, path):
    """(root, name below it) of a file by its real path, or None outside the pipeline's roots."""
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
    that ALLOWED does not hold, and the allowances that hold nothing."""
    arrows = arrows_up(folder, reach)
    failures = [line for line in arrows if _pair(line) not in ALLOWED]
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
    for source, objs in objects.items():
        if source.startswith(prefix) and source not in ours:
            continue  # the pipeline's own tools
        read = set()
        for obj in objs:
            if obj not in deps:
                unbuilt.append(source)
            read.update(os.path.realpath(h) for h in deps.get(obj, ()))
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
