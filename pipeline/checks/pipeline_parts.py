#!/usr/bin/env python3
"""The pipeline's files as parts: a part is a header and the sources that implement it (the source of
its name, or of its name followed by "_" and more, as pipeline_impl_check.cpp is the engine's, when no
header is named so itself), in one folder (the top level of include/pipeline/, internal/include/pipeline/
and src/ is one folder). No two parts read each other, however many steps round, and no file of the
pipeline but the engine's own sources, the facade (pipeline.cpp) and the builder that makes it reads
the engine's header (pipeline_impl.h): the engine composes its parts, the parts never reach it.

What is judged is what the compiler read (pipeline_layers.built_reach: the build's dependency record
of each source, and each header's -M), so every spelling of an include counts, and a file is blamed
for every file it reads through whatever header.

Usage: pipeline_parts.py PIPELINE_FOLDER BUILD_DIR
Prints every ring of parts and every reader of the engine's header, and exits 1; exits 0 when there is
none. A pipeline source not built yet fails the check (build everything first)."""
import os
import pathlib
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pipeline_layers  # noqa: E402

# The engine's header, and the files besides the engine's own sources that may read it.
ENGINE = "pipeline_impl"
ENGINE_READERS = {"pipeline", "pipeline_impl_builder"}

# Rings of parts that stay for now, each with its reason: {(part, ...) sorted, as the check names
# them: reason}. Shrink this list; grow it only with a reason a reviewer accepts. One that no longer
# closes fails the check, to be taken off.
ALLOWED = {}


def parts_of(names):
    """{(root, name below it): part} for `names` (as pipeline_layers.place gives them): a part is
    (folder, stem) of a header, which a source of the same folder takes when its stem is that stem or
    begins with it and "_" (the longest such), else its own."""
    headers = {}
    for _, name in names:
        path = pathlib.PurePosixPath(name)
        if path.suffix == ".h":
            headers.setdefault(str(path.parent), set()).add(path.stem)
    parts = {}
    for root, name in names:
        path = pathlib.PurePosixPath(name)
        folder, stem = str(path.parent), path.stem
        own = stem
        if path.suffix != ".h":
            fitting = [h for h in headers.get(folder, ()) if stem == h or stem.startswith(h + "_")]
            if fitting:
                own = max(fitting, key=len)
        parts[(root, name)] = (folder, own)
    return parts


def _label(part):
    folder, stem = part
    return stem if folder == "." else f"{folder}/{stem}"


def judged(folder, reach):
    """The failures of `reach` ({real path: {real paths read}} of the pipeline's files)."""
    placed = {}
    for file, reached in reach.items():
        own = pipeline_layers.place(folder, file)
        if own is None:
            continue
        placed[own] = {p for p in (pipeline_layers.place(folder, h) for h in reached) if p is not None}
    parts = parts_of(set(placed) | {p for read in placed.values() for p in read})
    failures = []
    arrows = {}
    for own, read in sorted(placed.items()):
        for other in sorted(read):
            if parts[other] == (".", ENGINE) and parts[own] != (".", ENGINE) and parts[own] not in {
                    (".", name) for name in ENGINE_READERS}:
                failures.append(f"{own[0]}/{own[1]}: a part reads the engine's header ({other[0]}/{other[1]})")
            if parts[own] != parts[other]:
                arrows.setdefault((parts[own], parts[other]), f"{own[0]}/{own[1]} reads {other[0]}/{other[1]}")
    onward = {}
    for a, b in arrows:
        onward.setdefault(a, set()).add(b)
        onward.setdefault(b, set())
    changed = True
    while changed:
        changed = False
        for part, reached in onward.items():
            more = set().union(*(onward[r] for r in reached)) - reached if reached else set()
            if more:
                reached |= more
                changed = True
    rings = sorted({tuple(sorted({part} | {o for o in reached if part in onward[o]}))
                    for part, reached in onward.items() if part in reached})
    named = set()
    for ring in rings:
        members = set(ring)
        labels = tuple(_label(p) for p in ring)
        named.add(labels)
        if labels in ALLOWED:
            continue
        failures.append(f"parts {', '.join(_label(p) for p in ring)} read each other: "
                        + "; ".join(line for pair, line in sorted(arrows.items()) if set(pair) <= members))
    for ring in sorted(set(ALLOWED) - named):
        failures.append(f"parts {', '.join(ring)}: on the allow-list but no longer a ring: take it off")
    return failures


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    folder = os.path.realpath(sys.argv[1])
    reach, _, failures = pipeline_layers.built_reach(folder, sys.argv[2])
    failures += judged(folder, reach)
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
