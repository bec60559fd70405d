#!/usr/bin/env python3
"""Test of lock_bases.py: in a planted tree, each way a product class can derive from a lock type is
refused by name, and each way a lock can be used without being a base passes; a pending allowance
passes its own class only, and one that matches nothing fails.

Usage: lock_bases_test.py (exits 1 naming each case that went wrong)
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lock_bases  # noqa: E402

# The lock types, none named in the check: a reader-writer lock locked through its friend guards, a
# lockable class, and aliases of both.
LOCKS = {
    "base/include/base/rw.h": """#pragma once
#include <mutex>
namespace base {
class RWLock {
 private:
  friend class ReaderLockGuard;
  mutable std::mutex lock_;
};
class ReaderLockGuard {
 public:
  explicit ReaderLockGuard(const RWLock& l) : l_(&l) {}
 private:
  const RWLock* l_;
};
struct spin { void lock() {} void unlock() {} };
using shared_lock_type = base::RWLock;
typedef spin spin_type;
}  // namespace base
""",
}
# Product source -> (text, the classes the check must refuse there).
PLANTED = {
    "app/src/direct.cpp": ("class direct : public base::RWLock {};\n", {"direct"}),
    "app/include/app/second.h": ("struct second : public Other, protected base::RWLock { int x; };\n", {"second"}),
    "app/include/app/no_access.h": ("struct no_access : base::RWLock {};\n", {"no_access"}),
    "app/include/app/private_virtual.h": ("class pv final : private virtual base::RWLock {};\n", {"pv"}),
    "app/include/app/lines.h": ("class lines\n    : public std::enable_shared_from_this<lines>,\n"
                                "      public base::RWLock /* the lock */ {\n};\n", {"lines"}),
    "app/include/app/std_mutex.h": ("class m : public std::mutex {};\nclass sm : std::shared_mutex {};\n",
                                    {"m", "sm"}),
    "app/include/app/lockable.h": ("class by_spin : public base::spin {};\n", {"by_spin"}),
    # A lock made only to be inherited is itself refused, and so is each class deriving from it.
    "app/include/app/wrapper.h": ("class lockable : public base::RWLock {};\nclass by_wrapper : public lockable {};\n",
                                  {"lockable", "by_wrapper"}),
    "app/include/app/alias.h": ("class by_using : public base::shared_lock_type {};\n"
                                "class by_typedef : base::spin_type {};\n", {"by_using", "by_typedef"}),
    # What derives from a class that is its own lock may take that lock too.
    "app/include/app/derived.h": ("class self : public base::RWLock {};\nclass derived : public self {};\n",
                                  {"self", "derived"}),
    "app/include/app/attributed.h": ("class [[nodiscard]] attributed : public base::RWLock {};\n", {"attributed"}),
    "app/include/app/nested.h": ("namespace app {\nclass outer {\n  class inner : base::RWLock {};\n};\n}\n",
                                 {"inner"}),
    # Passing: locks as members, as a template argument, in comments and literals; classes deriving
    # from a class that holds its lock; an enumeration's underlying type; a forward declaration.
    "app/include/app/member.h": ("class member {\n  mutable base::RWLock lock_;\n  std::mutex m_;\n};\n"
                                 "class holder_child : public member {};\n", set()),
    "app/include/app/policy.h": ("class sink : public base_sink<std::mutex> {};\n", set()),
    # A class with a lockable class inside it is no lock itself.
    "app/include/app/inner_lock.h": ("class buffer {\n  class spin {\n   public:\n    void lock();\n"
                                     "    void unlock() { flag_ = 0; }\n    int flag_;\n  };\n  spin spin_;\n};\n"
                                     "class bigger_buffer : public buffer {};\n", set()),
    "app/include/app/words.h": ("// class commented : public base::RWLock {};\n"
                                "const char* t = \"class quoted : public base::RWLock {\";\n", set()),
    "app/include/app/shapes.h": ("enum class RWLock : int { a };\nclass declared;\nfriend class base::RWLock;\n",
                                 set()),
    # Test code is not judged.
    "app/tests/fixture.cpp": ("struct account : base::RWLock {};\n", set()),
    "bench/bench.cpp": ("struct account : base::RWLock {};\n", set()),
}
PENDING_FILE = "eng/include/eng/engine.h"
PENDING_TEXT = ("class engine : public base::RWLock {};\nclass engine_part : public engine {};\n"
                "class engine_other : public engine, base::RWLock {};\n")


def plant(root, files):
    for relative, text in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def refused(problems):
    """{(file, class)} of the check's refusals."""
    found = set()
    for line in problems:
        if " derives from the lock type " in line:
            where, rest = line.split(": class ", 1)
            found.add((where.rsplit(":", 1)[0], rest.split(" ", 1)[0]))
    return found


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        plant(root, LOCKS)
        plant(root, {relative: text for relative, (text, _) in PLANTED.items()})
        plant(root, {PENDING_FILE: PENDING_TEXT})
        problems = lock_bases.check(root, pending={(PENDING_FILE, "engine")})
        got = refused(problems)
        want = {(relative, name) for relative, (_, names) in PLANTED.items() for name in names}
        # The pending class passes; what derives from it only through it passes; a lock of its own fails.
        want.add((PENDING_FILE, "engine_other"))
        for case in sorted(want - got):
            failures.append(f"not refused: {case}")
        for case in sorted(got - want):
            failures.append(f"refused, but may pass: {case}")
        others = [p for p in problems if " derives from the lock type " not in p]
        if others:
            failures.append(f"unexpected problems: {others}")
        stale = lock_bases.check(root, pending={(PENDING_FILE, "engine"), ("eng/include/eng/gone.h", "gone")})
        if not any("gone.h: the allowance for gone matches no class" in p for p in stale):
            failures.append(f"a stale allowance passed: {stale}")
    # Unplanted, the tree of locks alone passes.
    with tempfile.TemporaryDirectory() as root:
        plant(root, LOCKS)
        clean = lock_bases.check(root, pending=set())
        if clean:
            failures.append(f"the locks themselves were refused: {clean}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
