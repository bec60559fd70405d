"""The calls whose argument, not their name, decides whether they reach a file by name, for
following_calls.py and outside_references.py: `syscall` is any call by its number, `dlsym` a
lookup of whatever name it is given, `newlocale` reads a folder when the name has a slash,
`setenv` hands a library a file's name (SSLKEYLOGFILE, SSL_CERT_FILE, ...), and an input file
stream opened with `out` or `trunc` writes. Such a call is judged and allowed under its name with
the argument the code shows at the call: `syscall(membarrier)`, `dlsym("curl_easy_init")`,
`newlocale("C.UTF-8")`, `setenv("QORV_MACHINE_ROOT")`, `std::basic_ifstream(read)`; one the code
does not show is `(?)`. An allowance of the bare name lets nothing through, so a reason written
beside an allowance is the rule the check holds the code to.
"""
import re

import object_code

# plain name -> (the argument that decides, 0 the first; its kind).
NUMBER, NAME, WIDE_NAME, MODE = "number", "name", "wide name", "mode"
RULED = {
    "syscall": (0, NUMBER),
    "dlsym": (1, NAME), "dlvsym": (1, NAME),
    "newlocale": (1, NAME),
    "setenv": (0, NAME), "putenv": (0, NAME),
    "SetEnvironmentVariableW": (0, WIDE_NAME), "SetEnvironmentVariableA": (0, NAME),
    # A stream's constructor and open take (this, name, mode); the buffer's open too.
    "std::basic_ifstream::basic_ifstream": (2, MODE), "std::basic_ifstream::open": (2, MODE),
    "std::basic_ofstream::basic_ofstream": (2, MODE), "std::basic_ofstream::open": (2, MODE),
    "std::basic_fstream::basic_fstream": (2, MODE), "std::basic_fstream::open": (2, MODE),
    "std::basic_filebuf::open": (2, MODE), "std::__basic_file::open": (2, MODE),
}
# A stream class opens with its own direction added to the mode it is given (an input stream's
# `in`, an output stream's `out`), so the same call reads the same whether the optimiser kept the
# constructor or inlined it down to the buffer's open.
ADDED = {"std::basic_ifstream": 0x8, "std::basic_ofstream": 0x10}
# libstdc++'s std::ios_base::openmode bits, in the order they are spelt.
MODE_BITS = [("in", 0x8), ("out", 0x10), ("trunc", 0x20), ("app", 0x1), ("ate", 0x2), ("binary", 0x4),
             ("noreplace", 0x40)]
WRITES = 0x10 | 0x20 | 0x1 | 0x40
UNKNOWN = "?"

SYSCALL_HEADER = "/usr/include/x86_64-linux-gnu/asm/unistd_64.h"


def syscall_names(path=SYSCALL_HEADER, cache={}):
    """{number: name} of the platform's system calls, read from its own header."""
    if path not in cache:
        names = {}
        try:
            with open(path, encoding="utf-8") as f:
                for number_name, number in re.findall(r"^#define __NR_(\w+) (\d+)$", f.read(), re.M):
                    names[int(number)] = number_name
        except OSError:
            pass
        cache[path] = names
    return cache[path]


def mode_text(bits):
    """An open mode as the check names it: `read` when it writes nothing, else its bits."""
    if not bits & WRITES:
        return "read"
    return "|".join(name for name, bit in MODE_BITS if bits & bit) or "0"


def ruled(plain):
    """(argument index, kind) of a call's plain name, or None."""
    return RULED.get(plain)


def qualified(plain, value):
    """The name a ruled call is judged by: its plain name with the argument the code shows."""
    return f"{plain}({value})"


STREAM_CLASS = re.compile(r"std::basic_(?:i|o)?fstream")


def base(name):
    """A name without the argument qualified() gave it: (plain name, argument text or None); a
    name of another kind (curl_easy_setopt(CURLOPT_CAINFO)) as it is."""
    match = re.fullmatch(r"(.+?)\((.*)\)", name)
    if match and (ruled(match.group(1)) or STREAM_CLASS.fullmatch(match.group(1))):
        return match.group(1), match.group(2)
    return name, None


def stream_class(plain):
    match = re.fullmatch(r"(std::basic_(?:i|o)?fstream)::\w+", plain)
    return match.group(1) if match else None


def argument_of(elf, relocations, code, section, offset, plain):
    """The argument text of the ruled call `plain` at `offset` of `section`: a number spelt as the
    system call it names (`openat`) or `#n`; a literal quoted as JSON; a mode spelt by mode_text;
    `?` where the code does not show it."""
    index, kind = RULED[plain]
    if kind in (NAME, WIDE_NAME):
        text = object_code.argument_text(elf, relocations, code, offset, section, index, 4 if kind == WIDE_NAME else 1)
        return UNKNOWN if text is None else '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
    value = object_code.argument(code, offset, index)
    if value is None:
        return UNKNOWN
    if kind == NUMBER:
        return syscall_names().get(value, f"#{value}") if plain == "syscall" else f"#{value}"
    return mode_text(value | ADDED.get(stream_class(plain), 0))


def qualify(obj, sites):
    """The names of `sites` ([(section, offset in hex, plain name)]) of the object `obj`, each
    ruled one with its argument."""
    wanted = [(s, o, n) for s, o, n in sites if ruled(base(n)[0]) and base(n)[1] is None]
    if not wanted:
        return [n for _, _, n in sites]
    elf = object_code.Elf(str(obj))
    relocations = elf.relocations()
    code = object_code.disassembly(elf, {s for s, _, _ in wanted})
    names = []
    for section, offset, name in sites:
        plain, given = base(name)
        if ruled(plain) and given is None:
            name = qualified(plain, argument_of(elf, relocations, code.get(section, []), section, int(offset, 16), plain))
        names.append(name)
    return names


def is_ruled_name(name):
    """Whether an allowance's name is of a ruled call, with its argument or without."""
    return ruled(base(name)[0]) is not None
