/*
 * Runs the dump functions for real inside the test process and judges them by what they leave on
 * disk, in the archive and in the log. The fixture points TMPDIR at a folder of its own before a
 * test asks for a path, so the product's dump folder falls inside it. The path functions return
 * Windows forms, which are translated before the test touches the files directly. Archives are
 * read back with the unzip tool, independently of the code that wrote them.
 */
#include "util/process_dumps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "filesystem/operations.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/log_capture.h"
#include "test_support/temp_machine_root.h"
#include "util/paths.h"

namespace {

namespace sfs = std::filesystem;
using namespace qorv::util::platform;

// The part may stand anywhere in a line, so tests needn't know what else the logger puts on it.
bool logged(const qorv::test::LogCapture& log, const std::string& part) {
  for (const auto& line : log.lines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// A machine root whose temporary folder (and so the dump folder) is the test's own.
class DumpFixture : public ::testing::Test {
 protected:
  // The dump folder itself is not created here: a test either lets the code under test make it or
  // plants its own version first.
  void SetUp() override {
    temp_ = root_.path() / "tmp";
    sfs::create_directories(temp_);
    // `had_` keeps a variable that was set but empty apart from one that was not set, so TearDown
    // can restore either state.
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
    // Drops the two characters of the drive and turns the slashes: "Z:\tmp\a.dmp" becomes
    // "/tmp/a.dmp". A string shorter than two characters would make substr throw.
    std::string out = windows.substr(2);
    for (auto& c : out)
      if (c == '\\') c = '/';
    return out;
  }
  static std::string name_of(const std::string& windows) { return linux(windows).filename().string(); }
  std::string unzip_list(const std::string& tag) {
    // -Z1 prints bare entry names, one per line in archive order, so tests can compare the whole
    // output and notice an extra entry too.
    return qorv::test::run_command({"unzip", "-Z1", linux(qorv::paths::get_component_log_archive_path(tag)).string()}).out;
  }

  qorv::test::TempMachineRoot root_;
  sfs::path temp_, folder_;
  std::string previous_;
  bool had_ = false;
};

TEST_F(DumpFixture, DumpIsArchivedUnderItsBareNameAndRemoved) {
  // Pruning is requested while the folder doesn't exist yet, which must be a quiet no-op and not a
  // failure.
  ASSERT_TRUE(create_sentry_dump("backend", "npi_helper", true));
  const std::string dump = name_of(qorv::paths::get_agent_sample_dump_path("npi_helper"));
  EXPECT_EQ(unzip_list("npi_helper"), dump + "\n");
  EXPECT_FALSE(sfs::exists(folder_ / dump));
  // The folder was made secured: only its owner may write.
  EXPECT_EQ(sfs::status(folder_).permissions() & sfs::perms::all, sfs::perms(0755));

  // The dump itself: a minidump whose module list names this test program.
  auto extracted = qorv::test::run_command(
      {"unzip", "-p", linux(qorv::paths::get_component_log_archive_path("npi_helper")).string(), dump});
  // Walks the minidump format by hand: a header, then 12-byte directory entries of stream type,
  // size and offset. Stream 15 holds the process id at offset 8. Stream 4 is a module count
  // followed by 108-byte records with the name's offset at byte 20, so the second record's name
  // offset is read at rva + 4 + 108 + 20 = rva + 132. A name is a byte length followed by UTF-16
  // text. A failed assert gives a non-zero exit code.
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
  // The newline closes the number, so pid 12 is not found inside "pid 123".
  EXPECT_NE(parsed.out.find("pid " + std::to_string(::getpid()) + "\n"), std::string::npos) << parsed.out;
  EXPECT_NE(parsed.out.find("util_reporting_tests"), std::string::npos) << parsed.out;
}

TEST_F(DumpFixture, OriginsAndTheirFiles) {
  qorv::test::LogCapture log;
  EXPECT_FALSE(create_sentry_dump("", "t", false));
  EXPECT_TRUE(logged(log, "An empty origin string has been provided"));
  EXPECT_FALSE(create_sentry_dump("Backend", "t", false));
  EXPECT_TRUE(logged(log, "Unsupported origin has been provided: Backend"));

  // Made up front so the metadata can be planted, which also takes the code through its
  // existing-folder branch.
  sfs::create_directories(folder_);
  qorv::test::write_file(linux(qorv::paths::get_voice_sample_meta_path("t")).string(), "meta");
  ASSERT_TRUE(create_sentry_dump("voice", "t", false));
  // The order is part of the check: create_dump lists the dump before the metadata.
  EXPECT_EQ(unzip_list("t"), name_of(qorv::paths::get_voice_sample_dump_path("t")) + "\n" +
                                 name_of(qorv::paths::get_voice_sample_meta_path("t")) + "\n");
  EXPECT_FALSE(sfs::exists(linux(qorv::paths::get_voice_sample_meta_path("t"))));
  ASSERT_TRUE(create_sentry_dump("updater", "u", false));
  EXPECT_EQ(unzip_list("u"), name_of(qorv::paths::get_updater_sample_dump_path("u")) + "\n");
}

TEST_F(DumpFixture, HighCpuArchiveIsTakenOnlyByItsTag) {
  sfs::create_directories(folder_);
  const sfs::path high_cpu = linux(qorv::paths::get_logs_archive_path("high_cpu"));
  qorv::test::write_file(high_cpu.string(), "logs");
  // The high_cpu archive is present during this call, so its absence from the list is due to the
  // tag alone.
  ASSERT_TRUE(create_sentry_dump("backend", "other", false));
  EXPECT_EQ(unzip_list("other").find(high_cpu.filename().string()), std::string::npos);
  EXPECT_TRUE(sfs::exists(high_cpu));  // not archived, so not removed
  ASSERT_TRUE(create_sentry_dump("backend", "high_cpu", false));
  EXPECT_NE(unzip_list("high_cpu").find(high_cpu.filename().string()), std::string::npos);
  EXPECT_FALSE(sfs::exists(high_cpu));
}

TEST_F(DumpFixture, FailedArchiveLeavesEveryInput) {
  sfs::create_directories(folder_);
  const sfs::path meta = linux(qorv::paths::get_agent_sample_meta_path("t"));
  qorv::test::write_file(meta.string(), "meta");
  // A folder where the archive goes: it cannot be written.
  sfs::create_directories(linux(qorv::paths::get_component_log_archive_path("t")));
  qorv::test::LogCapture log;
  EXPECT_FALSE(create_sentry_dump("backend", "t", false));
  EXPECT_TRUE(sfs::exists(meta));
  // The dump had been written by the time archiving failed, and it must survive along with the
  // planted metadata.
  EXPECT_TRUE(sfs::exists(linux(qorv::paths::get_agent_sample_dump_path("t"))));
  EXPECT_TRUE(logged(log, "Failed to write the dump archive"));
}

TEST_F(DumpFixture, DumpThatCannotBeWrittenStillArchivesTheRest) {
  qorv::test::LogCapture log;
  EXPECT_FALSE(write_current_process_dump_into_file(""));
  EXPECT_TRUE(logged(log, "An empty path string has been provided"));
  // Creating a file doesn't create its parent folder, so the open itself fails.
  EXPECT_FALSE(write_current_process_dump_into_file((temp_ / "missing" / "x.dmp").string()));
  EXPECT_TRUE(logged(log, "Failed to create file (path = \""));
  // A dump path taken by a folder: the dump fails, the metadata is archived alone.
  sfs::create_directories(linux(qorv::paths::get_agent_sample_dump_path("t")));
  qorv::test::write_file(linux(qorv::paths::get_agent_sample_meta_path("t")).string(), "meta");
  // The folder at the dump path exists and so joins the inputs, but write_zip_archive skips it as
  // not being a regular file.
  ASSERT_TRUE(create_sentry_dump("backend", "t", false));
  EXPECT_TRUE(logged(log, "Failed to write current process dumps"));
  EXPECT_EQ(unzip_list("t"), name_of(qorv::paths::get_agent_sample_meta_path("t")) + "\n");
}

TEST_F(DumpFixture, LinkInPlaceOfTheDumpFolderIsRefused) {
  const sfs::path elsewhere = root_.path() / "elsewhere";
  sfs::create_directories(elsewhere);
  sfs::create_directory_symlink(elsewhere, folder_);
  qorv::test::write_file((elsewhere / "precious.txt").string(), "keep");
  // Name and age both qualify for pruning (three hours against the 60-minute limit), so only the
  // link check can keep this file.
  const sfs::path old = elsewhere / (qorv::paths::get_product_name() + "_1_agent_x_sample.dmp");
  qorv::test::write_file(old.string(), "old");
  sfs::last_write_time(old, sfs::file_time_type::clock::now() - std::chrono::hours(3));
  qorv::test::LogCapture log;
  EXPECT_FALSE(create_sentry_dump("backend", "t", true));
  EXPECT_TRUE(logged(log, "The dump directory is a link"));
  EXPECT_TRUE(sfs::exists(old));  // pruning does not walk through the link either
  // Two entries are the two planted above: nothing was written through the link.
  EXPECT_EQ(std::distance(sfs::directory_iterator(elsewhere), sfs::directory_iterator()), 2);
}

// The dump folder's name is fixed and users may make folders in the temporary folder: one made
// first by someone who may still write to it (or, as root, given to another user) gets nothing.
TEST_F(DumpFixture, DumpFolderOthersCanChangeIsRefused) {
  for (const bool give_away : {false, true}) {
    SCOPED_TRACE(give_away ? "owned by another user" : "writable by everyone");
    if (give_away && ::geteuid() != 0) continue;  // only root gives a folder away
    // Clears the previous round's folder, so each case differs from an acceptable folder in one
    // respect: its mode or its owner.
    sfs::remove_all(folder_);
    sfs::create_directories(folder_);
    if (give_away) {
      ASSERT_EQ(::chown(folder_.c_str(), 1000, 1000), 0);
    } else {
      sfs::permissions(folder_, sfs::perms::all);
    }
    qorv::test::LogCapture log;
    EXPECT_FALSE(create_sentry_dump("backend", "t", true));
    EXPECT_TRUE(logged(log, "The dump directory cannot be trusted"));
    // An empty folder shows that the refusal came before the dump was written.
    EXPECT_TRUE(sfs::is_empty(folder_));
  }
}

TEST_F(DumpFixture, PruneTakesOnlyOldFilesOfOurNames) {
  sfs::create_directories(folder_ / "sub");
  const std::string product = qorv::paths::get_product_name();
  // The time is set after the write, because writing would move it back to now.
  auto make = [&](const std::string& name, std::chrono::minutes age) {
    qorv::test::write_file((folder_ / name).string(), "x");
    sfs::last_write_time(folder_ / name, sfs::file_time_type::clock::now() - age);
  };
  // 59 and 61 minutes straddle the 60-minute limit: the first stays and the second goes.
  make(product + "_7_agent_a_sample.dmp", std::chrono::minutes(59));
  make(product + "_7_agent_b_sample.dmp", std::chrono::minutes(61));
  make(product + "_7_c_log.zip", std::chrono::minutes(120));
  // Ten hours old, so only its name protects it, here and in the pass below that ignores age.
  make("someone-elses.txt", std::chrono::minutes(600));
  delete_sentry_dump(true);
  EXPECT_TRUE(sfs::exists(folder_ / (product + "_7_agent_a_sample.dmp")));
  EXPECT_FALSE(sfs::exists(folder_ / (product + "_7_agent_b_sample.dmp")));
  EXPECT_FALSE(sfs::exists(folder_ / (product + "_7_c_log.zip")));
  EXPECT_TRUE(sfs::exists(folder_ / "someone-elses.txt"));
  EXPECT_TRUE(sfs::exists(folder_ / "sub"));
  // Age no longer counts, so the 59-minute file goes as well.
  delete_sentry_dump(false);
  EXPECT_FALSE(sfs::exists(folder_ / (product + "_7_agent_a_sample.dmp")));
  EXPECT_TRUE(sfs::exists(folder_ / "someone-elses.txt"));
}

}  // namespace

namespace {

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
  // The same file given once succeeds, which pins the failure above on the repetition.
  EXPECT_TRUE(write_zip_archive({qorv::filesystem::path(file.string())}, archive, temp_.string()));
  EXPECT_EQ(qorv::test::run_command({"unzip", "-Z1", archive}).out, "a.txt\n");
}

}  // namespace
