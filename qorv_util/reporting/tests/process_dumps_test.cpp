#include "qorv_util/process_dumps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "filesystem/operations.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/failing_reads.h"
#include "test_support/log_capture.h"
#include "test_support/other_user.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/paths.h"

namespace {

namespace sfs = std::filesystem;
using namespace qorv::util::platform;

bool logged(const qorv::test::LogCapture& log, const std::string& part) {
  for (const auto& line : log.lines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// A machine root whose temporary folder (and so the dump folder) is the test's own.
class DumpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = root_.path() / "tmp";
    qorv::test::create_folders(temp_);
    if (const char* old = std::getenv("TMPDIR")) previous_ = old, had_ = true;
    ::setenv("TMPDIR", temp_.c_str(), 1);
    folder_ = temp_ / "com.qorv.xlog.temp";
  }
  void TearDown() override {
    if (had_) ::setenv("TMPDIR", previous_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  // The Linux path of a file the product names (its Windows form is a Z: path).
  static sfs::path linux(const std::string& windows) {
    std::string out = windows.substr(2);
    for (auto& c : out)
      if (c == '\\') c = '/';
    return out;
  }
  static std::string name_of(const std::string& windows) { return linux(windows).filename().string(); }
  std::string unzip_list(const std::string& tag) {
    return qorv::test::run_command({"unzip", "-Z1", linux(qorv::paths::get_component_log_archive_path(tag)).string()}).out;
  }

  qorv::test::TempMachineRoot root_;
  sfs::path temp_, folder_;
  std::string previous_;
  bool had_ = false;
};

TEST_F(DumpFixture, DumpIsArchivedUnderItsBareNameAndRemoved) {
  ASSERT_TRUE(create_sentry_dump("backend", "npi_helper", true));
  const std::string dump = name_of(qorv::paths::get_agent_sample_dump_path("npi_helper"));
  EXPECT_EQ(unzip_list("npi_helper"), dump + "\n");
  EXPECT_FALSE(sfs::exists(folder_ / dump));
  // The folder was made secured: only its owner may write.
  EXPECT_EQ(sfs::status(folder_).permissions() & sfs::perms::all, sfs::perms(0755));

  // The dump itself: a minidump whose module list names this test program.
  auto extracted = qorv::test::run_command(
      {"unzip", "-p", linux(qorv::paths::get_component_log_archive_path("npi_helper")).string(), dump});
  const std::string script = R"py(
import struct, sys
data = sys.stdin.buffer.read()
sig, version, count, directory = struct.unpack_from('<IIII', data, 0)
assert sig == 0x504D444D and (version & 0xFFFF) == 0xA793
for i in range(count):
    kind, size, rva = struct.unpack_from('<III', data, directory + 12 * i)
    if kind == 15:
        print('pid', struct.unpack_from('<I', data, rva + 8)[0])
    if kind == 4:
        modules, = struct.unpack_from('<I', data, rva)
        for m in range(modules):
            name_rva, = struct.unpack_from('<I', data, rva + 4 + 108 * m + 20)
            length, = struct.unpack_from('<I', data, name_rva)
            print('module', data[name_rva + 4:name_rva + 4 + length].decode('utf-16-le'))
)py";
  auto parsed = qorv::test::run_command({qorv::build::system_python, "-c", script}, extracted.out);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.out;
  EXPECT_NE(parsed.out.find("pid " + std::to_string(::getpid()) + "\n"), std::string::npos) << parsed.out;
  EXPECT_NE(parsed.out.find("util_reporting_tests"), std::string::npos) << parsed.out;
}

TEST_F(DumpFixture, OriginsAndTheirFiles) {
  qorv::test::LogCapture log;
  EXPECT_FALSE(create_sentry_dump("", "t", false));
  EXPECT_TRUE(logged(log, "An empty origin string has been provided"));
  EXPECT_FALSE(create_sentry_dump("Backend", "t", false));
  EXPECT_TRUE(logged(log, "Unsupported origin has been provided: Backend"));

  qorv::test::create_folders(folder_);
  qorv::test::write_file(linux(qorv::paths::get_voice_sample_meta_path("t")).string(), "meta");
  ASSERT_TRUE(create_sentry_dump("voice", "t", false));
  EXPECT_EQ(unzip_list("t"), name_of(qorv::paths::get_voice_sample_dump_path("t")) + "\n" +
                                 name_of(qorv::paths::get_voice_sample_meta_path("t")) + "\n");
  EXPECT_FALSE(sfs::exists(linux(qorv::paths::get_voice_sample_meta_path("t"))));
  ASSERT_TRUE(create_sentry_dump("updater", "u", false));
  EXPECT_EQ(unzip_list("u"), name_of(qorv::paths::get_updater_sample_dump_path("u")) + "\n");
}

TEST_F(DumpFixture, HighCpuArchiveIsTakenOnlyByItsTag) {
  qorv::test::create_folders(folder_);
  const sfs::path high_cpu = linux(qorv::paths::get_logs_archive_path("high_cpu"));
  qorv::test::write_file(high_cpu.string(), "logs");
  ASSERT_TRUE(create_sentry_dump("backend", "other", false));
  EXPECT_EQ(unzip_list("other").find(high_cpu.filename().string()), std::string::npos);
  EXPECT_TRUE(sfs::exists(high_cpu));  // not archived, so not removed
  ASSERT_TRUE(create_sentry_dump("backend", "high_cpu", false));
  EXPECT_NE(unzip_list("high_cpu").find(high_cpu.filename().string()), std::string::npos);
  EXPECT_FALSE(sfs::exists(high_cpu));
}

TEST_F(DumpFixture, FailedArchiveLeavesEveryInput) {
  qorv::test::create_folders(folder_);
  const sfs::path meta = linux(qorv::paths::get_agent_sample_meta_path("t"));
  qorv::test::write_file(meta.string(), "meta");
  // A folder where the archive goes: it cannot be written.
  qorv::test::create_folders(linux(qorv::paths::get_component_log_archive_path("t")));
  qorv::test::LogCapture log;
  EXPECT_FALSE(create_sentry_dump("backend", "t", false));
  EXPECT_TRUE(sfs::exists(meta));
  EXPECT_TRUE(sfs::exists(linux(qorv::paths::get_agent_sample_dump_path("t"))));
  EXPECT_TRUE(logged(log, "Failed to write the dump archive"));
}

// An input that cannot be read whole (a failing disk) is never left out of the archive and removed
// with the others: the dump fails with an error line naming it, every input stays, and the next
// dump, once the file reads again, takes it.
TEST_F(DumpFixture, AnInputThatCannotBeReadFailsTheArchiveAndStays) {
  qorv::test::create_folders(folder_);
  const sfs::path meta = linux(qorv::paths::get_agent_sample_meta_path("t"));
  qorv::test::write_file(meta.string(), "meta");
  qorv::test::LogCapture log;
  {
    qorv::test::FailingReads failing(meta.string(), 0);
    EXPECT_FALSE(create_sentry_dump("backend", "t", false));
    EXPECT_GT(failing.failed(), 0);
  }
  EXPECT_TRUE(logged(log, "Cannot read " + qorv::paths::get_agent_sample_meta_path("t") + " for the archive "));
  EXPECT_EQ(qorv::test::read_file(meta.string()), "meta");
  EXPECT_TRUE(sfs::exists(linux(qorv::paths::get_agent_sample_dump_path("t"))));
  EXPECT_FALSE(sfs::exists(linux(qorv::paths::get_component_log_archive_path("t"))));
  ASSERT_TRUE(create_sentry_dump("backend", "t", false));
  EXPECT_NE(unzip_list("t").find(name_of(qorv::paths::get_agent_sample_meta_path("t"))), std::string::npos);
  EXPECT_FALSE(sfs::exists(meta));
}

TEST_F(DumpFixture, DumpThatCannotBeWrittenStillArchivesTheRest) {
  qorv::test::LogCapture log;
  EXPECT_FALSE(write_current_process_dump_into_file(""));
  EXPECT_TRUE(logged(log, "An empty path string has been provided"));
  EXPECT_FALSE(write_current_process_dump_into_file((temp_ / "missing" / "x.dmp").string()));
  EXPECT_TRUE(logged(log, "Failed to create file (path = \""));
  // A dump path taken by a folder: the dump fails, the metadata is archived alone.
  qorv::test::create_folders(linux(qorv::paths::get_agent_sample_dump_path("t")));
  qorv::test::write_file(linux(qorv::paths::get_agent_sample_meta_path("t")).string(), "meta");
  ASSERT_TRUE(create_sentry_dump("backend", "t", false));
  EXPECT_TRUE(logged(log, "Failed to write current process dumps"));
  EXPECT_EQ(unzip_list("t"), name_of(qorv::paths::get_agent_sample_meta_path("t")) + "\n");
}

// The dump folder's name is fixed and users may make things in the temporary folder first: a real
// second user's folder (also one everyone may write to, holding links at the dump's names and a
// FIFO), a link of theirs to a folder only root may change, a FIFO or a file of theirs. Each is
// moved aside untouched, the dump is written to a private folder made anew, and nothing the
// planted things lead to changes (pruning does not walk through the link either).
TEST_F(DumpFixture, WhatAnotherUserPutAtTheDumpFolderIsMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be a second user";
  ::chmod(temp_.c_str(), 01777);  // as the platform's temporary folder: anyone makes, nobody takes
  qorv::test::open_way_for_others(root_.path(), temp_);
  const sfs::path vault = root_.path() / "vault";  // only root may change it
  const std::string product = qorv::paths::get_product_name();
  const std::string archive = name_of(qorv::paths::get_component_log_archive_path("t"));
  const struct {
    const char* what;
    std::function<void()> plant;  // run as the other user
  } cases[] = {
      {"a folder of theirs with links at the dump's names and a FIFO",
       [&] {
         sfs::create_directory(folder_);
         sfs::create_symlink(vault / "precious.txt", folder_ / archive);
         sfs::create_symlink(vault / "precious.txt", folder_ / name_of(qorv::paths::get_agent_sample_dump_path("t")));
         ::mkfifo((folder_ / name_of(qorv::paths::get_agent_sample_meta_path("t"))).c_str(), 0666);
       }},
      {"a folder everyone may write to",
       [&] {
         sfs::create_directory(folder_);
         sfs::permissions(folder_, sfs::perms::all);
       }},
      {"a link to a folder only root may change", [&] { sfs::create_directory_symlink(vault, folder_); }},
      {"a FIFO", [&] { ::mkfifo(folder_.c_str(), 0666); }},
      {"a file", [&] { qorv::test::write_file(folder_.string(), "theirs"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : sfs::directory_iterator(temp_)) sfs::remove_all(entry.path());
    sfs::remove_all(vault);
    sfs::create_directories(vault);
    qorv::test::write_file((vault / "precious.txt").string(), "keep");
    const sfs::path old = vault / (product + "_1_agent_x_sample.dmp");
    qorv::test::write_file(old.string(), "old");
    sfs::last_write_time(old, sfs::file_time_type::clock::now() - std::chrono::hours(3));
    ASSERT_EQ(qorv::test::run_as_other_user([&] {
                c.plant();
                return 0;
              }),
              0);
    const auto before = qorv::test::what_is_below(vault);
    const auto planted = qorv::test::what_is_at(temp_, "com.qorv.xlog.temp");

    EXPECT_TRUE(create_sentry_dump("backend", "t", true));
    EXPECT_EQ(qorv::test::what_is_below(vault), before);
    EXPECT_TRUE(qorv::test::is_roots_private_folder(folder_));
    EXPECT_TRUE(sfs::is_regular_file(sfs::symlink_status(folder_ / archive)));
    // What they planted is all there under another name, as it was.
    EXPECT_EQ(qorv::test::moved_aside(temp_, "com.qorv.xlog.temp"), planted);
  }
}

// Pruning lists and removes through the folder it checked: a user who swaps their folder at the
// dump folder's name for a link to a folder only root may change, again and again while the
// privileged process prunes, never gets a file of that folder removed.
TEST_F(DumpFixture, PruningNeverFollowsAFolderSwappedForALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be a second user";
  ::chmod(temp_.c_str(), 01777);
  qorv::test::open_way_for_others(root_.path(), temp_);
  const sfs::path vault = root_.path() / "vault";
  sfs::create_directories(vault);
  ::chmod(vault.c_str(), 0700);
  const std::string product = qorv::paths::get_product_name();
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back(product + "_" + std::to_string(i) + "_agent_x_sample.dmp");
  const auto age = sfs::file_time_type::clock::now() - std::chrono::hours(3);
  for (const auto& name : names) {
    qorv::test::write_file((vault / name).string(), "root's");
    sfs::last_write_time(vault / name, age);
  }
  const auto before = qorv::test::what_is_below(vault);
  const sfs::path ready = temp_ / "ready", stop = temp_ / "stop";
  const pid_t user = qorv::test::start_as_other_user([&] {
    const sfs::path away = temp_ / "away";
    sfs::create_directory(folder_);
    qorv::test::write_file(ready.string(), "");
    for (int i = 0; i < 2000000 && !sfs::exists(stop); ++i) {
      // Their folder keeps old files of the dump's names, so each pruning has names to remove.
      if (i % 64 == 0) {
        for (const auto& name : names) {
          std::ofstream(folder_ / name) << "theirs";
          std::error_code ec;  // root may remove it meanwhile
          sfs::last_write_time(folder_ / name, age, ec);
        }
      }
      ::rename(folder_.c_str(), away.c_str());
      ::symlink(vault.c_str(), folder_.c_str());
      ::unlink(folder_.c_str());
      ::rename(away.c_str(), folder_.c_str());
    }
    return 0;
  });
  ASSERT_GT(user, 0);
  EXPECT_TRUE(qorv::test::wait_for_file(ready)) << "her swapping loop never began";  // stopped and awaited all the same
  for (int i = 0; i < 300; ++i) delete_sentry_dump(true);
  qorv::test::write_file(stop.string(), "");
  EXPECT_EQ(qorv::test::wait_for_other_user(user), 0);
  EXPECT_EQ(qorv::test::what_is_below(vault), before);
}

// A dump folder others may write to, or one of another uid, is not this process's to prune: every
// file of the dump's names stays, old or new.
TEST_F(DumpFixture, PruneLeavesAFolderThatIsNotPrivate) {
  const std::string product = qorv::paths::get_product_name();
  const std::vector<std::string> names = {product + "_7_agent_b_sample.dmp", product + "_7_c_log.zip"};
  for (const bool others_write : {true, false}) {
    SCOPED_TRACE(others_write ? "open to others' writing" : "another uid's");
    qorv::test::create_folders(folder_);
    for (const auto& name : names) {
      qorv::test::write_file((folder_ / name).string(), "x");
      sfs::last_write_time(folder_ / name, sfs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    if (others_write) {
      sfs::permissions(folder_, sfs::perms::all);
    } else {
      sfs::permissions(folder_, sfs::perms::owner_all);
      if (::geteuid() != 0) GTEST_SKIP() << "another uid's folder needs root to make";
      ASSERT_EQ(::chown(folder_.c_str(), ::geteuid() + 1, ::getegid()), 0);
    }
    delete_sentry_dump(false);
    for (const auto& name : names) EXPECT_TRUE(sfs::exists(folder_ / name)) << name;
    sfs::remove_all(folder_);
  }
}

TEST_F(DumpFixture, PruneTakesOnlyOldFilesOfOurNames) {
  qorv::test::create_folders(folder_ / "sub");
  const std::string product = qorv::paths::get_product_name();
  auto make = [&](const std::string& name, std::chrono::minutes age) {
    qorv::test::write_file((folder_ / name).string(), "x");
    sfs::last_write_time(folder_ / name, sfs::file_time_type::clock::now() - age);
  };
  make(product + "_7_agent_a_sample.dmp", std::chrono::minutes(59));
  make(product + "_7_agent_b_sample.dmp", std::chrono::minutes(61));
  make(product + "_7_c_log.zip", std::chrono::minutes(120));
  make("someone-elses.txt", std::chrono::minutes(600));
  delete_sentry_dump(true);
  EXPECT_TRUE(sfs::exists(folder_ / (product + "_7_agent_a_sample.dmp")));
  EXPECT_FALSE(sfs::exists(folder_ / (product + "_7_agent_b_sample.dmp")));
  EXPECT_FALSE(sfs::exists(folder_ / (product + "_7_c_log.zip")));
  EXPECT_TRUE(sfs::exists(folder_ / "someone-elses.txt"));
  EXPECT_TRUE(sfs::exists(folder_ / "sub"));
  delete_sentry_dump(false);
  EXPECT_FALSE(sfs::exists(folder_ / (product + "_7_agent_a_sample.dmp")));
  EXPECT_TRUE(sfs::exists(folder_ / "someone-elses.txt"));
}

}  // namespace

namespace {

// The archive takes the regular files it is given and passes over what is no file there (a
// folder, a FIFO, a link leading nowhere, a name gone); an input it cannot read whole (a link to a
// file, which is never followed; one byte past 256 MiB) fails it, with an error line naming the
// input and no archive written.
TEST_F(DumpFixture, ArchiveInputsAtTheirEdges) {
  const sfs::path file = temp_ / "a.txt";
  qorv::test::write_file(file.string(), "a");
  sfs::create_directories(temp_ / "folder");
  ASSERT_EQ(::mkfifo((temp_ / "fifo").c_str(), 0644), 0);
  sfs::create_symlink(temp_ / "none", temp_ / "dangling");
  sfs::create_symlink(file, temp_ / "link");
  qorv::test::write_file((temp_ / "past").string(), "p");
  sfs::resize_file(temp_ / "past", (std::uintmax_t{256} << 20) + 1);  // a hole: refused by its size, unread
  const std::string archive = (temp_ / "out.zip").string();
  const auto zip = [&](const std::vector<std::string>& names) {
    std::vector<qorv::filesystem::path> inputs;
    for (const auto& name : names) inputs.emplace_back((temp_ / name).string());
    return write_zip_archive(inputs, archive, temp_.string());
  };
  ASSERT_TRUE(zip({"a.txt", "folder", "fifo", "dangling", "gone"}));
  EXPECT_EQ(qorv::test::run_command({"unzip", "-Z1", archive}).out, "a.txt\n");
  sfs::remove(archive);
  for (const char* refused : {"link", "past"}) {
    SCOPED_TRACE(refused);
    qorv::test::LogCapture log;
    EXPECT_FALSE(zip({"a.txt", refused}));
    EXPECT_FALSE(sfs::exists(archive));
    EXPECT_TRUE(logged(log, "Cannot read " + (temp_ / refused).string() + " for the archive "));
  }
}

TEST_F(DumpFixture, RefusedEntryFailsTheArchive) {
  const sfs::path file = temp_ / "a.txt";
  qorv::test::write_file(file.string(), "a");
  const std::string archive = (temp_ / "out.zip").string();
  qorv::test::LogCapture log;
  // The same file twice: the second entry is refused, and the archive is not claimed written.
  EXPECT_FALSE(write_zip_archive({qorv::filesystem::path(file.string()), qorv::filesystem::path(file.string())}, archive,
                                 temp_.string()));
  EXPECT_FALSE(sfs::exists(archive));
  EXPECT_TRUE(logged(log, "cannot add the same file twice"));
  EXPECT_TRUE(write_zip_archive({qorv::filesystem::path(file.string())}, archive, temp_.string()));
  EXPECT_EQ(qorv::test::run_command({"unzip", "-Z1", archive}).out, "a.txt\n");
}

}  // namespace
