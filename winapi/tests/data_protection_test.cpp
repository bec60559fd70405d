#include <dpapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace {

std::string protect(const std::string& plain, DWORD flags, const wchar_t* description = L"Qorv Secure Storage") {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  EXPECT_TRUE(CryptProtectData(&in, description, nullptr, nullptr, nullptr, flags, &out));
  std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

bool unprotect(const std::string& blob, DWORD flags, std::string& plain, std::wstring* description = nullptr,
               DATA_BLOB* entropy = nullptr) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  LPWSTR text = nullptr;
  if (!CryptUnprotectData(&in, description ? &text : nullptr, entropy, nullptr, nullptr, flags, &out)) return false;
  plain.assign(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  if (description) {
    *description = text;
    LocalFree(text);
  }
  return true;
}

TEST(DataProtection, RoundTripPerScopeWithDescription) {
  qorv::test::TempMachineRoot root;
  for (DWORD flags : {DWORD{0}, CRYPTPROTECT_LOCAL_MACHINE}) {
    for (const std::string& plain : {std::string(), std::string("0a1b2c"), std::string(5000, '\x7f')}) {
      const std::string blob = protect(plain, flags | CRYPTPROTECT_UI_FORBIDDEN);
      // Not in the clear. An empty text has nothing to find: any two fixed bytes turn up by chance in
      // about one random blob in a thousand.
      if (!plain.empty()) {
        EXPECT_EQ(blob.find(plain), std::string::npos);
      }
      std::string back;
      std::wstring description;
      ASSERT_TRUE(unprotect(blob, flags, back, &description));
      EXPECT_EQ(back, plain);
      EXPECT_EQ(description, L"Qorv Secure Storage");
    }
  }
  const auto key = root.path() / "secrets" / "machine.key";
  ASSERT_TRUE(std::filesystem::exists(key));
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(DataProtection, EveryOneByteChangeIsRefused) {
  qorv::test::TempMachineRoot root;
  const std::string blob = protect("secret value", CRYPTPROTECT_LOCAL_MACHINE);
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string changed = blob;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    std::string plain;
    EXPECT_FALSE(unprotect(changed, CRYPTPROTECT_LOCAL_MACHINE, plain)) << "byte " << i;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  }
  std::string plain;
  EXPECT_FALSE(unprotect(blob.substr(0, blob.size() - 1), CRYPTPROTECT_LOCAL_MACHINE, plain));
  EXPECT_FALSE(unprotect(blob + "x", CRYPTPROTECT_LOCAL_MACHINE, plain));
  EXPECT_FALSE(unprotect("", CRYPTPROTECT_LOCAL_MACHINE, plain));
}

TEST(DataProtection, WrongScopeUserOrEntropyIsRefused) {
  qorv::test::TempMachineRoot root;
  qorv::test::write_file((root.path() / "machine.json").string(),
                         R"({"users": [{"name": "SYSTEM", "sid": "S-1-5-18"}, {"name": "alice", "sid": "S-1-5-21-1-2-3-1001"},
                                      {"name": "bob", "sid": "S-1-5-21-1-2-3-1002"}],
                             "process": {"user": "alice"}})");
  const std::string user_blob = protect("x", 0);
  const std::string machine_blob = protect("y", CRYPTPROTECT_LOCAL_MACHINE);
  std::string plain;
  EXPECT_FALSE(unprotect(user_blob, CRYPTPROTECT_LOCAL_MACHINE, plain));
  EXPECT_FALSE(unprotect(machine_blob, 0, plain));
  BYTE salt[] = {1, 2, 3};
  DATA_BLOB entropy{3, salt};
  EXPECT_FALSE(unprotect(machine_blob, CRYPTPROTECT_LOCAL_MACHINE, plain, nullptr, &entropy));
  ASSERT_TRUE(unprotect(user_blob, 0, plain));
  EXPECT_EQ(plain, "x");
  // Another user cannot open alice's blob; the machine blob opens for anyone on the machine.
  qorv::test::write_file((root.path() / "machine.json").string(),
                         R"({"users": [{"name": "SYSTEM", "sid": "S-1-5-18"}, {"name": "alice", "sid": "S-1-5-21-1-2-3-1001"},
                                      {"name": "bob", "sid": "S-1-5-21-1-2-3-1002"}],
                             "process": {"user": "bob"}})");
  EXPECT_FALSE(unprotect(user_blob, 0, plain));
  ASSERT_TRUE(unprotect(machine_blob, CRYPTPROTECT_LOCAL_MACHINE, plain));
  EXPECT_EQ(plain, "y");
}

}  // namespace
