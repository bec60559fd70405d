#!/usr/bin/env python3
"""The flag cache under a machine root (drive_c/ProgramData/VazuDuderUzaz/features_cache.json) as the
demos change it: read, and written whole (a temporary name, then a rename), since the utility and
later runs read it.

    feature_cache.py FLAGS on|off MARKER

switches the utility's console logging ("logging_enabled") on or off for the main job: "on" prints
"added" when the flag is the job's to take out at the end, that is unless it was on before the job;
MARKER records that the job put it there, so that a clean-up that could not write (a full disk) is
made good by the next run. A failure is told in one line on standard error (exit status 1).
"""

import errno
import json
import os
import stat
import sys


# Far more than a cache of flag names holds: a larger file is refused, not read into memory.
MAX_BYTES = 1 << 20


def read(path):
    """The cache's object ({} when there is none); ValueError when it does not read (a link or
    anything but a regular file at the name, over the bound, not JSON) or has a shape this helper
    does not know (anything but an object whose "featureFlags", when present, is a list
    of names), so that it is never rewritten wrongly."""
    try:
        # Never through a link, never waiting on a FIFO: what stands at the name is judged itself.
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return {}
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise ValueError("a link") from None
        raise
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise ValueError("not a regular file")
    with open(fd, "rb") as f:
        data = f.read(MAX_BYTES + 1)
    if len(data) > MAX_BYTES:
        raise ValueError("larger than %d bytes" % MAX_BYTES)
    try:
        doc = json.loads(data.decode("utf-8"))
    except RecursionError:
        raise ValueError("nested too deeply") from None
    if not isinstance(doc, dict):
        raise ValueError("not a JSON object")
    names = doc.get("featureFlags", [])
    if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
        raise ValueError('"featureFlags" is not a list of names')
    return doc


def write(path, doc):
    folder = os.path.dirname(path)
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    try:
        os.mkdir(folder)
        # Made here, the data folder gets the bits the product gives it, whatever the umask: the
        # product refuses its own folder when its group or others may write to it.
        os.chmod(folder, 0o755)
    except FileExistsError:
        pass
    try:
        with open(path + ".new", "w", encoding="utf-8") as f:
            json.dump(doc, f)
        os.chmod(path + ".new", 0o644)
        os.replace(path + ".new", path)
    finally:
        if os.path.exists(path + ".new"):
            os.unlink(path + ".new")


def console_logging(path, state, marker):
    doc = read(path)
    names = doc.get("featureFlags", [])
    ours = os.path.exists(marker)
    if state == "on":
        if "logging_enabled" in names and not ours:
            return  # on before the job: it stays on
        if not ours:
            os.makedirs(os.path.dirname(marker), exist_ok=True)
            open(marker, "w").close()
        if "logging_enabled" not in names:
            write(path, dict(doc, featureFlags=names + ["logging_enabled"]))
        print("added")
    else:
        if "logging_enabled" in names:
            write(path, dict(doc, featureFlags=[n for n in names if n != "logging_enabled"]))
        if ours:
            os.unlink(marker)


def main():
    path, state, marker = sys.argv[1:]
    try:
        console_logging(path, state, marker)
    except ValueError as e:
        print("the feature cache %s does not read (%s): remove it and run the job again" % (path, e), file=sys.stderr)
        return 1
    except OSError as e:
        why = e.strerror or str(e)
        # The file that failed: the run's marker (under runs/) is not the cache.
        failed = e.filename if isinstance(e.filename, str) else path
        ours = failed in (path, path + ".new") or path.startswith(failed.rstrip("/") + "/")
        if state == "on" and not ours:
            print("%s cannot be written: %s" % (failed, why), file=sys.stderr)
        elif state == "on":
            print("the feature cache %s cannot be written: %s" % (path, why), file=sys.stderr)
        else:
            print("console logging stays on in %s: %s; the next run takes it out" % (path, why), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
