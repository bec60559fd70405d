// Service set-up through the service control manager stand-in: creation with its rights and
// failure actions, reconfiguration of an existing service, starts with check points and the waits
// of a clock of the test's own.
#include "installer/service_installer.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/log_capture.h"
#include "test_support/stand_in_programs.h"
#include "test_support/temp_machine_root.h"
#include "test_support/command.h"

namespace qorv::windows {
namespace {

// Calls the set-up functions and then reads their effect back from three places: the values under
// the service's registry key, the service manager's answers about state and rights, and the
// captured log lines. The fixture holds the machine root, the service programs and one manager
// handle for a test, and asks the service to stop at the end. Tests that need a live service
// install a program first, whose options decide how it behaves on start and stop. Waiting goes
// through a clock passed in, so long timeouts pass in ticks while the service hardly moves on in
// real time.
constexpr const char* kProgram = "C:\\Program Files\\Qorv Test\\svc.exe";
constexpr const wchar_t* kKey = L"SYSTEM\\CurrentControlSet\\Services\\QorvSetupTest";

// Ticks advance only by the sleeps, from just below the 32-bit wrap; each sleep may also let real
// time pass for the service program.
class test_clock : public service_wait_clock {
 public:
  explicit test_clock(int real_sleep_ms = 0) : real_sleep_ms_(real_sleep_ms) {}
  DWORD tick_count() override { return tick_; }
  // The hook runs last, after the ticks and any real time have passed, so whatever it brings about
  // is in place when the code under test next polls.
  void sleep(DWORD milliseconds) override {
    sleeps.push_back(milliseconds);
    tick_ += milliseconds;
    if (real_sleep_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(real_sleep_ms_));
    if (on_sleep) on_sleep();
  }
  std::vector<DWORD> sleeps;
  std::function<void()> on_sleep;

 private:
  DWORD tick_ = 0xFFFFF000u;
  int real_sleep_ms_;
};

// Closes the handle at the end of its scope. Null is accepted, so a failed open can be held and
// then tested through h.
struct Handle {
  SC_HANDLE h = nullptr;
  explicit Handle(SC_HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h) CloseServiceHandle(h);
  }
  operator SC_HANDLE() const { return h; }
};

// Matches a whole captured line, so the text passed must include the level prefix and the closing
// newline.
bool logged(const qorv::test::LogCapture& log, const std::string& line) {
  const auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Returns the raw bytes with their stored length, zeros included. A value longer than 64 bytes
// fails to read and comes back as "<missing>" too.
std::string failure_actions() {
  BYTE stored[64] = {};
  DWORD size = sizeof(stored);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"FailureActions", RRF_RT_REG_BINARY, nullptr, stored, &size) !=
      ERROR_SUCCESS)
    return "<missing>";
  return std::string(reinterpret_cast<char*>(stored), size);
}

// RRF_NOEXPAND gives the text as stored, with environment references left unexpanded, and lets a
// REG_EXPAND_SZ value be read as it is.
std::wstring text(const wchar_t* name) {
  wchar_t buffer[512] = {};
  DWORD size = sizeof(buffer);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, name, RRF_RT_ANY | RRF_NOEXPAND, nullptr, buffer, &size) != ERROR_SUCCESS)
    return L"<missing>";
  return buffer;
}

// A failed read leaves 0xDEAD in place, which equals none of the constants the tests expect, so a
// missing value cannot pass for a zero.
DWORD dword(const wchar_t* name) {
  DWORD value = 0xDEAD, size = sizeof(value);
  RegGetValueW(HKEY_LOCAL_MACHINE, kKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
  return value;
}

// Members are built in the order declared and destroyed in reverse: the manager handle is opened
// after the root and the programs exist, and closed before either goes.
class ServiceSetup : public ::testing::Test {
 protected:
  ServiceSetup() : manager_(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {}
  // Runs while manager_ is still open. In a test that never created the service the open yields
  // null and nothing is sent. The stop is only requested here, not waited for.
  ~ServiceSetup() override {
    Handle service(OpenServiceW(manager_, L"QorvSetupTest", SERVICE_STOP));
    SERVICE_STATUS status{};
    if (service.h) ControlService(service, SERVICE_CONTROL_STOP, &status);
  }
  // If the query fails, the returned structure stays zeroed, and state 0 matches no service state.
  SERVICE_STATUS_PROCESS status() {
    Handle service(OpenServiceW(manager_, L"QorvSetupTest", SERVICE_QUERY_STATUS));
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof(s), &needed));
    return s;
  }
  // READ_CONTROL is the right needed to read the DACL. The text is allocated by the conversion
  // call, so it is copied before LocalFree; after a failed conversion the result is empty.
  std::wstring dacl() {
    Handle service(OpenServiceW(manager_, L"QorvSetupTest", READ_CONTROL));
    std::vector<BYTE> block(4096);
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, block.data(), 4096, &needed));
    LPWSTR sddl = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(block.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                         &sddl, nullptr);
    std::wstring out = sddl ? sddl : L"";
    LocalFree(sddl);
    return out;
  }
  // Stops the service through the manager and waits (real time) until it has stopped.
  void stop_and_wait() { ASSERT_TRUE(qorv::test::StandInPrograms::stop_service(L"QorvSetupTest")); }

  qorv::test::TempMachineRoot root_;
  qorv::test::StandInPrograms programs_;
  Handle manager_;
};

TEST(ServiceWaitInterval, TenthOfTheWaitHintWithinOneToTenSeconds) {
  // The rows sit on both sides of each limit: 9999 / 10 gives 999 and is raised to 1000, 99999 /
  // 10 gives 9999 and stays, 200000 / 10 gives 20000 and is cut to 10000.
  const std::pair<DWORD, DWORD> cases[] = {{0, 1000},     {9999, 1000},    {10000, 1000},     {15000, 1500},
                                           {99999, 9999}, {100000, 10000}, {200000, 10000}, {0xFFFFFFFF, 10000}};
  for (const auto& [hint, interval] : cases) EXPECT_EQ(service_wait_interval(hint), interval) << hint;
}

TEST_F(ServiceSetup, InstallCreatesAnAutomaticServiceEveryoneMayStartWithOneRestart) {
  qorv::test::LogCapture log;
  install_service("QorvSetupTest", "Qorv Setup Test", "\"C:\\Program Files\\Qorv Test\\svc.exe\" --run", false);
  EXPECT_EQ(dword(L"Type"), SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(dword(L"Start"), SERVICE_AUTO_START);
  EXPECT_EQ(dword(L"ErrorControl"), SERVICE_ERROR_NORMAL);
  EXPECT_EQ(text(L"ImagePath"), L"\"C:\\Program Files\\Qorv Test\\svc.exe\" --run");
  EXPECT_EQ(text(L"DisplayName"), L"Qorv Setup Test");
  EXPECT_EQ(text(L"ObjectName"), L"LocalSystem");
  // Reset period INFINITE, one action: restart after 5000 ms.
  const std::string restart_once("\xFF\xFF\xFF\xFF\0\0\0\0\0\0\0\0\x01\0\0\0\x14\0\0\0\x01\0\0\0\x88\x13\0\0", 28);
  // Both strings carry their length, so all 28 bytes are compared and not just those before the
  // first zero.
  EXPECT_EQ(failure_actions(), restart_once);
  // In SDDL this entry allows (A) Everyone (WD) the right RP, whose bit is the one services use
  // for SERVICE_START.
  EXPECT_NE(dacl().find(L"(A;;RP;;;WD)"), std::wstring::npos) << dacl().c_str();
  EXPECT_EQ(status().dwCurrentState, SERVICE_STOPPED);  // installed, not started
  EXPECT_TRUE(logged(log, "[info] Creating service QorvSetupTest with path \"C:\\Program Files\\Qorv Test\\svc.exe\" --run "
                          "and display Qorv Setup Test\n"));
  EXPECT_TRUE(logged(log, "[info] QorvSetupTest is installed.\n"));
  EXPECT_TRUE(logged(log, "[info] QorvSetupTest is set to automatically restart after 5000 milliseconds.\n"));

  // The last argument selects a kernel driver. Its type is read directly because dword() looks
  // only under kKey.
  install_service("QorvSetupDriver", "Qorv Setup Driver", "C:\\Windows\\System32\\drivers\\q.sys", true);
  DWORD type = 0, size = sizeof(type);
  RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\QorvSetupDriver", L"Type", RRF_RT_REG_DWORD,
               nullptr, &type, &size);
  EXPECT_EQ(type, SERVICE_KERNEL_DRIVER);
}

TEST_F(ServiceSetup, AnExistingServiceIsBroughtToTheNewConfiguration) {
  // Start type, error control, path and display name all differ from what is expected below, so a
  // setting left untouched would show.
  Handle old(CreateServiceW(manager_, L"QorvSetupTest", L"Old Name", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, L"C:\\Old\\svc.exe", nullptr, nullptr, nullptr,
                            nullptr, nullptr));
  ASSERT_TRUE(old.h) << GetLastError();
  qorv::test::LogCapture log;
  install_service("QorvSetupTest", "New Name", "\"C:\\New Place\\svc.exe\"", false);
  install_service("QorvSetupTest", "New Name", "\"C:\\New Place\\svc.exe\"", false);  // again: nothing piles up
  EXPECT_TRUE(logged(log, "[error] CreateService failed w/err 0x00000431\n"));  // ERROR_SERVICE_EXISTS
  EXPECT_EQ(text(L"ImagePath"), L"\"C:\\New Place\\svc.exe\"");
  EXPECT_EQ(text(L"DisplayName"), L"New Name");
  EXPECT_EQ(dword(L"Start"), SERVICE_AUTO_START);
  EXPECT_EQ(dword(L"ErrorControl"), SERVICE_ERROR_NORMAL);
  EXPECT_EQ(failure_actions().size(), 28u);
  const std::wstring d = dacl();
  // First and last position agree when the entry occurs once, but also when it is absent, so the
  // next check is needed as well.
  EXPECT_EQ(d.find(L"(A;;RP;;;WD)"), d.rfind(L"(A;;RP;;;WD)")) << d.c_str();
  EXPECT_NE(d.find(L"(A;;RP;;;WD)"), std::wstring::npos);
}

TEST_F(ServiceSetup, StartWaitsThroughCheckPointsUntilRunning) {
  programs_.install_service_program(kProgram, {.start_check_points = 3, .step_ms = 300});
  install_service("QorvSetupTest", "Qorv Setup Test", std::string("\"").append(kProgram).append("\""), false);
  qorv::test::LogCapture log;
  start_service("QorvSetupTest");  // the real clock: polls every 1000 ms
  EXPECT_TRUE(logged(log, "[info] Service start pending...\n"));
  EXPECT_TRUE(logged(log, "[info] Service started successfully.\n"));
  EXPECT_EQ(status().dwCurrentState, SERVICE_RUNNING);

  test_clock clock;
  start_service("QorvSetupTest", clock);
  EXPECT_EQ(log.lines().back(), "[error] Cannot start the service because it is already running\n");
  EXPECT_TRUE(clock.sleeps.empty());
  // The destructor does not wait for the stop, so the test does it here.
  stop_and_wait();
}

TEST_F(ServiceSetup, AServiceThatStopsDuringItsStartIsReported) {
  // The service stays start-pending until the first wait, which lets it stop and sees it stopped.
  const auto gate = root_.path() / "start-gate";
  programs_.install_service_program(kProgram,
                                    {.start_check_points = 1, .step_ms = 50, .fail_with = 1066, .start_gate = gate});
  install_service("QorvSetupTest", "Qorv Setup Test", kProgram, false);
  qorv::test::LogCapture log;
  test_clock clock;
  // Creating the gate file releases the service, and the hook returns only once it is seen
  // stopped. The next poll thus finds it stopped however fast the machine is.
  clock.on_sleep = [&] {
    // Braces make this a temporary that creates the file and closes it at once; parentheses would
    // declare a variable named gate.
    std::ofstream{gate};
    Handle service(OpenServiceW(manager_, L"QorvSetupTest", SERVICE_QUERY_STATUS));
    EXPECT_TRUE(qorv::test::StandInPrograms::wait_for_service(service, [](const SERVICE_STATUS_PROCESS* s) {
      return s != nullptr && s->dwCurrentState == SERVICE_STOPPED;
    }));
  };
  start_service("QorvSetupTest", clock);
  // State 1 is SERVICE_STOPPED, and 1066 is the fail_with value given to the program above.
  EXPECT_EQ(log.lines().back(),
            "[error] Service not started. \nCurrent State: 1\nExit Code: 1066\nCheck Point: 0\nWait Hint: 0\n");
  ASSERT_FALSE(clock.sleeps.empty());
  EXPECT_EQ(clock.sleeps.front(), 1000u);  // a tenth of the 3000 ms hint, raised to 1000
}

TEST_F(ServiceSetup, StopPendingServicesTimeOut) {
  // On a stop it reports stop-pending, check point 1 and a wait hint of 0, for a long while.
  programs_.install_service_program(kProgram, {.stop_check_points = 2, .step_ms = 2000, .wait_hint_ms = 0});
  install_service("QorvSetupTest", "Qorv Setup Test", kProgram, false);
  start_service("QorvSetupTest");
  ASSERT_EQ(status().dwCurrentState, SERVICE_RUNNING);
  {
    Handle service(OpenServiceW(manager_, L"QorvSetupTest", SERVICE_STOP));
    SERVICE_STATUS s{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &s));
  }
  {
    Handle service(OpenServiceW(manager_, L"QorvSetupTest", SERVICE_QUERY_STATUS));
    // The service may report its new state only after ControlService returns, so the test waits
    // for stop-pending before relying on it.
    qorv::test::StandInPrograms::wait_for_service(service, [](const SERVICE_STATUS_PROCESS* s) {
      return s != nullptr && s->dwCurrentState == SERVICE_STOP_PENDING;
    });
  }
  ASSERT_EQ(status().dwCurrentState, SERVICE_STOP_PENDING);

  qorv::test::LogCapture log;
  test_clock start_clock;
  start_service("QorvSetupTest", start_clock);
  // A hint of 0 still gives the minimum interval of 1000 ms, and after that one sleep 1000 elapsed
  // ticks exceed 0.
  EXPECT_EQ(start_clock.sleeps, std::vector<DWORD>{1000});  // one sleep, then the hint of 0 is exceeded
  EXPECT_EQ(log.lines().back(), "[error] Timeout waiting for service to stop\n");

  test_clock stop_clock;
  wait_for_service_stop(manager_, L"QorvSetupTest", stop_clock);
  // After 30 sleeps exactly 30000 ms have passed, which is not yet over the limit; the 31st makes
  // it 31000. The ticks wrap on the way, at the fifth sleep.
  EXPECT_EQ(stop_clock.sleeps.size(), 31u);  // 31 s of ticks: more than 30000 ms
  EXPECT_EQ(log.lines().back(), "[error] Service stop timed out.\n");
  EXPECT_TRUE(logged(log, "[info] Service QorvSetupTest stop pending...\n"));

  // A name no service has ends at once, without a word.
  const auto before = log.lines().size();
  test_clock none;
  wait_for_service_stop(manager_, L"NoSuchService", none);
  EXPECT_TRUE(none.sleeps.empty());
  EXPECT_EQ(log.lines().size(), before);
}

TEST_F(ServiceSetup, StartOfAMissingServiceIsLogged) {
  qorv::test::LogCapture log;
  start_service("NoSuchService");
  // 0x424 is 1060, ERROR_SERVICE_DOES_NOT_EXIST.
  EXPECT_EQ(log.lines().back(), "[error] Failed to open the service \"NoSuchService\" handle: 0x00000424\n");
}

}  // namespace
}  // namespace qorv::windows
