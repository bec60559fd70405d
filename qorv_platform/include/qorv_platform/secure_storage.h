#pragma once
// One small value per key, protected with the data protection API and kept as a binary registry
// value (REG_BINARY named by the key under the location's subkey), cached in memory. Readers see
// it through ISecureStorageReadOnly. The cache is guarded by the storage's reader-writer lock;
// Set and RefreshValue hold it across the registry and protection calls.
//
//   SecureStorage storage("machine_identifier", {SecureStorage::Scope::local_machine, L"SOFTWARE\\Qorv\\x"});
//   if (storage.GetCachedValue() != id) storage.Set(id);

#include <memory>
#include <optional>
#include <string>

#include "utils/threading/rw_lock.h"

namespace qorv::platform {

class ISecureStorageReadOnly {
 public:
  virtual ~ISecureStorageReadOnly() = default;
  // The cached value, "" when there is none.
  virtual std::string GetCachedValue() = 0;
  // Reads the stored value again into the cache; a copy of the cache.
  virtual std::optional<std::string> RefreshValue() = 0;
};

// Not copyable: its lock (RWLock) is NonCopyable.
class SecureStorage : public ISecureStorageReadOnly {
 public:
  enum class Scope : std::uint32_t { current_user = 0, local_machine = 1 };
  // Kept by value: the storage owns its copy of the subkey.
  struct Location {
    Scope scope;
    std::wstring registry_subkey;
  };
  class SecureStorageImpl;

  // Throws std::invalid_argument "the specified key contains invalid characters!" unless the key
  // matches [a-z_]+. A stored value that cannot be read (or is not what this class writes) counts
  // as absent.
  SecureStorage(const std::string& key, Location location);
  ~SecureStorage() override;

  std::string GetCachedValue() override;
  std::optional<std::string> RefreshValue() override;
  // False when the value equals the cached one (nothing written) or the write failed (the cache
  // then shows what the registry holds).
  bool Set(const std::string& value);

 private:
  // Also held across Set's and RefreshValue's registry and protection calls.
  utils::threading::RWLock lock_;
  std::optional<std::string> cached_;  // guarded by lock_
  std::unique_ptr<SecureStorageImpl> impl_;  // set by the constructor; used under lock_
};

}  // namespace qorv::platform
