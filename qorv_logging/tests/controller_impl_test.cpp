/*
 * Drives ControllerImpl through its public calls and checks what it leaves in spdlog's
 * process-wide loggers, in the in-memory ring and on disk. A test builds settings from a flag
 * mask, constructs the controller, calls Initialize, logs through the macros or flips a switch,
 * and then compares sink lists, ring lines, file text or archive contents. The loggers are global,
 * so a controller's lifetime matters: many tests hold it in an inner block and read the log file
 * after the block has ended, when buffered records are on disk. The fixture gives the tests a
 * temporary folder and shuts spdlog down after each one.
 */
#include "qorv_logging/controller_impl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging_test_support.h"
#include "test_support/command.h"
#include "test_support/other_user.h"
#include "test_support/temp_machine_root.h"
#include "utils/log.h"

namespace qorv::logging {
namespace {

namespace stdfs = std::filesystem;
using testing::RingLines;
using testing::SinkKinds;
using testing::StartupFilters;

constexpr LoggingFlags E = LoggingFlags::Enabled;
constexpr LoggingFlags F = LoggingFlags::File;
constexpr LoggingFlags C = LoggingFlags::Console;
constexpr LoggingFlags K = LoggingFlags::KeepFiles;
constexpr LoggingFlags M = LoggingFlags::InMemory;

// Reads in binary so that the \r\n line ends the tests look for arrive unchanged. A file that
// cannot be opened gives an empty string, so a check that some text is absent needs a companion
// check that other text is present.
std::string ReadAll(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ControllerImplTest : public ::testing::Test {
 protected:
  // Runs after the test body, when its local controllers are already destroyed, and before dir_ is
  // removed. Without it a logger left in spdlog's registry would carry over into the next test.
  void TearDown() override { spdlog::shutdown(); }

  // Gives the file sink the start-up filters, which is why SinkKinds reports it as
  // "filtered-file". The flag chooses whether the input tracker filter is among them.
  LoggingSettings Settings(LoggingFlags mask, bool inputTrackerFilter = false) {
    LoggingSettings settings("plugin_installer", "ambitplus", mask, LogFile().string(), "", {}, 2,
                             DEFAULT_LOG_PATTERN);
    settings.AddFilters(StartupFilters(inputTrackerFilter));
    return settings;
  }
  stdfs::path LogFolder() const { return dir_.path() / "com.qorv.ambitplus.plugin_installer.logs"; }
  // The name is fixed, not taken from the clock, so tests can work out the names of rotated files
  // as well: "...-4242.log" rotates to "...-4242.1.log".
  stdfs::path LogFile() const { return LogFolder() / "20260212T130501-plugin_installer-4242.log"; }

  qorv::test::TempMachineRoot root_;
  qorv::test::TempDir dir_;
};

// One row of the sink table: the mask and user logging switch to apply, and the sinks and level
// expected afterwards. The sink lists are compared as vectors, so their order counts too. The one
// level is expected of both the default logger and "router".
struct MatrixCase {
  const char* what;
  LoggingFlags mask;
  bool userLogging;
  std::vector<std::string> defaultSinks;
  std::vector<std::string> componentSinks;
  spdlog::level::level_enum level;
};

// Which sinks each flag, alone and together, attaches; the file sink carries the start-up's filters.
TEST_F(ControllerImplTest, SinkMatrix) {
  const std::vector<std::string> none;
  // File and Console attach nothing until Enabled is set or user logging is on, while InMemory
  // works alone. User logging brings the file sink even when File is not in the mask, but the
  // stderr and debugger sinks still need Console. With C | M it turns {"ring:debug"} into four
  // sinks, with stderr at error where Enabled would give debug. The ring goes to the default
  // logger and to none of the component loggers.
  const MatrixCase cases[] = {
      {"no flags", LoggingFlags::None, false, none, none, spdlog::level::off},
      {"Enabled alone", E, false, none, none, spdlog::level::trace},
      {"File alone", F, false, none, none, spdlog::level::off},
      {"Console alone", C, false, none, none, spdlog::level::off},
      {"KeepFiles alone", K, false, none, none, spdlog::level::off},
      {"InMemory alone", M, false, {"ring:debug"}, none, spdlog::level::trace},
      {"default mask 68", C | M, false, {"ring:debug"}, none, spdlog::level::trace},
      {"Enabled and File", E | F, false, {"filtered-file"}, {"filtered-file"}, spdlog::level::trace},
      {"Enabled and Console", E | C, false, {"stderr:debug", "debugger:debug"},
       {"stdout:warning", "debugger:debug"}, spdlog::level::trace},
      {"all five", E | F | C | K | M, false,
       {"filtered-file", "stderr:debug", "debugger:debug", "ring:debug"},
       {"filtered-file", "stdout:warning", "debugger:debug"}, spdlog::level::trace},
      {"default mask with user logging", C | M, true,
       {"filtered-file", "stderr:error", "debugger:debug", "ring:debug"},
       {"filtered-file", "stdout:warning", "debugger:debug"}, spdlog::level::trace},
      {"user logging without Console", M, true, {"filtered-file", "ring:debug"}, {"filtered-file"},
       spdlog::level::trace},
  };
  for (const MatrixCase& c : cases) {
    SCOPED_TRACE(c.what);
    {
      ControllerImpl impl(Settings(c.mask), Threshold::Error);
      impl.Initialize();
      if (c.userLogging) impl.EnableUserLogging();
      auto logger = spdlog::default_logger();
      ASSERT_TRUE(logger);
      EXPECT_EQ(logger->name(), "ControllerImplLogger");
      EXPECT_EQ(SinkKinds(logger), c.defaultSinks);
      for (const std::string& name : COMPONENT_LOGGER_NAMES) EXPECT_EQ(SinkKinds(spdlog::get(name)), c.componentSinks);
      EXPECT_EQ(logger->level(), c.level);
      EXPECT_EQ(spdlog::get("router")->level(), c.level);
      // Reports the Enabled bit of the mask, not whether anything is being logged: it stays false
      // in the user logging rows although their file sink is attached.
      EXPECT_EQ(impl.IsLoggingEnabled(), HasFlag(c.mask, E));
    }
    // Destruction switched every logger off and dropped them.
    EXPECT_EQ(spdlog::default_logger(), nullptr);
  }
}

// Sends the same three messages to the ring and the file, once with the input tracker filter and
// once without, to show that filtering belongs to the file sink and not to the logger.
TEST_F(ControllerImplTest, LineFiltersShapeTheFileOnly) {
  for (bool inputTrackerFilter : {false, true}) {
    SCOPED_TRACE(inputTrackerFilter);
    std::error_code ec;
    // The first round writes the BROADCAST line to this same file name. Left in place, that text
    // could be taken for a failure of the filter in the second round.
    stdfs::remove_all(LogFolder(), ec);
    {
      ControllerImpl impl(Settings(E | F | M, inputTrackerFilter), Threshold::Error);
      impl.Initialize();
      QORV_LOG_INFO("two line feeds\n\n");
      QORV_LOG_INFO("router: BROADCAST /input_tracker/events (3 listeners)");
      QORV_LOG_INFO("plain");
      // The ring is not filtered.
      const auto ring = RingLines();
      // Initialize logs lines of its own, so the three messages are counted from the end. The size
      // check comes first because ring.size() - 3 is unsigned and would wrap around on a shorter
      // ring.
      ASSERT_GE(ring.size(), 3u);
      EXPECT_EQ(ring[ring.size() - 3], "two line feeds\n\n");
    }
    const std::string file = ReadAll(LogFile());
    // One of the two trailing line feeds is taken off and the pattern's \r\n follows, so "two line
    // feeds\n\n" ends up as "two line feeds\n\r\n".
    EXPECT_NE(file.find("] two line feeds\n\r\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("two line feeds\n\n"), std::string::npos);
    EXPECT_EQ(file.find("BROADCAST /input_tracker/events") != std::string::npos, !inputTrackerFilter) << file;
    EXPECT_NE(file.find("] plain\r\n"), std::string::npos);
    // The default pattern: date, time with milliseconds, logger:thread, level, source:line, delta.
    std::regex line(R"(\[\d{4}-\d\d-\d\d\] \[\d\d:\d\d:\d\d\.\d{3}\] \[ControllerImplLogger:\d+\] \[info\] \[controller_impl_test\.cpp:\d+\] \[\d+ ms\] plain\r\n)");
    EXPECT_TRUE(std::regex_search(file, line)) << file;
    EXPECT_NE(file.find("Logging to: " + LogFile().string()), std::string::npos);
  }
}

// The text of a record is 52 bytes, so 400 of them make 20800 bytes even before the pattern's
// prefix. Four files of 2048 bytes hold 8192, so rotation must also drop old files, not just
// rename them.
TEST_F(ControllerImplTest, RotatesAtTheSizeLimitKeepingThreeFiles) {
  {
    ControllerImpl impl(Settings(E | F), Threshold::Error, FileRotation{2048, 3});
    impl.Initialize();
    for (int i = 0; i < 400; ++i) QORV_LOG_INFO("record %04d %s", i, std::string(40, 'x').c_str());
  }
  const std::string base = LogFile().string();
  // Cuts off the four characters of ".log" so that the rotation number can go before the
  // extension.
  const std::string stem = base.substr(0, base.size() - 4);
  const std::vector<stdfs::path> kept = {base, stem + ".1.log", stem + ".2.log", stem + ".3.log"};
  // Higher than any record number, so the first file passes. The loop goes from the newest file to
  // the oldest, and the first record in each must be lower than the one before.
  int previous_first = 1 << 30;
  for (const stdfs::path& file : kept) {
    ASSERT_TRUE(stdfs::exists(file)) << file;
    EXPECT_LE(stdfs::file_size(file), 2048u) << file;
    // Newer files hold later records: .1 is the newest rotated one.
    const std::string text = ReadAll(file);
    const auto at = text.find("record ");
    ASSERT_NE(at, std::string::npos);
    // Skips the seven characters of "record " and takes the four digits that %04d guarantees:
    // "record 0123" gives 123.
    const int first = std::stoi(text.substr(at + 7, 4));
    EXPECT_LT(first, previous_first) << file;
    previous_first = first;
  }
  EXPECT_FALSE(stdfs::exists(stem + ".4.log"));
  EXPECT_NE(ReadAll(base).find("record 0399"), std::string::npos);
  int files = 0;
  for (const auto& entry : stdfs::directory_iterator(LogFolder())) files += entry.is_regular_file() ? 1 : 0;
  // The open file and three rotated ones. Counting the whole folder also catches files left under
  // a name the loop above does not look for.
  EXPECT_EQ(files, 4);
}

// The folder taken for the log stays the one written to: swapped away under the sink (as whoever
// may change the folder above could), rotation goes on in it and nothing is made at the name.
TEST_F(ControllerImplTest, RotationStaysInTheFolderTakenWhenItIsSwappedAway) {
  const stdfs::path moved = dir_.path() / "moved";
  {
    ControllerImpl impl(Settings(E | F), Threshold::Error, FileRotation{2048, 3});
    impl.Initialize();
    QORV_LOG_INFO("before the swap");
    // The record before this has already opened the file, so the sink is in use when its folder
    // moves. The new empty folder then takes the old name, and a rotation that went by path would
    // create its files there.
    stdfs::rename(LogFolder(), moved);
    stdfs::create_directory(LogFolder());
    for (int i = 0; i < 400; ++i) QORV_LOG_INFO("record %04d %s", i, std::string(40, 'x').c_str());
  }
  EXPECT_TRUE(stdfs::is_empty(LogFolder()));
  EXPECT_NE(ReadAll(moved / LogFile().filename()).find("record 0399"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(moved / (LogFile().stem().string() + ".3.log")));
}

// The ring must outlive the logger: switching user logging on and off rebuilds the default logger
// twice, and the records from before must still be there.
TEST_F(ControllerImplTest, RingSurvivesRebuildsAndSavesToANewFileOnly) {
  ControllerImpl impl(Settings(C | M), Threshold::Error);
  impl.Initialize();
  QORV_LOG_DEBUG("kept debug");
  // The logger itself passes trace, as its level is trace. The ring sink takes debug and above, so
  // the record is dropped there.
  spdlog::default_logger()->trace("dropped trace");
  impl.EnableUserLogging();   // rebuild with the file sink
  impl.DisableUserLogging();  // and without it again
  QORV_LOG_INFO("after rebuilds");
  const auto lines = RingLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "kept debug"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "dropped trace"), lines.end());
  EXPECT_EQ(lines.back(), "after rebuilds");

  const stdfs::path saved = dir_.path() / "saved" / "inmemory.log";
  stdfs::create_directories(saved.parent_path());
  ASSERT_TRUE(impl.SaveInMemoryLogs(saved.string()));
  const std::string text = ReadAll(saved);
  // The saved file has the pattern's prefix and \r\n line ends, while RingLines returns the bare
  // messages.
  EXPECT_NE(text.find("] kept debug\r\n"), std::string::npos);
  EXPECT_NE(text.find("Logging enabled by user"), std::string::npos);
  // An existing file is never overwritten.
  qorv::test::write_file(saved.string(), "mine");
  EXPECT_FALSE(impl.SaveInMemoryLogs(saved.string()));
  EXPECT_EQ(ReadAll(saved), "mine");
  // Nor is a link at the name followed, one that leads nowhere yet included.
  const stdfs::path planted = dir_.path() / "saved" / "planted.log";
  stdfs::create_symlink(dir_.path() / "target.log", planted);
  // The link's target does not exist, so an existence check that follows links would call the name
  // free, and a plain open for writing would then create target.log through it.
  EXPECT_FALSE(impl.SaveInMemoryLogs(planted.string()));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "target.log"));
  EXPECT_FALSE(impl.SaveInMemoryLogs(""));
}

TEST_F(ControllerImplTest, FlushLevels) {
  {
    LoggingSettings settings = Settings(E | F);
    // A flush level in the settings wins over the threshold given to the constructor. The second
    // controller sets none and gets the constructor's Error.
    settings.setFlushLevel(Threshold::Warning);
    ControllerImpl impl(settings, Threshold::Error);
    impl.Initialize();
    EXPECT_EQ(spdlog::default_logger()->flush_level(), spdlog::level::warn);
  }
  ControllerImpl impl(Settings(E | F | LoggingFlags::PeriodicFlush), Threshold::Error);
  impl.Initialize();
  EXPECT_EQ(spdlog::default_logger()->flush_level(), spdlog::level::err);
  // One real-time wait: the periodic flush puts an info line into the file within a second or two
  // (the bound is for a loaded machine only).
  QORV_LOG_INFO("flushed by the worker");
  const auto deadline = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  // Info is below the err flush level and the controller stays alive through the loop, so neither
  // the record itself nor destruction can put the line on disk. That leaves the periodic flush.
  while (ReadAll(LogFile()).find("flushed by the worker") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(ReadAll(LogFile()).find("flushed by the worker"), std::string::npos);
}

TEST_F(ControllerImplTest, InMemorySwitch) {
  ControllerImpl impl(Settings(LoggingFlags::None), Threshold::Error);
  impl.Initialize();
  EXPECT_FALSE(impl.IsInMemoryLoggingEnabled());
  // Refused because there is no ring to save. The same name is used again below, and since an
  // existing file is never overwritten, that later success also shows that this refusal left no
  // file behind.
  EXPECT_FALSE(impl.SaveInMemoryLogs((dir_.path() / "a.log").string()));
  impl.EnableInMemoryLogging();
  EXPECT_TRUE(impl.IsInMemoryLoggingEnabled());
  QORV_LOG_INFO("remembered");
  EXPECT_TRUE(impl.SaveInMemoryLogs((dir_.path() / "a.log").string()));
  impl.DisableInMemoryLogging();
  // With a mask of None the ring was the sole sink, so switching it off leaves the logger empty
  // and its level goes back to off.
  EXPECT_TRUE(SinkKinds(spdlog::default_logger()).empty());
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::off);

  // With the mask asking for the ring, switching it off keeps it and its records.
  ControllerImpl configured(Settings(M), Threshold::Error);
  configured.Initialize();
  configured.EnableInMemoryLogging();
  QORV_LOG_INFO("stays");
  configured.DisableInMemoryLogging();
  const auto lines = RingLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stays"), lines.end());
  EXPECT_EQ(lines.back(), "In-memory logging remains on due to configuration setting");
}

// Runs the same save without and with KeepFiles. The value of keep is also the expected answer to
// whether the rotated file and the extra folder's contents still exist afterwards.
TEST_F(ControllerImplTest, SaveUserLogsArchivesAndClearsTheFolder) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    std::error_code ec;
    stdfs::remove_all(LogFolder(), ec);
    const stdfs::path extra = dir_.path() / "extra";
    stdfs::create_directories(extra / "sub");
    qorv::test::write_file((extra / "sub" / "agent.log").string(), "agent line\n");
    const stdfs::path archive = dir_.path() / (keep ? "kept.zip" : "cleared.zip");
    const stdfs::path rotated = LogFolder() / "20260212T130501-plugin_installer-4242.1.log";
    qorv::test::write_file(rotated.string(), "older records\n");
    {
      ControllerImpl impl(Settings(keep ? E | F | K : E | F), Threshold::Error);
      impl.Initialize();
      QORV_LOG_INFO("worth keeping");
      ASSERT_TRUE(impl.SaveUserLogs(archive.string(), {extra.string()}));
      // An empty archive path is refused. This comes between the real save and the next record, so
      // it also must not disturb the open log.
      EXPECT_FALSE(impl.SaveUserLogs("", {}));
      QORV_LOG_INFO("after the save");
    }
    // The open log file stays and goes on receiving records; rotated files and extras go.
    EXPECT_NE(ReadAll(LogFile()).find("after the save"), std::string::npos);
    const auto tested = qorv::test::run_command({"unzip", "-t", archive.string()});
    EXPECT_EQ(tested.exit_code, 0) << tested.out;
    const auto listed = qorv::test::run_command({"zipinfo", "-1", archive.string()});
    EXPECT_NE(listed.out.find(LogFile().filename().string()), std::string::npos) << listed.out;
    // Entries from an extra folder are named relative to it, with a backslash as separator even on
    // this platform.
    EXPECT_NE(listed.out.find("sub\\agent.log"), std::string::npos) << listed.out;
    const auto logged = qorv::test::run_command({"unzip", "-p", archive.string(), LogFile().filename().string()});
    // This info record is below the flush level and the file is still open during the save, so the
    // save has to get buffered records to disk before it reads the file.
    EXPECT_NE(logged.out.find("worth keeping"), std::string::npos);
    EXPECT_TRUE(stdfs::exists(LogFolder()));
    EXPECT_EQ(stdfs::exists(rotated), keep);
    EXPECT_EQ(stdfs::exists(extra / "sub"), keep);
  }
}

// The archive lies in the very folder that is cleared after the save, so the clearing must leave
// out its own result. The rotated file must be in the archive with its full text before it is
// deleted.
TEST_F(ControllerImplTest, SaveUserLogsKeepsAnArchiveWrittenIntoALogFolder) {
  const stdfs::path rotated = LogFolder() / "20260212T130501-plugin_installer-4242.1.log";
  qorv::test::write_file(rotated.string(), "older records\n");
  const stdfs::path archive = LogFolder() / "saved.zip";
  {
    ControllerImpl impl(Settings(E | F), Threshold::Error);
    impl.Initialize();
    QORV_LOG_INFO("worth keeping");
    ASSERT_TRUE(impl.SaveUserLogs(archive.string(), {}));
  }
  // The clearing after the save takes the rotated file, not the archive it has just written.
  EXPECT_FALSE(stdfs::exists(rotated));
  ASSERT_TRUE(stdfs::exists(archive));
  const auto logged = qorv::test::run_command({"unzip", "-p", archive.string(), rotated.filename().string()});
  EXPECT_EQ(logged.out, "older records\n");
}

// With Enabled set, switching user logging off rebuilds nothing: its file sink stays.
TEST_F(ControllerImplTest, UserLoggingOffWhileEnabledKeepsTheFileSink) {
  // File is not in the mask, so the file sink seen below comes from user logging alone.
  ControllerImpl impl(Settings(E | M), Threshold::Error);
  impl.Initialize();
  EXPECT_EQ(SinkKinds(spdlog::default_logger()), std::vector<std::string>{"ring:debug"});
  impl.EnableUserLogging();
  EXPECT_EQ(SinkKinds(spdlog::default_logger()), (std::vector<std::string>{"filtered-file", "ring:debug"}));
  impl.DisableUserLogging();
  EXPECT_FALSE(impl.IsUserLoggingEnabled());
  EXPECT_EQ(SinkKinds(spdlog::default_logger()), (std::vector<std::string>{"filtered-file", "ring:debug"}));
  // The ring is already on, but the call rebuilds the logger all the same. The rebuild goes by the
  // current state, with user logging off and no File in the mask, and so leaves the file sink out.
  impl.EnableInMemoryLogging();  // the next rebuild drops it
  EXPECT_EQ(SinkKinds(spdlog::default_logger()), std::vector<std::string>{"ring:debug"});
}

// User logging has to be switched off before its logs can be saved. The refusal comes before
// anything is created at the archive's path.
TEST_F(ControllerImplTest, SaveUserLogsRefusedWhileUserLoggingIsOn) {
  ControllerImpl impl(Settings(M), Threshold::Error);
  impl.Initialize();
  impl.EnableUserLogging();
  EXPECT_TRUE(impl.IsUserLoggingEnabled());
  const stdfs::path archive = dir_.path() / "no.zip";
  EXPECT_FALSE(impl.SaveUserLogs(archive.string(), {}));
  EXPECT_FALSE(stdfs::exists(archive));
}

// The link itself is removed, not what it points to: a removal that went through it would take
// precious.txt along.
TEST_F(ControllerImplTest, LinkedLogFolderIsReplacedByARealOne) {
  const stdfs::path target = dir_.path() / "elsewhere";
  stdfs::create_directories(target);
  qorv::test::write_file((target / "precious.txt").string(), "keep me");
  stdfs::create_directory_symlink(target, LogFolder());
  {
    ControllerImpl impl(Settings(E | F), Threshold::Error);
    impl.Initialize();
    QORV_LOG_INFO("into a real folder");
  }
  EXPECT_FALSE(stdfs::is_symlink(LogFolder()));
  EXPECT_TRUE(stdfs::is_directory(LogFolder()));
  EXPECT_TRUE(stdfs::exists(LogFile()));
  EXPECT_EQ(ReadAll(target / "precious.txt"), "keep me");
}

// The default log folder has a fixed name in the temporary folder. What a real second user put
// there first (a folder of theirs holding a link at the log file's name, a link to a folder only
// root may change, a FIFO) is moved aside as it is, and a dangling link at the file's name in the
// process's own folder goes itself: the file is written in a private folder and nothing outside
// changes.
TEST_F(ControllerImplTest, WhatAnotherUserPutAtTheLogFolderIsMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be a second user";
  const stdfs::path temp = dir_.path() / "tmp";
  const stdfs::path vault = dir_.path() / "vault";  // only root may change it
  stdfs::create_directories(temp);
  // The modes of a usual shared temporary folder: anyone may create entries, but the sticky bit
  // stops users from removing or renaming those of others. This lets the second user take the log
  // folder's name first.
  stdfs::permissions(temp, stdfs::perms::all | stdfs::perms::sticky_bit);
  qorv::test::open_way_for_others(dir_.path(), temp);
  const stdfs::path folder = temp / LogFolder().filename();
  const stdfs::path file = folder / LogFile().filename();
  // as_root tells who plants the entry. The last case needs root, because there the folder is the
  // process's own and just the link inside it is unwelcome.
  const struct {
    const char* what;
    bool as_root;
    std::function<void()> plant;
  } cases[] = {
      {"a folder of theirs with a link at the file's name", false,
       [&] { stdfs::create_directory(folder), stdfs::create_symlink(vault / "precious.txt", file); }},
      {"a link to a folder only root may change", false, [&] { stdfs::create_directory_symlink(vault, folder); }},
      {"a FIFO", false, [&] { ::mkfifo(folder.c_str(), 0666); }},
      {"a dangling link at the file's name in its own folder", true,
       [&] { stdfs::create_directory(folder), stdfs::create_symlink(vault / "new.txt", file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous round left, including whatever was moved aside under another name,
    // so that the name is free for the next plant.
    for (const auto& entry : stdfs::directory_iterator(temp)) stdfs::remove_all(entry.path());
    stdfs::remove_all(vault);
    stdfs::create_directories(vault);
    qorv::test::write_file((vault / "precious.txt").string(), "keep me");
    if (c.as_root) c.plant();
    else ASSERT_EQ(qorv::test::run_as_other_user([&] { return c.plant(), 0; }), 0);
    // Taken after planting and compared after logging. A write through one of the links would show
    // up here, for instance as a new new.txt or a changed precious.txt.
    const auto before = qorv::test::what_is_below(vault);
    {
      LoggingSettings settings("plugin_installer", "ambitplus", E | F, file.string(), "", {}, 2, DEFAULT_LOG_PATTERN);
      ControllerImpl impl(settings, Threshold::Error);
      impl.Initialize();
      QORV_LOG_INFO("where does this go?");
    }
    EXPECT_EQ(qorv::test::what_is_below(vault), before);
    EXPECT_TRUE(qorv::test::is_roots_private_folder(folder));
    // symlink_status does not follow links, so a link at the file's name fails the check even if
    // it leads to a regular file.
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(file)));
    EXPECT_NE(ReadAll(file).find("where does this go?"), std::string::npos);
  }
}

TEST_F(ControllerImplTest, UnwritableLogFolderLeavesTheOtherSinks) {
  // A regular file in the middle of the path makes creating the folder fail for root too, which
  // taking away permissions would not do.
  const stdfs::path blocker = dir_.path() / "blocker";
  qorv::test::write_file(blocker.string(), "a file where a folder should be");
  LoggingSettings settings("plugin_installer", "ambitplus", E | F | M, (blocker / "x" / "a.log").string(), "",
                           {}, 2, DEFAULT_LOG_PATTERN);
  ControllerImpl impl(settings, Threshold::Error);
  impl.Initialize();
  // The failure to open the file is not fatal: Initialize returns, and the logger is built with
  // the sinks that remain.
  EXPECT_EQ(SinkKinds(spdlog::default_logger()), std::vector<std::string>{"ring:debug"});
  // "Logging to" still names the configured file.
  const auto lines = RingLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Logging to: " + (blocker / "x" / "a.log").string());
}

// The default logger is rebuilt again and again while four threads log: every record reaches the
// ring whole, none is lost (fewer than the ring holds are written) and each thread's records stay
// in their order across the rebuilds.
TEST_F(ControllerImplTest, RebuildsWhileFourThreadsLogLoseNoRecord) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1500;
  ControllerImpl impl(Settings(LoggingFlags::None), Threshold::Error);
  impl.Initialize();
  impl.EnableInMemoryLogging();
  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) QORV_LOG_INFO("thread %d record %d%s", t, i, std::string(30, '.').c_str());
      ++finished;
    });
  }
  int rebuilds = 0;
  // Does at least 20 rebuilds even if the writers finish early, goes on while they are running,
  // and stops at 200 so that slow writers cannot keep it here. Enabled is not set, so switching
  // user logging off rebuilds the logger just as switching it on does.
  for (; rebuilds < 20 || (finished.load() < kThreads && rebuilds < 200); ++rebuilds) {
    if (rebuilds % 2 == 0) impl.EnableUserLogging();
    else impl.DisableUserLogging();
  }
  // The ring is read after all writers have ended. Before that, records still to come would look
  // like lost ones.
  for (auto& writer : writers) writer.join();

  // The number expected next from each thread. A thread not seen before starts at 0, as operator[]
  // creates a missing entry with that value.
  std::map<int, int> next;
  int records = 0;
  for (const std::string& line : RingLines()) {
    int thread = -1;
    int number = -1;
    // Passes over the controller's own lines, such as "Logging enabled by user", which share the
    // ring with the records.
    if (std::sscanf(line.c_str(), "thread %d record %d", &thread, &number) != 2) continue;
    ++records;
    // sscanf is satisfied once it has both numbers, so a record cut short or mixed with another
    // could still get past it. Comparing the whole line catches that.
    ASSERT_EQ(line, "thread " + std::to_string(thread) + " record " + std::to_string(number) + std::string(30, '.'));
    // After record 7 of a thread the next must be 8: a lost record would show as 9 and a repeated
    // one as 7.
    ASSERT_EQ(number, next[thread]) << "thread " << thread << " after " << rebuilds << " rebuilds";
    next[thread] = number + 1;
  }
  // 4 * 1500 = 6000. The order check cannot notice records missing from the end of a thread's run,
  // but the total does.
  EXPECT_EQ(records, kThreads * kPerThread);
}

}  // namespace
}  // namespace qorv::logging
