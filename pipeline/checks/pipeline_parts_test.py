#!/usr/bin/env python3
"""Test of pipeline_parts.py over planted reaches (what the compiler read, file by file): parts that
read each other directly or round others are refused, each ring once, by the names of its parts; a part
reading the engine's header is refused, the engine's own sources, the facade and the builder are not;
a source takes the part of the longest header its name begins with; an allowed ring is let through, and
one that no longer closes is named to be taken off.

Usage: pipeline_parts_test.py (exits 1 naming each case that went wrong)
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pipeline_parts  # noqa: E402

IMPL = "internal/include/pipeline/pipeline_impl.h"


def reach(folder, arrows):
    """{real path: {real paths}} of `arrows` ({file: [files it reads]}, from the pipeline folder)."""
    full = lambda name: os.path.join(folder, name)  # noqa: E731
    return {full(f): {full(r) for r in read} for f, read in arrows.items()}


# (case, {file: files read}, failures expected as (kind, words each failure holds)).
CASES = [
    ("the engine composes its parts", {
        "src/pipeline_impl.cpp": [IMPL, "src/depot_road.h", "src/update_check.h"],
        "src/pipeline_impl_check.cpp": [IMPL, "src/update_check.h"],
        "src/pipeline.cpp": [IMPL, "include/pipeline/pipeline.h"],
        "src/pipeline_impl_builder.cpp": [IMPL, "internal/include/pipeline/pipeline_impl_builder.h"],
        "src/update_check.cpp": ["src/update_check.h", "src/depot_road.h"],
        "src/depot_road.cpp": ["src/depot_road.h", "src/engine_state.h"],
    }, []),
    ("a part reads the engine", {
        "src/pipeline_impl.cpp": [IMPL, "src/depot_road.h"],
        "src/depot_road.cpp": ["src/depot_road.h", IMPL],
        "src/feature_reader.h": [IMPL],
    }, [("engine", ["src/depot_road.cpp", IMPL]), ("engine", ["src/feature_reader.h"]),
        ("ring", ["depot_road", "pipeline_impl"])]),
    ("two parts read each other", {
        "src/depot_road.cpp": ["src/depot_road.h", "src/update_check.h"],
        "src/update_check.cpp": ["src/update_check.h", "src/depot_road.h"],
    }, [("ring", ["parts depot_road, update_check ", "src/depot_road.cpp reads src/update_check.h",
                  "src/update_check.cpp reads src/depot_road.h"])]),
    ("a ring round three parts, in a folder", {
        "src/download/a.cpp": ["internal/include/pipeline/download/b.h"],
        "src/download/b.cpp": ["internal/include/pipeline/download/c.h"],
        "internal/include/pipeline/download/c.h": ["internal/include/pipeline/download/a.h"],
        "src/download/d.cpp": ["internal/include/pipeline/download/a.h"],
    }, [("ring", ["parts download/a, download/b, download/c read"])]),
    ("a source named after a longer header is that header's", {
        "internal/include/pipeline/pipeline_impl_builder.h": [],
        "src/pipeline_impl_builder.cpp": ["internal/include/pipeline/pipeline_impl_builder.h", IMPL],
        "src/pipeline_impl.cpp": [IMPL, "internal/include/pipeline/pipeline_impl_builder.h"],
        "src/pipeline_impl_depots.cpp": [IMPL, "src/depot_road.h"],
        "src/depot_road.cpp": ["src/depot_road.h"],
    }, [("ring", ["parts pipeline_impl, pipeline_impl_builder "])]),
    ("the same stem in two folders is two parts", {
        "src/check/jobs.cpp": ["internal/include/pipeline/download/jobs.h"],
        "src/download/jobs.cpp": ["internal/include/pipeline/download/jobs.h"],
    }, []),
]


def main():
    wrong = []
    with tempfile.TemporaryDirectory() as folder:
        folder = os.path.realpath(folder)
        saved = pipeline_parts.ALLOWED
        pipeline_parts.ALLOWED = {}
        try:
            for name, arrows, expected in CASES:
                found = pipeline_parts.judged(folder, reach(folder, arrows))
                if len(found) != len(expected):
                    wrong.append(f"{name}: {len(expected)} failures expected, got {found}")
                    continue
                for kind, words in expected:
                    start = "parts " if kind == "ring" else ""
                    hit = [f for f in found if f.startswith(start) and all(w in f for w in words)
                           and ((kind == "engine") == ("engine's header" in f))]
                    if len(hit) != 1:
                        wrong.append(f"{name}: no one failure holds {words}: {found}")
            ring = {"src/a.cpp": ["src/b.h"], "src/b.cpp": ["src/a.h"]}
            pipeline_parts.ALLOWED = {("a", "b"): "a reason"}
            if pipeline_parts.judged(folder, reach(folder, ring)):
                wrong.append("an allowed ring is refused")
            pipeline_parts.ALLOWED = {("a", "b"): "a reason", ("c", "d"): "gone"}
            found = pipeline_parts.judged(folder, reach(folder, ring))
            if len(found) != 1 or "c, d" not in found[0] or "take it off" not in found[0]:
                wrong.append(f"an allowance that holds nothing is not named: {found}")
        finally:
            pipeline_parts.ALLOWED = saved
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
