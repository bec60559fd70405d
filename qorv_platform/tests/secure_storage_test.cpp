/*
 * Checks how SecureStorage keeps one named value in the registry, encrypted with DPAPI. The
 * constructor validates the key name and loads the stored value into a cache; GetCachedValue
 * answers from that cache, RefreshValue goes to the stored value, and Set writes when the value
 * differs. Several tests build a second storage on the same key and location to prove that a value
 * really reached the registry. Whatever cannot be decrypted or decoded counts as absent and can be
 * overwritten.
 */
#include "qorv_platform/secure_storage.h"

#include <dpapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>
#include <vector>

#include "test_support/log_capture.h"
#include "test_support/temp_machine_root.h"

namespace qorv::platform {
namespace {

// Both locations use the same sub key and differ in scope alone, so a mix-up of scopes would show
// as one value replacing the other.
const SecureStorage::Location kMachine{SecureStorage::Scope::local_machine, L"SOFTWARE\\Qorv\\Pipeline"};
const SecureStorage::Location kUser{SecureStorage::Scope::current_user, L"SOFTWARE\\Qorv\\Pipeline"};

bool logged(const qorv::test::LogCapture& log, const std::string& line) {
  for (const auto& l : log.lines())
    if (l == line) return true;
  return false;
}

TEST(SecureStorageTest, KeysAreLowerCaseLettersAndUnderscores) {
  qorv::test::TempMachineRoot root;
  for (const char* good : {"machine_identifier", "install_id", "_"}) EXPECT_NO_THROW(SecureStorage(good, kMachine));
  // One example for each kind of refusal: upper case, hyphen, digit, empty name, blank.
  for (const char* bad : {"MachineId", "machine-id", "key1", "", "a b"}) {
    try {
      SecureStorage storage(bad, kMachine);
      // Reached only if the constructor accepted the name.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "the specified key contains invalid characters!");
    }
  }
}

TEST(SecureStorageTest, NothingStoredThenSetAndReadBack) {
  qorv::test::TempMachineRoot root;
  // Captured before the storage exists, because the warning checked below is logged by its
  // constructor.
  qorv::test::LogCapture log;
  SecureStorage storage("machine_identifier", kMachine);
  EXPECT_TRUE(logged(log, "[warning] There is no data key in the registry!"));
  // The cache answers an absent value with an empty string; RefreshValue is the call that tells
  // absent from empty.
  EXPECT_EQ(storage.GetCachedValue(), "");
  EXPECT_FALSE(storage.RefreshValue().has_value());
  // The explicit length 4 keeps the NUL byte, which would otherwise end the text after "id". It
  // also shows that values may hold arbitrary bytes.
  EXPECT_TRUE(storage.Set(std::string("id\x00\xff", 4)));
  EXPECT_EQ(storage.GetCachedValue(), std::string("id\x00\xff", 4));
  EXPECT_FALSE(storage.Set(std::string("id\x00\xff", 4)));  // same value: nothing written
  // A second storage reads it from the registry: a protected blob of the hexadecimal text.
  SecureStorage again("machine_identifier", kMachine);
  EXPECT_EQ(again.GetCachedValue(), std::string("id\x00\xff", 4));
  std::vector<BYTE> blob(4096);
  // `bytes` goes in as the capacity of the buffer and comes back as the size of the value, which
  // then bounds the blob to decrypt.
  DWORD bytes = static_cast<DWORD>(blob.size()), type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Pipeline", L"machine_identifier", RRF_RT_ANY, &type,
                         blob.data(), &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  DATA_BLOB in{bytes, blob.data()}, out{};
  LPWSTR description = nullptr;
  ASSERT_TRUE(CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
  // Two hexadecimal digits per byte: i is 69, d is 64, then 00 and ff.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), "696400ff");
  EXPECT_EQ(std::wstring(description), L"Qorv Secure Storage");
  // CryptUnprotectData allocates both the data and the description, and the caller has to free
  // them with LocalFree.
  LocalFree(out.pbData);
  LocalFree(description);
}

TEST(SecureStorageTest, EmptyValueIsStoredAndScopesAreApart) {
  qorv::test::TempMachineRoot root;
  SecureStorage user("install_id", kUser);
  EXPECT_TRUE(user.Set(""));  // an empty cache is no value, so the empty string is written
  EXPECT_EQ(user.RefreshValue(), std::optional<std::string>(""));
  EXPECT_TRUE(user.Set("u"));
  SecureStorage machine("install_id", kMachine);
  EXPECT_FALSE(machine.RefreshValue().has_value());  // the user's value is not the machine's
  EXPECT_TRUE(machine.Set("m"));
  // New storages read the registry again after both writes, so neither scope has overwritten the
  // other.
  EXPECT_EQ(SecureStorage("install_id", kUser).GetCachedValue(), "u");
  EXPECT_EQ(SecureStorage("install_id", kMachine).GetCachedValue(), "m");
}

TEST(SecureStorageTest, DamagedOrForeignValueCountsAsAbsent) {
  qorv::test::TempMachineRoot root;
  // Protected text that is not hexadecimal: the constructor must not throw.
  std::string text = "not hex!";
  DATA_BLOB in{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(text.data())}, out{};
  // Encrypted properly, so decryption succeeds and the failure comes later, when the text is
  // decoded.
  ASSERT_TRUE(CryptProtectData(&in, L"x", nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Pipeline", &key), ERROR_SUCCESS);
  RegSetValueExW(key, L"machine_identifier", 0, REG_BINARY, out.pbData, out.cbData);
  LocalFree(out.pbData);
  // Not a DPAPI blob at all, so this one already fails at decryption.
  const BYTE junk[] = {1, 2, 3};
  RegSetValueExW(key, L"install_id", 0, REG_BINARY, junk, sizeof(junk));
  RegCloseKey(key);
  qorv::test::LogCapture log;
  SecureStorage odd("machine_identifier", kMachine);
  EXPECT_EQ(odd.GetCachedValue(), "");
  EXPECT_FALSE(odd.RefreshValue().has_value());
  EXPECT_TRUE(odd.Set("fresh"));  // its owner writes a new value over it
  EXPECT_EQ(SecureStorage("machine_identifier", kMachine).GetCachedValue(), "fresh");
  SecureStorage junk_storage("install_id", kMachine);
  EXPECT_FALSE(junk_storage.RefreshValue().has_value());
  // 13 is ERROR_INVALID_DATA, the status for the three junk bytes.
  EXPECT_TRUE(logged(log, "[warning] Failed to unprotect data with GLE 13"));
}

TEST(SecureStorageTest, LocationIsCopied) {
  qorv::test::TempMachineRoot root;
  std::unique_ptr<SecureStorage> storage;
  {
    std::wstring subkey = L"SOFTWARE\\Qorv\\Temporary";
    storage = std::make_unique<SecureStorage>("install_id", SecureStorage::Location{SecureStorage::Scope::local_machine, subkey});
    // Overwritten in place before it is destroyed: a storage that merely referred to this text
    // would write under a key made of X letters.
    subkey.assign(subkey.size(), L'X');  // the caller's text changes and goes
  }
  EXPECT_TRUE(storage->Set("v"));
  HKEY key = nullptr;
  // Nothing else in this test creates the key, so opening it proves that Set used the original
  // name.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Temporary", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace
}  // namespace qorv::platform
