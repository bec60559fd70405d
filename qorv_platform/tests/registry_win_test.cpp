/*
 * Fixes the rules for reading registry values by a textual path. getRegistryRoot splits the path
 * into a predefined root and a sub key, and getRegistryString and getRegistryDword return either
 * the value or an error with a message and a status. The message tells which step failed: parsing
 * the path, opening the key or reading the value. The value type must match the reader, with no
 * conversion between text and number.
 */
#include "qorv_platform/registry_readers_win.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "test_support/temp_machine_root.h"

namespace qorv::platform {
namespace {

// The same key that set_string writes to, spelled with its root in front as the readers expect.
const std::string kPath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

void set_string(const wchar_t* name, const std::wstring& text) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name, REG_SZ,
                            text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
}

TEST(PlatformRegistryTest, RootNeedsItsBackslashAndComesFirst) {
  std::wstring sub_key = L"untouched";
  // A bare root name without a backslash is refused, and so is a root name further inside the
  // path. A refusal leaves the caller's sub_key as it was.
  EXPECT_EQ(getRegistryRoot("HKEY_LOCAL_MACHINE", &sub_key), nullptr);
  EXPECT_EQ(getRegistryRoot("SOFTWARE\\HKEY_LOCAL_MACHINE\\x", &sub_key), nullptr);
  EXPECT_EQ(sub_key, L"untouched");
  EXPECT_EQ(getRegistryRoot("HKEY_USERS\\S-1-5-18\\HKEY_LOCAL_MACHINE", &sub_key), HKEY_USERS);
  EXPECT_EQ(sub_key, L"S-1-5-18\\HKEY_LOCAL_MACHINE");
  // The backslash alone is enough: the root is accepted and the sub key becomes empty.
  EXPECT_EQ(getRegistryRoot("HKEY_CURRENT_USER\\", &sub_key), HKEY_CURRENT_USER);
  EXPECT_EQ(sub_key, L"");
}

TEST(PlatformRegistryTest, ErrorsCarryMessageAndStatus) {
  qorv::test::TempMachineRoot root;
  // Makes sure the key exists, so that the last case fails at the value and not at the key.
  set_string(L"Present", L"x");
  struct Case {
    std::string path;
    const wchar_t* value;
    const char* message;
    // 2 is ERROR_FILE_NOT_FOUND, returned for a missing key and a missing value alike, so only the
    // message tells them apart. A path that cannot be parsed carries 0.
    int code;
  } cases[] = {
      {"HKEY_LOCAL_MACHINE", L"X", "Invalid registry path", 0},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing", L"X", "Failed to open registry key", 2},
      {kPath, L"Missing", "Failed to retrieve registry value", 2},
  };
  for (const auto& c : cases) {
    auto s = getRegistryString(c.path, c.value);
    ASSERT_FALSE(s.has_value()) << c.path;
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_EQ(s.error().code, c.code);
    auto d = getRegistryDword(c.path, c.value);
    ASSERT_FALSE(d.has_value()) << c.path;
    EXPECT_EQ(d.error().message, c.message);
    EXPECT_EQ(d.error().code, c.code);
  }
}

TEST(PlatformRegistryTest, StringReadsWholeTextWithoutTerminator) {
  qorv::test::TempMachineRoot root;
  set_string(L"Build", L"22631");
  // 300 characters take 602 bytes with the terminator, enough to show text cut off by a small
  // fixed buffer.
  set_string(L"Long", std::wstring(300, L'z'));
  auto build = getRegistryString(kPath, L"Build");
  ASSERT_TRUE(build.has_value());
  EXPECT_EQ(build.value(), "22631");
  // The value is stored as 6 wide characters; the terminator must not become part of the result.
  EXPECT_EQ(build.value().size(), 5u);
  auto long_text = getRegistryString(kPath, L"Long");
  ASSERT_TRUE(long_text.has_value());
  EXPECT_EQ(long_text.value(), std::string(300, 'z'));
  // Only REG_SZ is accepted by the string reader.
  const DWORD number = 4317;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"Number", REG_DWORD, &number,
                  sizeof(number));
  auto wrong = getRegistryString(kPath, L"Number");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, static_cast<int>(ERROR_UNSUPPORTED_TYPE));
  // The same value reads well as a number, so the refusal above was due to its type.
  auto dword = getRegistryDword(kPath, L"Number");
  ASSERT_TRUE(dword.has_value());
  EXPECT_EQ(dword.value(), 4317u);
  // And only REG_DWORD by the number reader: an empty string or 4 binary bytes are no number.
  set_string(L"Empty", L"");
  // As long as a DWORD, so a check of the size alone would let it through.
  const BYTE four[4] = {1, 2, 3, 4};
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"Bytes", REG_BINARY, four,
                  sizeof(four));
  // "Build" holds the digits 22631 as text, and even that is not converted.
  for (const wchar_t* name : {L"Empty", L"Bytes", L"Build"}) {
    auto not_number = getRegistryDword(kPath, name);
    ASSERT_FALSE(not_number.has_value());
    EXPECT_EQ(not_number.error().message, "Failed to retrieve registry value");
    EXPECT_EQ(not_number.error().code, static_cast<int>(ERROR_UNSUPPORTED_TYPE));
  }
}

}  // namespace
}  // namespace qorv::platform
