#include "qorv_util/synchronized_file_writer.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <set>
#include <thread>

#include "log_capture.h"
#include "test_support/command.h"
#include "test_support/failing_reads.h"
#include "test_support/other_user.h"
#include "test_support/temp_machine_root.h"
#include "filesystem/filesystem_error.h"
#include "qorv_util/sha256.h"

namespace qorv::util {
namespace {

using file::synchronized_file_writer;

// Each input is hashed twice in a row and once on a thread of its own: the context a thread keeps
// from one call to the next starts clean each time.
TEST(Sha256HexTest, KnownValuesAndSha256sum) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(qorv::test::have_program("sha256sum"));
  for (const std::string& input : {std::string("\x00\x01", 2), bytes, std::string(100000, 'q'), std::string(55, 'x')}) {
    const auto result = qorv::test::run_command({"sha256sum", "-"}, input);
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(sha256_hex(input), result.out.substr(0, 64));
    EXPECT_EQ(sha256_hex(input), result.out.substr(0, 64));
    std::string on_thread;
    std::thread([&] { on_thread = sha256_hex(input); }).join();
    EXPECT_EQ(on_thread, result.out.substr(0, 64));
  }
}

class SyncWriterTest : public ::testing::Test {
 protected:
  qorv::test::TempMachineRoot root_;
  const std::string path_ = "C:\\data\\state.json";
  std::string linux_path(const char* name) const { return root_.drive_c(std::string("data/") + name).string(); }
  std::set<std::string> names_in_folder() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_.drive_c("data"))) names.insert(entry.path().filename());
    return names;
  }
  void run_as_service(bool service) const {
    qorv::test::write_file((root_.path() / "machine.json").string(),
                           service ? R"({"process": {"service": true, "user": "SYSTEM"}})" : "{}");
  }
};

TEST_F(SyncWriterTest, WritesReplacesAndKeepsBackup) {
  auto writer = std::make_shared<synchronized_file_writer>(path_);
  bool backup = true;
  EXPECT_EQ(writer->write("one", backup, {}), 0);
  EXPECT_EQ(qorv::test::read_file(linux_path("state.json")), "one");
  EXPECT_FALSE(std::filesystem::exists(linux_path("state.json.backup")));  // nothing to keep yet
  EXPECT_EQ(writer->write("two", backup, {}), 0);
  EXPECT_EQ(qorv::test::read_file(linux_path("state.json")), "two");
  EXPECT_EQ(qorv::test::read_file(linux_path("state.json.backup")), "one");
  bool no_backup = false;
  EXPECT_EQ(writer->write("three", no_backup, {}), 0);
  EXPECT_EQ(qorv::test::read_file(linux_path("state.json")), "three");
  EXPECT_EQ(qorv::test::read_file(linux_path("state.json.backup")), "one");
  EXPECT_FALSE(std::filesystem::exists(linux_path("state.json.temp")));
}

// The state file gets exactly the bits of the regular file it replaces, and its backup the bits of
// the file it copies, whatever the umask (0077 takes from a new file, 0002 adds nothing to kept
// bits) and whatever bits the old backup had; a new file, or one replacing a link, gets what the
// umask leaves of 0666 (never the link's bits).
TEST_F(SyncWriterTest, ReplacementsAndBackupsKeepTheBitsOfWhatTheyReplaceOrCopy) {
  const auto bits = [&](const char* name) {
    struct stat st {};
    return ::lstat(linux_path(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  for (const mode_t mask : {mode_t{0077}, mode_t{0002}}) {
    SCOPED_TRACE(mask == 0077 ? "umask 0077" : "umask 0002");
    std::filesystem::remove_all(root_.drive_c("data"));
    const mode_t previous = ::umask(mask);
    synchronized_file_writer writer(path_);
    bool backup = true;
    const std::uint8_t fresh = writer.write("one", backup, {});
    const mode_t fresh_bits = bits("state.json");
    ::chmod(linux_path("state.json").c_str(), 0640);
    qorv::test::write_file(linux_path("state.json.backup"), "older");
    ::chmod(linux_path("state.json.backup").c_str(), 0666);
    const std::uint8_t kept = writer.write("two", backup, {});
    const mode_t kept_bits = bits("state.json"), backup_bits = bits("state.json.backup");
    std::filesystem::remove(linux_path("state.json"));
    std::filesystem::create_symlink(linux_path("state.json.backup"), linux_path("state.json"));
    const std::uint8_t over_link = writer.write("three", backup, {});
    ::umask(previous);
    EXPECT_EQ(fresh, 0);
    EXPECT_EQ(fresh_bits, 0666u & ~mask);
    EXPECT_EQ(kept, 0);
    EXPECT_EQ(kept_bits, 0640u);
    EXPECT_EQ(backup_bits, 0640u) << "the backup is no more open than the file it copies";
    EXPECT_EQ(qorv::test::read_file(linux_path("state.json.backup")), "one");
    EXPECT_EQ(over_link, 0);
    EXPECT_FALSE(std::filesystem::is_symlink(linux_path("state.json")));
    EXPECT_EQ(bits("state.json"), 0666u & ~mask);
  }
}

TEST_F(SyncWriterTest, RejectedContentIsLoggedAndNothingChanges) {
  util_test::LogCapture log;
  synchronized_file_writer writer(path_);
  bool backup = true;
  EXPECT_EQ(writer.write("x", backup, [](const std::string& s) { return s == "good"; }), 2);
  EXPECT_FALSE(std::filesystem::exists(linux_path("state.json.temp")));
  EXPECT_FALSE(std::filesystem::exists(linux_path("state.json")));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back(),
            "[error] Failed to util::file::write, content validation failed for file: 'C:\\data\\state.json'.\n");
}

TEST_F(SyncWriterTest, FailedWriteWithSpaceToSpareIsTwo) {
  // A name the file system takes whose temporary ("<name>.<12 hex digits>") is past its name
  // limit: the write cannot happen, the target stays.
  const std::string name(250, 'n');
  qorv::test::write_file(linux_path(name.c_str()), "old");
  synchronized_file_writer writer("C:\\data\\" + name);
  bool backup = true;
  EXPECT_EQ(writer.write("new", backup, {}), 2);
  EXPECT_EQ(qorv::test::read_file(linux_path(name.c_str())), "old");
  EXPECT_EQ(names_in_folder(), (std::set<std::string>{name}));
}

// A backup asked for that cannot be made (a folder holds its name) refuses the write: it throws,
// and the target keeps its content, the folder stays and no temporary is left.
TEST_F(SyncWriterTest, ABackupThatCannotBeMadeRefusesTheWrite) {
  qorv::test::write_file(linux_path("state.json"), "old");
  std::filesystem::create_directory(linux_path("state.json.backup"));
  synchronized_file_writer writer(path_);
  bool backup = true;
  EXPECT_THROW(writer.write("new", backup, {}), qorv::filesystem::filesystem_error);
  EXPECT_EQ(qorv::test::read_file(linux_path("state.json")), "old");
  EXPECT_TRUE(std::filesystem::is_directory(linux_path("state.json.backup")));
  EXPECT_EQ(names_in_folder(), (std::set<std::string>{"state.json", "state.json.backup"}));
}

// A backup asked for whose read of the target fails midway (a failing disk) refuses the write: the
// target keeps its whole content, no half backup and no temporary is left.
TEST_F(SyncWriterTest, ABackupWhoseReadFailsRefusesTheWrite) {
  const std::string old(200 << 10, 'o');
  qorv::test::write_file(linux_path("state.json"), old);
  synchronized_file_writer writer(path_);
  bool backup = true;
  {
    qorv::test::FailingReads failing(linux_path("state.json"), 64 << 10);
    EXPECT_THROW(writer.write("new", backup, {}), qorv::filesystem::filesystem_error);
    EXPECT_GT(failing.failed(), 0) << "the target was never read past its readable bytes";
  }
  EXPECT_EQ(qorv::test::read_file(linux_path("state.json")), old);
  EXPECT_EQ(names_in_folder(), (std::set<std::string>{"state.json"}));
}

// The new file has the bits of the regular file it replaces, whatever the umask; a new one the
// umask's. Folders made on the way are the owner's to write and everyone's to read.
TEST_F(SyncWriterTest, TheReplacementKeepsTheBitsItReplacesAndNewFoldersAreTheOwners) {
  const struct {
    const char* what;
    int existing;  // the target's bits, or -1 for none
    mode_t mask;
    unsigned expected;
  } cases[] = {
      {"a private file, umask 0002", 0600, 0002, 0600},
      {"a file open to read, umask 0077", 0644, 0077, 0644},
      {"no file, umask 0027", -1, 0027, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_.drive_c("data"));
    std::filesystem::create_directories(root_.drive_c("data"));
    if (c.existing >= 0) {
      qorv::test::write_file(linux_path("state.json"), "old");
      ASSERT_EQ(::chmod(linux_path("state.json").c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    const mode_t previous = ::umask(c.mask);
    synchronized_file_writer writer(path_);
    bool backup = false;
    const std::uint8_t written = writer.write("new", backup, {});
    ::umask(previous);
    ASSERT_EQ(written, 0);
    struct stat st {};
    ASSERT_EQ(::stat(linux_path("state.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
  }
  const mode_t previous = ::umask(0);
  synchronized_file_writer writer("C:\\made\\on\\way\\state.json");
  bool backup = false;
  const std::uint8_t written = writer.write("new", backup, {});
  ::umask(previous);
  ASSERT_EQ(written, 0);
  for (const char* folder : {"made", "made/on", "made/on/way"}) {
    struct stat st {};
    ASSERT_EQ(::stat(root_.drive_c(folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
}

// A new content that cannot be written whole (the file size limit reached midway, as a full volume
// would) is never renamed over the target: 2, the target as it was, no temporary left.
TEST_F(SyncWriterTest, ContentThatCannotBeWrittenWholeNeverReplacesTheTarget) {
  qorv::test::write_file(linux_path("state.json"), "old");
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit limit{64 << 10, 64 << 10};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(90);
    synchronized_file_writer writer(path_);
    bool backup = false;
    ::_exit(writer.write(std::string(200 << 10, 'n'), backup, {}));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(qorv::test::read_file(linux_path("state.json")), "old");
  EXPECT_EQ(names_in_folder(), (std::set<std::string>{"state.json"}));
}

TEST_F(SyncWriterTest, ReadFallsBackToBackup) {
  struct Case {
    const char* file;    // null: missing
    const char* backup;  // null: missing
    bool use_backup;
    const char* expected;
    int callbacks;
  } cases[] = {
      {"good-file", "good-backup", true, "good-file", 0},
      {nullptr, "good-backup", true, "good-backup", 1},
      {"bad", "good-backup", true, "good-backup", 1},
      {"bad", "good-backup", false, "", 0},
      {nullptr, nullptr, true, "", 0},
      {"bad", "bad", true, "", 0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(linux_path("state.json"));
    std::filesystem::remove(linux_path("state.backup"));
    if (c.file) qorv::test::write_file(linux_path("state.json"), c.file);
    if (c.backup) qorv::test::write_file(linux_path("state.backup"), c.backup);
    int called = 0;
    bool use_backup = c.use_backup;
    EXPECT_EQ(synchronized_file_writer::read(path_, use_backup, [](std::string s) { return s.rfind("good", 0) == 0; },
                                             [&] { ++called; }),
              c.expected);
    EXPECT_EQ(called, c.callbacks);
  }
  // The backup under the appended name comes first; one an older version left is still found.
  std::filesystem::remove(linux_path("state.json"));
  qorv::test::write_file(linux_path("state.json.backup"), "good-new");
  bool allowed = true;
  EXPECT_EQ(synchronized_file_writer::read(path_, allowed, {}, {}), "good-new");
  std::filesystem::remove(linux_path("state.backup"));
  // Without a validator everything is accepted, also an empty file.
  qorv::test::write_file(linux_path("state.json"), "");
  bool use_backup = true;
  EXPECT_EQ(synchronized_file_writer::read(path_, use_backup, {}, {}), "");
}

// What stands at the state file's name, or at its backup's, but cannot be read (a link to a good
// file or to nothing, a link at a folder on the way, a FIFO, a folder, a file one byte past the
// bound) is refused with its error, never answered as missing: a backup is never taken in place of
// a file that cannot be read (it may be older), the form without an error code answers "" with an
// error line, and nothing there changes. A file at the bound is read, and what was refused, once
// mended, is taken again.
TEST_F(SyncWriterTest, WhatStandsButCannotBeReadIsRefusedNeverMissing) {
  const auto good = [](std::string s) { return s.rfind("good", 0) == 0; };
  const std::string at_bound = "good" + std::string(synchronized_file_writer::kReadLimit - 4, ' ');
  enum class plant { link_to_good, dangling_link, link_on_the_way, fifo, folder, past_bound, at_bound };
  const struct {
    const char* what;
    const char* at;  // the target, or its backup when the target is missing
    plant planted;
    int error;       // 0: read
  } cases[] = {
      {"a link to a good file", "state.json", plant::link_to_good, 4395},
      {"a link leading nowhere", "state.json", plant::dangling_link, 4395},
      {"a link at the folder on the way", "state.json", plant::link_on_the_way, 4395},
      {"a FIFO", "state.json", plant::fifo, 5},
      {"a folder", "state.json", plant::folder, 5},
      {"one byte past the bound", "state.json", plant::past_bound, 223},
      {"exactly the bound", "state.json", plant::at_bound, 0},
      {"a FIFO at the backup", "state.json.backup", plant::fifo, 5},
      {"the backup past the bound", "state.json.backup", plant::past_bound, 223},
      {"the backup at the bound", "state.json.backup", plant::at_bound, 0},
  };
  const auto outside = root_.path() / "outside";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_.drive_c());
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(outside);
    qorv::test::write_file((outside / "state.json").string(), "good-outside");
    const bool at_backup = std::string(c.at) != "state.json";
    std::string path = path_;
    if (c.planted == plant::link_on_the_way) {
      path = "C:\\way\\state.json";
      std::filesystem::create_directories(root_.drive_c());
      std::filesystem::create_symlink(outside, root_.drive_c("way"));
    } else {
      std::filesystem::create_directories(root_.drive_c("data"));
      // The older backup is good: it must not stand in for a file that cannot be read.
      if (!at_backup) qorv::test::write_file(linux_path("state.json.backup"), "good-older");
      const std::string planted = linux_path(c.at);
      if (c.planted == plant::link_to_good) std::filesystem::create_symlink(outside / "state.json", planted);
      if (c.planted == plant::dangling_link) std::filesystem::create_symlink(outside / "none", planted);
      if (c.planted == plant::fifo) {
        ASSERT_EQ(::mkfifo(planted.c_str(), 0644), 0);
      }
      if (c.planted == plant::folder) std::filesystem::create_directory(planted);
      if (c.planted == plant::past_bound) qorv::test::write_file(planted, at_bound + " ");
      if (c.planted == plant::at_bound) qorv::test::write_file(planted, at_bound);
    }
    // The state's folder and what a link leads to (the logger makes folders of its own elsewhere).
    const auto state = [&] {
      auto below = qorv::test::what_is_below(root_.drive_c("data"));
      for (const auto& [name, what] : qorv::test::what_is_below(outside)) below["outside/" + name] = what;
      below["way"] = std::to_string(static_cast<int>(std::filesystem::symlink_status(root_.drive_c("way")).type()));
      return below;
    };
    const auto before = state();
    int called = 0;
    bool use_backup = true;
    std::error_code ec;
    const std::string text = synchronized_file_writer::read(path, use_backup, good, [&] { ++called; }, ec);
    util_test::LogCapture log;
    bool use_backup_again = true;
    const std::string logged_text = synchronized_file_writer::read(path, use_backup_again, good, {});
    EXPECT_EQ(state(), before) << "a read changed nothing";
    if (c.error == 0) {
      EXPECT_FALSE(ec) << ec.value();
      EXPECT_EQ(text, at_bound);
      EXPECT_EQ(called, at_backup ? 1 : 0);
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    EXPECT_EQ(ec.value(), c.error);
    EXPECT_EQ(text, "");
    EXPECT_EQ(called, 0);
    EXPECT_EQ(logged_text, "");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[error] Cannot read file " + path + ": error " + std::to_string(c.error), 0), 0u)
        << log.lines()[0];
    // Mended: a regular file at the name is taken again.
    if (c.planted == plant::link_on_the_way) {
      std::filesystem::remove(root_.drive_c("way"));
      std::filesystem::create_directories(root_.drive_c("way"));
      qorv::test::write_file(root_.drive_c("way/state.json").string(), "good-mended");
    } else {
      std::filesystem::remove_all(linux_path(c.at));
      qorv::test::write_file(linux_path(c.at), "good-mended");
    }
    use_backup = true;
    EXPECT_EQ(synchronized_file_writer::read(path, use_backup, good, {}, ec), "good-mended");
    EXPECT_FALSE(ec);
  }
}

// A file this user may not read (a second user's child reading root's private state file) is
// refused with access denied, never taken for a missing one nor stood in for by its readable backup.
TEST_F(SyncWriterTest, AFileThisUserMayNotReadIsRefusedNeverMissing) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  qorv::test::write_file(linux_path("state.json"), "good-private");
  ASSERT_EQ(::chmod(linux_path("state.json").c_str(), 0600), 0);
  qorv::test::write_file(linux_path("state.json.backup"), "good-older");
  ASSERT_EQ(::chmod(linux_path("state.json.backup").c_str(), 0644), 0);
  qorv::test::open_way_for_others(root_.path(), root_.drive_c("data"));
  const std::string path = path_;
  EXPECT_EQ(qorv::test::run_as_other_user([&] {
              bool use_backup = true;
              std::error_code ec;
              int called = 0;
              const std::string text = synchronized_file_writer::read(
                  path, use_backup, [](std::string s) { return s.rfind("good", 0) == 0; }, [&] { ++called; }, ec);
              if (ec.value() != 5) return 10 + std::min(ec.value(), 100);
              return text.empty() && called == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(qorv::test::read_file(linux_path("state.json")), "good-private");
}

// Content longer than a reader takes is never written (2, with an error line; the target keeps its
// content); content of exactly the bound is written and read back.
TEST_F(SyncWriterTest, ContentPastTheReadBoundIsNeverWritten) {
  const std::string at_bound(synchronized_file_writer::kReadLimit, 'b');
  synchronized_file_writer writer(path_);
  bool backup = true;
  ASSERT_EQ(writer.write(at_bound, backup, {}), 0);
  bool use_backup = false;
  std::error_code ec;
  EXPECT_EQ(synchronized_file_writer::read(path_, use_backup, {}, {}, ec), at_bound);
  EXPECT_FALSE(ec);
  util_test::LogCapture log;
  EXPECT_EQ(writer.write(at_bound + "b", backup, {}), 2);
  EXPECT_EQ(qorv::test::read_file(linux_path("state.json")), at_bound);
  EXPECT_EQ(names_in_folder(), (std::set<std::string>{"state.json"}));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("1048577 bytes are more than a state file holds"), std::string::npos) << log.lines()[0];
}

TEST_F(SyncWriterTest, ServiceRefusesToRenameOverALink) {
  qorv::test::write_file((root_.path() / "machine.json").string(), R"({"process": {"service": true, "user": "SYSTEM"}})");
  qorv::test::write_file(linux_path("elsewhere.txt"), "precious");
  std::filesystem::create_symlink(linux_path("elsewhere.txt"), linux_path("state.json"));
  synchronized_file_writer writer(path_);
  bool backup = false;
  util_test::LogCapture log;
  EXPECT_THROW(writer.write("evil", backup, {}), qorv::filesystem::filesystem_error);
  EXPECT_EQ(qorv::test::read_file(linux_path("elsewhere.txt")), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(linux_path("state.json")));
  EXPECT_EQ(names_in_folder(), (std::set<std::string>{"elsewhere.txt", "state.json"}));
  ASSERT_FALSE(log.lines().empty());
  const std::string line = log.lines().back();
  EXPECT_EQ(line.rfind("[error] Failed to rename file C:\\data\\state.json.", 0), 0u) << line;
  EXPECT_NE(line.find(" to C:\\data\\state.json with error 4395 "), std::string::npos) << line;
}

// What another writer or user puts at the name an earlier build wrote its temporary under
// ("<name>.temp": a link to a file or a folder, a FIFO, a folder) is neither used nor touched; at
// the target, a link or a FIFO is replaced (a service refuses to replace a link), never written
// through, read or waited on, and the backup keeps the last regular file's content.
TEST_F(SyncWriterTest, WhatIsPlantedAtTheOldTemporaryNameOrTheTargetIsNeverUsed) {
  const auto outside = root_.path() / "outside";
  enum class plant { file_link, folder_link, fifo, folder };
  const struct {
    const char* at;
    plant what;
  } cases[] = {
      {"state.json.temp", plant::file_link}, {"state.json.temp", plant::folder_link},
      {"state.json.temp", plant::fifo},      {"state.json.temp", plant::folder},
      {"state.json", plant::file_link},      {"state.json", plant::folder_link},
      {"state.json", plant::fifo},
  };
  for (const bool service : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.at) + " " + std::to_string(static_cast<int>(c.what)) + (service ? " as a service" : ""));
      std::filesystem::remove_all(root_.drive_c("data"));
      std::filesystem::remove_all(outside);
      std::filesystem::create_directories(outside);
      qorv::test::write_file((outside / "victim").string(), "victim");
      run_as_service(service);
      const bool at_target = std::string(c.at) == "state.json";
      if (!at_target) qorv::test::write_file(linux_path("state.json"), "old");
      qorv::test::write_file(linux_path("state.json.backup"), "older");
      const std::string planted = linux_path(c.at);
      if (c.what == plant::file_link) std::filesystem::create_symlink(outside / "victim", planted);
      if (c.what == plant::folder_link) std::filesystem::create_symlink(outside, planted);
      if (c.what == plant::fifo) {
        ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
      }
      if (c.what == plant::folder) std::filesystem::create_directory(planted);
      const auto planted_type = std::filesystem::symlink_status(planted).type();
      synchronized_file_writer writer(path_);
      bool backup = true;
      const bool refused = service && at_target && c.what != plant::fifo;
      if (refused) {
        EXPECT_THROW(writer.write("new", backup, {}), qorv::filesystem::filesystem_error);
      } else {
        EXPECT_EQ(writer.write("new", backup, {}), 0);
      }
      EXPECT_EQ(qorv::test::read_file((outside / "victim").string()), "victim");
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()), 1);
      EXPECT_EQ(qorv::test::read_file(linux_path("state.json.backup")), at_target ? "older" : "old");
      EXPECT_EQ(names_in_folder(), (std::set<std::string>{"state.json", "state.json.backup", c.at}));
      if (at_target && !refused) {
        EXPECT_EQ(std::filesystem::symlink_status(planted).type(), std::filesystem::file_type::regular);
        EXPECT_EQ(qorv::test::read_file(planted), "new");
      } else {
        EXPECT_EQ(std::filesystem::symlink_status(planted).type(), planted_type);
      }
      if (!at_target) {
        EXPECT_EQ(qorv::test::read_file(linux_path("state.json")), "new");
      }
    }
  }
}

// Two writers of one file at once (two objects, as two processes would be) never take each
// other's temporary: every write of either succeeds, the file and its backup are always some
// write's content whole, and no temporary is left.
TEST_F(SyncWriterTest, TwoWritersOfOneFileNeverShareATemporary) {
  std::atomic<int> failures{0};
  auto run = [&](char letter) {
    synchronized_file_writer writer(path_);
    for (int i = 0; i < 200; ++i) {
      bool backup = true;
      try {
        if (writer.write(std::string(1000 + i, letter), backup, {}) != 0) ++failures;
      } catch (const std::exception&) {
        ++failures;
      }
    }
  };
  std::thread a(run, 'a'), b(run, 'b');
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  for (const char* name : {"state.json", "state.json.backup"}) {
    const std::string text = qorv::test::read_file(linux_path(name));
    EXPECT_TRUE(text.size() >= 1000 && text.find_first_not_of(text[0]) == std::string::npos) << name;
  }
  EXPECT_EQ(names_in_folder(), (std::set<std::string>{"state.json", "state.json.backup"}));
}

// Links planted at the temporary and the backup names, by a user who may write the folder: the
// write replaces them and nothing they lead to changes, as a service or not.
TEST_F(SyncWriterTest, LinksAtTheDerivedNamesAreReplacedNotWrittenThrough) {
  const auto outside = root_.path() / "outside";
  for (const bool service : {false, true}) {
    for (const char* planted : {"state.json.temp", "state.json.backup"}) {
      for (const bool to_folder : {false, true}) {
        SCOPED_TRACE(std::string(planted) + (service ? " as a service" : "") + (to_folder ? " -> folder" : " -> file"));
        std::filesystem::remove_all(root_.drive_c("data"));
        std::filesystem::remove_all(outside);
        std::filesystem::create_directories(outside);
        qorv::test::write_file((outside / "victim").string(), "victim");
        qorv::test::write_file((root_.path() / "machine.json").string(),
                               service ? R"({"process": {"service": true, "user": "SYSTEM"}})" : "{}");
        qorv::test::write_file(linux_path("state.json"), "old");
        std::filesystem::create_symlink(to_folder ? outside : outside / "victim", linux_path(planted));
        synchronized_file_writer writer(path_);
        bool backup = true;
        EXPECT_EQ(writer.write("new", backup, {}), 0);
        EXPECT_EQ(qorv::test::read_file(linux_path("state.json")), "new");
        EXPECT_EQ(qorv::test::read_file(linux_path("state.json.backup")), "old");
        EXPECT_EQ(qorv::test::read_file((outside / "victim").string()), "victim");
        std::size_t outside_items = 0;
        for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(outside)) ++outside_items;
        EXPECT_EQ(outside_items, 1u);
      }
    }
  }
}

// A link planted at a folder on the way to the state file: the write fails and nothing it leads to
// changes (the folder outside holds a state file of the same name).
TEST_F(SyncWriterTest, LinkAtAFolderOnTheWayFailsTheWrite) {
  const auto outside = root_.path() / "outside";
  const std::string path = "C:\\ProgramData\\Vendor\\Product\\state.json";
  for (const bool service : {false, true}) {
    for (const char* element : {"ProgramData", "ProgramData/Vendor", "ProgramData/Vendor/Product"}) {
      SCOPED_TRACE(std::string(element) + (service ? " as a service" : ""));
      std::filesystem::remove_all(root_.drive_c());
      std::filesystem::remove_all(outside);
      std::filesystem::create_directories(outside / "Vendor" / "Product");
      for (const auto& folder : {outside, outside / "Vendor", outside / "Vendor" / "Product"})
        qorv::test::write_file((folder / "state.json").string(), "victim");
      qorv::test::write_file((root_.path() / "machine.json").string(),
                             service ? R"({"process": {"service": true, "user": "SYSTEM"}})" : "{}");
      const auto link = root_.drive_c(element);
      std::filesystem::create_directories(link.parent_path());
      std::filesystem::create_symlink(outside, link);
      synchronized_file_writer writer(path);
      bool backup = true;
      EXPECT_EQ(writer.write("new", backup, {}), 2);
      for (const auto& item : std::filesystem::recursive_directory_iterator(outside)) {
        if (item.is_regular_file()) {
          EXPECT_EQ(qorv::test::read_file(item.path().string()), "victim") << item.path();
        }
        EXPECT_TRUE(item.is_directory() || item.path().filename() == "state.json") << item.path();
      }
    }
  }
}

// Two state files that differ only in their extension keep their own temporary and backup.
TEST_F(SyncWriterTest, FilesDifferingInTheExtensionShareNoDerivedName) {
  synchronized_file_writer json("C:\\data\\a.json"), dat("C:\\data\\a.dat");
  bool backup = true;
  for (const char* round : {"1", "2"}) {
    ASSERT_EQ(json.write(std::string("json ") + round, backup, {}), 0);
    ASSERT_EQ(dat.write(std::string("dat ") + round, backup, {}), 0);
  }
  std::filesystem::remove(linux_path("a.json"));
  bool use_backup = true;
  EXPECT_EQ(synchronized_file_writer::read("C:\\data\\a.json", use_backup, {}, {}), "json 1");
  EXPECT_EQ(qorv::test::read_file(linux_path("a.dat.backup")), "dat 1");
}

// Content that shows whether it was written whole: "<n>:" followed by (n % 5000 + 1000) copies of
// one letter.
std::string numbered_content(unsigned long n) {
  return std::to_string(n) + ":" + std::string(n % 5000 + 1000, static_cast<char>('a' + n % 26));
}
bool is_numbered_content(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 9) return false;
  return text == numbered_content(std::stoul(text.substr(0, colon)));
}

// Runs one write in a forked child that stops at the entry and the exit of each of its system calls
// (what a kill can cut is decided only there), calls `at_stop` at every stop, and kills the child at
// the entry of its `kill_at`-th counted system call. Returns the calls counted, fewer than `kill_at`
// when the write ended first (the child then exited 0); -1 when this machine refuses tracing.
template <typename AtStop>
int write_traced(synchronized_file_writer& writer, const std::string& content, bool keep_backup, int kill_at,
                 AtStop at_stop) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(100);
    ::raise(SIGSTOP);
    bool backup = keep_backup;
    ::_exit(writer.write(content, backup, {}));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 100) return -1;
  EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP) << status;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int entered = 0;
  int pass_signal = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, pass_signal) != 0) break;
    pass_signal = 0;
    if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass_signal = WSTOPSIG(status);
      continue;
    }
    at_stop();
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) <= 0) {
      ADD_FAILURE() << "no system call information";
      break;
    }
    // Calls that only manage memory change nothing on disk, and their number depends on the heap
    // the child inherited: they are not counted, so that the n-th call is the same step every time.
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    const auto call = info.entry.nr;
    const bool memory_only = call == SYS_brk || call == SYS_mmap || call == SYS_munmap || call == SYS_mremap ||
                             call == SYS_madvise || call == SYS_mprotect;
    if (!memory_only && ++entered == kill_at) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status)) << status;
      return entered;
    }
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write failed: " << status;
  return entered;
}

// A writer killed at any point of a write leaves the old content or the new one, whole, and the
// file is never missing in between; a backup, once there, always holds a whole earlier content.
// Every system call of a write is a kill point, tried once each, so neither luck nor the machine's
// load decides what is covered.
TEST_F(SyncWriterTest, KilledWriterNeverLeavesTornOrMissingFile) {
  const std::filesystem::path folder = linux_path("");
  const std::string target = linux_path("state.json");
  const std::string backup = linux_path("state.json.backup");
  std::filesystem::create_directories(folder);
  qorv::test::write_file(target, numbered_content(1));
  synchronized_file_writer writer(path_);
  unsigned long n = 1;
  for (const bool keep_backup : {true, false}) {
    int kept_old = 0, got_new = 0, sweeps = 0;
    for (int kill_at = 1;; ++kill_at) {
      ASSERT_LT(kill_at, 1000) << "a write that never ends";
      // Each write starts from the same files (the target, and a backup when backups are kept), so
      // that the n-th system call is the same step each time.
      for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path() != target) std::filesystem::remove(entry.path());
      if (keep_backup) qorv::test::write_file(backup, numbered_content(0));
      const std::string before = numbered_content(n);
      const std::string after = numbered_content(n + 1);
      int missing = 0, torn = 0, torn_backup = 0;
      auto check_backup = [&] {
        std::error_code ec;
        if (std::filesystem::exists(backup, ec) && !is_numbered_content(qorv::test::read_file(backup))) ++torn_backup;
      };
      const int entered = write_traced(writer, after, keep_backup, kill_at, [&] {
        std::error_code ec;
        if (!std::filesystem::exists(target, ec)) ++missing;
        else if (const std::string now = qorv::test::read_file(target); now != before && now != after) ++torn;
        check_backup();
      });
      if (entered < 0) GTEST_SKIP() << "this machine refuses to trace a child process";
      ASSERT_EQ(missing, 0) << "the file went missing during a write killed at system call " << kill_at;
      ASSERT_EQ(torn, 0) << "the file was torn during a write killed at system call " << kill_at;
      check_backup();
      ASSERT_EQ(torn_backup, 0) << "the backup was torn by a write killed at system call " << kill_at;
      const std::string now = qorv::test::read_file(target);
      if (entered < kill_at) {  // the write ran to its end: every point of it has been tried
        ASSERT_EQ(now, after);
        ++n;
        // A write's calls may differ by a few from one run to the next (the logger's periodic
        // probe): a sweep whose last kill still came before the switch tries the last points again.
        if (got_new == 0 && ++sweeps < 20) {
          kill_at = std::max(0, kill_at - 6);
          continue;
        }
        break;
      }
      ASSERT_TRUE(now == before || now == after)
          << "torn content after a kill at system call " << kill_at << ": " << now.substr(0, 40);
      if (now == after) {
        ++got_new;
        ++n;
      } else {
        ++kept_old;
      }
    }
    // The kills landed on both sides of the moment the new content takes over.
    EXPECT_GT(kept_old, 5) << "backup " << keep_backup;
    EXPECT_GT(got_new, 0) << "backup " << keep_backup;
  }
}

}  // namespace
}  // namespace qorv::util
