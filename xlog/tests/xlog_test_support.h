#pragma once
// The logger is process-wide and reads its settings once: each test runs in a process of its own
// and sets the registry and the temporary folder before the first message. CTest runs each test in
// a process anyway; XLOG_TEST gives the test a fresh process of this executable also when the
// whole binary runs, so no test meets a logger an earlier one set up.
//
//   XLOG_TEST(XlogTest, Something) {
//     Environment env;
//     ...  // EXPECT_/ASSERT_ as in any test
//   }

#include <windows.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace xlog_test {

// HKCU\SOFTWARE\Quorvex\xLog\xlog\<this executable's name>
inline std::wstring settings_key() {
  WCHAR module[300] = {};
  GetModuleFileNameW(nullptr, module, 300);
  std::wstring exe = module;
  exe.erase(0, exe.find_last_of(L'\\') + 1);
  return L"SOFTWARE\\Quorvex\\xLog\\xlog\\" + exe;
}

inline void set_dword(const wchar_t* name, DWORD value) {
  RegSetKeyValueW(HKEY_CURRENT_USER, settings_key().c_str(), name, REG_DWORD, &value, sizeof(value));
}

inline void set_string(const wchar_t* name, const std::wstring& value) {
  RegSetKeyValueW(HKEY_CURRENT_USER, settings_key().c_str(), name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

// A machine root and a temporary folder (TMP) of the test's own.
class Environment {
 public:
  Environment() {
    temp_ = root_.path() / "tmp";
    std::filesystem::create_directories(temp_);
    setenv("TMP", temp_.c_str(), 1);
  }
  ~Environment() { unsetenv("TMP"); }
  std::filesystem::path log_folder() const { return temp_ / "xlog_quorvex"; }
  std::vector<std::filesystem::path> log_files() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(log_folder(), ec)) files.push_back(entry.path());
    return files;
  }
  const qorv::test::TempMachineRoot& root() const { return root_; }

 private:
  qorv::test::TempMachineRoot root_;
  std::filesystem::path temp_;
};

inline std::vector<std::string> split_lines(const std::string& text, const std::string& separator) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
    lines.push_back(text.substr(from, at - from));
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

// In the child process: runs `body` with its results collected, writes each failure to the error
// output (which the parent shows) and ends the process, with status 1 after a failure.
[[noreturn]] inline void run_and_exit(void (*body)()) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter collect(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
                                                        &results);
    body();
  }
  bool failed = false;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& result = results.GetTestPartResult(i);
    if (!result.failed()) continue;
    failed = true;
    std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                 result.message());
  }
  std::_Exit(failed ? 1 : 0);
}

// Runs `body` in a new process of this executable (gtest's re-executing death-test style); a failure
// inside it fails the test.
inline void in_own_process(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_and_exit(body), ::testing::ExitedWithCode(0), "");
}

}  // namespace xlog_test

#define XLOG_TEST(suite, name)                                               \
  void suite##_##name##_body();                                              \
  TEST(suite, name) { ::xlog_test::in_own_process(&suite##_##name##_body); } \
  void suite##_##name##_body()
