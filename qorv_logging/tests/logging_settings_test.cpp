/*
 * Checks that building a LoggingSettings works out a log file path, and that line filters are kept
 * and run in the order they were added. With an empty path the folder comes from the temp
 * directory and the name from a time stamp, the logger name and the process id; a given path is
 * kept as it is. No logger or sink is built, so what is compared is the settings' own values.
 */
#include "qorv_logging/logging_settings.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "test_support/temp_machine_root.h"

namespace qorv::logging {
namespace {

TEST(LoggingSettingsTest, DefaultMaskOfTheStartUpIs68) {
  EXPECT_EQ(static_cast<uint32_t>(LoggingFlags::Console | LoggingFlags::InMemory), 68u);
  EXPECT_EQ(DEFAULT_LOG_PATTERN, "[%Y-%m-%d] [%T.%e] [%n:%t] [%l] [%s:%#] [%o ms] %v");
}

TEST(LoggingSettingsTest, EmptyLogPathGetsTheDefaultFolderAndName) {
  qorv::test::TempMachineRoot root;
  const LoggingFlags mask = LoggingFlags::Console | LoggingFlags::InMemory;
  // The mask has no File flag, yet a path is worked out all the same.
  LoggingSettings a("plugin_installer", "ambitplus", mask, "", "", {}, 2, DEFAULT_LOG_PATTERN);
  LoggingSettings b("plugin_installer", "ambitplus", mask, "", "", {}, 2, DEFAULT_LOG_PATTERN);
  const qorv::filesystem::path folder =
      qorv::filesystem::temp_directory_path() / qorv::filesystem::path("com.qorv.ambitplus.plugin_installer.logs");
  const qorv::filesystem::path file(a.logFilePath());
  EXPECT_EQ(file.parent_path(), folder);
  // regex_match must cover the whole name, so nothing may precede the eight date digits or follow
  // ".log".
  const std::regex name("\\d{8}T\\d{6}-plugin_installer-" + std::to_string(getpid()) + "\\.log");
  EXPECT_TRUE(std::regex_match(file.filename().string(), name)) << file.filename().string();
  // Built within the same second they agree (retry once across a second boundary).
  if (a.logFilePath() != b.logFilePath()) {
    LoggingSettings c("plugin_installer", "ambitplus", mask, "", "", {}, 2, DEFAULT_LOG_PATTERN);
    LoggingSettings d("plugin_installer", "ambitplus", mask, "", "", {}, 2, DEFAULT_LOG_PATTERN);
    EXPECT_EQ(c.logFilePath(), d.logFilePath());
  }
  EXPECT_FALSE(qorv::filesystem::exists(folder));  // nothing is created
}

TEST(LoggingSettingsTest, GivenPathStaysAndFiltersKeepTheirOrder) {
  LoggingSettings settings("installer", "ambitplus", LoggingFlags::File, "C:\\logs\\x.log", "", {}, 2,
                           DEFAULT_LOG_PATTERN);
  EXPECT_EQ(settings.logFilePath(), "C:\\logs\\x.log");
  EXPECT_EQ(settings.inMemoryCapacity(), 10000u);
  EXPECT_FALSE(settings.flushLevel().has_value());
  std::string trace;
  settings.AddFilters({[&trace](std::string&) { trace += "1"; }, [&trace](std::string&) { trace += "2"; }});
  // A second call appends: this filter has to run after the two already held.
  settings.AddFilters({[&trace](std::string&) { trace += "3"; }});
  LoggingSettings copy = settings;
  std::string line = "x";
  // The copy's filters still write to the one trace, because the lambdas capture it by reference.
  for (const LogFilter& filter : copy.filters()) filter(line);
  EXPECT_EQ(trace, "123");
}

TEST(LoggingSettingsTest, LogFileNameFromUtcStampNameAndProcess) {
  const std::string name = make_log_file_name("installer");
  EXPECT_TRUE(std::regex_match(name, std::regex("\\d{8}T\\d{6}-installer-" + std::to_string(getpid()) + "\\.log")))
      << name;
}

}  // namespace
}  // namespace qorv::logging
