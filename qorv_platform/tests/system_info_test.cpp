/*
 * Checks what is reported about the machine, its version, serial, hash and country, and the
 * helpers that let a service act as the logged-on user. Most tests describe a machine in
 * machine.json under a temporary root and then query it, so the file has to be written before the
 * call. Hashes are compared with those of python3 and sha256sum. The impersonation tests follow
 * the token through its life: obtained for the active session, duplicated, handed to a guard that
 * closes it, and reverted when the guard ends.
 */
#include "qorv_platform/system_info_win.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "qorv_platform/interactive_user_win.h"
#include "test_support/command.h"
#include "test_support/log_capture.h"
#include "test_support/temp_machine_root.h"
#include "winapi/security.h"

namespace qorv::platform {
namespace {

void write_machine(const qorv::test::TempMachineRoot& root, const std::string& json) {
  qorv::test::write_file((root.path() / "machine.json").string(), json);
}

// The whole line has to match, including the level in brackets.
bool system_info_logged(const qorv::test::LogCapture& log, const std::string& line) {
  for (const auto& l : log.lines())
    if (l == line) return true;
  return false;
}

// The hashed bytes are the computer name in UTF-16LE without terminator, followed by the serial as
// 4 little-endian bytes. 0xDEADBEEF therefore goes in as EF BE AD DE. A change of this layout
// would give a known machine a different hash.
TEST(SystemInfoTest, MachineHashEqualsHashlibOverUtf16leNameAndSerial) {
  ASSERT_TRUE(qorv::test::have_program("python3"));
  struct Case {
    const char* name;
    // The serials cover a set high bit and small numbers that need leading zero bytes. The names
    // cover 15 characters, the longest NetBIOS name, and a letter outside ASCII, whose UTF-8 bytes
    // C3 9C must become the single unit 00DC.
    std::uint32_t serial;
  } cases[] = {{"DESKTOP-QORV1", 0xDEADBEEF}, {"ABCDEFGHIJKLMNO", 1}, {"M\xC3\x9CNCHEN-PC", 0x00000010}};
  for (const auto& c : cases) {
    qorv::test::TempMachineRoot root;
    write_machine(root, std::string("{\"computer_name\": \"") + c.name + "\", \"volume_serial\": " +
                            std::to_string(c.serial) + "}");
    auto hash = SystemInfo::GetMachineHash();
    ASSERT_TRUE(hash.has_value());
    const auto python = qorv::test::run_command(
        {"python3", "-c",
         "import hashlib,struct,sys; n=sys.argv[1]; s=int(sys.argv[2]);"
         "print(hashlib.sha256(n.encode('utf-16-le')+struct.pack('<I',s)).hexdigest())",
         c.name, std::to_string(c.serial)});
    ASSERT_EQ(python.exit_code, 0);
    // Python's print ends its output with a newline, so one is added to our side.
    EXPECT_EQ(*hash + "\n", python.out) << c.name;
  }
}

TEST(SystemInfoTest, Sha256HexEqualsSha256sum) {
  // No input, a short text, and 70000 bytes, which is more than 64 KiB.
  for (const std::string& text : {std::string(), std::string("installation"), std::string(70000, '\x01')}) {
    const auto result = qorv::test::run_command({"sha256sum", "-"}, text);
    ASSERT_EQ(result.exit_code, 0);
    // sha256sum prints the file name after the digest; the first 64 characters are the digest.
    EXPECT_EQ(sha256_hex(text), result.out.substr(0, 64));
  }
}

TEST(SystemInfoTest, MachineSerialIsUnsignedDecimalOfWindowsDrive) {
  qorv::test::TempMachineRoot root;
  // The largest 32-bit serial: printed as a signed number it would read -1.
  write_machine(root, R"({"volume_serial": 4294967295})");
  EXPECT_EQ(SystemInfo::GetWinDirectory(), L"C:\\");
  EXPECT_EQ(SystemInfo::GetMachineSerial(), "4294967295");
  // A drive without a volume gives an empty string and no error.
  EXPECT_EQ(SystemInfo::GetVolumeSerial(L"Q:\\"), "");
  EXPECT_EQ(SystemInfo::PlatformName(), "win");
}

TEST(SystemInfoTest, OSVersionByVersionTable) {
  // Version 6.4 is treated like 10.0, and these two are the ones that add build and revision,
  // 22631 and 4317. The versions from 6.1 to 6.3 map to a fixed text, and 6.0 is not in the table,
  // so the result is empty.
  struct Case {
    int major, minor;
    const char* expected;
  } cases[] = {{10, 0, "10.0.22631.4317"}, {6, 4, "10.0.22631.4317"}, {6, 3, "8.1"},
               {6, 2, "8.0"},              {6, 1, "7.0"},              {6, 0, ""}};
  for (const auto& c : cases) {
    qorv::test::TempMachineRoot root;
    write_machine(root, "{\"os\": {\"major\": " + std::to_string(c.major) + ", \"minor\": " + std::to_string(c.minor) +
                            ", \"build\": 22631, \"ubr\": 4317}}");
    EXPECT_EQ(SystemInfo::OSVersion(), c.expected) << c.major << "." << c.minor;
  }
}

TEST(SystemInfoTest, OSVersionWithoutBuildValueIsEmptyAndLogged) {
  qorv::test::TempMachineRoot root;
  write_machine(root, R"({"os": {"major": 10, "minor": 0, "build": 22631, "ubr": 1}})");
  // Success here also shows that the value existed, so the empty version below is caused by its
  // removal.
  ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentBuild"),
            ERROR_SUCCESS);
  qorv::test::LogCapture log;
  EXPECT_EQ(SystemInfo::OSVersion(), "");
  EXPECT_TRUE(system_info_logged(log, "[error] Failed to get registry string for CurrentBuild. Error: Failed to retrieve registry value"));
}

TEST(SystemInfoTest, CountryRegionOutsideAndInsideAService) {
  {
    qorv::test::TempMachineRoot root;
    // Given in lower case to show that the result is turned into upper case.
    write_machine(root, R"({"region": {"geo_name": "de", "geo_id": 94}})");
    qorv::test::LogCapture log;
    EXPECT_EQ(SystemInfo::getCountryRegion(), "DE");
    // Not a service: no session token, the duplicate fails and the call answers as itself.
    EXPECT_TRUE(system_info_logged(log, "[error] [getCountryRegion] Failed to duplicate the token: GLE: 6"));
    EXPECT_TRUE(system_info_logged(log, "[info] [country_region] Resulting country code is 'DE'"));
  }
  {
    qorv::test::TempMachineRoot root;
    write_machine(root, R"({"region": {"geo_name": "FR", "geo_id": 84}, "process": {"user": "SYSTEM", "session": 0, "service": true}})");
    qorv::test::LogCapture log;
    DWORD handles_before = 0, handles_after = 0;
    // Counted right before and right after the call, so one handle left open would make the
    // numbers differ.
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles_before));
    EXPECT_EQ(SystemInfo::getCountryRegion(), "FR");
    // The session token and its duplicate are both closed again.
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles_after));
    EXPECT_EQ(handles_after, handles_before);
    EXPECT_TRUE(system_info_logged(log, "[info] Tried to impersonate thread. Result: SUCCESS. Err: 0"));
    EXPECT_TRUE(system_info_logged(log, "[info] Tried to revert the impersonation. Result: SUCCESS. Err: 0"));
    // The module is freed again: nothing of the call stays loaded.
    EXPECT_EQ(GetModuleHandleW(L"kernel32.dll"), nullptr);
  }
}

// A thread that cannot stop acting as the user must not go on: the process ends.
TEST(ServiceHelpersDeathTest, FailedRevertEndsTheProcess) {
  qorv::test::TempMachineRoot root;
  write_machine(root, R"({"process": {"user": "SYSTEM", "session": 0, "service": true}})");
  // Runs in the child process. Exit codes 3 and 4 mark a failed setup and 0 a process that carried
  // on; the test accepts none of them, only the abort.
  auto impersonate_and_fail_to_revert = [] {
    HANDLE user = service_helpers::getUserTokenForActiveSession();
    HANDLE duplicate = nullptr;
    // The guard gets a duplicate made as an impersonation token, so the session token can be
    // closed at once.
    if (!DuplicateTokenEx(user, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenImpersonation, &duplicate))
      std::exit(3);
    CloseHandle(user);
    // Set in the forked child, so reverting keeps working in the parent and its later tests.
    qorv::winapi::set_revert_to_self_fails(true);
    {
      // The guard's destructor reverts at the closing brace. With the revert made to fail, the
      // process has to abort there, before it reaches exit(0).
      service_helpers::TryImpersonateThreadAsUser guard(duplicate);
      if (!guard.impersonating()) std::exit(4);
    }
    std::exit(0);  // went on as the user
  };
  // Forked: the child shares this test's machine root, which the parent removes.
  EXPECT_EXIT(impersonate_and_fail_to_revert(), testing::KilledBySignal(SIGABRT), "");
}

TEST(ServiceHelpersTest, SessionsAndTokens) {
  qorv::test::TempMachineRoot root;
  write_machine(root, R"({"console_session": {"id": 1, "user": ""}, "process": {"user": "SYSTEM", "session": 0, "service": true}})");
  qorv::test::LogCapture log;
  // Session 1 exists but has no user, so it does not count as active. 0 means no session here, and
  // the token function turns it into a null handle and an error line.
  EXPECT_EQ(service_helpers::getActiveSessionID(), 0u);
  EXPECT_EQ(service_helpers::getUserTokenForActiveSession(), nullptr);
  EXPECT_TRUE(system_info_logged(log, "[error] Failed to obtain active session. getActiveSessionID() returned: 0"));
}

TEST(ServiceHelpersTest, ActiveUserTokenForAService) {
  qorv::test::TempMachineRoot root;
  write_machine(root, R"({"process": {"user": "SYSTEM", "session": 0, "service": true}})");
  EXPECT_EQ(service_helpers::getActiveSessionID(), 1u);
  // The caller owns this token and has to close it.
  HANDLE token = service_helpers::getUserTokenForActiveSession();
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(service_helpers::isRunningAsService());
  EXPECT_TRUE(CloseHandle(token));
}

TEST(ServiceHelpersTest, ServiceByTokenGroups) {
  struct Case {
    const char* process;
    bool service;
  } cases[] = {{R"({"service": false})", false}, {R"({"user": "SYSTEM", "session": 0, "service": true})", true}};
  for (const auto& c : cases) {
    qorv::test::TempMachineRoot root;
    write_machine(root, std::string("{\"process\": ") + c.process + "}");
    EXPECT_EQ(service_helpers::isRunningAsService(), c.service) << c.process;
  }
}

TEST(ServiceHelpersTest, GuardClosesItsTokenAndImpersonatesOnlyInAService) {
  qorv::test::TempMachineRoot root;
  {
    qorv::test::LogCapture log;
    // A null token is accepted: the guard logs the request and does nothing more.
    service_helpers::TryImpersonateThreadAsUser guard(nullptr);
    EXPECT_FALSE(guard.impersonating());
    EXPECT_TRUE(system_info_logged(log, "[info] Request to impersonate the thread, but token is invalid or running not as system"));
  }
  HANDLE token = nullptr;
  // A real token this time, so the refusal below comes from the process not being a service.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  {
    service_helpers::TryImpersonateThreadAsUser guard(token);
    EXPECT_FALSE(guard.impersonating());  // not a service
  }
  // Closing fails because the handle is already gone. The guard takes ownership even when it does
  // not impersonate, so a caller must not close the token again.
  EXPECT_FALSE(CloseHandle(token));  // the guard closed it
}

}  // namespace
}  // namespace qorv::platform
