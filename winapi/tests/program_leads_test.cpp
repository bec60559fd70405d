// What a judged start reads of an ELF program before any of its code runs (the loader, the library
// folders and the libraries it names), read from crafted headers as readelf reads them and judged
// as the kernel and the loader would open what they name, with a real second user's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "descriptors/descriptor.h"
#include "file_object.h"
#include "test_support/command.h"
#include "test_support/crafted_elf.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"

namespace program_leads {

namespace fs = std::filesystem;
using qorv::test::craft;
using qorv::test::Crafted;
using qorv::test::elf;
using qorv::test::dynamic_loaded_apart;
using qorv::test::dynamic_past_load;
using qorv::test::entry_count_changed;
using qorv::test::entry_size_changed;
using qorv::test::loader_first;
using qorv::test::loader_unended;
using qorv::test::of_type;
using qorv::test::table_at;
using qorv::test::with_null_entries;

constexpr fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;

// What readelf reads of the file: the loader, then each RUNPATH, RPATH and NEEDED name.
struct Read {
  std::string loader;
  std::vector<std::string> runpath, rpath, libraries;
};

// The bracketed names of the lines that hold any of `marks`, in the text's order.
std::vector<std::string> bracketed(const std::string& text, const std::vector<std::string>& marks) {
  std::vector<std::string> out;
  std::size_t line = 0;
  while (line < text.size()) {
    const std::size_t end = std::min(text.find('\n', line), text.size());
    for (const std::string& mark : marks) {
      const std::size_t at = text.find(mark, line);
      if (at == std::string::npos || at >= end) continue;
      const std::size_t start = at + mark.size();
      out.push_back(text.substr(start, text.rfind(']', end) - start));
    }
    line = end + 1;
  }
  return out;
}

Read read_by_readelf(const fs::path& file) {
  Read read;
  const auto program = qorv::test::run_command({"readelf", "-lW", file.string()});
  const auto loaders = bracketed(program.out, {"[Requesting program interpreter: "});
  if (!loaders.empty()) read.loader = loaders.front();
  const auto dynamic = qorv::test::run_command({"readelf", "-dW", file.string()});
  read.runpath = bracketed(dynamic.out, {"Library runpath: ["});
  read.rpath = bracketed(dynamic.out, {"Library rpath: ["});
  read.libraries = bracketed(dynamic.out, {"Shared library: [", "Dependency audit library: [", "Audit library: [",
                                           "Filter library: [", "Auxiliary library: ["});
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
    const char* why = nullptr;  // a refusal's reason, where another check would refuse it too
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
      {"a fixed-address program (ET_EXEC), her loader", of_type(elf(true, her_loader), 2), kDenied},
      {"a relocatable object (ET_REL)", of_type(elf(true, loader), 1), kBad, false},
      {"a table past any file offset", table_at(elf(true, her_loader), ~std::uint64_t{0} - 64), kBad, false},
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
      {"DEPAUDIT by her path", elf(true, loader, {{0x6ffffefb, (hers_ / "libx.so").string()}}), kDenied},
      {"AUDIT by her path", elf(true, loader, {{0x6ffffefc, (hers_ / "libx.so").string()}}), kDenied},
      {"32-bit AUDIT by her path", elf(false, loader, {{0x6ffffefc, (hers_ / "libx.so").string()}}), kDenied},
      {"RUNPATH with a '$' of no name", elf(true, loader, {{29, "/usr/$/lib"}}), kBad},
      {"RUNPATH, a longer name that begins $ORIGIN", elf(true, loader, {{29, "$ORIGINS/lib"}}), kBad},
      {"a loader name of its NUL only", loader_unended(elf(true, std::string(1, '\0'))), kBad, false},
      {"a loader name of 2 bytes: the root folder", elf(true, "/"), kDenied},
      {"a table of one entry (a static program)", elf(true, ""), 0},
      {"a table of no entries", entry_count_changed(elf(true, ""), -1), kBad, false},
      // The kernel reads a table of 64 KiB at most: 2048 32-bit entries exactly, 1170 64-bit ones.
      {"32-bit, a table of 64 KiB", with_null_entries(elf(false, loader), 2046), 0},
      {"32-bit, a table past 64 KiB", with_null_entries(elf(false, loader), 2047), kBad, false},
      {"64-bit, a table of 1170 entries", with_null_entries(elf(true, loader), 1168), 0},
      {"64-bit, a table past 64 KiB", with_null_entries(elf(true, loader), 1169), kBad, false},
      // The loader reads the dynamic section at its address, which here lies just past what is loaded.
      {"a dynamic section at the loaded segment's end", dynamic_past_load(elf(true, loader, {{1, "libc.so.6"}})), kBad,
       false, false, "dynamic section lies in no loaded segment"},
      {"a dynamic section loaded from its segment's first byte, just past another's end",
       dynamic_loaded_apart(elf(true, loader, {{1, "libc.so.6"}})), 0},
      {"32-bit, a dynamic section loaded apart", dynamic_loaded_apart(elf(false, loader, {{15, "/usr/lib"}})), 0},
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
    if (c.why != nullptr) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    why.clear();
    EXPECT_EQ(qorv::winapi::detail::judge_binary(fd.get(), -1, why), c.judged) << why;
    if (c.judged != 0) {
      EXPECT_FALSE(why.empty());
    }
  }
  // No ELF program: nothing read, nothing to judge; one of the other byte order: refused.
  const fs::path text = ours_ / "a/bin/text", big = ours_ / "a/bin/big";
  qorv::test::write_file(text.string(), "\x7f" "EL text\n");
  std::string bytes = craft(elf(true, her_loader));
  bytes[5] = 2;
  qorv::test::write_file(big.string(), bytes);
  for (const auto& [file, elf_read, error] : {std::tuple{text, false, DWORD{0}}, std::tuple{big, true, kBad}}) {
    const qorv::descriptors::descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    qorv::winapi::detail::ProgramLeads leads;
    std::string why;
    EXPECT_EQ(qorv::winapi::detail::read_program_leads(fd.get(), leads, why), error) << file;
    EXPECT_EQ(leads.elf, elf_read) << file;
  }
}

}  // namespace program_leads
