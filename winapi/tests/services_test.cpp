// The service control manager stand-in: records in the registry, runs of a service program
// script that reports its state, stops, deletion and the kept descriptor.
#include <gtest/gtest.h>
#include <windows.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/other_user.h"
#include "test_support/second_user.h"
#include "test_support/stand_in_programs.h"
#include "test_support/temp_machine_root.h"
#include "winapi/machine_root.h"
#include "test_support/command.h"

namespace {

constexpr const wchar_t* kKey = L"SYSTEM\\CurrentControlSet\\Services\\QorvTestSvc";
constexpr const char* kProgram = "C:\\Program Files\\Qorv Test\\svc.exe";
// The quotes keep the path with its spaces together as the program and "two words" as one
// argument; the first test checks that split.
constexpr const wchar_t* kImage = L"\"C:\\Program Files\\Qorv Test\\svc.exe\" -k \"two words\"";

// Owns one service or manager handle and closes it once. Copying is deleted because two owners
// would close the same handle twice, which the refusal test shows to be an error. A null handle
// from a failed open is left alone.
struct Handle {
  SC_HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(SC_HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h) CloseServiceHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Lets a Handle go straight into API calls and into conditions, where null reads as false. It
  // gives up no ownership, so the result must not outlive the Handle.
  operator SC_HANDLE() const { return h; }
};

// A failed query is recorded as a test failure without ending the test, and the caller then gets a
// zeroed status, whose state 0 equals none of the service states.
SERVICE_STATUS_PROCESS status_of(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof(status),
                                   &needed))
      << GetLastError();
  return status;
}

// Polls the status until `done` holds; every distinct (state, check point) seen is kept in order.
std::vector<std::pair<DWORD, DWORD>> poll_until(SC_HANDLE service,
                                                const std::function<bool(const SERVICE_STATUS_PROCESS&)>& done,
                                                SERVICE_STATUS_PROCESS* last = nullptr) {
  std::vector<std::pair<DWORD, DWORD>> seen;
  // The callback returns true to end the wait. A null status means the query itself failed; here
  // that counts as not there yet.
  const bool reached = qorv::test::StandInPrograms::wait_for_service(service, [&](const SERVICE_STATUS_PROCESS* s) {
    if (s == nullptr) return false;
    std::pair<DWORD, DWORD> step{s->dwCurrentState, s->dwCheckPoint};
    // Compares with the last entry alone, so unchanged polls add nothing, while a step back to an
    // earlier pair is recorded again and breaks the sorted order the first test checks.
    if (seen.empty() || seen.back() != step) seen.push_back(step);
    if (!done(*s)) return false;
    if (last) *last = *s;
    return true;
  });
  // A nonfatal failure: the caller goes on, with `last` left as it was.
  if (!reached) ADD_FAILURE() << "the service never reached the awaited state";
  return seen;
}

// Empty when the value is missing or is not a REG_DWORD, since the flag restricts the type. An
// empty optional compares unequal to a number, so a missing value fails the caller's comparison.
std::optional<DWORD> reg_dword(const wchar_t* key, const wchar_t* name) {
  DWORD value = 0, size = sizeof(value);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

// RRF_NOEXPAND returns a REG_EXPAND_SZ value as stored, with its variables unreplaced. Any failed
// read gives "<missing>", including a value too long for the 1024 characters, so callers can
// compare without checking an error first.
std::wstring reg_text(const wchar_t* key, const wchar_t* name, DWORD* type = nullptr) {
  wchar_t buffer[1024] = {};
  DWORD size = sizeof(buffer);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_ANY | RRF_NOEXPAND, type, buffer, &size) != ERROR_SUCCESS)
    return L"<missing>";
  return buffer;
}

// Any failure to open counts as absent, not just a missing key.
bool key_exists(const wchar_t* key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

class Services : public ::testing::Test {
 protected:
  // Runs after the members are built, so the temporary root is already in place. A failure is not
  // checked here; it shows in a test's own assertions.
  void SetUp() override { manager_.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }
  void TearDown() override {
    // Leave nothing running behind the test.
    Handle service(OpenServiceW(manager_, L"QorvTestSvc", SERVICE_ALL_ACCESS));
    if (service.h) {
      SERVICE_STATUS s{};
      ControlService(service, SERVICE_CONTROL_STOP, &s);
    }
  }
  // The default display name can be used by one service at a time, so a test that creates a second
  // one passes its own name or null. The handle carries all rights; tests of missing rights open
  // another with fewer.
  SC_HANDLE create(const wchar_t* name, const wchar_t* image, DWORD type = SERVICE_WIN32_OWN_PROCESS,
                   DWORD start = SERVICE_DEMAND_START, const wchar_t* display = L"Qorv Test Service") {
    return CreateServiceW(manager_, name, display, SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_NORMAL, image,
                          nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Declaration order matters: members are destroyed in reverse, so the manager handle is closed
  // first and the root goes last.
  qorv::test::TempMachineRoot root_;
  qorv::test::StandInPrograms programs_;
  Handle manager_;
};

TEST_F(Services, CreatedStartedWithCheckPointsStoppedAndDeleted) {
  ASSERT_TRUE(manager_.h) << GetLastError();
  // The folder the service program is expected to run in; the recorded call is compared with it
  // below.
  std::filesystem::create_directories(root_.drive_c("Windows/System32"));
  // The pauses between steps give the polling below time to see pending states, above all the
  // first stop check point, which the test requires.
  programs_.install_service_program(kProgram, {.start_check_points = 3, .stop_check_points = 2, .step_ms = 150});
  Handle service(create(L"QorvTestSvc", kImage));
  ASSERT_TRUE(service.h) << GetLastError();

  // The record as the platform keeps it.
  DWORD type = 0;
  EXPECT_EQ(reg_dword(kKey, L"Type"), SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(reg_dword(kKey, L"Start"), SERVICE_DEMAND_START);
  EXPECT_EQ(reg_dword(kKey, L"ErrorControl"), SERVICE_ERROR_NORMAL);
  // Also fills `type` for the next check: the path is stored as REG_EXPAND_SZ even though it holds
  // no variable.
  EXPECT_EQ(reg_text(kKey, L"ImagePath", &type), kImage);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(reg_text(kKey, L"DisplayName"), L"Qorv Test Service");
  EXPECT_EQ(reg_text(kKey, L"ObjectName"), L"LocalSystem");

  SERVICE_STATUS_PROCESS s = status_of(service);
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  // A service without any run yet is told apart from one that ended with exit code 0.
  EXPECT_EQ(s.dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);
  EXPECT_EQ(s.dwProcessId, 0u);

  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  // Sent right after the first start, without waiting for the running state: a start still pending
  // already counts as running.
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  SERVICE_STATUS_PROCESS running{};
  auto seen = poll_until(service, [](const auto& st) { return st.dwCurrentState == SERVICE_RUNNING; }, &running);
  // Start-pending with check points 0 (before the program reports), then 1, 2, 3, then running.
  std::vector<std::pair<DWORD, DWORD>> expected = {{SERVICE_START_PENDING, 0}, {SERVICE_START_PENDING, 1},
                                                   {SERVICE_START_PENDING, 2}, {SERVICE_START_PENDING, 3},
                                                   {SERVICE_RUNNING, 0}};
  // A poll may miss a short step, so every step seen must be an expected one, but not every
  // expected step has to be seen.
  for (const auto& step : seen) EXPECT_NE(std::find(expected.begin(), expected.end(), step), expected.end());
  // Pairs sort by state, then check point. Start-pending is 2 and running is 4, so {2, 3} comes
  // before {4, 0} although the check point falls back to 0.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), expected.back());
  EXPECT_GT(running.dwProcessId, 0u);
  EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP);

  // The program got its arguments by the platform's rules and runs in the system folder.
  auto calls = programs_.calls();
  // One call, so the refused second start launched nothing.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "svc.exe");
  // The quoted path is gone from the arguments and "two words" arrives whole; the entry after "@"
  // is the working directory.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-k", "two words", "@" + root_.drive_c("Windows/System32").string()}));

  SERVICE_STATUS control{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &control)) << GetLastError();
  SERVICE_STATUS_PROCESS stopped{};
  // Reuses `seen`, which now holds the steps of the stop alone.
  seen = poll_until(service, [](const auto& st) { return st.dwCurrentState == SERVICE_STOPPED; }, &stopped);
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwProcessId, 0u);
  // Unlike the start steps, this one must have been observed, which shows that the service passed
  // through stop-pending on its way down.
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(SERVICE_STOP_PENDING, DWORD{1})), seen.end());
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &control));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_TRUE(DeleteService(service)) << GetLastError();
  // The record goes at once because the service is stopped, although `service` is still an open
  // handle.
  EXPECT_FALSE(key_exists(kKey));
  EXPECT_FALSE(OpenServiceW(manager_, L"QorvTestSvc", SERVICE_QUERY_STATUS));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// Deleting a running service only sets DeleteFlag and keeps the key. Until it stops, a second
// delete and a new service of the same name meet the same error; after the stop the key disappears
// without another delete call.
TEST_F(Services, RunningServiceMarkedForDeletionGoesWhenItStops) {
  programs_.install_service_program(kProgram, {});
  Handle service(create(L"QorvTestSvc", kImage));
  ASSERT_TRUE(service.h) << GetLastError();
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  // The service has to be running before the delete, or the record would go at once as in the
  // previous test.
  poll_until(service, [](const auto& st) { return st.dwCurrentState == SERVICE_RUNNING; });
  ASSERT_TRUE(DeleteService(service));
  EXPECT_EQ(reg_dword(kKey, L"DeleteFlag"), 1u);
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_FALSE(create(L"QorvTestSvc", kImage));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  SERVICE_STATUS control{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &control));
  // Gone once it has stopped.
  DWORD why = 0;
  // Here a null status is the awaited result. The error is taken first thing in the callback, and
  // each poll overwrites it, so `why` ends with the error of the query that ended the wait.
  EXPECT_TRUE(qorv::test::StandInPrograms::wait_for_service(service, [&why](const SERVICE_STATUS_PROCESS* s) {
    why = GetLastError();
    return s == nullptr;
  }));
  EXPECT_EQ(why, ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(key_exists(kKey));
}

TEST_F(Services, ProgramsThatEndDuringTheirStart) {
  // Reports its own failure; ends without a word.
  programs_.install_service_program(kProgram, {.start_check_points = 1, .step_ms = 50, .fail_with = 1066});
  Handle reporting(create(L"QorvTestSvc", kImage));
  // The null display name makes the manager fall back to the service name, checked at the end, and
  // avoids a clash with the default one. The shell's exit code 3 does not reach the status: with
  // no report made, the run counts as aborted.
  Handle silent(create(L"QorvSilent", L"/bin/sh -c \"exit 3\"", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                       nullptr));
  ASSERT_TRUE(reporting.h && silent.h) << GetLastError();
  // Both are started before either is awaited. The list holds pointers because a Handle cannot be
  // copied.
  for (auto* service : {&reporting, &silent}) ASSERT_TRUE(StartServiceW(*service, 0, nullptr)) << GetLastError();
  SERVICE_STATUS_PROCESS s{};
  poll_until(reporting, [](const auto& st) { return st.dwCurrentState == SERVICE_STOPPED; }, &s);
  EXPECT_EQ(s.dwWin32ExitCode, 1066u);
  poll_until(silent, [](const auto& st) { return st.dwCurrentState == SERVICE_STOPPED; }, &s);
  EXPECT_EQ(s.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(reg_text(L"SYSTEM\\CurrentControlSet\\Services\\QorvSilent", L"DisplayName"), L"QorvSilent");
}

// Each case makes one call that must fail and compares the error it leaves. The services set up
// first supply the existing name, the driver, the disabled start type and a handle with few
// rights.
TEST_F(Services, RefusalsCarryThePlatformsErrors) {
  // No program is installed in this test, so kImage names a missing file and the service stays
  // stopped. The "missing program" and "stop a stopped service" cases depend on that.
  Handle service(create(L"QorvTestSvc", kImage));
  ASSERT_TRUE(service.h) << GetLastError();
  Handle driver(create(L"QorvTestDrv", L"C:\\Windows\\System32\\drivers\\q.sys", SERVICE_KERNEL_DRIVER,
                       SERVICE_DEMAND_START, L"Qorv Test Driver"));
  ASSERT_TRUE(driver.h) << GetLastError();
  Handle disabled(create(L"QorvDisabled", kImage, SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, L"Qorv Disabled"));
  ASSERT_TRUE(disabled.h) << GetLastError();
  // GENERIC_READ opens the service but grants neither start nor stop, which the two "without the
  // right" cases need.
  Handle query_only(OpenServiceW(manager_, L"qorvtestsvc", GENERIC_READ));  // names ignore case
  ASSERT_TRUE(query_only.h) << GetLastError();
  SERVICE_STATUS control{};

  // `call` returns true when the API call succeeded, so a refusal is false; `error` is the last
  // error it must leave.
  struct Case {
    const char* what;
    std::function<bool()> call;
    DWORD error;
  };
  // The lambdas refer to the handles above by reference, so they are run while those are still in
  // scope.
  const Case cases[] = {
      {"exists", [&] { return create(L"QORVTESTSVC", kImage, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"x") != nullptr; },
       ERROR_SERVICE_EXISTS},
      {"display name taken", [&] { return create(L"Other", kImage) != nullptr; }, ERROR_DUPLICATE_SERVICE_NAME},
      {"separator in name", [&] { return create(L"a\\b", kImage, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"y") != nullptr; },
       ERROR_INVALID_NAME},
      {"boot start of a program",
       [&] { return create(L"Boot", kImage, SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START, L"z") != nullptr; },
       ERROR_INVALID_PARAMETER},
      {"missing", [&] { return OpenServiceW(manager_, L"NoSuchService", SERVICE_START) != nullptr; },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"start without the right", [&] { return StartServiceW(query_only, 0, nullptr) != FALSE; }, ERROR_ACCESS_DENIED},
      {"stop without the right", [&] { return ControlService(query_only, SERVICE_CONTROL_STOP, &control) != FALSE; },
       ERROR_ACCESS_DENIED},
      {"drivers are not loaded", [&] { return StartServiceW(driver, 0, nullptr) != FALSE; }, ERROR_NOT_SUPPORTED},
      {"disabled", [&] { return StartServiceW(disabled, 0, nullptr) != FALSE; }, ERROR_SERVICE_DISABLED},
      {"stop a stopped service", [&] { return ControlService(service, SERVICE_CONTROL_STOP, &control) != FALSE; },
       ERROR_SERVICE_NOT_ACTIVE},
      {"missing program", [&] { return StartServiceW(service, 0, nullptr) != FALSE; }, ERROR_FILE_NOT_FOUND},
      {"manager handle as a service", [&] { return StartServiceW(manager_, 0, nullptr) != FALSE; }, ERROR_INVALID_HANDLE},
      {"closed twice", [&] {
         // The first close must release the handle, so that the second finds a value that no
         // longer names one.
         SC_HANDLE h = OpenServiceW(manager_, L"QorvTestSvc", SERVICE_START);
         CloseServiceHandle(h);
         return CloseServiceHandle(h) != FALSE;
       },
       ERROR_INVALID_HANDLE},
      {"another machine", [&] { return OpenSCManagerW(L"\\\\elsewhere", nullptr, SC_MANAGER_CONNECT) != nullptr; }, 1722},
  };
  for (const auto& c : cases) {
    // Cleared so that a call which fails without setting an error cannot pass on the error of the
    // case before, as with the two neighbouring access-denied cases.
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_EQ(reg_dword(L"SYSTEM\\CurrentControlSet\\Services\\QorvTestDrv", L"Type"), SERVICE_KERNEL_DRIVER);
  // A driver created without an account gets no ObjectName, whereas a program's record gets
  // LocalSystem.
  EXPECT_EQ(reg_text(L"SYSTEM\\CurrentControlSet\\Services\\QorvTestDrv", L"ObjectName"), L"<missing>");

  // A process that is neither elevated nor a service may not create services.
  auto info = qorv::winapi::load_machine_info();
  // Done after the table because the change is saved for the whole root and would alter the
  // outcome of later calls. It is the right to create that is refused; connecting alone still
  // works.
  info.elevated = false;
  qorv::winapi::save_machine_info(info);
  EXPECT_FALSE(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  Handle connect(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  EXPECT_TRUE(connect.h);
}

// A service runs as the system: its program is started only from where no other user may change
// it (her folder on the way: refused), and from the file opened, not by its path again.
TEST_F(Services, AProgramAnotherUserMayChangeIsNotStarted) {
  // Giving a folder to another user takes root, so the test is skipped elsewhere.
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root for a second user";
  std::filesystem::create_directories(root_.drive_c("Windows/System32"));
  programs_.install_service_program(kProgram, {.start_check_points = 1, .stop_check_points = 1, .step_ms = 50});
  // Just the folder changes hands, not the program file: the owner of a folder can replace what
  // lies in it, and that is enough for the refusal.
  const auto folder = qorv::test::StandInPrograms::linux_path(kProgram).parent_path();
  ASSERT_EQ(::chown(folder.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
  Handle service(create(L"QorvTestSvc", kImage));
  ASSERT_TRUE(service.h) << GetLastError();
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The refusal leaves no trace of a run: the state is still stopped and no call was recorded.
  EXPECT_EQ(status_of(service).dwCurrentState, SERVICE_STOPPED);
  EXPECT_TRUE(programs_.calls().empty());
}

TEST_F(Services, ConfigurationAndFailureActionsAreKeptAsThePlatformStoresThem) {
  Handle service(create(L"QorvTestSvc", kImage));
  ASSERT_TRUE(service.h) << GetLastError();
  // SERVICE_NO_CHANGE and the null arguments leave their fields alone; the query below checks that
  // the service type and the account survived while start type, image and display name changed.
  ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                   L"C:\\Q\\new.exe /run", nullptr, nullptr, nullptr, nullptr, nullptr,
                                   L"Renamed Service"))
      << GetLastError();
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_NONE, 0}};
  // No reset of the failure count, no reboot message, no command, and the two actions above.
  SERVICE_FAILURE_ACTIONSW failure{INFINITE, nullptr, nullptr, 2, actions};
  ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) << GetLastError();
  wchar_t description[] = L"What it does";
  SERVICE_DESCRIPTIONW d{description};
  ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &d));

  BYTE stored[64] = {};
  DWORD size = sizeof(stored);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"FailureActions", RRF_RT_REG_BINARY, nullptr, stored, &size),
            ERROR_SUCCESS);
  // Five 32-bit fields come first: the reset period INFINITE as FF FF FF FF, two zeros for message
  // and command, the count 2, and 20, the offset where the actions begin. Each action then takes 8
  // bytes, type before delay: restart is 1 with 5000 = 0x1388, stored low byte first as 88 13.
  // That makes 20 + 2 * 8 = 36 bytes.
  const BYTE expected[] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 20, 0, 0, 0,
                           1,    0,    0,    0,    0x88, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Fatal on a mismatch, because the comparison below reads `size` bytes from both arrays.
  ASSERT_EQ(size, sizeof(expected));
  EXPECT_EQ(std::memcmp(stored, expected, size), 0);
  EXPECT_EQ(reg_text(kKey, L"Description"), L"What it does");

  std::vector<BYTE> buffer(4096);
  DWORD needed = 0;
  // The call without a buffer fails but tells the size needed. The second call passes exactly that
  // size rather than the whole buffer, so the size reported must really be enough.
  EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_LE(needed, buffer.size());
  // The strings in the structure point into the same buffer, so it has to outlive the checks
  // below.
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_STREQ(config->lpBinaryPathName, L"C:\\Q\\new.exe /run");
  EXPECT_STREQ(config->lpDisplayName, L"Renamed Service");
  EXPECT_STREQ(config->lpServiceStartName, L"LocalSystem");

  // A restart action needs the right to start the service; removing the actions drops the value.
  Handle config_only(OpenServiceW(manager_, L"QorvTestSvc", SERVICE_CHANGE_CONFIG));
  EXPECT_FALSE(ChangeServiceConfig2W(config_only, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A count of 0 with a non-null array asks for removal; a null array would mean leaving the
  // actions unchanged. There is no restart in it, so `config_only` is enough.
  SERVICE_FAILURE_ACTIONSW none{0, nullptr, nullptr, 0, actions};
  ASSERT_TRUE(ChangeServiceConfig2W(config_only, SERVICE_CONFIG_FAILURE_ACTIONS, &none));
  // The earlier read left the stored length here, so the full buffer size is set again.
  size = sizeof(stored);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"FailureActions", RRF_RT_ANY, nullptr, stored, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(ChangeServiceConfig2W(service, 99, &none));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
}

TEST_F(Services, DescriptorIsKeptAndReadBack) {
  Handle service(create(L"QorvTestSvc", kImage));
  ASSERT_TRUE(service.h) << GetLastError();
  // Reads the DACL through the given handle and returns it as SDDL text, so that checks compare
  // readable entries rather than raw bytes. It asks for the size first, then for the descriptor.
  auto dacl_text = [&](SC_HANDLE h) {
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceObjectSecurity(h, DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> block(needed);
    EXPECT_TRUE(QueryServiceObjectSecurity(h, DACL_SECURITY_INFORMATION, block.data(), needed, &needed));
    LPWSTR text = nullptr;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(block.data(), SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
    // A failed conversion gives an empty string. The text is copied before LocalFree releases the
    // API's buffer.
    std::wstring out = text ? text : L"";
    LocalFree(text);
    return out;
  };
  const std::wstring initial = dacl_text(service);
  // The trustee closes each entry: SY is the local system and BA the administrators, both present
  // in the descriptor a new service starts with.
  EXPECT_NE(initial.find(L";;;SY)"), std::wstring::npos) << initial.c_str();
  EXPECT_NE(initial.find(L";;;BA)"), std::wstring::npos);

  PSECURITY_DESCRIPTOR wanted = nullptr;
  // The mask goes in as the number 0x10 and is expected back as RP, so the text read later comes
  // from the access mask and not from the string given here.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x10;;;WD)(A;;FA;;;SY)", SDDL_REVISION_1,
                                                                   &wanted, nullptr));
  ASSERT_TRUE(SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, wanted)) << GetLastError();
  EXPECT_EQ(dacl_text(service), L"D:(A;;RP;;;WD)(A;;FA;;;SY)");  // RP: SERVICE_START
  // READ_CONTROL allows reading the descriptor but not replacing it.
  Handle read_only(OpenServiceW(manager_, L"QorvTestSvc", READ_CONTROL));
  EXPECT_FALSE(SetServiceObjectSecurity(read_only, DACL_SECURITY_INFORMATION, wanted));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(dacl_text(read_only), L"D:(A;;RP;;;WD)(A;;FA;;;SY)");  // seen by every handle
  LocalFree(wanted);
}

// The run record of QorvTestSvc: its upper-cased name and a 64-bit FNV-1a hash of it.
std::filesystem::path run_record(const std::filesystem::path& root) {
  // Upper-cased because service names ignore case, so every spelling leads to one file.
  const std::string key = "QORVTESTSVC";
  std::uint64_t hash = 1469598103934665603ull;
  // Each byte is mixed in by xor and then multiplied, wrapping modulo 2^64. The order matters for
  // the resulting file name, and unsigned char keeps high bytes from being sign-extended.
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
  char suffix[24];
  // A dot, 16 hex digits padded with zeros and the terminator take 18 of the 24 bytes.
  std::snprintf(suffix, sizeof(suffix), ".%016llx", static_cast<unsigned long long>(hash));
  return root / "objects" / "services" / (key + suffix + ".run");
}

// The run record is readable by every user and written by its owner alone.
TEST_F(Services, TheRunRecordIsReadableByAllAndWrittenByItsOwner) {
  ASSERT_TRUE(manager_.h) << GetLastError();
  std::filesystem::create_directories(root_.drive_c("Windows/System32"));
  // No check points and a short step: this test is about the file's mode, not the states passed
  // through.
  programs_.install_service_program(kProgram, {.start_check_points = 0, .stop_check_points = 0, .step_ms = 10});
  Handle service(create(L"QorvTestSvc", kImage));
  ASSERT_TRUE(service.h) << GetLastError();
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  poll_until(service, [](const auto& st) { return st.dwCurrentState == SERVICE_RUNNING; });
  struct stat st {};
  ASSERT_EQ(::stat(run_record(root_.path()).c_str(), &st), 0);
  // The mask drops the file type and keeps the special bits, so a set-user-ID or sticky bit would
  // fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  SERVICE_STATUS control{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &control)) << GetLastError();
  poll_until(service, [](const auto& st) { return st.dwCurrentState == SERVICE_STOPPED; });
  EXPECT_TRUE(DeleteService(service)) << GetLastError();
}

// A run record that stands there but cannot be read whole, or is damaged, is never taken for a
// service that never ran: starting and asking fail, and the record is kept as it is. One at the
// bound is read.
TEST_F(Services, UnreadableRunRecordsAreRefusedAndKept) {
  Handle service(create(L"QorvTestSvc", kImage));
  ASSERT_TRUE(service.h) << GetLastError();
  const std::filesystem::path record = run_record(root_.path());
  // No service has run in this test, so the folder may not exist yet, and opening a stream does
  // not create it.
  std::filesystem::create_directories(record.parent_path());
  // A valid record of an ended run. Its exit code 7 is what shows further down that the record was
  // really read.
  const std::string stopped = R"({"pid":0,"ever_started":true,"exit_code":7})";
  // Trailing spaces keep the JSON valid while the length grows, so size alone decides. `size` must
  // be at least the length of `stopped`, or the unsigned subtraction wraps.
  auto padded = [&](std::size_t size) { return stopped + std::string(size - stopped.size(), ' '); };
  auto plant_text = [&](const std::string& text) {
    std::ofstream(record, std::ios::binary) << text;
  };
  auto text_of = [&] {
    std::ifstream in(record, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // `plant` puts one bad entry at the record's path, which has to be free at that point.
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const std::vector<Case> refused = {
      {"damaged", [&] { plant_text("{\"pid\": "); }},
      {"one past the bound", [&] { plant_text(padded(4097)); }},
      {"a folder", [&] { std::filesystem::create_directory(record); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
      {"a link to a good record", [&] {
         std::ofstream(record.string() + ".good") << stopped;
         std::filesystem::create_symlink(record.string() + ".good", record);
       }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    c.plant();
    std::error_code ec;
    // symlink_status looks at the entry itself, so the link is seen as a link and not as the good
    // record it leads to.
    const auto type = std::filesystem::symlink_status(record, ec).type();
    // Reads regular files alone; opening the FIFO here would block the test.
    const std::string before = type == std::filesystem::file_type::regular ? text_of() : std::string();
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                      sizeof(status), &needed));
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_TRUE(programs_.calls().empty());
    EXPECT_EQ(std::filesystem::symlink_status(record, ec).type(), type);
    if (type == std::filesystem::file_type::regular) {
      EXPECT_EQ(text_of(), before);
    }
    // Frees the path for the next case. For the link this removes just the link, so its target is
    // removed separately below.
    std::filesystem::remove_all(record, ec);
    std::filesystem::remove(record.string() + ".good", ec);
  }
  // One byte less than the refused 4097, with otherwise the same content, which pins the bound at
  // 4096.
  plant_text(padded(4096));
  const SERVICE_STATUS_PROCESS at_bound = status_of(service);
  EXPECT_EQ(at_bound.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(at_bound.dwWin32ExitCode, 7u);
}

// A run record on a way another user cannot search (a real second user, the services' folder
// closed to her) is refused with the folder's reason, never taken for a service that never ran;
// with the way open, the same record answers her.
TEST_F(Services, ARunRecordThisUserCannotReachIsRefusedNotNeverRan) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  // Opened by the first user; the second one asks through this same handle, so opening the service
  // is not part of what is tested.
  Handle service(create(L"QorvTestSvc", kImage));
  ASSERT_TRUE(service.h) << GetLastError();
  EXPECT_EQ(status_of(service).dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);  // makes the services' folder
  const std::filesystem::path record = run_record(root_.path());
  const std::filesystem::path folder = record.parent_path();
  std::ofstream(record, std::ios::binary) << R"({"pid":0,"ever_started":true,"exit_code":7})";
  // The stream creates the file under the process's umask. Setting the mode makes the record
  // itself readable to her, leaving the folder to decide.
  ASSERT_EQ(::chmod(record.c_str(), 0644), 0);
  qorv::test::open_way_for_others(root_.path(), folder);
  // Taken once the way is open and compared after the folder's mode is put back, so asking must
  // have changed nothing in between.
  const auto before = qorv::test::what_is_below(folder);
  // 0: as expected; 1: answered with the record's exit; 2: answered otherwise; 3: refused.
  auto ask = [&] {
    // Runs the query as the second user and hands its outcome back as a number. 4 stands for a
    // refusal with some other error than ERROR_PATH_NOT_FOUND.
    return qorv::test::run_as_other_user([&] {
      SERVICE_STATUS_PROCESS status{};
      DWORD needed = 0;
      if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof(status),
                                &needed))
        return GetLastError() == ERROR_PATH_NOT_FOUND ? 3 : 4;
      return status.dwWin32ExitCode == 7 ? 1 : 2;
    });
  };
  // Shows first that she can read the record, so the refusal that follows comes from the closed
  // folder.
  EXPECT_EQ(ask(), 1);
  // Takes the search right from everyone but the owner, while the record's own mode stays 0644.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  EXPECT_EQ(ask(), 3);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(qorv::test::what_is_below(folder), before);
}

// The start time /proc gives for `pid` (field 22 of its stat line), as a run record keeps it.
unsigned long long start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The program name in field 2 may itself hold spaces or parentheses, so the split begins after
  // the last ')'. Skipping it and the space puts field 3 first.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  // Twenty reads, for fields 3 to 22; the last one stays in `field`.
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::stoull(field);
}

// The report of a recorded run that stands there but cannot be read whole, or holds no report, is
// never taken for one: not "start pending" while the program lives, not an exit it never reported
// once it has ended. Asking, starting and stopping fail, a FIFO holds no one up, and the report and
// the run record are kept as they are. A report at the bound is read; a live state's report is no
// report of an end.
TEST_F(Services, UnreadableReportsAreRefusedAndKept) {
  Handle service(create(L"QorvTestSvc", kImage));
  ASSERT_TRUE(service.h) << GetLastError();
  EXPECT_EQ(status_of(service).dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);  // makes the services' folder
  const std::filesystem::path record = run_record(root_.path());
  const std::filesystem::path folder = record.parent_path();
  // The report shares the record's name up to the extension: stem() cuts off ".run" and leaves the
  // hash suffix.
  const std::filesystem::path report = folder / (record.stem().string() + ".status");
  // A program that lives until the test ends it, standing for the service's own.
  const pid_t program = ::fork();
  if (program == 0)
    for (;;) ::pause();
  ASSERT_GT(program, 0);
  // Ends and collects the child when the test leaves, also when a fatal assertion returns early.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{program};
  // Together with the pid this identifies the process, since a pid can be used again.
  const unsigned long long started = start_time_of(program);
  // State 4 is running, followed by check point and wait hint.
  const std::string running = "4 0 0\n";
  // State 1 is stopped; the fourth number, 1066, is the exit code the status must show.
  const std::string ended = "1 0 0 1066 7\n";
  auto padded = [](const std::string& line, std::size_t size) { return line + std::string(size - line.size(), ' '); };
  auto plant_text = [&](const std::string& text) { std::ofstream(report, std::ios::binary) << text; };
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const std::vector<Case> refused = {
      {"not a report", [&] { plant_text("4 zero 0\n"); }},
      {"one past the bound", [&] { plant_text(padded(running, 4097)); }},
      {"a folder", [&] { std::filesystem::create_directory(report); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0); }},
      {"a link to a good report", [&] {
         std::ofstream(report.string() + ".good") << running;
         std::filesystem::create_symlink(report.string() + ".good", report);
       }},
  };
  // Goes through every bad report twice, once with the recorded start time matching the child and
  // once one higher.
  for (const bool lives : {true, false}) {
    // Another start time: the pid now names another process, so the run has ended.
    const std::string run = R"({"pid":)" + std::to_string(program) + R"(,"start_time":)" +
                            std::to_string(lives ? started : started + 1) + R"(,"ever_started":true,"exit_code":0})";
    for (const Case& c : refused) {
      SCOPED_TRACE(std::string(c.what) + (lives ? ", the program lives" : ", the program has ended"));
      // Written anew for each case, so a case does not depend on what the one before left in the
      // record.
      std::ofstream(record, std::ios::binary) << run;
      c.plant();
      // Taken after both files are planted, so it covers the report as well as the run record.
      const auto before = qorv::test::what_is_below(folder);
      SERVICE_STATUS_PROCESS status{};
      DWORD needed = 0;
      EXPECT_FALSE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                        sizeof(status), &needed));
      EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
      EXPECT_FALSE(StartServiceW(service, 0, nullptr));
      SERVICE_STATUS control{};
      EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &control));
      EXPECT_TRUE(programs_.calls().empty());
      EXPECT_EQ(qorv::test::what_is_below(folder), before);
      std::error_code ec;
      // mkfifo, the symlink and the folder need the path free, so it is cleared after every case.
      std::filesystem::remove_all(report, ec);
      std::filesystem::remove(report.string() + ".good", ec);
    }
    SCOPED_TRACE(lives ? "at the bound, the program lives" : "at the bound, the program has ended");
    std::ofstream(record, std::ios::binary) << run;
    // The padding follows the newline: it counts towards the file's size but adds nothing to the
    // report line.
    plant_text(padded(lives ? running : ended, 4096));
    const SERVICE_STATUS_PROCESS at_bound = status_of(service);
    EXPECT_EQ(at_bound.dwCurrentState, lives ? SERVICE_RUNNING : SERVICE_STOPPED);
    EXPECT_EQ(at_bound.dwProcessId, lives ? static_cast<DWORD>(program) : 0u);
    // The run record says exit code 0, so 1066 can only have come from the report.
    EXPECT_EQ(at_bound.dwWin32ExitCode, lives ? 0u : 1066u);
  }
  // A program that ended after a report of a live state (whatever codes it carries) never reported
  // its end: aborted, or done when a stop was asked.
  for (const bool stop_asked : {false, true}) {
    SCOPED_TRACE(stop_asked ? "ended after a live report, a stop asked" : "ended after a live report");
    std::ofstream(record, std::ios::binary) << R"({"pid":)" + std::to_string(program) + R"(,"start_time":)" +
                                                   std::to_string(started + 1) + R"(,"stop_requested":)" +
                                                   (stop_asked ? "true" : "false") + R"(,"ever_started":true})";
    // Running, yet with exit codes attached. Neither 1066 nor 7 may show in the status, because
    // state 4 reports no end.
    plant_text("4 0 0 1066 7\n");
    const SERVICE_STATUS_PROCESS settled = status_of(service);
    EXPECT_EQ(settled.dwCurrentState, SERVICE_STOPPED);
    // The record's stop_requested decides: an end after a requested stop counts as a clean 0, an
    // unasked one as aborted.
    EXPECT_EQ(settled.dwWin32ExitCode, stop_asked ? 0u : ERROR_PROCESS_ABORTED);
    EXPECT_EQ(settled.dwServiceSpecificExitCode, 0u);
  }
  EXPECT_TRUE(programs_.calls().empty());
}

}  // namespace

namespace {

// Checks the parser on text alone. An accepted line holds three to five unsigned numbers, of which
// state, check point, wait hint and exit code are compared here.
TEST(ServiceReport, OnlyWellFormedReportsOfKnownStatesAreRead) {
  struct Case {
    const char* text;
    bool accepted;
    DWORD state, check_point, wait_hint, exit_code;
  };
  // Text after the first line end is ignored, and tabs, repeated spaces and a trailing CR are
  // accepted. 4294967295 is the largest 32-bit value and passes; one more is refused rather than
  // wrapped to 0. States 0 and 8, two or six numbers, a sign, trailing letters and an empty first
  // line are refused as well.
  const Case cases[] = {
      {"2 1 3000\n", true, SERVICE_START_PENDING, 1, 3000, 0},
      {"1 0 0 1066 7\nignored", true, SERVICE_STOPPED, 0, 0, 1066},
      {"3\t2  2000\r\n", true, SERVICE_STOP_PENDING, 2, 2000, 0},
      {"4 0 4294967295", true, SERVICE_RUNNING, 0, 4294967295u, 0},
      {"4 0 4294967296", false, 0, 0, 0, 0},
      {"8 0 0", false, 0, 0, 0, 0},
      {"0 0 0", false, 0, 0, 0, 0},
      {"4 0", false, 0, 0, 0, 0},
      {"4 0 0 1 2 3", false, 0, 0, 0, 0},
      {"4 -1 0", false, 0, 0, 0, 0},
      {"4 1x 0", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
      {"\n4 0 0", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto report = qorv::winapi::parse_service_report(c.text);
    // Fatal, so that the field checks below do not run on a wrongly accepted line.
    ASSERT_EQ(report.has_value(), c.accepted) << c.text;
    if (!report) continue;
    EXPECT_EQ(report->state, c.state) << c.text;
    EXPECT_EQ(report->check_point, c.check_point) << c.text;
    EXPECT_EQ(report->wait_hint, c.wait_hint) << c.text;
    EXPECT_EQ(report->win32_exit_code, c.exit_code) << c.text;
  }
}

}  // namespace
