/*
 * Checks the registry helpers, which take a UTF-8 path beginning with a root name, against the
 * native wide-character API. Values are written by one side and read by the other, or written and
 * read back through the helpers, to pin down stored types, sizes and failure results. Apart from
 * the path-parsing test, each test creates a TempMachineRoot before it touches the registry, so
 * its keys start out missing and must be created first. The later tests cover what must stay
 * unchanged when a call fails.
 */
#include "qorv_util/registry_win.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "test_support/temp_machine_root.h"

namespace qorv::util {
namespace {

// Spelled with its root name, as the helpers expect it. Native calls in these tests name the same
// key without the root and pass HKEY_LOCAL_MACHINE separately.
const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QorvTest";

// The root has to match the whole first element: "XHKEY_USERS\a" has none, and a root name further
// along the path is ordinary subkey text.
TEST(RegistryWinTest, RootIsTheFirstElementOnly) {
  struct Case {
    const char* path;
    HKEY root;
    const char* sub_key;  // null: left untouched
  } cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\x", HKEY_LOCAL_MACHINE, "SOFTWARE\\x"},
      {"HKEY_CURRENT_USER\\Software", HKEY_CURRENT_USER, "Software"},
      {"HKEY_CLASSES_ROOT\\.txt", HKEY_CLASSES_ROOT, ".txt"},
      {"HKEY_USERS\\S-1-5-18\\Software\\HKEY_LOCAL_MACHINE", HKEY_USERS, "S-1-5-18\\Software\\HKEY_LOCAL_MACHINE"},
      {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE, nullptr},
      {"SOFTWARE\\HKEY_LOCAL_MACHINE\\x", nullptr, nullptr},
      {"XHKEY_USERS\\a", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The marker tells "not written" from "written as empty". A bare root such as
    // "HKEY_LOCAL_MACHINE" is found, yet leaves the subkey argument alone, just as an unknown root
    // does.
    std::string sub_key = "untouched";
    EXPECT_EQ(registry::get_root_key(c.path, &sub_key), c.root) << c.path;
    EXPECT_EQ(sub_key, c.sub_key ? c.sub_key : "untouched") << c.path;
  }
}

TEST(RegistryWinTest, StringsAndDwordsRoundTrip) {
  qorv::test::TempMachineRoot root;
  // The literal is split before the last letter because a hex escape takes in every hex digit that
  // follows, and "e" is one. With the create flag set, both missing levels, a and b, are made.
  EXPECT_TRUE(registry::set_registry_string(kKey + "\\a\\b", "Name", "gr\xC3\xBC\xC3\x9F" "e", true));
  EXPECT_EQ(registry::get_registry_string(kKey + "\\a\\b", "Name"), "gr\xC3\xBC\xC3\x9F" "e");
  // A value above the signed 32-bit range, so a conversion through a signed type or a clamp on the
  // way would show.
  EXPECT_TRUE(registry::set_registry_dword(kKey, "Count", 0xFFFFFFFEu, true));
  std::uint32_t value = 7;
  EXPECT_TRUE(registry::get_registry_dword(kKey, "Count", value));
  EXPECT_EQ(value, 0xFFFFFFFEu);

  // Stored as the platform stores them: REG_SZ with its terminator counted, REG_DWORD of 4 bytes.
  DWORD type = 0, bytes = 0;
  // With no data buffer the call reports just the type and the size.
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QorvTest\\a\\b", L"Name", RRF_RT_ANY, &type, nullptr, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // Five characters plus the terminator make 6 UTF-16 units, although the text is 7 bytes long in
  // UTF-8.
  EXPECT_EQ(bytes, 6 * sizeof(WCHAR));
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QorvTest", L"Count", RRF_RT_ANY, &type, nullptr, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(bytes, 4u);

  EXPECT_TRUE(registry::delete_registry_value(kKey, "Count"));
  EXPECT_FALSE(registry::get_registry_dword(kKey, "Count", value));
  EXPECT_EQ(value, 0xFFFFFFFEu);  // left as it was
  // Deleting a value that is already gone is a failure here, as is a missing key. A deletion
  // inside set_registry_values differs: there, nothing to delete does not fail the set.
  EXPECT_FALSE(registry::delete_registry_value(kKey, "Count"));
  EXPECT_FALSE(registry::delete_registry_value(kKey + "\\missing", "Count"));
}

TEST(RegistryWinTest, WritersWithoutCreateFlagFailOnMissingKeyAndLog) {
  qorv::test::TempMachineRoot root;
  util_test::LogCapture log;
  EXPECT_FALSE(registry::set_registry_string(kKey + "\\none", "v", "x", false));
  EXPECT_FALSE(registry::set_registry_dword(kKey + "\\none", "v", 1, false));
  EXPECT_EQ(registry::get_registry_string(kKey + "\\none", "v"), "");
  ASSERT_FALSE(log.lines().empty());
  // rfind with position 0 tests for a prefix, so the error code after "GLE: " is left open. The 2
  // is ERROR_FILE_NOT_FOUND, and the message names the subkey without its root.
  EXPECT_EQ(log.lines().back().rfind("[error] Failed to open registry subkey SOFTWARE\\QorvTest\\none (ret val 2). GLE: ", 0), 0u)
      << log.lines().back();
  // No root: nothing written, false from every writer and from create_registry_key.
  EXPECT_FALSE(registry::set_registry_string("SOFTWARE\\QorvTest", "v", "x", true));
  EXPECT_FALSE(registry::create_registry_key("SOFTWARE\\Vendor", "Sub"));
  HKEY key = nullptr;
  // Confirms that the path without a root was not quietly taken as one under HKEY_LOCAL_MACHINE.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryWinTest, CreateKeyJoinsSubkeyAndName) {
  qorv::test::TempMachineRoot root;
  // The three levels x, y and z are all missing and are made by one call.
  EXPECT_TRUE(registry::create_registry_key(kKey + "\\x\\y", "z"));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QorvTest\\x\\y\\z", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  // A bare root has no subkey part, so the name must become a key directly under the root, with no
  // leading backslash.
  EXPECT_TRUE(registry::create_registry_key("HKEY_CURRENT_USER", "TopLevel"));
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"TopLevel", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST(RegistryWinTest, ReadersByStoredTypeAndSize) {
  qorv::test::TempMachineRoot root;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QorvTest", &key), ERROR_SUCCESS);
  const ULONGLONG q = 5;
  const BYTE four[4] = {1, 2, 3, 4};
  RegSetValueExW(key, L"Q", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&q), sizeof(q));
  RegSetValueExW(key, L"B", 0, REG_BINARY, four, sizeof(four));
  // The two lengths lie on either side of the reader's limit: 259 characters and the terminator
  // make 260 units and are read whole, while 300 characters give an empty result.
  const std::wstring long_text(300, L'x'), max_text(259, L'y');
  RegSetValueExW(key, L"Long", 0, REG_SZ, reinterpret_cast<const BYTE*>(long_text.c_str()),
                 static_cast<DWORD>((long_text.size() + 1) * sizeof(WCHAR)));
  RegSetValueExW(key, L"Max", 0, REG_SZ, reinterpret_cast<const BYTE*>(max_text.c_str()),
                 static_cast<DWORD>((max_text.size() + 1) * sizeof(WCHAR)));
  // An empty value name addresses the key's default value. The size counts three letters and the
  // terminator.
  RegSetValueExW(key, L"", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"def"), 4 * sizeof(WCHAR));

  RegSetValueExW(key, L"Empty", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(WCHAR));
  RegCloseKey(key);

  // Only a REG_DWORD is a number: neither a string nor binary bytes read as one.
  std::uint32_t value = 7;
  // "B" is exactly as long as a DWORD and "Q" holds a number that would fit in one, so the refusal
  // must come from the stored type. The 7 must survive each failed read.
  for (const char* name : {"Q", "B", "Empty", "Max"}) {
    EXPECT_FALSE(registry::get_registry_dword(kKey, name, value)) << name;
    EXPECT_EQ(value, 7u) << name;
  }
  // Text that is too long is not cut short: the caller gets the same empty string as for a missing
  // value.
  EXPECT_EQ(registry::get_registry_string(kKey, "Long"), "");
  EXPECT_EQ(registry::get_registry_string(kKey, "Max"), std::string(259, 'y'));
  EXPECT_EQ(registry::get_registry_string(kKey, ""), "def");
}

// A name that does not convert to UTF-16 must not turn into "" (the key's default value, or the
// root itself): every call fails and the registry is left as it was.
TEST(RegistryWinTest, TextThatIsNotUtf8TouchesNothing) {
  qorv::test::TempMachineRoot root;
  // These two values are the bait: a bad name that collapsed to an empty one would overwrite the
  // default value, and one cut off at the bad byte would hit "N".
  ASSERT_TRUE(registry::set_registry_string(kKey, "", "default", true));
  ASSERT_TRUE(registry::set_registry_dword(kKey, "N", 3, true));
  // Counts the values and direct subkeys of the user root; comparing the pair before and after
  // reveals anything created there by a subkey that collapsed to nothing.
  auto user_root_counts = [] {
    DWORD values = 0, subkeys = 0;
    EXPECT_EQ(RegQueryInfoKeyW(HKEY_CURRENT_USER, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    return std::pair{values, subkeys};
  };
  const auto user_root_before = user_root_counts();
  // The byte 0xFF cannot occur anywhere in valid UTF-8.
  const std::string bad = "\xff";
  struct Case {
    const char* what;
    bool answer;
  };
  std::uint32_t number = 9;
  // The calls run here, in list order, while the array is being filled; the loop below only looks
  // at their answers. The string reader has no success flag, so a non-empty result stands for
  // success.
  const Case cases[] = {
      {"string to a bad value name", registry::set_registry_string(kKey, bad, "over", true)},
      {"dword to a bad value name", registry::set_registry_dword(kKey, bad, 1, true)},
      {"bad string data", registry::set_registry_string(kKey, "", bad, true)},
      {"delete a bad value name", registry::delete_registry_value(kKey, bad)},
      {"string under a bad subkey", registry::set_registry_string("HKEY_CURRENT_USER\\" + bad, "V", "x", true)},
      {"dword under a bad subkey", registry::set_registry_dword("HKEY_CURRENT_USER\\" + bad, "V", 1, true)},
      {"create a bad subkey", registry::create_registry_key("HKEY_CURRENT_USER", bad)},
      {"read a bad dword name", registry::get_registry_dword(kKey, "N" + bad, number)},
      {"read a bad string name", !registry::get_registry_string(kKey, bad).empty()},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.answer) << c.what;
  // Still the starting 9: had the failed read found "N", it would have stored 3.
  EXPECT_EQ(number, 9u);
  EXPECT_EQ(registry::get_registry_string(kKey, ""), "default");
  EXPECT_TRUE(registry::get_registry_dword(kKey, "N", number));
  EXPECT_EQ(number, 3u);
  // Nothing landed on the user root.
  EXPECT_EQ(user_root_counts(), user_root_before);
}

// A set of changes is made whole or not at all: strings, numbers and deletions across keys, one of
// them made for it; a change that cannot be made (a key missing without create, asked or by default,
// text that is not UTF-8) leaves every value of the set as it was.
TEST(RegistryWinTest, ValuesSetTogetherOrNotAtAll) {
  test::TempMachineRoot root;
  const std::string other = kKey + "\\Other";
  ASSERT_TRUE(registry::set_registry_string(kKey, "Old", "x", true));
  ASSERT_TRUE(registry::set_registry_string(kKey, "Version", "1", true));
  // Text sets a string, a number sets a DWORD, and neither of them means deletion. The last field
  // allows a missing key to be created, as "Deep" needs.
  const std::vector<registry::value_change> whole = {
      {kKey, "Version", std::string("2"), std::nullopt, false},
      {kKey, "Old", std::nullopt, std::nullopt, false},
      {other + "\\Deep", "NoModify", std::nullopt, 1u, true},
      {kKey + "\\Missing", "Gone", std::nullopt, std::nullopt, false},  // nothing to delete
  };
  for (const auto& broken : {registry::value_change{kKey + "\\Missing", "v", std::string("3"), std::nullopt, false},
                             registry::value_change{.path = kKey + "\\Missing", .name = "v", .text = "3", .number = std::nullopt},
                             registry::value_change{kKey, "v", std::string("bad\xff"), std::nullopt, false}}) {
    std::vector<registry::value_change> changes = whole;
    // The bad change goes last, after changes that would succeed on their own. Applying them one
    // by one without undoing them would leave Version at "2" and Old deleted.
    changes.push_back(broken);
    EXPECT_FALSE(registry::set_registry_values(changes)) << broken.path;
    EXPECT_EQ(registry::get_registry_string(kKey, "Version"), "1") << broken.path;
    EXPECT_EQ(registry::get_registry_string(kKey, "Old"), "x") << broken.path;
    std::uint32_t number = 0;
    EXPECT_FALSE(registry::get_registry_dword(other + "\\Deep", "NoModify", number)) << broken.path;
  }
  // The same set without the bad change succeeds, so the failures above were due to that change
  // alone. It also shows that deleting from a missing key is accepted.
  EXPECT_TRUE(registry::set_registry_values(whole));
  EXPECT_EQ(registry::get_registry_string(kKey, "Version"), "2");
  EXPECT_EQ(registry::get_registry_string(kKey, "Old"), "");
  std::uint32_t number = 0;
  EXPECT_TRUE(registry::get_registry_dword(other + "\\Deep", "NoModify", number));
  EXPECT_EQ(number, 1u);
  // An empty set has nothing that could fail and counts as success.
  EXPECT_TRUE(registry::set_registry_values({}));
}

TEST(RegistryWinTest, ThirtyTwoBitView) {
  qorv::test::TempMachineRoot root;
  EXPECT_TRUE(registry::set_registry_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\App", "V", "32", true));
  EXPECT_TRUE(registry::set_registry_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\App", "V", "64", true));
  EXPECT_EQ(registry::get_registry_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\App", "V"), "64");
  // The path is the same as in the line before; the flag selects the 32-bit view, in which
  // HKEY_LOCAL_MACHINE\SOFTWARE is redirected to WOW6432Node. The two different values show which
  // key was really read.
  EXPECT_EQ(registry::get_registry_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\App", "V", KEY_WOW64_32KEY), "32");
}

}  // namespace
}  // namespace qorv::util
