// The entry run inside the test process with a request of the test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Pindrel/pindrel.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace {

// Logging into a file below the machine root, read back after the run. The line filter leaves each
// line without its own line feed; the file ends lines with CR LF.
class EntryInProcess : public ::testing::Test {
 protected:
  // Runs before each test body, so the flags, the directory and TMPDIR are all in place when the
  // body calls run_process.
  void SetUp() override {
    qorv::test::write_flag_cache(root_.path(), R"({"featureFlags": ["logging_enabled", "logging_to_file_enabled"]})");
    // log_text() iterates this directory and would throw if it did not exist.
    std::filesystem::create_directories(root_.path() / "tmp");
    ::setenv("TMPDIR", (root_.path() / "tmp").c_str(), 1);
  }
  // The environment belongs to the whole process, so without this a later test would inherit a
  // path below this fixture's root.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Joins the content of the .log files found at any depth below tmp. Directory order is
  // unspecified, so order checks on the result are meaningful only within one file.
  std::string log_text() const {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path() / "tmp")) {
      if (entry.path().extension() != ".log") continue;
      // Binary mode keeps the CR LF pairs untouched, which the expected lines ending in \r\n rely
      // on.
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }

  qorv::test::TempMachineRoot root_;
};

struct exception_case {
  // Becomes the suffix of the generated test name, so it must be unique and hold only characters
  // gtest accepts there.
  const char* name;
  // A plain function pointer, so only lambdas without captures convert to it.
  void (*thrower)();
  const char* line;
};

class EntryException : public EntryInProcess, public ::testing::WithParamInterface<exception_case> {};

// An exception that leaves the request gives 0x80070507 after the whole shutdown.
TEST_P(EntryException, GivesItsResultAfterTheFullShutdown) {
  pindrel::startup_options options;
  std::wstring handed_over;
  // Captures by reference, which holds because handed_over outlives the run_process call. The
  // final return only satisfies the signature, since both throwers throw.
  options.request = [&](const std::wstring& text) -> int32_t {
    handed_over = text;
    GetParam().thrower();
    return 0;
  };
  EXPECT_EQ(pindrel::run_process(L"/q", options), static_cast<int32_t>(0x80070507));
  EXPECT_EQ(handed_over, L"/priv-admin/q");
  const std::string log = log_text();
  // Each search starts at the previous match, so a line that was logged too early is reported as
  // missing. The last entry is 0x80070507 read as a signed 32-bit number.
  size_t at = 0;
  for (const char* line : {GetParam().line, "stopping router", "Shutting down background queue",
                           "Finished executing plugin install function: -2147023609\r\n"}) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
}

// The int 42 does not derive from std::exception, so it exercises the message that carries no
// what() text.
INSTANTIATE_TEST_SUITE_P(
    Thrown, EntryException,
    ::testing::Values(
        exception_case{"Standard", [] { throw std::runtime_error("payload folder vanished"); },
                       "The C++ exception has been occurred during plugin installation: payload folder vanished\r\n"},
        exception_case{"Other", [] { throw 42; },
                       "An unexpected exception has been occurred during plugin installation\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Results from 0 to 255 pass through and others become 255. Keeping just the low byte would turn
// 256 and 8192 into 0, which reads as success.
TEST(Entry, ExitStatusAndHandOverText) {
  const struct {
    int32_t result;
    int status;
  } rows[] = {{0, 0}, {2, 2}, {255, 255}, {256, 255}, {8192, 255}, {-1, 255},
              {static_cast<int32_t>(0x800700B7), 255}, {static_cast<int32_t>(0x80070507), 255}};
  for (const auto& row : rows) EXPECT_EQ(pindrel::exit_status(row.result), row.status) << row.result;
  EXPECT_EQ(pindrel::make_hand_over_text(L""), L"/priv-admin");
  EXPECT_EQ(pindrel::make_hand_over_text(L"/i 6318a727d31bc5d7"), L"/priv-admin/i 6318a727d31bc5d7");
}

// The arrays hold arguments without a program name. An argument with a space or an empty one gains
// quotes, so it stays a single argument, and inner quotes get a backslash.
TEST(Entry, CommandLineRebuiltFromArguments) {
  const struct {
    std::vector<const char*> argv;
    std::wstring line;
  } rows[] = {
      {{}, L""},
      {{"/q"}, L"/q"},
      {{"/i", "6318a727d31bc5d7", "facafed1e789dace"}, L"/i 6318a727d31bc5d7 facafed1e789dace"},
      {{"/i", "a b"}, L"/i \"a b\""},
      {{"/i", ""}, L"/i \"\""},
      {{"say \"hi\""}, L"\"say \\\"hi\\\"\""},
  };
  for (const auto& row : rows)
    EXPECT_EQ(pindrel::command_line_from_arguments(static_cast<int>(row.argv.size()), row.argv.data()), row.line);
}

}  // namespace
