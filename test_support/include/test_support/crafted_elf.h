#pragma once
// ELF programs crafted for tests of what a start reads before any of its code runs: a header, its
// program header table, then the loader's name, a string table and a dynamic section, all in the
// one loaded segment. Not runnable: the bytes a reader and readelf read.
//
//   qorv::test::write_file(path, craft(elf(true, "/lib64/ld-linux-x86-64.so.2", {{29, "$ORIGIN/../lib"}})));

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qorv::test {

// Names of the dynamic section, by tag: DT_NEEDED 1, DT_RPATH 15, DT_RUNPATH 29.
using ElfNames = std::vector<std::pair<std::uint32_t, std::string>>;

struct Crafted {
  bool wide = true;           // 64-bit (x86-64), else 32-bit (i386)
  std::string loader;         // no PT_INTERP when empty
  bool loader_first = false;  // PT_INTERP the table's first entry (else after PT_LOAD)
  bool loader_ends = true;    // the name ends in its NUL
  int entry_size_change = 0;  // added to the table's entry size in the header only
  ElfNames names;             // a dynamic section when not empty
  std::uint16_t type = 3;     // ET_DYN; ET_EXEC 2, ET_REL 1
  std::uint64_t table_offset = 0;  // where the header says the table lies (0: where it does)
};

Crafted elf(bool wide, const std::string& loader, ElfNames names = {});
Crafted loader_first(Crafted crafted);
Crafted loader_unended(Crafted crafted);
Crafted entry_size_changed(Crafted crafted, int change);
Crafted of_type(Crafted crafted, std::uint16_t type);
Crafted table_at(Crafted crafted, std::uint64_t offset);

// The program's bytes.
std::string craft(const Crafted& crafted);

}  // namespace qorv::test
