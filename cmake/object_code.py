"""What an object's code says beyond the symbols it references, for following_calls.py: the
instructions it holds, the constant a call is given, and the text a reference points at. A path
can be reached with no symbol of its own: an inline `syscall` instruction, an option number handed
to a library's one setter (curl_easy_setopt(h, CURLOPT_COOKIEJAR, name), a BIO's control 108 that
BIO_write_filename expands to), or a statement text handed to a database (ATTACH 'name').

Each finding is (section, offset, name) as product_objects' references are, so the line tables
place it and an allowance names it like any call.
"""
import re
import struct
import subprocess

SHT_SYMTAB, SHT_RELA = 2, 4
SHF_ALLOC, SHF_EXECINSTR = 0x2, 0x4
# A label of a literal (.LC0, kept in a section whose equal texts the linker merges), a named
# constant, a section.
DATA_SYMBOLS = (0, 1, 3)  # STT_NOTYPE STT_OBJECT STT_SECTION
# Relative to the instruction's end, 4 bytes past the field, in a data reference (lea name(%rip)).
PC_RELATIVE = {2, 4, 9, 41, 42}  # R_X86_64_PC32 PLT32 GOTPCREL GOTPCRELX REX_GOTPCRELX


class Elf:
    """A relocatable 64-bit little-endian ELF object's sections, symbols and relocations."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = data = f.read()
        if data[:6] != b"\x7fELF\x02\x01":
            raise ValueError(f"{path}: not a 64-bit little-endian ELF object")
        self.path = path
        (shoff,) = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        first = struct.unpack_from("<IIQQQQIIQQ", data, shoff)
        shnum = shnum or first[5]
        shstrndx = first[6] if shstrndx == 0xFFFF else shstrndx
        # (name offset, type, flags, address, file offset, size, link, info, align, entry size)
        self.headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
        names_at = self.headers[shstrndx][4]
        self.names = [self._text(names_at + h[0]) for h in self.headers]
        self.symbols = []  # (name, type, section index, value)
        for header in self.headers:
            if header[1] == SHT_SYMTAB:
                strings = self.headers[header[6]][4]
                for name, info, _, shndx, value, _ in struct.iter_unpack("<IBBHQQ", self.bytes_of(header)):
                    self.symbols.append((self._text(strings + name), info & 0xF, shndx, value))

    def _text(self, start):
        return self.data[start:self.data.index(b"\0", start)].decode("utf-8", "replace")

    def bytes_of(self, header):
        return self.data[header[4]:header[4] + header[5]]

    def code_sections(self):
        """[(index, name)] of the sections holding instructions."""
        return [(i, self.names[i]) for i, h in enumerate(self.headers) if h[2] & SHF_EXECINSTR]

    def relocations(self):
        """[(section name, offset, type, symbol index, addend)] of the code's and data's relocations."""
        found = []
        for header in self.headers:
            target = self.names[header[7]] if header[1] == SHT_RELA else ""
            if header[1] != SHT_RELA or target.startswith((".debug", ".eh_frame")):
                continue
            for offset, info, addend in struct.iter_unpack("<QQq", self.bytes_of(header)):
                found.append((target, offset, info & 0xFFFFFFFF, info >> 32, addend))
        return found

    def text_at(self, symbol, addend, kind, width=1):
        """The NUL-ended text a data reference to `symbol` + `addend` points at (a literal, or a
        constant array of the object), or None; of characters `width` bytes wide (4: a wide
        literal)."""
        _, sym_type, shndx, value = self.symbols[symbol]
        if sym_type not in DATA_SYMBOLS or not 0 < shndx < len(self.headers):
            return None
        header = self.headers[shndx]
        if not header[2] & SHF_ALLOC or header[2] & SHF_EXECINSTR or header[1] == 8:  # SHT_NOBITS
            return None
        at = value + addend + (4 if kind in PC_RELATIVE else 0)
        data = self.bytes_of(header)
        if not 0 <= at < len(data):
            return None
        if width == 4:
            units = []
            for i in range(at, len(data) - 3, 4):
                (unit,) = struct.unpack_from("<I", data, i)
                if unit == 0:
                    break
                units.append(chr(unit) if unit < 0x110000 else "?")
            return "".join(units)
        end = data.find(b"\0", at)
        return data[at:end if end >= 0 else len(data)].decode("latin-1")


# objdump -d --no-show-raw-insn: "  1f:\tmov    $0x2752,%esi"
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S.*?)\s*$")
DISASSEMBLY = re.compile(r"^Disassembly of section (\S+):$")
BRANCH = re.compile(r"^j\w*\s+([0-9a-f]+)\b|^(?:bnd\s+)?jmp\s+([0-9a-f]+)\b")


def disassembly(elf, sections):
    """{section: [(offset, instruction text)]} of the code sections named."""
    if not sections:
        return {}
    out = subprocess.run(["objdump", "-d", "-w", "-z", "--no-show-raw-insn",
                          *[a for s in sorted(sections) for a in ("-j", s)], elf.path],
                         check=True, capture_output=True, text=True).stdout
    found, section = {}, None
    for line in out.splitlines():
        heading = DISASSEMBLY.match(line)
        if heading:
            section = heading.group(1)
            found.setdefault(section, [])
            continue
        match = INSTRUCTION.match(line)
        if section and match and not match.group(2).startswith("<"):
            found[section].append((int(match.group(1), 16), re.sub(r"\s+", " ", match.group(2).split("#")[0]).strip()))
    return found


# The registers of the first three arguments (the System V ABI), each in every width.
ARGUMENT_REGISTERS = ("rdi|edi|di|dil", "rsi|esi|si|sil", "rdx|edx|dx|dl")


def _writes(index):
    return re.compile(rf",%(?:{ARGUMENT_REGISTERS[index]})$")


def _constant_into(index):
    return re.compile(rf"^mov[lq]? \$(0x[0-9a-f]+|\d+),%(?:{ARGUMENT_REGISTERS[index].split('|')[0]}|"
                      rf"{ARGUMENT_REGISTERS[index].split('|')[1]})$")


def _cleared(index):
    wide = ARGUMENT_REGISTERS[index].split("|")
    return re.compile(rf"^xor[lq]? %({wide[0]}|{wide[1]}),%\1$")


WRITES = [_writes(i) for i in range(len(ARGUMENT_REGISTERS))]
CONSTANT_INTO = [_constant_into(i) for i in range(len(ARGUMENT_REGISTERS))]
CLEARED = [_cleared(i) for i in range(len(ARGUMENT_REGISTERS))]


def _setter(code, at, index):
    """The position in `code` of the instruction that last writes the register of argument `index`
    before the call at offset `at`, or None where the instructions before it do not say (a value
    from elsewhere, or a branch target between the setting and the call)."""
    found = max((i for i, (offset, _) in enumerate(code) if offset <= at), default=None)
    if found is None:
        return None
    targets = set()
    for _, text in code:
        branch = BRANCH.match(text)
        if branch:
            targets.add(int(branch.group(1) or branch.group(2), 16))
    for i in range(found - 1, -1, -1):
        _, text = code[i]
        if code[i + 1][0] in targets or text.startswith(("call", "ret", "jmp")):
            return None
        if WRITES[index].search(text) or CLEARED[index].match(text):
            return i
    return None


def argument(code, at, index):
    """The constant the call at offset `at` of a function's instructions `code` passes as its
    argument `index` (0 the first), or None where the instructions before it do not show one."""
    i = _setter(code, at, index)
    if i is None:
        return None
    text = code[i][1]
    if CLEARED[index].match(text):
        return 0
    constant = CONSTANT_INTO[index].match(text)
    return int(constant.group(1), 0) if constant else None


def second_argument(code, at):
    """The constant the call at `at` passes as its second argument (see argument)."""
    return argument(code, at, 1)


SHF_WRITE = 0x1


def argument_text(elf, relocations, code, at, section, index, width=1):
    """The literal the call at offset `at` of `section` passes as its argument `index` (the address
    of a literal loaded into its register), or None where the instructions before it do not show
    one: text in writable data is no literal (the program may change it before the call)."""
    i = _setter(code, at, index)
    if i is None or not code[i][1].startswith("lea "):
        return None
    start, end = code[i][0], code[i + 1][0]
    for rel_section, offset, kind, symbol, addend in relocations:
        if rel_section == section and start <= offset < end:
            _, _, shndx, _ = elf.symbols[symbol]
            if 0 < shndx < len(elf.headers) and elf.headers[shndx][2] & SHF_WRITE:
                return None
            return elf.text_at(symbol, addend, kind, width)
    return None


# The sanitizer's runtime is handed a table of the object's globals (GCC's ASan: each literal's
# address, size, name and place, 64 bytes a global) by the module's constructor and destructor.
# The table is the runtime's, not the program's: a literal it points at is used where the code
# loads it, in every build alike, and the table itself is placed by no line of a source.
SANITIZER_TABLE_CALLS = ("__asan_register_globals", "__asan_unregister_globals")
SANITIZER_TABLE_ENTRY = 64
SANITIZER_TABLE_SECTIONS = ("asan_globals",)
FIRST_ARGUMENT_ADDRESS = re.compile(r"^lea \S*\(%rip\),%rdi$")


def sanitizer_tables(elf, relocations, code):
    """[(section, start, end)] of the tables of globals that the object's code hands the
    sanitizer's runtime (see SANITIZER_TABLE_CALLS): the address loaded into the first argument
    and the count given as the second, each shown by the code before the call. `code` holds the
    disassembly of the sections making those calls."""
    tables = [(name, 0, elf.headers[i][5]) for i, name in enumerate(elf.names) if name in SANITIZER_TABLE_SECTIONS]
    for section, offset, kind, index, _ in relocations:
        if index >= len(elf.symbols) or elf.symbols[index][0] not in SANITIZER_TABLE_CALLS:
            continue
        listing = code.get(section, [])
        count = second_argument(listing, offset)
        at = max((i for i, (o, _) in enumerate(listing) if o <= offset), default=None)
        for i in range(at - 1 if at is not None else -1, -1, -1):
            start, text = listing[i]
            if text.startswith(("call", "ret", "jmp")):
                break
            if FIRST_ARGUMENT_ADDRESS.match(text):
                end = listing[i + 1][0]
                for rel_section, rel_offset, rel_kind, rel_index, addend in relocations:
                    if rel_section == section and start <= rel_offset < end and count:
                        _, _, shndx, value = elf.symbols[rel_index]
                        if 0 < shndx < len(elf.headers):
                            first = value + addend + (4 if rel_kind in PC_RELATIVE else 0)
                            tables.append((elf.names[shndx], first, first + count * SANITIZER_TABLE_ENTRY))
                break
    return tables


def spelled(path, instructions, option_calls, texts):
    """[(section, offset in hex, name)] of what `path`'s object reaches without a symbol of its own:
    an instruction of `instructions` ({text: name}); a call of `option_calls` ({function: (names
    {constant: name}, name of a constant the code does not show)}) given one of the constants named,
    or one the code does not show; a data reference to a text that a pattern of `texts` ([(pattern,
    name)]) finds."""
    elf = Elf(path)
    symbols = elf.symbols
    relocations = elf.relocations()
    wanted_sections = {name for i, name in elf.code_sections()
                       if any(b in elf.bytes_of(elf.headers[i]) for b in (b"\x0f\x05", b"\x0f\x34", b"\xcd\x80"))}
    calls = [(section, offset, symbols[index][0]) for section, offset, _, index, _ in relocations
             if index < len(symbols) and symbols[index][0] in option_calls]
    wanted_sections |= {section for section, _, _ in calls}
    wanted_sections |= {section for section, _, _, index, _ in relocations
                        if texts and index < len(symbols) and symbols[index][0] in SANITIZER_TABLE_CALLS}
    code = disassembly(elf, wanted_sections)
    tables = sanitizer_tables(elf, relocations, code) if texts else []
    found = []
    for section, listing in code.items():
        for offset, text in listing:
            name = instructions.get(text)
            if name:
                found.append((section, f"{offset:016x}", name))
    for section, offset, function in calls:
        names, unknown = option_calls[function]
        constant = second_argument(code.get(section, []), offset)
        name = unknown if constant is None else names.get(constant)
        if name:
            found.append((section, f"{offset:016x}", name))
    for section, offset, kind, index, addend in relocations:
        if any(section == t and start <= offset < end for t, start, end in tables):
            continue
        if index and index < len(symbols) and not symbols[index][0] in option_calls:
            text = elf.text_at(index, addend, kind)
            for pattern, name in texts if text else ():
                if pattern.search(text):
                    found.append((section, f"{offset:016x}", name))
    return found
