// The installer's registry values are written only where they would change: set again unchanged,
// nothing is written (no key's time of last write moves, no copy of the registry is published);
// any difference of type, length or bytes is written over.

#include <sys/stat.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "depot_fixture.h"
#include "installer/shell_entries.h"
#include "qorv_util/registry_win.h"
#include "registry_values.h"
#include "utils/string/string_utils.h"

namespace qorv::installer::test {
// Named, not anonymous: the tests build in unity batches that share one anonymous namespace.
namespace registry_values {

const char* const kAppKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvex\\VazuDuderUzaz";
const char* const kDeviceManagerKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvex\\Hestrel";

struct raw_value {
  DWORD type = REG_NONE;
  std::string bytes;
  bool operator==(const raw_value&) const = default;
};

HKEY open_key(const std::string& key, REGSAM access) {
  std::string sub_key;
  const HKEY root = util::registry::get_root_key(key, &sub_key);
  HKEY opened = nullptr;
  EXPECT_EQ(RegOpenKeyExW(root, utils::string::to_wstring(sub_key).c_str(), 0, access, &opened), ERROR_SUCCESS) << key;
  return opened;
}

raw_value read_raw(const std::string& key, const std::string& name) {
  raw_value value;
  const HKEY opened = open_key(key, KEY_QUERY_VALUE);
  std::vector<BYTE> data(4096);
  DWORD size = static_cast<DWORD>(data.size());
  EXPECT_EQ(RegQueryValueExW(opened, utils::string::to_wstring(name).c_str(), nullptr, &value.type, data.data(), &size),
            ERROR_SUCCESS)
      << key << " " << name;
  RegCloseKey(opened);
  value.bytes.assign(reinterpret_cast<const char*>(data.data()), size);
  return value;
}

void write_raw(const std::string& key, const std::string& name, const raw_value& value) {
  const HKEY opened = open_key(key, KEY_SET_VALUE);
  EXPECT_EQ(RegSetValueExW(opened, utils::string::to_wstring(name).c_str(), 0, value.type,
                           reinterpret_cast<const BYTE*>(value.bytes.data()), static_cast<DWORD>(value.bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(opened);
}

std::uint64_t last_write(const std::string& key) {
  const HKEY opened = open_key(key, KEY_QUERY_VALUE);
  FILETIME written{};
  EXPECT_EQ(RegQueryInfoKeyW(opened, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &written),
            ERROR_SUCCESS);
  RegCloseKey(opened);
  return (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
}

// Values that differ from `held` in type, length or bytes, each by one thing.
std::vector<raw_value> near_misses(const raw_value& held) {
  if (held.type == REG_DWORD) {
    std::uint32_t number = 0;
    std::memcpy(&number, held.bytes.data(), sizeof(number));
    const std::uint32_t other = number + 1;
    const std::uint64_t wide = number;
    return {{REG_BINARY, held.bytes},
            {REG_DWORD, std::string(reinterpret_cast<const char*>(&other), sizeof(other))},
            {REG_QWORD, std::string(reinterpret_cast<const char*>(&wide), sizeof(wide))}};
  }
  const std::size_t unit = sizeof(WCHAR);
  std::string longer = held.bytes;
  longer.insert(longer.size() - unit, held.bytes.substr(0, unit));
  std::string changed = held.bytes;
  changed[0] = static_cast<char>(changed[0] ^ 1);
  return {{REG_EXPAND_SZ, held.bytes},
          {REG_SZ, longer},
          {REG_SZ, held.bytes.substr(0, held.bytes.size() - unit)},  // no terminator
          {REG_SZ, changed}};
}

class RegistryValuesTest : public DepotTest {};

// Every setter of the installer's registry values, each with the values it sets: set once, set
// again unchanged (nothing written), then each value made to differ by one thing and set again
// (that value written back whole).
TEST_F(RegistryValuesTest, ValuesSetAgainAreWrittenOnlyWhereTheyDiffer) {
  test_installer inst(depository_);
  const std::string guid = "{held-guid}";
  const std::string entry = std::string(kUninstallKeyRoot) + "\\" + guid;
  protocol::installer::Product product;
  product.set_guid(guid);
  product.set_name("Held");
  product.set_publisher("Held Inc.");
  product.set_link_about("https://example.test/about");
  product.set_link_help("https://example.test/help");
  const auto values = make_uninstall_values(product, "4.2", "Acme", "C:\\P\\icon.ico", "\"C:\\P\\u.exe\" --full --shadow");
  uninstall_entry put_back;
  put_back.strings = {{"DisplayName", "Put back"}, {"UninstallString", "u"}};
  put_back.numbers = {{"NoModify", 1}, {"NoRepair", 7}};
  // The version registry is written only once the application's entry is there.
  util::registry::set_registry_string(kAppKey, "MainAppPath", "C:\\app", true);

  std::vector<std::pair<std::string, std::string>> entry_values;
  for (const char* name : kUninstallEntryStrings) entry_values.emplace_back(entry, name);
  for (const char* name : kUninstallEntryNumbers) entry_values.emplace_back(entry, name);
  std::vector<std::pair<std::string, std::string>> put_back_values;
  for (const auto& [name, text] : put_back.strings) put_back_values.emplace_back(entry, name);
  for (const auto& [name, number] : put_back.numbers) put_back_values.emplace_back(entry, name);
  std::vector<std::pair<std::string, std::string>> excluded_values;
  for (const char* key : {kAppKey, kDeviceManagerKey})
    for (const char* name : {"AmbitExcludedDevicesPath", "MainAppPath", "AppName"}) excluded_values.emplace_back(key, name);

  struct setter {
    const char* name;
    std::function<bool()> set;
    std::vector<std::pair<std::string, std::string>> values;  // key, value name
    // Put back compares the entry as read_uninstall_entry reads it, which sees neither a string's
    // type nor its terminator.
    bool sees_string_type = true;
  };
  const setter setters[] = {
      {"uninstall entry", [&] { return write_uninstall_entry(guid, values); }, entry_values},
      {"entry put back", [&] { return put_back_uninstall_entry(guid, put_back); }, put_back_values, false},
      {"display version", [&] { return set_uninstall_display_version(guid, "4.3"); }, {{entry, "DisplayVersion"}}},
      {"version registry", [&] { return inst._set_version_registry("4.4"); },
       {{kAppKey, "Version"}, {kDeviceManagerKey, "Version"}}},
      {"excluded devices path", [&] { return inst._set_excluded_devices_path("C:\\x\\Shared", "C:\\x"); }, excluded_values},
  };
  const std::filesystem::path published = root_.path() / "registry-snapshot.db";
  for (const setter& one : setters) {
    SCOPED_TRACE(one.name);
    ASSERT_TRUE(one.set());
    std::vector<raw_value> held;
    std::vector<std::uint64_t> written;
    for (const auto& [key, name] : one.values) {
      held.push_back(read_raw(key, name));
      written.push_back(last_write(key));
    }
    struct stat before {};
    ASSERT_EQ(::stat(published.c_str(), &before), 0);

    ASSERT_TRUE(one.set());
    for (std::size_t i = 0; i < one.values.size(); ++i) {
      EXPECT_EQ(read_raw(one.values[i].first, one.values[i].second), held[i]) << one.values[i].second;
      EXPECT_EQ(last_write(one.values[i].first), written[i]) << one.values[i].second << ": written again unchanged";
    }
    struct stat after {};
    ASSERT_EQ(::stat(published.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "a copy of the registry was published for no change";

    for (std::size_t i = 0; i < one.values.size(); ++i) {
      const auto& [key, name] = one.values[i];
      for (const raw_value& miss : near_misses(held[i])) {
        const bool string_form_only = held[i].type == REG_SZ && (miss.type != REG_SZ || miss.bytes.size() < held[i].bytes.size());
        if (string_form_only && !one.sees_string_type) continue;
        SCOPED_TRACE(name + " as type " + std::to_string(miss.type) + ", " + std::to_string(miss.bytes.size()) + " bytes");
        write_raw(key, name, miss);
        ASSERT_EQ(read_raw(key, name), miss);
        EXPECT_TRUE(one.set());
        EXPECT_EQ(read_raw(key, name), held[i]);
      }
    }
  }
}


// A name or text that is not UTF-8 is never taken as held: the write refuses it, as it refuses it
// without the comparison, even where the key's unnamed value holds what the text would convert to.
TEST_F(RegistryValuesTest, TextThatIsNotUtf8IsLeftToTheWriteToRefuse) {
  const std::string key = std::string(kAppKey) + "\\Held";
  ASSERT_TRUE(util::registry::set_registry_string(key, "", "", true));
  ASSERT_TRUE(util::registry::set_registry_string(key, "Version", "", true));
  EXPECT_FALSE(detail::set_string_unless_held(key, "Bad\xff", "", false));
  EXPECT_FALSE(detail::set_string_unless_held(key, "Version", "bad\xff", false));
  EXPECT_FALSE(detail::set_dword_unless_held(key, "Bad\xff", 0, false));
}

// An entry of numbers alone put back where its key is gone: the key is made again for them.
TEST_F(RegistryValuesTest, NumbersAlonePutBackMakeTheirKeyAgain) {
  const std::string guid = "{numbers-guid}";
  const std::string entry = std::string(kUninstallKeyRoot) + "\\" + guid;
  ASSERT_TRUE(util::registry::set_registry_dword(entry, "NoModify", 0, true));
  uninstall_entry numbers;
  numbers.numbers = {{"NoModify", 1}, {"NoRepair", 1}};
  std::string sub_key;
  const HKEY hive = util::registry::get_root_key(entry, &sub_key);
  ASSERT_EQ(RegDeleteTreeW(hive, utils::string::to_wstring(sub_key).c_str()), ERROR_SUCCESS);
  EXPECT_TRUE(put_back_uninstall_entry(guid, numbers));
  EXPECT_EQ(read_uninstall_entry(guid), numbers);
}

}  // namespace registry_values
}  // namespace qorv::installer::test
