// Secure storage: one small value per key, protected and kept in the registry, cached.
#include <dpapi.h>
#include <windows.h>

#include <regex>
#include <stdexcept>
#include <vector>

#include "qorv_platform/secure_storage.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"

namespace qorv::platform {

// Keeps one value per key as hexadecimal text, encrypted with DPAPI and stored as a binary
// registry value. The inner class does the registry and encryption work and holds no changing
// state; SecureStorage adds a cached copy behind a reader-writer lock. Reads are served from the
// cache, which is filled on construction and changes on a refresh or a write. A value that is
// absent, cannot be decrypted or is not valid hexadecimal is reported as no value.
class SecureStorage::SecureStorageImpl {
 public:
  SecureStorageImpl(const std::string& key, Location location)
      : location_(std::move(location)), key_(utils::string::to_wstring(key)) {}

  std::optional<std::string> GetValue() const {
    HKEY key = nullptr;
    if (RegOpenKeyW(root(), location_.registry_subkey.c_str(), &key) != ERROR_SUCCESS) {
      QORV_LOG_WARN("There is no data key in the registry!");
      return std::nullopt;
    }
    DWORD bytes = 0;
    // Without a buffer, this query returns only the size; the second one below fetches the data.
    if (RegQueryValueExW(key, key_.c_str(), nullptr, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
      QORV_LOG_WARN("Failed to get data length with GLE %d", static_cast<int>(GetLastError()));
      RegCloseKey(key);
      return std::nullopt;
    }
    // At least one byte, because an empty vector may give a null pointer, which the query would
    // take as another request for the size.
    std::vector<BYTE> data(bytes == 0 ? 1 : bytes);
    if (RegQueryValueExW(key, key_.c_str(), nullptr, nullptr, data.data(), &bytes) != ERROR_SUCCESS) {
      QORV_LOG_WARN("Failed to get data length with GLE %d", static_cast<int>(GetLastError()));
      RegCloseKey(key);
      return std::nullopt;
    }
    RegCloseKey(key);
    DATA_BLOB in{bytes, data.data()};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, protection_flags(), &out)) {
      QORV_LOG_WARN("Failed to unprotect data with GLE %d", static_cast<int>(GetLastError()));
      return std::nullopt;
    }
    // Copied out first, since the decrypted buffer belongs to Windows and is released on the next
    // line.
    const std::string hex(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    try {
      return utils::string::from_hex(hex);
    } catch (const std::exception& error) {
      // Not what this class writes: absent, so that its owner writes a fresh value.
      QORV_LOG_WARN("The stored value is not hexadecimal text: %s", error.what());
      return std::nullopt;
    }
  }

  bool SetValue(const std::string& value) const {
    // GetValue() expects this form after decrypting: the value "12" is protected as the four
    // characters 3132.
    const std::string hex = utils::string::to_hex(value, false);
    DATA_BLOB in{static_cast<DWORD>(hex.size()), reinterpret_cast<BYTE*>(const_cast<char*>(hex.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"Qorv Secure Storage", nullptr, nullptr, nullptr, protection_flags(), &out)) {
      QORV_LOG_WARN("Failed to protect data with GLE:%d", static_cast<int>(GetLastError()));
      return false;
    }
    std::vector<BYTE> blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    HKEY key = nullptr;
    if (RegCreateKeyW(root(), location_.registry_subkey.c_str(), &key) != ERROR_SUCCESS) {
      QORV_LOG_WARN("Failed to create home for safe data @%s", utils::string::to_utf8(location_.registry_subkey).c_str());
      return false;
    }
    // The key only had to exist. The write below names root and subkey itself, so this handle is
    // not needed.
    RegCloseKey(key);
    if (RegSetKeyValueW(root(), location_.registry_subkey.c_str(), key_.c_str(), REG_BINARY, blob.data(),
                        static_cast<DWORD>(blob.size())) != ERROR_SUCCESS) {
      QORV_LOG_WARN("Failed to set the protected value for %s", utils::string::to_utf8(key_).c_str());
      return false;
    }
    return true;
  }

 private:
  // This and protection_flags() must agree between reading and writing, so both derive from the
  // scope. Any scope but current_user lives under HKEY_LOCAL_MACHINE; only local_machine ties the
  // encryption to the machine instead of the user account.
  HKEY root() const { return location_.scope == Scope::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
  DWORD protection_flags() const { return location_.scope == Scope::local_machine ? CRYPTPROTECT_LOCAL_MACHINE : 0; }

  Location location_;
  std::wstring key_;
};

SecureStorage::SecureStorage(const std::string& key, Location location) {
  // The whole key must match: api_key passes, while an empty key, Key or key1 throws before the
  // registry is touched.
  if (!std::regex_match(key, std::regex("[a-z_]+", std::regex::ECMAScript)))
    throw std::invalid_argument("the specified key contains invalid characters!");
  impl_ = std::make_unique<SecureStorageImpl>(key, std::move(location));
  cached_ = impl_->GetValue();
}

SecureStorage::~SecureStorage() = default;

std::string SecureStorage::GetCachedValue() {
  utils::threading::ReaderLockGuard guard(lock_);
  // An absent value and a stored empty one look the same here; RefreshValue() tells them apart.
  return cached_.value_or(std::string());
}

std::optional<std::string> SecureStorage::RefreshValue() {
  utils::threading::WriterLockGuard guard(lock_);
  cached_ = impl_->GetValue();
  return cached_;
}

bool SecureStorage::Set(const std::string& value) {
  utils::threading::WriterLockGuard guard(lock_);
  // False means that nothing was written, which covers an unchanged value as well as a failed
  // write.
  if (cached_.has_value() && *cached_ == value) return false;
  if (impl_->SetValue(value)) {
    cached_ = value;
    return true;
  }
  // After a failed write the cache is read again, so it shows what the registry holds and not the
  // rejected value.
  cached_ = impl_->GetValue();
  return false;
}

}  // namespace qorv::platform
