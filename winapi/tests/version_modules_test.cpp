/*
 * Tests the Windows version checks, the registry values that carry the build number, and the
 * loading of system modules with lookup of their functions. The version and registry tests put a
 * chosen version into the machine.json of a fresh temporary root, so the root and the file must
 * exist before the first platform call. The registry tests read those numbers back from the
 * CurrentVersion key, which is seeded from the file, and check when seeding is repeated and when
 * it is not. The module test follows handles from loading through lookup to the last release.
 */
#include <gtest/gtest.h>
#include <libloaderapi.h>
#include <versionhelpers.h>
#include <windows.h>

#include <string>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace {

// Replaces machine.json with one that holds just the "os" object. The numbers go in unquoted,
// since the registry test expects ubr back as a DWORD.
void write_os(const qorv::test::TempMachineRoot& root, int major, int minor, int build, int ubr) {
  qorv::test::write_file((root.path() / "machine.json").string(),
                         "{\"os\": {\"major\": " + std::to_string(major) + ", \"minor\": " + std::to_string(minor) +
                             ", \"build\": " + std::to_string(build) + ", \"ubr\": " + std::to_string(ubr) + "}}");
}

// Each row gives a machine version and the expected answer for five thresholds. For 6.3 the
// answers are no for 10.0 and 6.4, then yes from 6.3 downwards; 5.9 fails even 6.1, because the
// major number decides before the minor one.
TEST(VersionInfo, GreaterOrEqualByMajorMinorServicePack) {
  struct Case {
    int major, minor;
    bool at_least_10, at_least_6_4, at_least_6_3, at_least_6_2, at_least_6_1;
  } cases[] = {
      {10, 0, true, true, true, true, true},   {6, 3, false, false, true, true, true},
      {6, 2, false, false, false, true, true}, {6, 1, false, false, false, false, true},
      {6, 0, false, false, false, false, false}, {5, 9, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so that one case's root is gone before the next case creates its
    // own.
    qorv::test::TempMachineRoot root;
    write_os(root, c.major, c.minor, 1000, 0);
    EXPECT_EQ(IsWindowsVersionOrGreater(10, 0, 0), c.at_least_10) << c.major << "." << c.minor;
    EXPECT_EQ(IsWindowsVersionOrGreater(6, 4, 0), c.at_least_6_4) << c.major << "." << c.minor;
    EXPECT_EQ(IsWindowsVersionOrGreater(6, 3, 0), c.at_least_6_3) << c.major << "." << c.minor;
    EXPECT_EQ(IsWindowsVersionOrGreater(6, 2, 0), c.at_least_6_2) << c.major << "." << c.minor;
    EXPECT_EQ(IsWindowsVersionOrGreater(6, 1, 0), c.at_least_6_1) << c.major << "." << c.minor;
  }
  // 6.9 is below 7.0 although its minor number is greater: the parts form one version.
  qorv::test::TempMachineRoot root;
  write_os(root, 6, 9, 1000, 0);
  EXPECT_FALSE(IsWindowsVersionOrGreater(7, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
  // Major and minor are equal here, so the service pack decides: 0 is less than 1.
  EXPECT_FALSE(IsWindowsVersionOrGreater(6, 9, 1));  // service pack 0 here
}

TEST(VersionInfo, ConditionMaskLayoutAndBadArguments) {
  // 3 bits per type, in type-bit order.
  EXPECT_EQ(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL), 3ull << 3);
  // VER_MINORVERSION is type bit 0, so its condition is not shifted. VER_MAJORVERSION is bit 1,
  // which gives the shift of 3 above, and VER_SERVICEPACKMAJOR is bit 5, which gives 15.
  EXPECT_EQ(VerSetConditionMask(0, VER_MINORVERSION, VER_EQUAL), 1ull);
  EXPECT_EQ(VerSetConditionMask(0, VER_SERVICEPACKMAJOR, VER_LESS), 4ull << 15);
  qorv::test::TempMachineRoot root;
  write_os(root, 10, 0, 22631, 4317);
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  // A type mask of 0 asks for no comparison at all and counts as a bad argument, not as a match.
  EXPECT_FALSE(VerifyVersionInfoW(&info, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(VerifyVersionInfoW(&info, VER_MAJORVERSION, 0));  // no condition for the type
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  info.dwBuildNumber = 22631;
  EXPECT_TRUE(VerifyVersionInfoW(&info, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_EQUAL)));
  // The machine's value stands on the left of the comparison: 22631 >= 22632 is false.
  info.dwBuildNumber = 22632;
  EXPECT_FALSE(VerifyVersionInfoW(&info, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_GREATER_EQUAL)));
}

TEST(VersionInfo, RegistryHoldsTheBuildOfMachineJson) {
  qorv::test::TempMachineRoot root;
  write_os(root, 10, 0, 22631, 4317);
  WCHAR build[32] = {};
  DWORD bytes = sizeof(build);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentBuild",
                         RRF_RT_REG_SZ, nullptr, build, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(build), L"22631");
  DWORD ubr = 0;
  // The size is both input and output, in bytes. The string read above left its own length there,
  // so it is set again for the DWORD.
  bytes = sizeof(ubr);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"UBR",
                         RRF_RT_REG_DWORD, nullptr, &ubr, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(ubr, 4317u);
  // A value removed afterwards stays removed (it is not seeded again).
  ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"UBR"),
            ERROR_SUCCESS);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"UBR",
                         RRF_RT_REG_DWORD, nullptr, &ubr, &bytes),
            ERROR_FILE_NOT_FOUND);
  // And so does the whole key: the store, once it found the seed there, never seeds again.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"), ERROR_SUCCESS);
  // Still holds the size of a DWORD from the reads above. With the full buffer size back, a
  // missing value is the one thing left for this call to report.
  bytes = sizeof(build);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentBuild",
                         RRF_RT_REG_SZ, nullptr, build, &bytes),
            ERROR_FILE_NOT_FOUND);
}

TEST(VersionInfo, SeedSurvivesAFailedFirstCall) {
  qorv::test::TempMachineRoot root;
  write_os(root, 10, 0, 19045, 1);
  HKEY key = nullptr;
  // The first registry call of the process fails and rolls back; the values must still appear.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // If the failed call had left the root marked as seeded although its writes were rolled back,
  // this read would find no CurrentBuild.
  WCHAR build[32] = {};
  DWORD bytes = sizeof(build);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentBuild",
                         RRF_RT_REG_SZ, nullptr, build, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(build), L"19045");
}

// Each machine root a process uses in turn gets its own seed, though the next root's connection
// takes the last one's descriptor number and so its file's name ("/proc/self/fd/<n>/registry.db").
TEST(VersionInfo, EveryRootAProcessUsesInTurnIsSeeded) {
  // The build numbers differ so that a value left over from an earlier root cannot pass for the
  // current one.
  for (const DWORD build_number : {DWORD{19045}, DWORD{22631}, DWORD{26100}}) {
    SCOPED_TRACE(build_number);
    qorv::test::TempMachineRoot root;
    write_os(root, 10, 0, build_number, 1);
    WCHAR build[32] = {};
    DWORD bytes = sizeof(build);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentBuild",
                           RRF_RT_REG_SZ, nullptr, build, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(build), std::to_wstring(build_number));
    // A second call finds the seed there: from then on this root is seeded for good.
    DWORD ubr = 0;
    bytes = sizeof(ubr);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"UBR",
                           RRF_RT_REG_DWORD, nullptr, &ubr, &bytes),
              ERROR_SUCCESS);
  }
}

TEST(Modules, TableOfOwnFunctions) {
  qorv::test::TempMachineRoot root;
  qorv::test::write_file((root.path() / "machine.json").string(), R"({"region": {"geo_name": "DE", "geo_id": 94}})");
  // This load and the next one name the same module, once in mixed case and once by full path
  // without the extension. Both return one handle and each adds a reference, which is why two
  // FreeLibrary calls succeed below and the third fails.
  HMODULE kernel = LoadLibraryExW(L"Kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(LoadLibraryW(L"C:\\Windows\\System32\\KERNEL32"), kernel);
  using GeoName = int (*)(LPWSTR, int);
  auto geo_name = reinterpret_cast<GeoName>(GetProcAddress(kernel, "GetUserDefaultGeoName"));
  ASSERT_NE(geo_name, nullptr);
  WCHAR name[8] = {};
  // Calling through the pointer shows that it leads to the working function: "DE" plus the
  // terminator makes 3.
  EXPECT_EQ(geo_name(name, 8), 3);
  EXPECT_EQ(std::wstring(name), L"DE");
  EXPECT_NE(GetProcAddress(kernel, "GetGeoInfoEx"), nullptr);
  EXPECT_EQ(GetProcAddress(kernel, "getgeoinfoex"), nullptr);  // export names are case-sensitive
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  EXPECT_EQ(LoadLibraryExW(L"shell32.dll", nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  HMODULE dbghelp = LoadLibraryExW(L"DBGHELP.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(dbghelp, nullptr);
  EXPECT_NE(GetProcAddress(dbghelp, "MiniDumpWriteDump"), nullptr);
  EXPECT_TRUE(FreeLibrary(dbghelp));
  EXPECT_TRUE(FreeLibrary(kernel));
  EXPECT_TRUE(FreeLibrary(kernel));
  EXPECT_FALSE(FreeLibrary(kernel));  // every reference dropped
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The same lookup succeeded while the module was loaded; after the last release the handle no
  // longer resolves names.
  EXPECT_EQ(GetProcAddress(kernel, "GetGeoInfoEx"), nullptr);
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(0x1234)));
}

}  // namespace
