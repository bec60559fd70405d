#pragma once
// The handle table of this process. Thread-safe; every HANDLE and opened HKEY is an entry here.

#include <memory>
#include <mutex>
#include <vector>

#include "winapi/base.h"

namespace qorv::winapi::detail {

enum class ObjectKind { mutex, event, process, thread, token, snapshot, pipe, registry_key, file, transaction };

// A kernel object. Owned by shared references from handle entries (and waits in progress).
class KernelObject {
 public:
  virtual ~KernelObject() = default;
  virtual ObjectKind kind() const = 0;
  // Waitable objects answer a wait; WAIT_FAILED for the others. `ms` may be INFINITE.
  virtual DWORD wait(DWORD ms);
};

struct HandleEntry {
  std::shared_ptr<KernelObject> object;
  DWORD access = 0;
  DWORD flags = 0;
};

class HandleTable {
 public:
  static HandleTable& instance();

  HANDLE insert(std::shared_ptr<KernelObject> object, DWORD access = 0, DWORD flags = 0);
  // The entry, or nothing for a value that is not an open handle.
  std::shared_ptr<KernelObject> get(HANDLE handle, DWORD* access = nullptr);
  bool set_flags(HANDLE handle, DWORD mask, DWORD flags);
  bool get_flags(HANDLE handle, DWORD* flags);
  std::shared_ptr<KernelObject> remove(HANDLE handle);
  // How many handles are open.
  size_t count();

 private:
  std::mutex mutex_;
  std::vector<HandleEntry> entries_;  // slot i is handle value (i + 1) * 4
  std::vector<size_t> free_;
};

// Typed look-up: the object when `handle` is open and of kind T, else nothing with
// ERROR_INVALID_HANDLE set.
template <typename T>
std::shared_ptr<T> handle_object(HANDLE handle, DWORD* access = nullptr);

void set_error(DWORD error);

}  // namespace qorv::winapi::detail

#include <type_traits>

namespace qorv::winapi::detail {
void set_invalid_handle();
template <typename T>
std::shared_ptr<T> handle_object(HANDLE handle, DWORD* access) {
  auto object = std::dynamic_pointer_cast<T>(HandleTable::instance().get(handle, access));
  if (!object) set_invalid_handle();
  return object;
}
}  // namespace qorv::winapi::detail
