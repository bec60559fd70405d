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
import math
import os
import secrets
import stat
import sys


# Far more than a cache of flag names holds: a larger file is refused, not read into memory.
MAX_BYTES = 1 << 20


# Python's JSON reads what the utility refuses, and the utility then takes no flag of the file:
# NaN and the infinities, and numbers too large for a double. Refused here too, in one line.
def _not_json(name):
    raise ValueError("not JSON: %s" % name)


def _finite(text):
    value = float(text)
    if math.isinf(value):
        raise ValueError("not JSON: the number %s is out of range" % (text if len(text) <= 20 else text[:20] + "..."))
    return value


def _finite_int(text):
    # Past 64 bits the utility reads a whole number as a double.
    return int(text) if len(text) <= 20 else int(_finite(text))


class Refused(OSError):
    """A data folder this helper will not write in; its text is the whole reason."""


def read(path):
    """The cache's object ({} when there is none); ValueError when it does not read (a link or
    anything but a regular file at the name, over the bound, not JSON) or has a shape this helper
    does not know (anything but an object whose "featureFlags", when present, is a list
    of names), so that it is never rewritten wrongly."""
    folder, name = os.path.split(path)
    try:
        dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except (FileNotFoundError, NotADirectoryError):
        return {}
    except OSError as e:
        if e.errno == errno.ELOOP:
            return {}
        raise
    try:
        # Another user's data folder holds no cache of this user's: the product moves it aside
        # unread, and so does write().
        if os.fstat(dfd).st_uid != os.geteuid():
            return {}
        # Never through a link, never waiting on a FIFO: what stands at the name is judged itself.
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dfd)
    except FileNotFoundError:
        return {}
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise ValueError("a link") from None
        raise
    finally:
        os.close(dfd)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise ValueError("not a regular file")
    with open(fd, "rb") as f:
        data = f.read(MAX_BYTES + 1)
    if len(data) > MAX_BYTES:
        raise ValueError("larger than %d bytes" % MAX_BYTES)
    try:
        doc = json.loads(data.decode("utf-8"), parse_constant=_not_json, parse_float=_finite, parse_int=_finite_int)
        # A lone UTF-16 surrogate (\\ud800) reads in Python, not in the utility.
        json.dumps(doc, ensure_ascii=False).encode("utf-8")
    except RecursionError:
        raise ValueError("nested too deeply") from None
    except UnicodeError:
        raise ValueError("not UTF-8 text") from None
    if not isinstance(doc, dict):
        raise ValueError("not a JSON object")
    names = doc.get("featureFlags", [])
    if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
        raise ValueError('"featureFlags" is not a list of names')
    return doc


def open_data_folder(folder):
    """The data folder `folder`, opened as the product takes it: the folders above it are the
    machine root's (made when missing); whatever stands at its name that is not this user's own
    private folder (another user's folder in the shared ProgramData, a link, a file) is moved aside
    as "<name>.untrusted-<random>", unread, and the folder made anew (0755); this user's own folder
    that others may write to is refused when it holds anything (it is made private when empty).
    Nothing at its name is followed. Returns a descriptor of the opened folder."""
    above, name = os.path.split(folder)
    os.makedirs(above, exist_ok=True)
    uid = os.geteuid()
    parent = os.open(above, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        made = False
        for _ in range(3):  # another user may put something at the name again in between
            try:
                st = os.stat(name, dir_fd=parent, follow_symlinks=False)
            except FileNotFoundError:
                st = None
            if st is not None and stat.S_ISDIR(st.st_mode) and st.st_uid == uid:
                fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent)
                if (os.fstat(fd).st_ino, os.fstat(fd).st_dev) != (st.st_ino, st.st_dev):
                    os.close(fd)
                    continue
                if made or st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
                    if not made and os.listdir(fd):
                        os.close(fd)
                        raise Refused("the data folder %s may be written by others and holds files: move it "
                                         "away and run again" % folder)
                    # The product's bits whatever the umask: it refuses its folder when others may write.
                    os.fchmod(fd, 0o755)
                return fd
            if st is not None:
                aside = "%s.untrusted-%s" % (name, secrets.token_hex(4))
                os.rename(name, aside, src_dir_fd=parent, dst_dir_fd=parent)
                print("%s was not this user's own folder: moved aside as %s" % (folder, aside), file=sys.stderr)
            try:
                os.mkdir(name, 0o755, dir_fd=parent)
                made = True
            except FileExistsError:
                pass
        raise Refused("the data folder %s keeps being replaced by another user" % folder)
    finally:
        os.close(parent)


def write(path, doc):
    """Writes the cache whole: a temporary of its own made in the opened data folder (never an
    existing file or a link at that name), then renamed over the cache, both by name in that folder."""
    folder, name = os.path.split(path)
    dfd = open_data_folder(folder)
    temporary = name + ".new"
    try:
        try:
            os.unlink(temporary, dir_fd=dfd)  # an earlier run's, stopped half-way
        except FileNotFoundError:
            pass
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644,
                     dir_fd=dfd)
        try:
            with open(fd, "w", encoding="utf-8", closefd=False) as f:
                json.dump(doc, f)
            os.fchmod(fd, 0o644)  # the bits the utility's readers expect, whatever the umask
        finally:
            os.close(fd)
        os.replace(temporary, name, src_dir_fd=dfd, dst_dir_fd=dfd)
    except BaseException:
        try:
            os.unlink(temporary, dir_fd=dfd)
        except OSError:
            pass
        raise
    finally:
        os.close(dfd)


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
    except Refused as e:
        print(e, file=sys.stderr)
        return 1
    except ValueError as e:
        print("the feature cache %s does not read (%s): remove it and run the job again" % (path, e), file=sys.stderr)
        return 1
    except OSError as e:
        why = e.strerror or str(e)
        # What to do, when it is for the user to do: a full disk is hers to make room on.
        full = e.errno in (errno.ENOSPC, errno.EDQUOT)
        todo = "; free some space and run the job again (./run.sh)" if full else ""
        # The file that failed: the run's marker (under runs/) is not the cache.
        failed = e.filename if isinstance(e.filename, str) else path
        ours = failed in (path, path + ".new") or path.startswith(failed.rstrip("/") + "/")
        if state == "on" and not ours:
            print("%s cannot be written: %s%s" % (failed, why, todo), file=sys.stderr)
        elif state == "on":
            print("the feature cache %s cannot be written: %s%s" % (path, why, todo), file=sys.stderr)
        else:
            print("console logging stays on in %s: %s; %s" % (path, why, "free some space and run the job again "
                                                          "(./run.sh), which takes it out" if full else
                                                          "the next run takes it out"), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
