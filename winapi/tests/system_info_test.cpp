/*
 * Checks that the computer name, volume serial and region reported by the Win32 calls match the
 * machine.json written into a temporary machine root, and that failed or sizing calls give the
 * documented error codes and lengths.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <winnls.h>

#include <filesystem>
#include <string>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace {

TEST(SystemInfo, IdentityFromMachineJson) {
  qorv::test::TempMachineRoot root;
  qorv::test::write_file((root.path() / "machine.json").string(),
                         R"({"computer_name": "DESKTOP-QORV-LONGNAME", "volume_serial": 3735928559,
                             "region": {"geo_name": "de", "geo_id": 94}})");
  wchar_t name[16];
  // Too small on purpose: the failed call replaces 4 with the room needed, 15 characters plus the
  // terminator, and the next call passes that 16 on as the true capacity of name.
  DWORD size = 4;
  EXPECT_FALSE(GetComputerNameW(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 16u);
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(std::wstring(name), L"DESKTOP-QORV-LO");  // cut to the 15-character NetBIOS name
  EXPECT_EQ(size, 15u);

  DWORD serial = 0;
  ASSERT_TRUE(GetVolumeInformationW(L"c:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(serial, 3735928559u);
  EXPECT_FALSE(GetVolumeInformationW(L"Q:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(GetVolumeInformationW(L"C:\\Windows", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

  wchar_t folder[MAX_PATH];
  // Too little room returns 11, terminator included; success returns 10, without it.
  EXPECT_EQ(GetWindowsDirectoryW(folder, 4), 11u);  // room needed
  EXPECT_EQ(GetWindowsDirectoryW(folder, MAX_PATH), 10u);
  EXPECT_EQ(std::wstring(folder), L"C:\\Windows");

  int n = GetUserDefaultGeoName(nullptr, 0);
  ASSERT_EQ(n, 3);
  wchar_t geo[3];
  ASSERT_EQ(GetUserDefaultGeoName(geo, n), n);
  EXPECT_EQ(std::wstring(geo), L"de");
  // The lower-case code from machine.json is accepted as a location, and GEO_NAME gives it back in
  // upper case.
  int m = GetGeoInfoEx(geo, GEO_NAME, nullptr, 0);
  ASSERT_EQ(m, 3);
  wchar_t info[3];
  ASSERT_EQ(GetGeoInfoEx(geo, GEO_NAME, info, m), m);
  EXPECT_EQ(std::wstring(info), L"DE");
  EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), 94);
}

}  // namespace
