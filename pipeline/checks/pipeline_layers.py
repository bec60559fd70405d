#!/usr/bin/env python3
"""The pipeline's inner layers, bottom up: the depot temporaries, the depot file and the digest
and RSA verifier it uses; the decoders (capsule/) and the checks of a depot's digest
(depot_validators), neither knowing the other; the downloads (download/). A source or header of a layer includes nothing of a layer
above it or beside it. Prints every such include and exits 1; exits 0 when there is none.

Usage: pipeline_layers.py PIPELINE_FOLDER"""
import pathlib
import re
import sys

BASE, CAPSULE, CHECKS, DOWNLOAD = "base", "capsule", "checks", "download"
# What each layer may include of the others.
MAY_INCLUDE = {BASE: set(), CAPSULE: {BASE}, CHECKS: {BASE}, DOWNLOAD: {BASE, CAPSULE, CHECKS}}
INCLUDE = re.compile(r'^\s*#\s*include\s*"pipeline/([^"]+)"', re.M)


# Where each layer's files are: a folder below include/pipeline/ and src/, or a file's stem.
LAYER_FOLDERS = {"capsule/": CAPSULE, "download/": DOWNLOAD}
LAYER_STEMS = {"depot_temporaries": BASE, "depot_file": BASE, "depot_verifier": BASE, "depot_validators": CHECKS}


def layer_of(name):
    """The layer of a header below include/pipeline/ or a source below src/, or None."""
    for folder, layer in LAYER_FOLDERS.items():
        if name.startswith(folder):
            return layer
    return LAYER_STEMS.get(pathlib.PurePosixPath(name).stem)


def arrows_up(folder):
    found = []
    for root in (folder / "include" / "pipeline", folder / "src"):
        for path in sorted(root.rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            own = layer_of(path.relative_to(root).as_posix())
            if own is None:
                continue
            for included in INCLUDE.findall(path.read_text(errors="replace")):
                other = layer_of(included)
                if other is not None and other != own and other not in MAY_INCLUDE[own]:
                    found.append(f"{path.relative_to(folder)}: {own} includes {other} (pipeline/{included})")
    return found


def main():
    found = arrows_up(pathlib.Path(sys.argv[1]))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
