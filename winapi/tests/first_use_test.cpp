/*
 * Exercises prepare_first_use, which may run on several threads while the program already uses the
 * registry and data protection. One test races it against both and then checks that what was
 * written or sealed during the race can still be read. The other points the machine root at
 * something unusable and expects the error to come from the registry call that follows.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_machine_root.h"
#include "winapi/data_protection.h"
#include "winapi/first_use.h"

namespace {

// Its threads run beside registry writes and data protection, as a program's start-up runs them.
TEST(FirstUse, RegistryAndDataProtectionWorkBesideIt) {
  qorv::test::TempMachineRoot root;
  std::vector<std::thread> preparing;
  // Four threads at once also race one another, not just the calls below.
  for (int i = 0; i < 4; ++i) preparing.emplace_back(qorv::winapi::prepare_first_use);

  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\FirstUse", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const DWORD written = 0x1234;
  ASSERT_EQ(RegSetValueExW(key, L"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&written), sizeof(written)),
            ERROR_SUCCESS);
  RegCloseKey(key);

  std::string plain = "secret";
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(plain.data())};
  DATA_BLOB sealed{};
  // The preparing threads have not been joined yet, so sealing may happen while they are still at
  // work.
  ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &sealed));
  for (auto& t : preparing) t.join();
  qorv::winapi::prepare_first_use();  // again, once everything is made

  DATA_BLOB opened{};
  // Opening comes after the joins and the repeated call, so it would fail if either had replaced
  // the key the blob was sealed with.
  ASSERT_TRUE(CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &opened));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.pbData), opened.cbData), plain);
  LocalFree(sealed.pbData);
  LocalFree(opened.pbData);
  DWORD read = 0, bytes = sizeof(read);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\FirstUse", L"n", RRF_RT_REG_DWORD, nullptr, &read, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(read, written);
}

// A root that cannot be used is left for the real call to report.
TEST(FirstUse, UnusableRootIsLeftToTheRealCall) {
  qorv::test::TempMachineRoot root;
  // The root is a plain file, so no folder or store can be made below it.
  const std::string file = (root.path() / "plain-file").string();
  std::ofstream(file) << "not a folder\n";
  ::setenv("QORV_MACHINE_ROOT", file.c_str(), 1);
  // Nothing is returned to check: the call passes by coming back without a crash or an escaping
  // exception.
  qorv::winapi::prepare_first_use();
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
  ::setenv("QORV_MACHINE_ROOT", root.path().c_str(), 1);
}

}  // namespace
