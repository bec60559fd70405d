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
  std::size_t null_entries = 0;    // PT_NULL entries at the table's end
  int entry_count_change = 0;      // added to the table's entry count in the header only
  bool dynamic_past_load = false;  // PT_DYNAMIC's address just past the loaded segment (its offset kept)
  // The loaded segment ends where the dynamic section begins; a second one holds it from its first byte.
  bool dynamic_loaded_apart = false;
};

inline Crafted elf(bool wide, const std::string& loader, ElfNames names = {}) {
  Crafted crafted;
  crafted.wide = wide;
  crafted.loader = loader;
  crafted.names = std::move(names);
  return crafted;
}
inline Crafted loader_first(Crafted crafted) {
  crafted.loader_first = true;
  return crafted;
}
inline Crafted loader_unended(Crafted crafted) {
  crafted.loader_ends = false;
  return crafted;
}
inline Crafted entry_size_changed(Crafted crafted, int change) {
  crafted.entry_size_change = change;
  return crafted;
}
inline Crafted of_type(Crafted crafted, std::uint16_t type) {
  crafted.type = type;
  return crafted;
}
inline Crafted table_at(Crafted crafted, std::uint64_t offset) {
  crafted.table_offset = offset;
  return crafted;
}
inline Crafted with_null_entries(Crafted crafted, std::size_t count) {
  crafted.null_entries = count;
  return crafted;
}
inline Crafted entry_count_changed(Crafted crafted, int change) {
  crafted.entry_count_change = change;
  return crafted;
}
inline Crafted dynamic_past_load(Crafted crafted) {
  crafted.dynamic_past_load = true;
  return crafted;
}
inline Crafted dynamic_loaded_apart(Crafted crafted) {
  crafted.dynamic_loaded_apart = true;
  return crafted;
}

namespace crafted_elf_detail {

inline void put(std::string& bytes, std::size_t at, std::size_t size, std::uint64_t value) {
  if (bytes.size() < at + size) bytes.resize(at + size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace crafted_elf_detail

// The program's bytes.
inline std::string craft(const Crafted& c) {
  const std::size_t header = c.wide ? 64 : 52, entry = c.wide ? 56 : 32, word = c.wide ? 8 : 4;
  const std::uint64_t base = 0x400000;
  std::vector<std::uint32_t> types;
  if (!c.loader.empty() && c.loader_first) types.push_back(3);
  types.push_back(1);
  if (!c.loader.empty() && !c.loader_first) types.push_back(3);
  if (!c.names.empty()) types.push_back(2);
  if (c.dynamic_loaded_apart) types.push_back(1);
  types.insert(types.end(), c.null_entries, 0);
  std::string data;
  const std::size_t data_at = header + types.size() * entry;
  const std::size_t loader_at = data_at;
  data += c.loader;
  if (c.loader_ends && !c.loader.empty()) data.push_back('\0');
  const std::size_t strings_at = data_at + data.size();
  std::string strings(1, '\0');
  std::vector<std::uint64_t> offsets;
  for (const auto& name : c.names) {
    offsets.push_back(strings.size());
    strings += name.second;
    strings.push_back('\0');
  }
  data += strings;
  while ((data_at + data.size()) % 8 != 0) data.push_back('\0');
  const std::size_t dynamic_at = data_at + data.size();
  std::string dynamic;
  const auto pair = [&](std::uint64_t tag, std::uint64_t value) {
    const std::size_t at = dynamic.size();
    crafted_elf_detail::put(dynamic, at, word, tag);
    crafted_elf_detail::put(dynamic, at + word, word, value);
  };
  for (std::size_t i = 0; i < c.names.size(); ++i) pair(c.names[i].first, offsets[i]);
  if (!c.names.empty()) {
    pair(5, base + strings_at);   // DT_STRTAB
    pair(10, strings.size());     // DT_STRSZ
    pair(0, 0);                   // DT_NULL
  }
  data += dynamic;
  const std::uint64_t total = data_at + data.size();

  std::string bytes = std::string("\x7f" "ELF", 4);
  bytes += static_cast<char>(c.wide ? 2 : 1);  // class
  bytes += '\x01';                               // little-endian
  bytes += '\x01';                               // version
  crafted_elf_detail::put(bytes, 16, 2, c.type);
  crafted_elf_detail::put(bytes, 18, 2, c.wide ? 62 : 3);            // x86-64, i386
  crafted_elf_detail::put(bytes, 20, 4, 1);
  const std::uint64_t entry_size = entry + c.entry_size_change;
  if (c.wide) {
    crafted_elf_detail::put(bytes, 24, 8, base);
    crafted_elf_detail::put(bytes, 32, 8, c.table_offset != 0 ? c.table_offset : header);
    crafted_elf_detail::put(bytes, 52, 2, header);
    crafted_elf_detail::put(bytes, 54, 2, entry_size);
    crafted_elf_detail::put(bytes, 56, 2, types.size() + c.entry_count_change);
    crafted_elf_detail::put(bytes, 58, 2, 64);
  } else {
    crafted_elf_detail::put(bytes, 24, 4, base);
    crafted_elf_detail::put(bytes, 28, 4, c.table_offset != 0 ? c.table_offset : header);
    crafted_elf_detail::put(bytes, 40, 2, header);
    crafted_elf_detail::put(bytes, 42, 2, entry_size);
    crafted_elf_detail::put(bytes, 44, 2, types.size() + c.entry_count_change);
    crafted_elf_detail::put(bytes, 46, 2, 40);
  }
  int loads_seen = 0;
  for (std::size_t i = 0; i < types.size(); ++i) {
    std::uint64_t offset = 0, size = total;
    if (types[i] == 3) offset = loader_at, size = c.loader.size() + (c.loader_ends ? 1 : 0);
    if (types[i] == 2) offset = dynamic_at, size = dynamic.size();
    if (types[i] == 1 && c.dynamic_loaded_apart) {
      if (loads_seen++ == 0) size = dynamic_at;
      else offset = dynamic_at, size = dynamic.size();
    }
    const std::size_t at = header + i * entry;
    const std::uint64_t address = base + (types[i] == 2 && c.dynamic_past_load ? total : offset);
    crafted_elf_detail::put(bytes, at, 4, types[i]);
    if (c.wide) {
      crafted_elf_detail::put(bytes, at + 4, 4, 4);  // readable
      crafted_elf_detail::put(bytes, at + 8, 8, offset);
      crafted_elf_detail::put(bytes, at + 16, 8, address);
      crafted_elf_detail::put(bytes, at + 24, 8, address);
      crafted_elf_detail::put(bytes, at + 32, 8, size);
      crafted_elf_detail::put(bytes, at + 40, 8, size);
      crafted_elf_detail::put(bytes, at + 48, 8, types[i] == 1 ? 0x1000 : 1);
    } else {
      crafted_elf_detail::put(bytes, at + 4, 4, offset);
      crafted_elf_detail::put(bytes, at + 8, 4, address);
      crafted_elf_detail::put(bytes, at + 12, 4, address);
      crafted_elf_detail::put(bytes, at + 16, 4, size);
      crafted_elf_detail::put(bytes, at + 20, 4, size);
      crafted_elf_detail::put(bytes, at + 24, 4, 4);
      crafted_elf_detail::put(bytes, at + 28, 4, types[i] == 1 ? 0x1000 : 1);
    }
  }
  bytes.resize(data_at, '\0');
  return bytes + data;
}

}  // namespace qorv::test
