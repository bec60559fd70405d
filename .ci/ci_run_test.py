#!/usr/bin/env python3
"""CI's driver (.ci/run) over a tree of stand-ins for what it starts (the package installer, ./test.sh,
.ci/tsan-subset), with its own warning check and scripts/env.sh: how many default tests run at once,
the ThreadSanitizer subset's build beside them at a lower priority, and each way the run fails (a
warning, the default tests, the subset's build) stops it before the subset's tests; and the subset's
own test step (.ci/tsan-subset test, over a stand-in ctest): as many tests at once, longest first.
Usage: ci_run_test.py [TREE]  (the source tree, by default this file's)"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

TREE = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The whole test's bound: its CTest limit (400 s) less the time to say what hung. The stand-ins run
# at the lowest priority, which a loaded machine leaves waiting for as long as it likes: no run or
# wait has a bound of its own.
LIMIT_S = 380
DEADLINE = time.monotonic() + LIMIT_S
# Each stand-in appends a line to $CI_RECORD: what it was started as.
TEST_SH = """#!/usr/bin/env bash
echo "test.sh $* jobs=${QORV_TEST_JOBS:-unset} nice=$(nice)" >>"$CI_RECORD"
# Where asked, fails only once the subset's build has started (CI starts it first, at a priority that
# a loaded machine may leave waiting for minutes); a run that never starts it is ended at the test's
# own limit (LIMIT).
if [ -n "${CI_BUILD_HELD:-}" ]; then
  until [ -s "$CI_RECORD.build_pid" ]; do sleep 0.05; done
fi
[ -z "${CI_TEST_OUTPUT:-}" ] || printf '%s\\n' "$CI_TEST_OUTPUT"
exit "${CI_TEST_STATUS:-0}"
"""
TSAN_SUBSET = """#!/usr/bin/env bash
echo "tsan-subset $* nice=$(nice)" >>"$CI_RECORD"
if [ "$1" = build ]; then
  echo $$ >"$CI_RECORD.build_pid"
  # Held until the test lets it end (a FIFO opened for writing), or killed with its group.
  [ -z "${CI_BUILD_HELD:-}" ] || cat "$CI_BUILD_HELD" >/dev/null
  echo "subset build output"
  exit "${CI_BUILD_STATUS:-0}"
fi
"""


def tree(root):
    os.makedirs(os.path.join(root, ".ci"))
    os.makedirs(os.path.join(root, "scripts"))
    for path in (".ci/run", ".ci/build-warnings", "scripts/env.sh"):
        shutil.copy(os.path.join(TREE, path), os.path.join(root, path))
    for path, text in {"test.sh": TEST_SH, ".ci/tsan-subset": TSAN_SUBSET, "scripts/install-deps.sh": "#!/bin/sh\n"}.items():
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(os.path.join(root, path), 0o755)


def run(root, **env):
    record = os.path.join(root, "record")
    open(record, "w").close()
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("QORV_", "CI_"))}
    environment.update(CI_RECORD=record, CCACHE_DIR=os.path.join(root, "ccache"), **env)
    base = int(subprocess.run(["nice"], capture_output=True, text=True, check=True).stdout)
    command = [os.path.join(root, ".ci", "run")]
    try:
        done = subprocess.run(command, env=environment, capture_output=True, text=True,
                              timeout=max(DEADLINE - time.monotonic(), 1))
    except subprocess.TimeoutExpired as e:
        done = subprocess.CompletedProcess(command, -1, str(e.stdout),
                                           "CI's driver hangs: it did not end within the test's %d s" % LIMIT_S)
    with open(record, encoding="utf-8") as f:
        lines = [line.replace(f"nice={min(base + 19, 19)}", "nice=+19").replace(f"nice={base}", "nice=+0")
                 for line in f.read().splitlines()]
    return done, lines


def gone(pid):
    """Whether process `pid` has ended (the group is killed on exit), waiting for it up to the
    test's bound."""
    while time.monotonic() < DEADLINE:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


BUILD = "tsan-subset build nice=+19"
# Run at the lowest priority already, the subset's build cannot be put below the default run: every
# priority then reads the same.
LOWEST = int(subprocess.run(["nice"], capture_output=True, text=True, check=True).stdout) >= 19
# (case, environment, exit status (0 or not), lines the stand-ins record, text CI's output holds)
CASES = [
    ("a clean run: the subset built beside the default tests at the lowest priority, then its tests",
     {"QORV_JOBS": "3"}, 0,
     ["tsan-subset build nice=+19", "test.sh default jobs=9 nice=+0", "tsan-subset test nice=+0"], "subset build output"),
    ("tests at once set by hand are kept", {"QORV_JOBS": "2", "QORV_TEST_JOBS": "5"}, 0,
     ["tsan-subset build nice=+19", "test.sh default jobs=5 nice=+0", "tsan-subset test nice=+0"], ""),
    ("a warning in the default build fails CI before the subset's tests",
     {"QORV_JOBS": "1", "CI_TEST_OUTPUT": "a.cpp:1:1: warning: x [-Wshadow]"}, 1,
     ["test.sh default jobs=3 nice=+0"], "CI: the build printed the warnings above"),
    ("a failed default run fails CI", {"QORV_JOBS": "1", "CI_TEST_STATUS": "8"}, 1,
     ["test.sh default jobs=3 nice=+0"], ""),
    ("a failed subset build fails CI, its output shown", {"QORV_JOBS": "1", "CI_BUILD_STATUS": "2"}, 1,
     ["tsan-subset build nice=+19", "test.sh default jobs=3 nice=+0"], "subset build output"),
]


# Stands in for ctest under `.ci/tsan-subset test`: records its arguments and the first lines of the
# record of test times it finds.
CTEST = """#!/usr/bin/env bash
costs="build/tsan/Testing/Temporary/CTestCostData.txt"
echo "ctest $* first=$(head -n 1 "$costs" 2>/dev/null | cut -d' ' -f1)" >>"$CI_RECORD"
"""


def subset_tests():
    """`.ci/tsan-subset test` runs as many tests at once as the default run does, and a first run
    starts from the committed record of a 2-core run's test times, a later one from its own."""
    wrong = []
    with open(os.path.join(TREE, ".ci", "tsan-test-costs"), encoding="utf-8") as f:
        committed = f.readline().split()[0]
    # (environment, a record of test times already there, -j expected, first test of the record seen)
    cases = [({"QORV_JOBS": "2", "QORV_TEST_JOBS": "6"}, None, "6", committed),
             ({"QORV_JOBS": "2"}, None, "2", committed),
             ({"QORV_JOBS": "2", "QORV_TEST_JOBS": "6"}, "Own.Record 1 9.5\n---\n", "6", "Own.Record")]
    with tempfile.TemporaryDirectory() as top:
        for n, (env, own, jobs, first) in enumerate(cases):
            root = os.path.join(top, str(n))
            os.makedirs(os.path.join(root, ".ci"))
            os.makedirs(os.path.join(root, "scripts"))
            os.makedirs(os.path.join(root, "bin"))
            for path in (".ci/tsan-subset", ".ci/tsan-test-costs", "scripts/env.sh"):
                shutil.copy(os.path.join(TREE, path), os.path.join(root, path))
            with open(os.path.join(root, "bin", "ctest"), "w", encoding="utf-8") as f:
                f.write(CTEST)
            os.chmod(os.path.join(root, "bin", "ctest"), 0o755)
            if own:
                costs = os.path.join(root, "build", "tsan", "Testing", "Temporary")
                os.makedirs(costs)
                with open(os.path.join(costs, "CTestCostData.txt"), "w", encoding="utf-8") as f:
                    f.write(own)
            record = os.path.join(root, "record")
            environment = {k: v for k, v in os.environ.items() if not k.startswith(("QORV_", "CI_"))}
            environment.update(CI_RECORD=record, PATH=os.path.join(root, "bin") + os.pathsep + os.environ["PATH"],
                               **env)
            done = subprocess.run([os.path.join(root, ".ci", "tsan-subset"), "test"], env=environment,
                                  capture_output=True, text=True, timeout=max(DEADLINE - time.monotonic(), 1))
            try:
                with open(record, encoding="utf-8") as f:
                    line = f.read().strip()
            except FileNotFoundError:
                line = ""
            words = line.split()
            seen = words[words.index("-j") + 1] if "-j" in words[:-1] else None
            if done.returncode != 0 or seen != jobs or not line.endswith(f" first={first}"):
                wrong.append(f"the subset's tests with {env}{' and a record of its own' if own else ''}: "
                             f"exit {done.returncode}, ran {line!r}, not -j {jobs} from {first}\n"
                             f"{done.stdout}{done.stderr}")
    return wrong, len(cases)


def main():
    wrong, subset_cases = subset_tests()
    with tempfile.TemporaryDirectory() as top:
        for n, (name, env, status, expected, said) in enumerate(CASES):
            root = os.path.join(top, str(n))
            tree(root)
            done, lines = run(root, **env)
            output = done.stdout + done.stderr
            # A run that fails before waiting for the subset's build may stop it before it starts.
            if status and BUILD not in expected:
                lines = [line for line in lines if line != BUILD]
            if LOWEST:
                expected = [line.replace("nice=+0", "nice=+19") for line in expected]
            if (done.returncode == 0) != (status == 0) or sorted(lines) != sorted(expected) or said not in output:
                wrong.append(f"{name}: exit {done.returncode}, recorded {lines}, not {expected}\n{output}")
        # The default run fails while the subset still builds: the build's whole group is stopped.
        root = os.path.join(top, "held")
        tree(root)
        held = os.path.join(root, "held")
        os.mkfifo(held)
        done, lines = run(root, QORV_JOBS="1", CI_TEST_STATUS="1", CI_BUILD_HELD=held)
        with open(os.path.join(root, "record.build_pid"), encoding="utf-8") as f:
            pid = int(f.read() or 0)
        if done.returncode == 0 or not pid or not gone(pid):
            wrong.append(f"a failed default run left the subset's build running (exit {done.returncode})")
        # A build left running ends rather than stays behind.
        os.close(os.open(held, os.O_RDWR | os.O_NONBLOCK))
    print("\n".join(wrong) or f"CI's driver: {len(CASES) + 1 + subset_cases} cases as expected")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
