// Services declared by a depot's launchables, created, started and recorded through install_depot.
// Only executables signed with the running program's own certificate become services, so the test
// runs a signed copy of this test program for its inner part (signatures made by the openssl program).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "depot_fixture.h"
#include "test_support/code_signing.h"
#include "test_support/command.h"
#include "test_support/log_capture.h"
#include "test_support/second_user.h"
#include "test_support/stand_in_programs.h"
#include "qorv_util/platform_win.h"
#include "qorv_util/registry_win.h"

namespace qorv::installer::test {
namespace {

namespace fs = std::filesystem;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using protocol::installer::Installer;
using protocol::installer::Installer_Launchable;
using L = Installer_Launchable;

const char* const kSigningFolder = "QORV_TEST_SIGNING_FOLDER";
const char* const kService = "C:\\Program Files\\Qorv Test\\svc.exe";
const char* const kUnsigned = "C:\\Program Files\\Qorv Test\\unsigned.exe";
const char* const kVendor = "C:\\Program Files\\Qorv Test\\vendor.exe";
const char* const kServicesKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";

L service_launchable(const std::string& name, const std::string& executable) {
  L launchable;
  launchable.set_service(name);
  launchable.set_display_name(name + " display");
  launchable.mutable_command()->set_executable(executable);
  launchable.set_conditional_mask(L::ANY_INSTALL);
  return launchable;
}

DWORD service_state(const wchar_t* name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS | SERVICE_STOP);
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (service == nullptr ||
      !QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof(status), &needed)) {
    status.dwCurrentState = 0;
  }
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return status.dwCurrentState;
}

class ServiceSteps : public DepotTest {
 protected:
  // The inner part: the service program, signed by the publisher whose root this machine trusts.
  void install_signed_service_program(qorv::test::StandInPrograms& programs) {
    qorv::test::TestSigning pki(::getenv(kSigningFolder));
    pki.trust_ca("ca", root_.path());
    programs.install_service_program(kService, {});
    pki.sign(qorv::test::StandInPrograms::linux_path(kService).string(), "publisher");
  }

  // The outer part: the signed copy of this program runs the inner part.
  void run_signed_copy() {
    if (!qorv::test::have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
    qorv::test::TempDir keys;
    qorv::test::TestSigning pki(keys.path());
    pki.make_ca("ca", "Qorv Test Root");
    pki.make_signer("publisher", "Quorvex Inc.", "ca");
    const fs::path copy = keys.path() / "installer_tests";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
    pki.sign(copy.string(), "publisher");
    ::setenv(kSigningFolder, keys.path().c_str(), 1);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto run = qorv::test::run_command(
        {copy.string(), std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
    ::unsetenv(kSigningFolder);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  }
};

TEST_F(ServiceSteps, CreatedStartedAndRecordedThroughTheInstaller) {
  if (::getenv(kSigningFolder) == nullptr) return run_signed_copy();
  qorv::test::StandInPrograms programs;
  install_signed_service_program(programs);
  programs.install_service_program(kUnsigned, {});
  // Signed by another publisher the machine trusts: a service's program must be the running one's.
  programs.install_service_program(kVendor, {});
  qorv::test::TestSigning pki(::getenv(kSigningFolder));
  pki.make_signer("vendor", "Vendor Ltd.", "ca");
  pki.sign(qorv::test::StandInPrograms::linux_path(kVendor).string(), "vendor");
  qorv::test::LogCapture log;

  test_installer inst(depository_, installer_options{});
  // Installed, then updated with another configuration: the existing service is reconfigured and
  // keeps one record.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const std::string config = "svc" + std::to_string(round) + ".cfg";
    Installer section;
    auto service = service_launchable("QorvTestSvc", kService);
    service.set_display_name("Qorv Test " + std::to_string(round));
    service.mutable_command()->add_arguments("--config");
    service.mutable_command()->add_arguments("{depot}\\" + config);  // "{depot}" is empty for services
    *section.add_launchables() = service;
    *section.add_launchables() = service_launchable("QorvUnsignedSvc", kUnsigned);
    *section.add_launchables() = service_launchable("QorvVendorSvc", kVendor);
    auto user_service = service_launchable("QorvUserSvc", kService);
    user_service.set_as_console_user(true);
    user_service.set_conditional_mask(L::DO_NOT_LAUNCH);
    *section.add_launchables() = user_service;
    ASSERT_TRUE(inst.install_depot(make_depot("service_depot", section, {}), {}, {}, false, nullptr));
    const std::string key = std::string(kServicesKey).append("QorvTestSvc");
    EXPECT_EQ(util::registry::get_registry_string(key, "ImagePath"),
              "\"C:\\Program Files\\Qorv Test\\svc.exe\" --config \\" + config);
    EXPECT_EQ(util::registry::get_registry_string(key, "DisplayName"), "Qorv Test " + std::to_string(round));
    EXPECT_EQ(service_state(L"QorvTestSvc"), SERVICE_RUNNING);
    // Refused for its signature: neither created nor recorded. A console-user service: recorded only.
    EXPECT_EQ(service_state(L"QorvUnsignedSvc"), 0u);
    EXPECT_EQ(service_state(L"QorvVendorSvc"), 0u);
    const auto lines = log.lines();
    for (const char* refused : {"install", "run"})
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          std::string("[error] Cannot ") + refused +
                              " service 'QorvVendorSvc', because it has invalid certificate or invalid metadata!\n"),
                lines.end())
          << refused;
    EXPECT_EQ(service_state(L"QorvUserSvc"), 0u);

    const auto installation = inst.installation();
    ASSERT_EQ(installation.services_size(), 2);  // once each, also after the update
    EXPECT_EQ(installation.services(0).service(), "QorvTestSvc");
    EXPECT_FALSE(installation.services(0).as_console_user());
    EXPECT_EQ(installation.services(0).command().executable(), kService);
    EXPECT_EQ(installation.services(0).command().arguments(1), "\\" + config);
    EXPECT_EQ(installation.services(1).service(), "QorvUserSvc");
    EXPECT_TRUE(installation.services(1).as_console_user());
    EXPECT_TRUE(qorv::test::StandInPrograms::stop_service(L"QorvTestSvc"));
  }
}

// A service the service manager cannot create is not recorded, and the installation fails.
TEST_F(ServiceSteps, ServiceThatCannotBeCreatedFailsTheInstallation) {
  if (::getenv(kSigningFolder) == nullptr) return run_signed_copy();
  qorv::test::StandInPrograms programs;
  install_signed_service_program(programs);

  test_installer inst(depository_, installer_options{});
  Installer section;
  *section.add_launchables() = service_launchable("Qorv\\Bad", kService);  // no service name holds a backslash
  EXPECT_FALSE(inst.install_depot(make_depot("service_depot", section, {}), {}, {}, false, nullptr));
  EXPECT_EQ(inst.installation().services_size(), 0);
}

class service_installer_steps : public test_installer {
 public:
  using test_installer::test_installer;
  using installer::_install_service;
  using installer::_run_service;
};

TEST_F(ServiceSteps, ServiceWithoutCommandIsRefusedAndNotRecorded) {
  service_installer_steps inst(depository_, installer_options{});
  L launchable;
  launchable.set_service("QorvNoCommandSvc");
  qorv::test::LogCapture log;
  Installer section;
  *section.add_launchables() = launchable;
  inst._install_service(resolved_section(section, "", {}).launchables().front());
  EXPECT_EQ(inst.installation().services_size(), 0);
  EXPECT_EQ(service_state(L"QorvNoCommandSvc"), 0u);
  EXPECT_EQ(log.lines().back(),
            "[error] Cannot install service 'QorvNoCommandSvc', because it has invalid certificate or invalid metadata!\n");
}


// A depot's service naming a program in her folder below ProgramData: her pipe at its name, her
// link to the zero device beside a copy of the real signature, her byte copy of the signed program
// with its signature. Each is refused where it lies, before anything opens it: nothing waits on
// her pipe or reads her device, no service is made, recorded or started.
TEST_F(ServiceSteps, AProgramInHerFolderIsRefusedBeforeAnythingOpensIt) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root for a second user";
  if (::getenv(kSigningFolder) == nullptr) return run_signed_copy();
  qorv::test::StandInPrograms programs;
  install_signed_service_program(programs);
  const fs::path hers = root_.drive_c("ProgramData/Hers");
  qorv::test::let_second_user_reach(root_.path(), root_.drive_c("ProgramData"));
  ASSERT_EQ(qorv::test::run_as_second_user([&] {
              std::error_code ec;
              fs::create_directory(hers, ec);
              fs::permissions(hers, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec, ec);
              if (::mkfifo((hers / "pipe.exe").c_str(), 0644) != 0) return 2;
              fs::create_symlink("/dev/zero", hers / "zero.exe", ec);
              return ec ? 1 : 0;
            }),
            0);
  // Her copies of what root signed (bytes root hands her).
  const fs::path signed_program = qorv::test::StandInPrograms::linux_path(kService);
  fs::copy_file(signed_program, hers / "copy.exe");
  fs::copy_file(signed_program.string() + ".p7s", hers / "copy.exe.p7s");
  fs::copy_file(signed_program.string() + ".p7s", hers / "zero.exe.p7s");
  for (const char* name : {"copy.exe", "copy.exe.p7s", "zero.exe.p7s"})
    ASSERT_EQ(::chown((hers / name).c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);

  service_installer_steps inst(depository_, installer_options{});
  for (const char* name : {"pipe.exe", "zero.exe", "copy.exe"}) {
    SCOPED_TRACE(name);
    const std::string service_name = std::string("QorvHers") + name[0];
    Installer section;
    *section.add_launchables() = service_launchable(service_name, "C:\\ProgramData\\Hers\\" + std::string(name));
    const auto launchable = resolved_section(section, "", {}).launchables().front();
    qorv::test::LogCapture log;
    auto steps = std::async(std::launch::async, [&] {
      inst._install_service(launchable);
      inst._run_service(launchable);
    });
    // Only a bound for a check that does wait on her pipe: a writer's open then lets it go on.
    const bool ended = steps.wait_for(qorv::test::hung_bound()) == std::future_status::ready;
    while (steps.wait_for(10ms) != std::future_status::ready)  // a poll: the steps end once a writer opens
      ::close(::open((hers / "pipe.exe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(ended) << "the installer waited on her file";
    steps.get();
    EXPECT_EQ(service_state(util::platform::to_wstring(service_name).c_str()), 0u);
    EXPECT_EQ(inst.installation().services_size(), 0);
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[error] Cannot install service '" + service_name +
                            "', because it has invalid certificate or invalid metadata!\n"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[error] Cannot run service '" + service_name +
                            "', because it has invalid certificate or invalid metadata!\n"),
              lines.end());
  }
}
}  // namespace
}  // namespace qorv::installer::test
