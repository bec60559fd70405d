#!/usr/bin/env python3
"""No product class is its own lock: a lock is held as a private member beside the fields it guards,
never inherited, so that no holder of a reference may take it and each field can say what guards it.

A lock type is one of the standard library's mutexes, a class that can be locked (it declares both
lock() and unlock()), a class that befriends a guard (the project's reader-writer locks are locked
only through their friend guards), a name an alias gives a lock type, and every class deriving from
a lock type. A product class (outside the test locations of product_objects.py) whose bases name a
lock type, under any access and on however many lines, is refused; a lock type as a member or as a
template argument (a sink's mutex policy) is not a base and passes.

Usage: lock_bases.py SOURCE_DIR
Prints each class that derives from a lock type and each allowance below that no longer matches,
and exits 1; exits 0 when there is none."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import product_objects  # noqa: E402

# Classes allowed to derive from their lock for a while (a rework under way), by header and name:
# none now. An entry that matches nothing fails; the classes deriving from one are judged by their
# own bases.
PENDING = set()

STANDARD_LOCKS = {"mutex", "shared_mutex", "recursive_mutex", "timed_mutex", "recursive_timed_mutex",
                  "shared_timed_mutex"}
SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
# Comments, then string and character literals (raw strings are not used in class heads).
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
LITERAL = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'')
# A class definition's head up to its body: `class` or `struct` (not `enum class`), attributes,
# the name, `final`, then the bases (anything up to the brace that is no statement's end).
HEAD = re.compile(r"(?<![\w:])(?<!enum\s)(class|struct)\s+((?:\[\[[^\]]*\]\]\s*|alignas\s*\([^)]*\)\s*)*)"
                  r"(\w+)\s*(?:final\s*)?(?::(?!:)([^;{}()]*))?\{")
ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*(?:typename\s+)?([\w:]+)[^;]*;|\btypedef\s+([\w:]+)(?:\s*<[^;]*>)?\s+(\w+)\s*;")
LOCKABLE = (re.compile(r"\bvoid\s+lock\s*\(\s*\)"), re.compile(r"\bvoid\s+unlock\s*\(\s*\)"))
FRIEND_GUARD = re.compile(r"\bfriend\s+(?:class|struct)\s+\w*guard\b", re.I)


def blank(text):
    """The text with comments and literals blanked out, every newline kept (lines stay where they are)."""
    def keep_lines(match):
        return re.sub(r"[^\n]", " ", match.group(0))
    return LITERAL.sub(keep_lines, COMMENT.sub(keep_lines, text))


def body_end(text, open_brace):
    depth = 0
    for i in range(open_brace, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    return len(text)


def own_members(body):
    """A class body without what nested braces hold (member function bodies, nested classes)."""
    kept, depth = [], 0
    for ch in body:
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth -= 1
        elif depth == 0:
            kept.append(ch)
    return "".join(kept)


def base_names(clause):
    """The last name of each base of a base clause: access, `virtual` and template arguments gone."""
    names, depth, current = [], 0, ""
    for ch in (clause or "") + ",":
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == "," and depth == 0:
            words = current.split()  # access and `virtual` come first, the name last
            if words:
                names.append(words[-1].split("::")[-1])
            current = ""
        elif depth == 0:
            current += ch
    return names


def classes(relative, text):
    """(relative, line, name, bases, body) of each class defined in a file's text."""
    text = blank(text)
    found = []
    for match in HEAD.finditer(text):
        end = body_end(text, match.end() - 1)
        found.append((relative, text.count("\n", 0, match.start(3)) + 1, match.group(3),
                      base_names(match.group(4)), own_members(text[match.end():end])))
    return found


def aliases(text):
    """(alias, the last name it stands for) of each `using X = Y` and `typedef Y X`."""
    for match in ALIAS.finditer(blank(text)):
        if match.group(1):
            yield match.group(1), match.group(2).split("::")[-1]
        else:
            yield match.group(4), match.group(3).split("::")[-1]


def sources(source_dir):
    """Relative path -> text of every C++ file of the tree but the builds' and hidden folders."""
    found = {}
    for root, folders, files in os.walk(source_dir):
        relative_root = os.path.relpath(root, source_dir)
        if relative_root == ".":
            folders[:] = [f for f in folders if not f.startswith((".", "build"))]
        for name in files:
            if name.endswith(SUFFIXES):
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    found[os.path.normpath(os.path.relpath(path, source_dir)).replace(os.sep, "/")] = f.read()
    return found


def lock_types(defined, alias_pairs, pending=frozenset()):
    """The names of every lock type: the standard ones, lockable and guard-befriending classes, and
    whatever derives from or aliases one of them. A pending class is allowed for itself alone: what
    derives from it is judged by its own bases."""
    locks = set(STANDARD_LOCKS)
    for _, _, name, _, body in defined:
        if all(p.search(body) for p in LOCKABLE) or FRIEND_GUARD.search(body):
            locks.add(name)
    while True:
        grown = {name for relative, _, name, bases, _ in defined
                 if set(bases) & locks and (relative, name) not in pending}
        grown |= {alias for alias, target in alias_pairs if target in locks}
        if grown <= locks:
            return locks
        locks |= grown


def check(source_dir, pending=frozenset(PENDING)):
    """The problems found: one line per refused class and per allowance that matches nothing."""
    files = sources(source_dir)
    defined = [c for relative, text in files.items() for c in classes(relative, text)]
    alias_pairs = [a for text in files.values() for a in aliases(text)]
    locks = lock_types(defined, alias_pairs, pending)
    problems, used = [], set()
    for relative, line, name, bases, _ in defined:
        if product_objects.is_test_location(relative):
            continue
        for base in bases:
            if base not in locks:
                continue
            if (relative, name) in pending:
                used.add((relative, name))
                continue
            problems.append(f"{relative}:{line}: class {name} derives from the lock type {base}: hold the lock as "
                            "a private member instead")
    for relative, name in sorted(set(pending) - used):
        problems.append(f"{relative}: the allowance for {name} matches no class deriving from a lock type: drop it")
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
