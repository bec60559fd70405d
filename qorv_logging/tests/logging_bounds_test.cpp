// The log helper's and the agent's bounds at their edges: the archive walk's depth and file size,
// and the state file's read, each at the bound and one past it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "logging_test_support.h"
#include "qorv_logging/controller_impl_agent.h"
#include "qorv_logging/logging_helper.h"
#include "qorv_logging/memory_ring_sink.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace qorv::logging {
namespace {

namespace stdfs = std::filesystem;

using LoggingBounds = logging::testing::LogFilesTest;

// The walk goes 32 folders deep: a file in the 32nd folder is archived, one in the 33rd is not.
TEST_F(LoggingBounds, ArchiveWalkTakesTheThirtySecondFolderAndNotTheThirtyThird) {
  stdfs::path deep = dir_.path() / "logs";
  for (int level = 1; level <= 33; ++level) {
    deep /= "d";
    stdfs::create_directories(deep);
    if (level >= 32) qorv::test::write_file((deep / ("at" + std::to_string(level) + ".log")).string(), "x");
  }
  const stdfs::path archive = dir_.path() / "out.zip";
  ASSERT_TRUE(LoggingHelper::ArchiveLogs({(dir_.path() / "logs").string()}, archive.string()));
  std::string at32;
  for (int level = 1; level <= 32; ++level) at32 += "d\\";
  EXPECT_EQ(Names(archive), std::vector<std::string>{at32 + "at32.log"});
}

// A file of 256 MiB is archived; one byte more and it is left out (holes: nothing is written to
// the disk for either).
TEST_F(LoggingBounds, ArchiveTakesAFileAtItsSizeBoundAndNotOneByteMore) {
  constexpr off_t kBound = off_t{256} << 20;
  stdfs::create_directories(dir_.path() / "logs");
  for (const auto& [file, size] : {std::pair{"at.log", kBound}, std::pair{"past.log", kBound + 1}}) {
    const int fd = ::open((dir_.path() / "logs" / file).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "x", 1, size - 1), 1);  // a byte at the end, so the file is not all zeros
    ::close(fd);
  }
  const stdfs::path archive = dir_.path() / "out.zip";
  ASSERT_TRUE(LoggingHelper::ArchiveLogs({(dir_.path() / "logs").string()}, archive.string()));
  EXPECT_EQ(Names(archive), std::vector<std::string>{"at.log"});
}

// The agent's state file is read up to 64 KiB: a valid one of exactly that size resumes the
// period; one byte more, still valid, counts as unreadable and the whole period is kept.
TEST_F(LoggingBounds, StateFileIsReadAtItsBoundAndNotOneByteMore) {
  const stdfs::path state = dir_.path() / "state" / "user_logs.json";
  constexpr uint64_t kBound = 64 * 1024;  // as documented, not the constant: a moved bound must fail here
  for (const uint64_t size : {kBound, kBound + 1}) {
    SCOPED_TRACE(size);
    std::string text = R"({"elapsedTime": 3600})";
    text.insert(text.size() - 1, std::string(size - text.size(), ' '));
    ASSERT_EQ(text.size(), size);
    qorv::test::write_file(state.string(), text);
    const LoggingSettings settings("plugin_installer", "ambitplus", LoggingFlags::Enabled | LoggingFlags::InMemory,
                                   (dir_.path() / "logs" / "a.log").string(), state.string(), {}, 2,
                                   DEFAULT_LOG_PATTERN);
    ControllerImplAgent agent(settings, 86400, 600, [] {});
    agent.Initialize();
    EXPECT_EQ(agent.RemainingSeconds(), size == kBound ? 86400u - 3600u : 86400u);
  }
}

}  // namespace
}  // namespace qorv::logging
