// Registry values named by one text path, read and written.
#include "qorv_util/registry_win.h"

#include <windows.h>

#include <array>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <vector>

#include "filesystem/path.h"
#include "qorv_util/platform_win.h"
#include "utils/log.h"

namespace qorv::util::registry {
namespace {

using platform::to_utf8;
using platform::to_wstring;

// The view refers to a string literal, which lives as long as the program.
struct RootName {
  std::string_view name;
  HKEY key;
};

const std::array<RootName, 4>& root_names() {
  // Built once at the first call; later calls share it by reference.
  static const std::array<RootName, 4> names{{{"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                                              {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                                              {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                                              {"HKEY_USERS", HKEY_USERS}}};
  return names;
}

// UTF-16 form of a subkey or value name. A text that does not convert must not become "", which
// names the key itself or its default value; false then, and the caller touches nothing.
bool to_wide_name(const std::string& text, std::wstring& wide) {
  wide = to_wstring(text);
  // Empty text is a legitimate name and passes; text that was not empty but converted to nothing
  // is refused.
  return !wide.empty() || text.empty();
}

// The root, subkey and value name of a call, all converted; false when any of them is not usable.
struct Target {
  HKEY root = nullptr;
  std::string sub_key;
  // Remains empty when the path names only a root, and the calls then work on the root key itself.
  std::wstring wide_sub_key;
  std::wstring wide_value_name;
};

// The root is stored before the names are converted. After a false answer a null root therefore
// means an unknown root, and a set one means a name that did not convert; set_registry_string()
// relies on this for its message.
bool resolve(const std::string& path, const std::string& value_name, Target& target) {
  target.root = get_root_key(path, &target.sub_key);
  return target.root != nullptr && to_wide_name(target.sub_key, target.wide_sub_key) &&
         to_wide_name(value_name, target.wide_value_name);
}

// Closes an opened key when the scope ends.
class KeyHolder {
 public:
  KeyHolder() = default;
  ~KeyHolder() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  // A copy would close the same key a second time.
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  // For an open call to fill. It does not close a key already held, so it may be used again only
  // if the earlier open failed.
  PHKEY out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Opens root\sub_key with `access`; with `create`, a key that does not open is created (with its
// chain) and opened again.
LSTATUS open_for_write(HKEY root, const std::wstring& sub_key, REGSAM access, bool create, KeyHolder& key) {
  LSTATUS rc = RegOpenKeyExW(root, sub_key.c_str(), 0, access, key.out());
  // Any failure of the first open leads here, not just a missing key. If creation fails as well,
  // the second open supplies the error that is returned.
  if (rc != ERROR_SUCCESS && create) {
    HKEY created = nullptr;
    // The created handle is closed at once; reopening gives `key` exactly the rights asked for.
    if (RegCreateKeyW(root, sub_key.c_str(), &created) == ERROR_SUCCESS) RegCloseKey(created);
    rc = RegOpenKeyExW(root, sub_key.c_str(), 0, access, key.out());
  }
  return rc;
}

}  // namespace

// Splits a path at its first backslash: "HKEY_CURRENT_USER\Software\App" has it at index 17 and
// yields the subkey "Software\App". The root must match exactly, case included, so a short form
// such as "HKLM" gives null.
HKEY get_root_key(const std::string& path, std::string* sub_key) {
  // Only the first element names the root: a root name further down is part of the subkey.
  const auto slash = path.find('\\');
  // Without a backslash `slash` is npos, and the whole path is compared as the root.
  const std::string_view first = std::string_view(path).substr(0, slash);
  for (const auto& root : root_names()) {
    if (first != root.name) continue;
    // For a bare root the caller's string is not touched, so it should be empty beforehand.
    if (sub_key != nullptr && slash != std::string::npos) *sub_key = path.substr(slash + 1);
    return root.key;
  }
  return nullptr;
}

// Creates the key `name` below `path`, with missing parents. A key that already exists counts as
// success, since RegCreateKeyW simply opens it.
bool create_registry_key(const std::string& path, const std::string& name) {
  std::string sub_key;
  HKEY root = get_root_key(path, &sub_key);
  if (root == nullptr) return false;
  std::wstring unused;
  // Only the verdict counts, not the converted text: names that do not convert are refused before
  // a key is created from them.
  if (!to_wide_name(sub_key, unused) || !to_wide_name(name, unused)) return false;
  const qorv::filesystem::path joined = qorv::filesystem::path(sub_key) / qorv::filesystem::path(name);
  HKEY created = nullptr;
  const LSTATUS rc = RegCreateKeyW(root, joined.wstring().c_str(), &created);
  if (rc != ERROR_SUCCESS) {
    QORV_LOG_ERROR("Failed to create key %s (ret val %d). GLE: %d\n", joined.string().c_str(), static_cast<int>(rc),
                   static_cast<int>(GetLastError()));
    return false;
  }
  RegCloseKey(created);
  return true;
}

namespace {

// Opens root\sub_key for reading into `key`; the result of the open.
read_result open_for_read(HKEY root, const std::wstring& sub_key, std::uint32_t extra_access, KeyHolder& key) {
  // `opened` keeps two cases apart that share one status: a missing key and a missing value both
  // give ERROR_FILE_NOT_FOUND.
  read_result result;
  // The extra access bits can carry KEY_WOW64_64KEY or KEY_WOW64_32KEY to choose the registry
  // view.
  result.status = RegOpenKeyExW(root, sub_key.c_str(), 0, KEY_READ | extra_access, key.out());
  result.opened = result.status == ERROR_SUCCESS;
  return result;
}

}  // namespace

// `value` is written only on success, so a default that the caller put there survives a failed
// read.
read_result read_dword_value(HKEY root, const std::wstring& sub_key, const std::wstring& value_name,
                             std::uint32_t extra_access, std::uint32_t& value) {
  KeyHolder key;
  read_result result = open_for_read(root, sub_key, extra_access, key);
  if (!result.opened) return result;
  DWORD data = 0;
  DWORD size = sizeof(data);
  // The type filter makes a value of another type fail instead of having its bytes taken for a
  // number.
  result.status = RegGetValueW(key.get(), nullptr, value_name.c_str(), RRF_RT_REG_DWORD, nullptr, &data, &size);
  if (result.status == ERROR_SUCCESS) value = data;
  return result;
}

// Reads text of any length: first into 260 characters, then, if that is too small, into a buffer
// of the reported size. `value` changes only on success.
read_result read_string_value(HKEY root, const std::wstring& sub_key, const std::wstring& value_name,
                              std::uint32_t extra_access, std::wstring& value) {
  KeyHolder key;
  read_result result = open_for_read(root, sub_key, extra_access, key);
  if (!result.opened) return result;
  std::vector<WCHAR> buffer(260, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
  result.status =
      RegGetValueW(key.get(), nullptr, value_name.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
  if (result.status == ERROR_MORE_DATA) {
    // `size` now holds the bytes needed: 602 bytes give 301 + 1 = 302 characters. A value that
    // grows again before the second read fails with ERROR_MORE_DATA, which the caller receives.
    buffer.assign(size / sizeof(WCHAR) + 1, L'\0');
    size = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
    result.status =
        RegGetValueW(key.get(), nullptr, value_name.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
  }
  if (result.status != ERROR_SUCCESS) return result;
  // The size is in bytes and counts the terminator: "abc" gives 8 bytes, so 4 characters, and 3
  // once the terminator is dropped.
  std::size_t chars = size / sizeof(WCHAR);
  if (chars > 0 && buffer[chars - 1] == L'\0') --chars;  // the terminator, not the text
  value.assign(buffer.data(), chars);
  return result;
}

// Folds a bad path, a key that does not open and an unreadable value into false, with `value`
// unchanged.
bool get_registry_dword(const std::string& path, const std::string& value_name, std::uint32_t& value,
                        std::uint32_t extra_access) {
  Target target;
  if (!resolve(path, value_name, target)) return false;
  return read_dword_value(target.root, target.wide_sub_key, target.wide_value_name, extra_access, value).status ==
         ERROR_SUCCESS;
}

// An empty result can mean a missing key or value, a text too long for the buffer, or a value that
// really is empty.
std::string get_registry_string(const std::string& path, const std::string& value_name, std::uint32_t extra_access) {
  Target target;
  if (!resolve(path, value_name, target)) return {};
  KeyHolder key;
  if (RegOpenKeyExW(target.root, target.wide_sub_key.c_str(), 0, KEY_READ | extra_access, key.out()) != ERROR_SUCCESS)
    return {};
  // 260 characters, counted in WCHARs so that the same text fits as on the platform.
  std::array<WCHAR, 260> buffer{};
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
  const LSTATUS rc = RegQueryValueExW(key.get(), target.wide_value_name.c_str(), nullptr, nullptr,
                                      reinterpret_cast<LPBYTE>(buffer.data()), &size);
  if (rc != ERROR_SUCCESS) return {};
  // The registry may hold text without a terminator, so the search for one is bounded by the
  // buffer.
  const std::size_t chars = wcsnlen(buffer.data(), buffer.size());
  return to_utf8(std::wstring(buffer.data(), chars));
}

// Removes the value and leaves its key in place. False also when the key or the value does not
// exist.
bool delete_registry_value(const std::string& path, const std::string& value_name) {
  Target target;
  if (!resolve(path, value_name, target)) return false;
  KeyHolder key;
  if (RegOpenKeyExW(target.root, target.wide_sub_key.c_str(), 0, KEY_WRITE, key.out()) != ERROR_SUCCESS) return false;
  return RegDeleteValueW(key.get(), target.wide_value_name.c_str()) == ERROR_SUCCESS;
}

// With `create` a missing key is made first; without it, a missing key gives false.
bool set_registry_dword(const std::string& path, const std::string& value_name, std::uint32_t value, bool create) {
  Target target;
  if (!resolve(path, value_name, target)) return false;
  KeyHolder key;
  if (open_for_write(target.root, target.wide_sub_key, KEY_SET_VALUE, create, key) != ERROR_SUCCESS) return false;
  // A null subkey in the call below means the value is written to the opened key itself.
  const DWORD data = value;
  return RegSetKeyValueW(key.get(), nullptr, target.wide_value_name.c_str(), REG_DWORD, &data, sizeof(data)) ==
         ERROR_SUCCESS;
}

// Writes all changes or none: each key is opened inside one transaction, and the first failure
// ends the loop and rolls back what earlier changes did. An empty list succeeds without a
// transaction.
bool set_registry_values(const std::vector<value_change>& changes) {
  if (changes.empty()) return true;
  HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  // CreateTransaction reports failure with INVALID_HANDLE_VALUE rather than null.
  if (transaction == nullptr || transaction == INVALID_HANDLE_VALUE) {
    QORV_LOG_ERROR("No registry transaction for %zu values (GLE %d); none written\n", changes.size(),
                   static_cast<int>(GetLastError()));
    return false;
  }
  // Stays true while each change so far has joined the transaction; it decides between commit and
  // rollback.
  bool joined = true;
  for (const auto& change : changes) {
    Target target;
    std::wstring text;
    if (!resolve(change.path, change.name, target) || (change.text && !to_wide_name(*change.text, text))) {
      QORV_LOG_ERROR("Registry value %s of %s is no UTF-8 name or text; none of %zu values written\n",
                     change.name.c_str(), change.path.c_str(), changes.size());
      joined = false;
      break;
    }
    // A change with neither text nor number is a deletion. If both are set, the text is written.
    const bool deletion = !change.text && !change.number;
    // Lives for one round of the loop, so each key is closed before the transaction is committed
    // or rolled back.
    KeyHolder key;
    // Creation belongs to the transaction too, so a rollback also removes the keys made here.
    LSTATUS rc = change.create ? RegCreateKeyTransactedW(target.root, target.wide_sub_key.c_str(), 0, nullptr, 0,
                                                         KEY_SET_VALUE, nullptr, key.out(), nullptr, transaction, nullptr)
                               : RegOpenKeyTransactedW(target.root, target.wide_sub_key.c_str(), 0, KEY_SET_VALUE,
                                                       key.out(), transaction, nullptr);
    if (rc == ERROR_FILE_NOT_FOUND && deletion) continue;  // no key, no value to delete
    if (rc == ERROR_SUCCESS) {
      if (change.text) {
        // The byte count includes the terminator, as REG_SZ expects: "abc" is (3 + 1) * 2 = 8
        // bytes.
        rc = RegSetValueExW(key.get(), target.wide_value_name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
      } else if (change.number) {
        const DWORD data = *change.number;
        rc = RegSetValueExW(key.get(), target.wide_value_name.c_str(), 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&data), sizeof(data));
      } else {
        rc = RegDeleteValueW(key.get(), target.wide_value_name.c_str());
      }
    }
    if (rc != ERROR_SUCCESS) {
      QORV_LOG_ERROR("Registry value %s of %s cannot be changed (ret val %d); none of %zu values written\n",
                     change.name.c_str(), change.path.c_str(), static_cast<int>(rc), changes.size());
      joined = false;
      break;
    }
  }
  bool committed = false;
  if (joined) {
    // Other readers see none of the changes until this succeeds, and its result is the function's
    // answer.
    committed = CommitTransaction(transaction) != FALSE;
    if (!committed)
      QORV_LOG_ERROR("Registry transaction of %zu values failed (GLE %d); none written\n", changes.size(),
                     static_cast<int>(GetLastError()));
  } else {
    RollbackTransaction(transaction);
  }
  CloseHandle(transaction);
  return committed;
}

// Writes one text outside any transaction. With `create`, a key made on the way stays even if
// setting the value then fails.
bool set_registry_string(const std::string& path, const std::string& value_name, const std::string& value,
                         bool create) {
  Target target;
  std::wstring text;
  if (!resolve(path, value_name, target) || !to_wide_name(value, text)) {
    // An unknown root returns false without a message; the line is for names or text that did not
    // convert.
    if (target.root != nullptr)
      QORV_LOG_ERROR("Registry text for subkey %s is not UTF-8; nothing written\n", target.sub_key.c_str());
    return false;
  }
  KeyHolder key;
  // Asks for the right to set values and no more, so it also works on keys that grant the caller
  // just that.
  LSTATUS rc = open_for_write(target.root, target.wide_sub_key, KEY_SET_VALUE, create, key);
  if (rc != ERROR_SUCCESS) {
    QORV_LOG_ERROR("Failed to open registry subkey %s (ret val %d). GLE: %d\n", target.sub_key.c_str(),
                   static_cast<int>(rc), static_cast<int>(GetLastError()));
    return false;
  }
  rc = RegSetKeyValueW(key.get(), nullptr, target.wide_value_name.c_str(), REG_SZ, text.c_str(),
                       static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  if (rc != ERROR_SUCCESS) {
    QORV_LOG_ERROR("Failed to set registry subkey %s (ret val %d). GLE: %d\n", target.sub_key.c_str(),
                   static_cast<int>(rc), static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

}  // namespace qorv::util::registry
