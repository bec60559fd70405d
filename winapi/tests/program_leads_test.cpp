// What a judged start reads of an ELF program before any of its code runs (the loader, the library
// folders and the libraries it names), read from crafted headers as readelf reads them and judged
// as the kernel and the loader would open what they name, with a real second user's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "descriptors/descriptor.h"
#include "file_object.h"
#include "test_support/command.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"

namespace program_leads {

namespace fs = std::filesystem;

constexpr fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;

// A crafted ELF program: its header, its program header table, then the loader's name, a string
// table and a dynamic section, all in the one loaded segment.
struct Crafted {
  bool wide = true;
  std::string loader;         // no PT_INTERP when empty
  bool loader_first = false;  // PT_INTERP the table's first entry (else after PT_LOAD)
  bool loader_ends = true;    // the name ends in its NUL
  int entry_size_change = 0;  // added to the table's entry size in the header only
  std::vector<std::pair<std::uint32_t, std::string>> names;  // DT_NEEDED 1, DT_RPATH 15, DT_RUNPATH 29
};

using Names = std::vector<std::pair<std::uint32_t, std::string>>;

Crafted elf(bool wide, const std::string& loader, Names names = {}) {
  Crafted crafted;
  crafted.wide = wide;
  crafted.loader = loader;
  crafted.names = std::move(names);
  return crafted;
}
Crafted loader_first(Crafted crafted) {
  crafted.loader_first = true;
  return crafted;
}
Crafted loader_unended(Crafted crafted) {
  crafted.loader_ends = false;
  return crafted;
}
Crafted entry_size_changed(Crafted crafted, int change) {
  crafted.entry_size_change = change;
  return crafted;
}

void put(std::string& bytes, std::size_t at, std::size_t size, std::uint64_t value) {
  if (bytes.size() < at + size) bytes.resize(at + size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::string craft(const Crafted& c) {
  const std::size_t header = c.wide ? 64 : 52, entry = c.wide ? 56 : 32, word = c.wide ? 8 : 4;
  const std::uint64_t base = 0x400000;
  std::vector<std::uint32_t> types;
  if (!c.loader.empty() && c.loader_first) types.push_back(3);
  types.push_back(1);
  if (!c.loader.empty() && !c.loader_first) types.push_back(3);
  if (!c.names.empty()) types.push_back(2);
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
    put(dynamic, at, word, tag);
    put(dynamic, at + word, word, value);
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
  put(bytes, 16, 2, 3);                          // ET_DYN
  put(bytes, 18, 2, c.wide ? 62 : 3);            // x86-64, i386
  put(bytes, 20, 4, 1);
  const std::uint64_t entry_size = entry + c.entry_size_change;
  if (c.wide) {
    put(bytes, 24, 8, base);
    put(bytes, 32, 8, header);
    put(bytes, 52, 2, header);
    put(bytes, 54, 2, entry_size);
    put(bytes, 56, 2, types.size());
    put(bytes, 58, 2, 64);
  } else {
    put(bytes, 24, 4, base);
    put(bytes, 28, 4, header);
    put(bytes, 40, 2, header);
    put(bytes, 42, 2, entry_size);
    put(bytes, 44, 2, types.size());
    put(bytes, 46, 2, 40);
  }
  for (std::size_t i = 0; i < types.size(); ++i) {
    std::uint64_t offset = 0, size = total;
    if (types[i] == 3) offset = loader_at, size = c.loader.size() + (c.loader_ends ? 1 : 0);
    if (types[i] == 2) offset = dynamic_at, size = dynamic.size();
    const std::size_t at = header + i * entry;
    put(bytes, at, 4, types[i]);
    if (c.wide) {
      put(bytes, at + 4, 4, 4);  // readable
      put(bytes, at + 8, 8, offset);
      put(bytes, at + 16, 8, base + offset);
      put(bytes, at + 24, 8, base + offset);
      put(bytes, at + 32, 8, size);
      put(bytes, at + 40, 8, size);
      put(bytes, at + 48, 8, types[i] == 1 ? 0x1000 : 1);
    } else {
      put(bytes, at + 4, 4, offset);
      put(bytes, at + 8, 4, base + offset);
      put(bytes, at + 12, 4, base + offset);
      put(bytes, at + 16, 4, size);
      put(bytes, at + 20, 4, size);
      put(bytes, at + 24, 4, 4);
      put(bytes, at + 28, 4, types[i] == 1 ? 0x1000 : 1);
    }
  }
  bytes.resize(data_at, '\0');
  return bytes + data;
}

// What readelf reads of the file: the loader, then each RUNPATH, RPATH and NEEDED name.
struct Read {
  std::string loader;
  std::vector<std::string> runpath, rpath, libraries;
};

std::vector<std::string> bracketed(const std::string& text, const std::string& mark) {
  std::vector<std::string> out;
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const std::size_t start = at + mark.size();
    out.push_back(text.substr(start, text.find("]\n", start) - start));
  }
  return out;
}

Read read_by_readelf(const fs::path& file) {
  Read read;
  const auto program = qorv::test::run_command({"readelf", "-lW", file.string()});
  const auto loaders = bracketed(program.out, "[Requesting program interpreter: ");
  if (!loaders.empty()) read.loader = loaders.front();
  const auto dynamic = qorv::test::run_command({"readelf", "-dW", file.string()});
  read.runpath = bracketed(dynamic.out, "Library runpath: [");
  read.rpath = bracketed(dynamic.out, "Library rpath: [");
  read.libraries = bracketed(dynamic.out, "Shared library: [");
  return read;
}

class ProgramLeads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root for a second user";
    if (!qorv::test::have_program("readelf")) GTEST_SKIP() << "needs readelf";
    ours_ = root_.path() / "ours";
    public_ = root_.path() / "public";
    hers_ = public_ / "hers";
    for (const fs::path& folder : {ours_ / "a/bin", ours_ / "a/lib", ours_ / "b/bin", ours_ / "b/lib", public_}) {
      fs::create_directories(folder);
      fs::permissions(folder, kOpen);
    }
    for (const fs::path& folder : {ours_, ours_ / "a", ours_ / "b"}) fs::permissions(folder, kOpen);
    // b/lib is hers, given to her in root's folder; hers is made by her where anyone may add.
    ASSERT_EQ(::chown((ours_ / "b/lib").c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
    fs::permissions(public_, fs::perms::all | fs::perms::sticky_bit);
    qorv::test::let_second_user_reach(root_.path(), public_);
    ASSERT_EQ(qorv::test::run_as_second_user([&] {
                std::error_code ec;
                fs::create_directory(hers_, ec);
                fs::permissions(hers_, kOpen, ec);
                fs::copy_file("/bin/sh", hers_ / "ld.so", ec);
                fs::copy_file("/bin/sh", hers_ / "libx.so", ec);
                return ec ? 1 : 0;
              }),
              0);
  }

  qorv::test::TempMachineRoot root_;
  fs::path ours_, public_, hers_;
};

// Each row a crafted program in root's folder a/bin (its a/lib root's) or b/bin (its b/lib hers):
// what readelf reads of it is what the judge reads, and the judge refuses every way to her file.
TEST_F(ProgramLeads, EachHeaderIsReadAsReadelfReadsItAndJudgedAsTheKernelAndLoaderOpen) {
  const std::string loader = fs::exists("/lib64/ld-linux-x86-64.so.2") ? "/lib64/ld-linux-x86-64.so.2" : "/bin/sh";
  const std::string her_loader = (hers_ / "ld.so").string();
  constexpr DWORD kBad = ERROR_BAD_EXE_FORMAT, kDenied = ERROR_ACCESS_DENIED;
  struct Case {
    const char* name;
    Crafted crafted;
    DWORD judged;         // 0: accepted
    bool readelf = true;  // the oracle reads it (the kernel starts no header of another entry size)
    bool in_b = false;    // in b/bin, whose ../lib is hers
  };
  const Case cases[] = {
      {"64-bit, root's loader", elf(true, loader), 0},
      {"32-bit, root's loader", elf(false, loader), 0},
      {"64-bit, her loader", elf(true, her_loader), kDenied},
      {"32-bit, her loader", elf(false, her_loader), kDenied},
      {"64-bit, her loader first", loader_first(elf(true, her_loader)), kDenied},
      {"32-bit, her loader first", loader_first(elf(false, her_loader)), kDenied},
      {"a relative loader (from the start's folder)", elf(true, loader.substr(1)), kBad},
      {"a loader name without its NUL", loader_unended(elf(true, loader)), kBad, false},
      {"64-bit entry size below its own", entry_size_changed(elf(true, loader), -1), kBad, false},
      {"32-bit entry size below its own", entry_size_changed(elf(false, loader), -1), kBad, false},
      {"64-bit entry size above its own", entry_size_changed(elf(true, loader), 8), kBad, false},
      {"32-bit, her loader, entry size below", entry_size_changed(elf(false, her_loader), -4), kBad, false},
      {"RUNPATH $ORIGIN/../lib, root's", elf(true, loader, {{29, "$ORIGIN/../lib"}}), 0},
      {"RUNPATH $ORIGIN/../lib, hers", elf(true, loader, {{29, "$ORIGIN/../lib"}}), kDenied, true, true},
      {"RPATH ${ORIGIN}/../lib, hers", elf(true, "", {{15, "${ORIGIN}/../lib"}}), kDenied, true, true},
      {"32-bit RUNPATH, her folder", elf(false, loader, {{29, "/usr/lib:" + hers_.string()}}), kDenied},
      {"32-bit RPATH, root's folders", elf(false, loader, {{15, "/usr/lib:$ORIGIN"}}), 0},
      {"RUNPATH, missing in root's folder", elf(true, loader, {{29, (ours_ / "a/none").string()}}), 0},
      {"RUNPATH, missing where anyone may add", elf(true, loader, {{29, (public_ / "none").string()}}), kDenied},
      {"RUNPATH with an empty element (the current folder)", elf(true, loader, {{29, "/usr/lib::/lib"}}), kBad},
      {"RUNPATH, relative", elf(true, loader, {{29, "lib"}}), kBad},
      {"RUNPATH, another $ name", elf(true, loader, {{29, "/usr/$LIB"}}), kBad},
      {"NEEDED by name", elf(true, loader, {{1, "libc.so.6"}}), 0},
      {"NEEDED by her path", elf(true, loader, {{1, "libc.so.6"}, {1, (hers_ / "libx.so").string()}}), kDenied},
      {"NEEDED by a relative path", elf(true, loader, {{1, "lib/x.so"}}), kBad},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = ours_ / (c.in_b ? "b/bin" : "a/bin") / ("program-" + std::to_string(index++));
    qorv::test::write_file(file.string(), craft(c.crafted));
    fs::permissions(file, kOpen);
    const qorv::descriptors::descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    qorv::winapi::detail::ProgramLeads leads;
    std::string why;
    const DWORD read = qorv::winapi::detail::read_program_leads(fd.get(), leads, why);
    if (c.readelf) {
      EXPECT_EQ(read, ERROR_SUCCESS) << why;
      const Read oracle = read_by_readelf(file);
      EXPECT_TRUE(leads.elf);
      EXPECT_EQ(leads.loader, oracle.loader);
      EXPECT_EQ(leads.runpath, oracle.runpath);
      EXPECT_EQ(leads.rpath, oracle.rpath);
      EXPECT_EQ(leads.libraries, oracle.libraries);
    } else {
      EXPECT_EQ(read, kBad);
    }
    why.clear();
    EXPECT_EQ(qorv::winapi::detail::judge_binary(fd.get(), -1, why), c.judged) << why;
    if (c.judged != 0) {
      EXPECT_FALSE(why.empty());
    }
  }
}

}  // namespace program_leads
