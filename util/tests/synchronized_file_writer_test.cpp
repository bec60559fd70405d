/*
 * Checks the hex digest function against known values and the sha256sum program, then the
 * synchronized writer on real files. The writer is given Windows paths, and the tests inspect the
 * same files through Linux paths under a temporary root. The last test runs the writer in a child
 * process, kills it again and again, and examines what is left on disk while a thread polls the
 * target.
 */
#include "util/synchronized_file_writer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "log_capture.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "filesystem/filesystem_error.h"
#include "util/sha256.h"

extern char** environ;

namespace qorv::util {
namespace {

using file::synchronized_file_writer;

TEST(Sha256HexTest, KnownValuesAndSha256sum) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string bytes;
  // 7 shares no factor with 256, so the low bytes of i * 7 run through all 256 byte values within
  // the first 256 steps.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(qorv::test::have_program("sha256sum"));
  // The first input begins with a zero byte, so a digest that stopped at a terminator would
  // differ.
  for (const std::string& input : {std::string("\x00\x01", 2), bytes, std::string(100000, 'q')}) {
    const auto result = qorv::test::run_command({"sha256sum", "-"}, input);
    ASSERT_EQ(result.exit_code, 0);
    // sha256sum prints the 64 hex digits first, then the input's name.
    EXPECT_EQ(sha256_hex(input), result.out.substr(0, 64));
  }
}

class SyncWriterTest : public ::testing::Test {
 protected:
  qorv::test::TempMachineRoot root_;
  const std::string path_ = "C:\\data\\state.json";
  // The Linux side of a file in the folder of path_.
  std::string linux_path(const char* name) const { return root_.drive_c(std::string("data/") + name).string(); }
};

TEST_F(SyncWriterTest, WritesReplacesAndKeepsBackup) {
  auto writer = std::make_shared<synchronized_file_writer>(path_);
  // write takes this flag by non-const reference, so a literal cannot be passed.
  bool backup = true;
  EXPECT_EQ(writer->write("one", backup, {}), 0);
  EXPECT_EQ(qorv::test::read_file(linux_path("state.json")), "one");
  EXPECT_FALSE(std::filesystem::exists(linux_path("state.backup")));  // nothing to keep yet
  EXPECT_EQ(writer->write("two", backup, {}), 0);
  EXPECT_EQ(qorv::test::read_file(linux_path("state.json")), "two");
  EXPECT_EQ(qorv::test::read_file(linux_path("state.backup")), "one");
  bool no_backup = false;
  EXPECT_EQ(writer->write("three", no_backup, {}), 0);
  EXPECT_EQ(qorv::test::read_file(linux_path("state.json")), "three");
  EXPECT_EQ(qorv::test::read_file(linux_path("state.backup")), "one");
  EXPECT_FALSE(std::filesystem::exists(linux_path("state.temp")));
}

TEST_F(SyncWriterTest, RejectedContentIsLoggedAndNothingChanges) {
  util_test::LogCapture log;
  synchronized_file_writer writer(path_);
  bool backup = true;
  // Validation comes before the lock and the temporary file, so a refusal returns 2 with the disk
  // untouched.
  EXPECT_EQ(writer.write("x", backup, [](std::string s) { return s == "good"; }), 2);
  EXPECT_FALSE(std::filesystem::exists(linux_path("state.temp")));
  EXPECT_FALSE(std::filesystem::exists(linux_path("state.json")));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back(),
            "[error] Failed to util::file::write, content validation failed for file: 'C:\\data\\state.json'.\n");
}

TEST_F(SyncWriterTest, FailedWriteWithSpaceToSpareIsTwo) {
  // The temporary name is taken by a folder: the write cannot happen, the target stays.
  std::filesystem::create_directories(linux_path("state.temp"));
  qorv::test::write_file(linux_path("state.json"), "old");
  synchronized_file_writer writer(path_);
  bool backup = true;
  EXPECT_EQ(writer.write("new", backup, {}), 2);
  EXPECT_EQ(qorv::test::read_file(linux_path("state.json")), "old");
}

// The backup sits at state.backup, the older name with the extension replaced. read tries
// state.json.backup before it, and no case creates that one. The callback must run once when a
// backup is accepted and not at all otherwise, even if both files are rejected.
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
    // Both files go first, because a null entry means missing and the previous case may have left
    // one.
    std::filesystem::remove(linux_path("state.json"));
    std::filesystem::remove(linux_path("state.backup"));
    if (c.file) qorv::test::write_file(linux_path("state.json"), c.file);
    if (c.backup) qorv::test::write_file(linux_path("state.backup"), c.backup);
    int called = 0;
    bool use_backup = c.use_backup;
    // The validator accepts only text that begins with "good".
    EXPECT_EQ(synchronized_file_writer::read(path_, use_backup, [](std::string s) { return s.rfind("good", 0) == 0; },
                                             [&] { ++called; }),
              c.expected);
    EXPECT_EQ(called, c.callbacks);
  }
  // Without a validator everything is accepted, also an empty file.
  qorv::test::write_file(linux_path("state.json"), "");
  bool use_backup = true;
  EXPECT_EQ(synchronized_file_writer::read(path_, use_backup, {}, {}), "");
}

TEST_F(SyncWriterTest, ServiceRefusesToRenameOverALink) {
  // Must be in place before the writer is constructed, because the constructor asks once whether
  // it runs as a service and keeps the answer.
  qorv::test::write_file((root_.path() / "machine.json").string(), R"({"process": {"service": true, "user": "SYSTEM"}})");
  qorv::test::write_file(linux_path("elsewhere.txt"), "precious");
  std::filesystem::create_symlink(linux_path("elsewhere.txt"), linux_path("state.json"));
  synchronized_file_writer writer(path_);
  // With no backup wanted, the copy step is skipped and the refusal has to come from the rename.
  bool backup = false;
  util_test::LogCapture log;
  // The writer logs the rename error and throws it on, so the caller gets an exception rather than
  // a return code.
  EXPECT_THROW(writer.write("evil", backup, {}), qorv::filesystem::filesystem_error);
  // The new content must not have gone through the link into the file it points to.
  EXPECT_EQ(qorv::test::read_file(linux_path("elsewhere.txt")), "precious");
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back().rfind("[error] Failed to rename file C:\\data\\state.temp to C:\\data\\state.json", 0), 0u)
      << log.lines().back();
}

// A child writes the file in a loop and is killed at random moments; after each kill the file holds
// one complete content, and a reader thread never finds it missing.
TEST_F(SyncWriterTest, KilledWriterNeverLeavesTornOrMissingFile) {
  const std::string target = linux_path("state.json");
  std::filesystem::create_directories(std::filesystem::path(target).parent_path());
  // Seeds the target before the reader starts, so that a missing file can only be the writer's
  // doing.
  qorv::test::write_file(target, "0:");
  // Rebuilds the expected text from the number before the colon, by the same formula as the child.
  // For 27 that is 27 % 5000 + 1000 = 1027 letters, each 'a' + 27 % 26 = 'b'. A cut or mixed file
  // fails the comparison.
  auto complete = [](const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return false;
    const unsigned long n = std::stoul(text.substr(0, colon));
    // 0 marks the seed, which has no letters; the child counts from 1.
    if (n == 0) return text == "0:";
    return text.substr(colon + 1) == std::string(n % 5000 + 1000, static_cast<char>('a' + n % 26));
  };
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      if (!std::filesystem::exists(target)) ++missing;
      ++reads;
    }
  });
  // A fixed seed repeats the same delays on each run, though where a kill lands still depends on
  // scheduling.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  int changed = 0;
  std::string previous = "0:";
  for (int i = 0; i < 200; ++i) {
    pid_t pid = 0;
    std::string program = QORV_SYNC_WRITER_CHILD;
    // The child receives the Windows path of the file that target names on the Linux side.
    char* argv[] = {program.data(), const_cast<char*>("C:\\data\\state.json"), nullptr};
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe, over which it reports its first finished
    // write.
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child's "ready" arrives. The parent has closed its own write end, so a
    // child that dies early gives end of file and a result of 0 instead of a wait without end.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer did not start";
    ::close(ready[0]);
    // Up to 3 ms, to spread the kills over different steps of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A normal exit means the loop ended by itself, as when write returns nonzero and the child
    // returns 3.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
    const std::string now = qorv::test::read_file(target);
    ASSERT_TRUE(complete(now)) << "torn content after kill " << i << ": " << now.substr(0, 40);
    // Each child counts from 1 again, so two rounds may end on the same content; only differences
    // are counted.
    if (now != previous) ++changed;
    previous = now;
  }
  // The reader loops until this is set, so it must come before the join.
  stop = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(changed, 10);  // the kills did land while writes were going on
}

}  // namespace
}  // namespace qorv::util
