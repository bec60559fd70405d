#!/usr/bin/env python3
"""What the main job's run of the utility came to, for a reader. The screen gets plain words; what
only a developer reads (the exact result and the exit status it became, the flags, the library's
own texts, registry keys under account SIDs) goes to the run's details file.

    main-job-report.py notes PARAMETERS LOG EXIT_STATUS NOTES DETAILS
        the status notes the service received, as a short list; the details of the result and of
        each note are added to DETAILS
    main-job-report.py verdict PARAMETERS LOG EXIT_STATUS [LOGGING]
        the closing verdict in words; exits 0 when the utility did what the parameter text asked,
        1 when not. LOGGING "stays on": the job could not switch console logging off again

PARAMETERS is the parameter text, LOG the utility's output (its closing line holds the exact
result), EXIT_STATUS its Linux exit status, NOTES the fake updater service's records.
"""

import json
import os
import re
import sys

ADD_INS = [("PowerPoint", "f265758a5c0c92d3"), ("Excel", "6318a727d31bc5d7"), ("Word", "facafed1e789dace"),
           ("Adobe", "18f4ca02ad3f3a1b"), ("Lightroom", "d53155da84dfb749")]
NAME_OF_ID = {identifier: name for name, identifier in ADD_INS}
IMPORT_STEP_NONZERO = 0x2000  # the /ic import step did not answer 0 (or there was none)
RUNTIME_STEP_NONZERO = 0x4000
# The library's result codes that a reader may meet, in words.
CODES = {
    # The utility answers -1 to a text without any switch, 2 to one whose switch it does not know.
    -1: "the utility knows no request in %(text)s",
    2: "the utility knows no request in %(text)s",
    8: "copying an add-in's files failed",
    11: "the Adobe extension folder could not be removed",
    14: "a folder was missing after a copy",
    19: "the VSTO runtime is present already",
    20: "the VSTO runtime installer failed",
    22: "the ClickOnce cache clean-up failed",
    23: "the VSTO installer failed to install the add-in",
    24: "the VSTO installer failed to remove the add-in",
    25: "the certificate import failed",
    27: "an upgrade is needed",
    28: "no upgrade is needed",
    29: "the installed version could not be read",
    30: "copying an add-in file failed",
    261: "no add-in reported an upgrade error",
    263: "no add-in matches the identifier",
    271: "no upgrade was needed",
    0x800700B7 - (1 << 32): "another run of the utility held the single-instance lock for a minute",
    0x80070507 - (1 << 32): "an exception escaped the plug-in library (see the log)",
}
# What the library logs of an add-in it found installed and so left as it was. Lightroom's says
# only what it installs ("not installed, proceeding"), once for each of its two editions' folders.
FOUND_INSTALLED = {name: "%s PlugIn::Install: already installed, skipping installation" % addin
                   for name, addin in (("PowerPoint", "VazuDuderUzazPowerPointAddin"),
                                       ("Excel", "VazuDuderUzazExcelAddin"), ("Word", "VazuDuderUzazWordAddin"),
                                       ("Adobe", "Adobe"))}


def found_installed(name, log):
    """Whether the utility's log says it found the add-in `name` installed and left it so."""
    if name == "Lightroom":
        return "CLightRoomPlugIn::Install()" in log and "LightRoom PlugIn::Install: not installed" not in log
    return name in FOUND_INSTALLED and FOUND_INSTALLED[name] in log


# The switches in the order the utility looks for them: the first found is the request.
SWITCHES = ["/ic", "/i", "/au", "/p", "/r", "/test1", "/qnu", "/q", "/c", "/k", "/su"]


def add_ins(bits):
    names = [name for i, (name, _) in enumerate(ADD_INS) if bits & (1 << i)]
    return ", ".join(names) if names else "none"


def exact_result(log, status):
    """The closing log line's result, else what standard error told, else the exit status."""
    closing = re.findall(r"Finished executing plugin install function: (-?\d+)", log)
    if closing:
        return int(closing[-1])
    told = re.findall(r"^result: (-?\d+) ", log, re.M)
    if told:
        return int(told[-1])
    return None if status == 255 else status


def import_step_words(switch, result, log):
    """What the 0x2000 flag of an install means here. It says only that the "/ic" import step
    (certificate import, then the VSTO runtime install) did not answer 0; the log tells which part."""
    if switch == "/i":
        return "0x2000 is set on every plain /i, which has no /ic import step"
    imported = re.findall(r"ImportCertificatesAndSetTrustVars returned (-?\d+)", log)
    runtime = re.findall(r"InstallVisualStudioRunTimeTools returned (-?\d+)", log)
    parts = []
    if imported:
        parts.append("the certificate import %s" % ("succeeded" if int(imported[0]) != 0 else "failed"))
    if runtime:
        code = int(runtime[0])
        parts.append("the VSTO runtime step answered %d%s" % (code, " (present already)" if code == 19 else ""))
    told = ": " + ", ".join(parts) if parts else " (see the log)"
    return "0x2000: the /ic import step did not answer 0%s" % told


def code_words(code, parameters):
    """The words for a result code that is not what was asked."""
    words = CODES.get(code)
    if words is None:
        return "the utility answered %d (see the details)" % code
    return words % {"text": '"%s" (./run.sh --help lists the requests)' % parameters}


def verdict(switch, result, parameters="", log=""):
    """(done, words) for the request `switch` of `parameters`, its result and the utility's log."""
    if result is None:
        return False, "the utility ended without a result (see the details)"
    if switch in ("/i", "/ic"):
        plain = result & ~(IMPORT_STEP_NONZERO | RUNTIME_STEP_NONZERO) if result >= 0 else result
        if plain == 0:
            named = [NAME_OF_ID.get(i, i) for i in re.findall(r"\b[0-9a-fA-F]{16}\b", parameters)]
            found = [n for n in named if found_installed(n, log)]
            new = [n for n in named if n not in found]
            said = []
            if new or not named:
                said.append("installed: %s" % (", ".join(new) or "the add-ins named"))
            if found:
                said.append("found installed: %s" % ", ".join(found))
            return True, "done: " + "; ".join(said)
        if plain == 2:
            return False, "not done: %s names no add-in by its 16-character identifier (./run.sh --help lists " \
                          "them)" % switch
        return False, "not done: %s" % code_words(plain, parameters)
    if switch in ("/q", "/qnu") and 0 <= result <= 31:
        what = "installed add-ins" if switch == "/q" else "add-ins that need an upgrade"
        return True, "done: %s: %s" % (what, add_ins(result))
    if switch == "/c" and result in (0, RUNTIME_STEP_NONZERO):
        return True, "done: the publisher certificate is imported"
    if switch in ("/p", "/k", "/su") and (result in (0, 261) or (switch == "/su" and 0 <= result <= 31)):
        return True, "done: the upgrade ran and no add-in reported an error"
    if switch in ("/au", "/r", "/test1") and result == 0:
        return True, {"/au": "done: every add-in is removed", "/r": "done: the trust settings are restored",
                      "/test1": "done: the test note was sent"}[switch]
    return False, "not done: %s" % code_words(result, parameters)


def result_details(switch, result, status, log):
    """What the exact result was, for the details file: the number, the exit status it became and
    what its flags mean."""
    if result is None:
        return ["exit status %d, no result in the log" % status]
    shown = "result %d (0x%X)" % (result, result & 0xFFFFFFFF)
    if status != result:
        shown += "; exit status %d, since an exit status holds 0..255 only" % status
    lines = [shown]
    if switch in ("/i", "/ic") and result >= 0 and result & IMPORT_STEP_NONZERO:
        lines.append(import_step_words(switch, result, log))
    if switch == "/c" and result == RUNTIME_STEP_NONZERO:
        lines.append("0x4000: the VSTO runtime step answered non-zero, e.g. present already")
    return lines


def status_words(payload):
    status = payload.get("installerStatus", "PLUGIN_INSTALL_COMPLETED")
    operation = payload.get("operation", "INVALID").lower()
    words = {"PLUGIN_INSTALL_COMPLETED": "%s completed", "PLUGIN_INSTALL_ABORTED": "%s aborted",
             "PLUGIN_INSTALL_FAILED": "%s failed", "ALL_OPERATIONS_COMPLETED": "all operations completed",
             "PLUGIN_INSTALL_IN_PROGRESS": "%s in progress"}.get(status, status)
    return words % operation if "%s" in words else words


FULL_BELOW = 1 << 20  # bytes free under which a failure is put down to a full disk


def full_disk(path):
    """"the disk of the machine root is full (N KiB free)" when the disk of the file `path` is, else ""."""
    try:
        st = os.statvfs(os.path.dirname(path) or ".")
    except OSError:
        return ""
    free = st.f_bavail * st.f_frsize
    return "the disk of the machine root is full (%d KiB free)" % (free // 1024) if free < FULL_BELOW else ""


# A note's own text is shown when it reads as words (a word: letters, a capital only first, maybe
# a closing mark), as "Success" does; a function's name, a path or a code goes to the details.
PLAIN_WORD = re.compile(r"[A-Za-z][a-z]*[,.;:!]?")


def reads_as_words(text):
    return bool(text) and len(text) <= 120 and all(PLAIN_WORD.fullmatch(w) for w in text.split(" "))


def note_words(note, log):
    """A note's status in words; an install the library skipped, since the utility's log says it
    found the add-in installed, is said so, as the verdict says it."""
    name = NAME_OF_ID.get(note.get("integrationGuid", ""))
    if (name and note.get("operation") == "INSTALL" and found_installed(name, log)
            and note.get("installerStatus", "PLUGIN_INSTALL_COMPLETED") == "PLUGIN_INSTALL_COMPLETED"):
        return "found installed, left as it was"
    return status_words(note)


def show_notes(path, details=None, log=""):
    """Prints the status notes in words; each in full, with the library's text and the key it
    names, is added to `details` (a list of lines) when given. `log`: the utility's output."""
    details = [] if details is None else details
    notes, violations, torn = [], [], False
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
    except OSError as e:
        print("   (the service's records cannot be read: %s)" % (e.strerror or e))
        return
    for number, line in enumerate(lines, 1):
        try:
            r = json.loads(line)
            if not isinstance(r, dict):
                raise ValueError("not a JSON object")
        except (ValueError, RecursionError) as e:
            if number == len(lines) and not line.endswith("\n"):
                # The service was writing it when its disk or its run ended. A full disk is the
                # verdict's to say, with what to do; the count below then says what it stands for.
                if full_disk(path):
                    torn = True
                    continue
                print("   (the service's record %d is torn)" % number)
            else:
                print("   (the service's record %d does not read)" % number)
                details.append("  record %d does not read: %s" % (number, e))
            continue
        if r.get("event") == "message" and r.get("path") == "/updates/plugin_installer_status":
            notes.append(r.get("payload") or {})
        elif r.get("event") == "violation":
            violations.append(r.get("what"))
    if torn:
        print("== status notes the updater service recorded before the disk filled: %d" % len(notes))
    else:
        print("== status notes the updater service received: %d" % len(notes))
    details.append("status notes the updater service received: %d (in full: %s)" % (len(notes), path))
    # Progress notes are the library's own log lines: only the programs they started are shown.
    progress = [n for n in notes if n.get("installerStatus") == "PLUGIN_INSTALL_IN_PROGRESS"]
    if progress:
        programs = []
        for n in progress:
            started = re.match(r"LaunchProgramAndWait\(\): strPathname=\[([^\]]*)\]", n.get("installerError", ""))
            if started:
                programs.append(started.group(1).replace("\\", "/").rsplit("/", 1)[-1])
        counted = []
        for p in dict.fromkeys(programs):
            counted.append(p if programs.count(p) == 1 else "%s (%d times)" % (p, programs.count(p)))
        ran = "; programs started: %s" % ", ".join(counted) if counted else ""
        print("   - %d progress notes%s" % (len(progress), ran))
        details.append("  - %d progress notes%s" % (len(progress), ran))
    shown = []  # [line, times]: notes that read alike on the screen are counted on one line
    for n in notes:
        if n.get("installerStatus") == "PLUGIN_INSTALL_IN_PROGRESS":
            continue
        guid = n.get("integrationGuid", "")
        who = "%s add-in: " % NAME_OF_ID.get(guid, guid) if guid else ""
        text = n.get("installerError", "")
        key = n.get("validationKey") or {}
        where = ""
        if key.get("type") == "REGISTRY":
            where = "; registry key HKEY_USERS\\%s" % key.get("path", "")
        elif key.get("type") == "FILE":
            where = "; file %s" % key.get("path", "")
        # The library's own text: an operation's name, an error, or "Success".
        said = ' (its note: "%s")' % text if text else ""
        line = "   - %s%s%s" % (who, note_words(n, log), said if reads_as_words(text) else "")
        if shown and shown[-1][0] == line:
            shown[-1][1] += 1
        else:
            shown.append([line, 1])
        details.append("  - %s%s%s%s" % (who, status_words(n), said, where))
    for line, times in shown:
        print(line if times == 1 else "%s (%d times)" % (line, times))
    for what in violations:
        print("   - protocol violation: %s" % what)
        details.append("  - protocol violation: %s" % what)


def read_log(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def main():
    command, parameters, log_path, status = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    log = read_log(log_path)
    switch = next((s for s in SWITCHES if s in parameters), None)
    result = exact_result(log, status)
    if command == "verdict":
        done, words = verdict(switch, result, parameters, log)
        full = full_disk(log_path)
        stays_on = len(sys.argv) > 5 and sys.argv[5] == "stays on"
        if full and not done:
            # What failed for want of room, the details included, comes right with room; so does
            # the flag the job could not take out (the next run takes it out).
            then = ", which also switches the utility's console logging off again" if stays_on else ""
            words = "not done: %s; free some space and run the job again (./run.sh)%s" % (full, then)
        elif full and stays_on:
            words += ("; console logging stays on, as %s: free some space and run the job again (./run.sh), "
                      "which takes it out" % full)
        print("== %s" % words)
        return 0 if done else 1
    notes, details_path = sys.argv[5], sys.argv[6]
    details = ["pindrel %s" % parameters] + ["  %s" % line for line in result_details(switch, result, status, log)]
    details.append("  its log: %s" % log_path)
    show_notes(notes, details, log)
    try:
        with open(details_path, "a", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in details))
    except OSError as e:
        # Written whole or not at all: the job names only a details file that is there.
        try:
            os.unlink(details_path)
        except OSError:
            pass
        if not full_disk(details_path):  # a full disk is the verdict's to say
            print("   (the details of this run cannot be written: %s)" % (e.strerror or e))
    return 0


if __name__ == "__main__":
    sys.exit(main())
