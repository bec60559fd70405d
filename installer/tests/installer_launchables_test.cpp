// The launchable runner and library registration of the installer object, with small scripts at
// the mapped paths of the programs it starts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "installer/installer.h"
#include "test_support/command.h"
#include "test_support/log_capture.h"
#include "test_support/plugin_machine.h"
#include "test_support/temp_machine_root.h"

namespace qorv::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::installer::Installer_Launchable;

class fixed_depository : public depository_source {
 public:
  protocol::updates::Depository get_current_depository() override { return {}; }
  bool check_region_valid(const std::string&, const protocol::updates::RegionCondition&) override { return false; }
};

// The runner's steps, reachable from the tests.
class test_installer : public installer {
 public:
  using installer::_register_library;
  using installer::_run_depot_launchables;
  using installer::_run_regsrv;
  using installer::installer;
};

// A script at a Windows path of the machine root that appends its arguments (tab-separated) to
// `record` and runs `body` (its exit).
void write_program(const fs::path& linux_path, const fs::path& record, const std::string& body) {
  std::string script = "#!/bin/sh\n{ printf '%s' \"$0\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; } >> " +
                       test::shell_quote(record.string()) + "\n" + body + "\n";
  test::write_file(linux_path.string(), script);
  ::chmod(linux_path.c_str(), 0755);
}

bool contains_line(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class Launchables : public ::testing::Test {
 protected:
  test::TempMachineRoot root_;
  fs::path record_ = root_.path() / "calls.log";
  fs::path regsvr32_ = root_.drive_c("Windows/System32/regsvr32.exe");
};

TEST_F(Launchables, RegistrationPassesThePathAsOneArgument) {
  installer_options options;
  test_installer inst(std::make_shared<fixed_depository>(), options);
  EXPECT_FALSE(inst._run_regsrv("C:\\x.dll"));  // no regsvr32 on the machine

  write_program(regsvr32_, record_, "exit 3");
  // A non-zero exit code of regsvr32 still counts as a run.
  EXPECT_TRUE(inst._run_regsrv("C:\\Program Files\\Qorv Lib\\a b.dll"));
  EXPECT_EQ(test::read_file(record_.string()),
            regsvr32_.string() + "\t/s\tC:\\Program Files\\Qorv Lib\\a b.dll\n");

  // A library entry is registered at its destination folder joined with its source.
  fs::remove(record_);
  protocol::installer::Installer_File file;
  file.set_source("bin\\lib.dll");
  file.set_destination("{backend_root}");
  file.set_register_library(true);
  EXPECT_TRUE(inst._register_library(file));
  EXPECT_NE(test::read_file(record_.string()).find("\\VazuDuderUzaz\\bin\\lib.dll\n"), std::string::npos)
      << test::read_file(record_.string());
}

TEST_F(Launchables, HungRegistrationIsLeftAfterTheTimeOut) {
  installer_options options;
  options.command_wait_timeout = 300ms;
  test_installer inst(std::make_shared<fixed_depository>(), options);
  const fs::path pid_file = root_.path() / "regsvr32.pid";
  write_program(regsvr32_, record_, "echo $$ > " + test::shell_quote(pid_file.string()) + "; exec sleep 30");
  test::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(inst._run_regsrv("C:\\a.dll"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(contains_line(log.lines(), "did not end within 300 ms"));
  // The program is left running by the installer; the test ends it.
  for (int i = 0; i < 1000 && test::read_file(pid_file.string()).empty(); ++i) std::this_thread::sleep_for(10ms);
  const pid_t pid = std::stoi(test::read_file(pid_file.string()));
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace qorv::installer
