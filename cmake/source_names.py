#!/usr/bin/env python3
"""Names that say their room: no two product headers share a file name (an include by bare name,
a search in an editor or a stack trace then points at one file), and every product source opens
with a comment line saying what it holds.

Product code is what product_objects.py calls product: every file outside a tests folder, bench/,
fuzz/, test_support/ and cmake/.

Usage: source_names.py SOURCE_ROOT (exits 1 naming each header name held twice and each source
that opens with no comment)
"""
import collections
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from product_objects import is_test_location  # noqa: E402

HEADERS = (".h", ".hpp")
SOURCES = (".cpp", ".cc")


def product_files(root):
    """Relative paths of the product headers and sources under `root`; build folders and hidden
    folders are passed over."""
    found = []
    for folder, subfolders, files in os.walk(root):
        relative_folder = os.path.relpath(folder, root)
        subfolders[:] = sorted(
            name for name in subfolders
            if not name.startswith(".") and not (relative_folder == "." and name.startswith("build")))
        for name in sorted(files):
            relative = os.path.normpath(os.path.join(relative_folder, name)).replace(os.sep, "/")
            if name.endswith(HEADERS + SOURCES) and not is_test_location(relative):
                found.append(relative)
    return found


def opens_with_comment(path):
    with open(path, "rb") as f:
        first = f.readline().lstrip(b" \t")
    return first.startswith((b"//", b"/*"))


def problems(root):
    files = product_files(root)
    by_name = collections.defaultdict(list)
    for relative in files:
        if relative.endswith(HEADERS):
            by_name[os.path.basename(relative)].append(relative)
    found = [f"header name held twice: {name}: {', '.join(paths)}"
             for name, paths in sorted(by_name.items()) if len(paths) > 1]
    found += [f"opens with no comment saying what it holds: {relative}"
              for relative in files
              if relative.endswith(SOURCES) and not opens_with_comment(os.path.join(root, relative))]
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-3], file=sys.stderr)
        return 2
    found = problems(argv[1])
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} names do not say their room")
        return 1
    print("every product header name is its own, every product source says what it holds")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
