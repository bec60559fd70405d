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
Prints every such include and exits 1; exits 0 when there is none.

Usage: pipeline_layers.py PIPELINE_FOLDER"""
import pathlib
import re
import sys

SHARED, BASE, CAPSULE, CHECKS, STORAGE = "shared", "base", "capsule", "checks", "storage"
DOWNLOAD, KEYMASTER, UPDATES, ENGINE = "download", "keymaster", "updates", "engine"
# What each layer may include of the others.
MAY_INCLUDE = {SHARED: set(), BASE: {SHARED}, CAPSULE: {SHARED, BASE}, CHECKS: {SHARED, BASE}, STORAGE: {SHARED},
               DOWNLOAD: {SHARED, BASE, CAPSULE, CHECKS, STORAGE}}
MAY_INCLUDE[KEYMASTER] = MAY_INCLUDE[DOWNLOAD] | {DOWNLOAD}
MAY_INCLUDE[UPDATES] = MAY_INCLUDE[KEYMASTER] | {KEYMASTER}
MAY_INCLUDE[ENGINE] = MAY_INCLUDE[UPDATES] | {UPDATES}
INCLUDE = re.compile(r'^\s*#\s*include\s*"pipeline/([^"]+)"', re.M)
# The front door and the internal headers, and the sources; a header's name below either folder is
# what follows "pipeline/" in an include.
PUBLIC, INTERNAL = pathlib.PurePosixPath("include/pipeline"), pathlib.PurePosixPath("internal/include/pipeline")
ROOTS = (PUBLIC, INTERNAL, pathlib.PurePosixPath("src"))


# Where each layer's files are: a folder below the headers' folders and src/, or a file (its path
# there without the suffix, header and source alike), which goes before its folder.
LAYER_FOLDERS = {"capsule/": CAPSULE, "download/": DOWNLOAD, "storage/": STORAGE, "keymaster/": KEYMASTER}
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
                     "pipeline_impl_features", "road_step", "features_config", "cache_manager", "periodic_update_timer"], ENGINE),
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


def files(folder):
    """(root, path) of every header and source of the pipeline's folders."""
    for root in ROOTS:
        for path in sorted((folder / root).rglob("*")):
            if path.suffix in (".h", ".cpp"):
                yield folder / root, path


def arrows_up(folder):
    found = []
    for root, path in files(folder):
        own = layer_of(path.relative_to(root).as_posix())
        if own is None:
            continue
        for included in INCLUDE.findall(path.read_text(errors="replace")):
            other = layer_of(included)
            if other is not None and other != own and other not in MAY_INCLUDE[own]:
                found.append(f"{path.relative_to(folder)}: {own} includes {other} (pipeline/{included})")
    return found


def front_door_leaks(folder):
    """Every include of an internal header by a header of the front door."""
    found = []
    for path in sorted((folder / PUBLIC).rglob("*.h")):
        for included in INCLUDE.findall(path.read_text(errors="replace")):
            if (folder / INTERNAL / included).is_file():
                found.append(f"{path.relative_to(folder)}: the front door includes an internal header (pipeline/{included})")
    return found


def main():
    folder = pathlib.Path(sys.argv[1])
    found = arrows_up(folder) + front_door_leaks(folder)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
