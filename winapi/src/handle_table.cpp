// The handle table of this process.
#include "handle_table.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "utils/last_error.h"
#include "winapi/handles.h"
#include "winapi/sync.h"

namespace qorv::winapi::detail {
namespace {

// Keeps the process's open handles in one table of shared kernel objects and builds the close,
// duplicate and information calls on it, next to the last error and the malloc-based allocators. A
// handle value is its slot plus one, times four: 4 is slot 0 and 12 is slot 2. Zero, values not
// divisible by 4 and values above 2^40 turn into SIZE_MAX, which fails the bounds check in each
// table method. One mutex guards entries and free list, and objects leave the table as shared
// references, so closing a handle does not destroy an object another thread is using.
size_t slot_of(HANDLE handle) {
  auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (value == 0 || value % 4 != 0 || value > (std::uintptr_t{1} << 40)) return SIZE_MAX;
  return value / 4 - 1;
}
}  // namespace

// The answer for kinds that cannot be waited on: it fails at once, whatever the timeout.
DWORD KernelObject::wait(DWORD) {
  set_error(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

void set_error(DWORD error) { utils::set_last_error(error); }
// Lets the handle_object template in the header report its failure without that header including
// utils/last_error.h.
void set_invalid_handle() { utils::set_last_error(ERROR_INVALID_HANDLE); }

// The static is initialised once even when several threads make the first call together.
HandleTable& HandleTable::instance() {
  static HandleTable* table = new HandleTable();  // never destroyed: handles outlive static teardown
  return *table;
}

// The slot freed last is reused first, so a closed handle's value can soon name a different
// object. Callers must drop a value once they have closed it.
HANDLE HandleTable::insert(std::shared_ptr<KernelObject> object, DWORD access, DWORD flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = entries_.size();
    entries_.emplace_back();
  }
  entries_[slot] = HandleEntry{std::move(object), access, flags};
  // The added one keeps slot 0 from becoming the null handle.
  return reinterpret_cast<HANDLE>((slot + 1) * 4);
}

// The reference is copied under the lock and stays valid if the handle is closed right afterwards.
// On failure `access` is left unwritten.
std::shared_ptr<KernelObject> HandleTable::get(HANDLE handle, DWORD* access) {
  size_t slot = slot_of(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot >= entries_.size() || !entries_[slot].object) return nullptr;
  if (access) *access = entries_[slot].access;
  return entries_[slot].object;
}

// Only bits in `mask` change. With flags 1, mask 2 and new flags 2 the result is (1 & ~2) | 2 = 3.
bool HandleTable::set_flags(HANDLE handle, DWORD mask, DWORD flags) {
  size_t slot = slot_of(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot >= entries_.size() || !entries_[slot].object) return false;
  entries_[slot].flags = (entries_[slot].flags & ~mask) | (flags & mask);
  return true;
}

bool HandleTable::get_flags(HANDLE handle, DWORD* flags) {
  size_t slot = slot_of(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot >= entries_.size() || !entries_[slot].object) return false;
  *flags = entries_[slot].flags;
  return true;
}

// Entries are never erased, so the open handles are the slots that are not on the free list. This
// holds because remove lists a slot exactly once.
size_t HandleTable::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size() - free_.size();
}

// Hands the object back instead of dropping it here. The last reference then goes in the caller,
// after mutex_ is released; a destructor that used the table would otherwise lock the same mutex
// twice.
std::shared_ptr<KernelObject> HandleTable::remove(HANDLE handle) {
  size_t slot = slot_of(handle);
  std::shared_ptr<KernelObject> object;
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot >= entries_.size() || !entries_[slot].object) return nullptr;
  // A protected handle stays open, and the caller sees the same null as for an unknown one.
  if (entries_[slot].flags & HANDLE_FLAG_PROTECT_FROM_CLOSE) return nullptr;
  object = std::move(entries_[slot].object);
  // Clears access and flags as well, so nothing of the old handle remains in a free slot.
  entries_[slot] = HandleEntry{};
  free_.push_back(slot);
  return object;
}

}  // namespace qorv::winapi::detail

using qorv::winapi::detail::HandleTable;
using qorv::winapi::detail::ObjectKind;

// One slot with the text converters of utils, which report their failures there.
DWORD WINAPI GetLastError() { return utils::last_error(); }
void WINAPI SetLastError(DWORD error) { utils::set_last_error(error); }

BOOL WINAPI CloseHandle(HANDLE handle) {
  // The pseudo handles of the current process and thread need no closing.
  const auto value = reinterpret_cast<LONG_PTR>(handle);
  if (value == -1 || value == -2) return TRUE;
  auto object = HandleTable::instance().get(handle);
  // Registry keys close through RegCloseKey only.
  if (!object || object->kind() == ObjectKind::registry_key) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Fails for a protected handle, and also when another thread closed this one after the look-up
  // above.
  if (!HandleTable::instance().remove(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;  // the object goes when its last reference does, outside the table's lock
}

// Registry keys are counted too, since they share the table.
BOOL WINAPI GetProcessHandleCount(HANDLE process, PDWORD count) {
  if (process != INVALID_HANDLE_VALUE || count == nullptr) {  // INVALID_HANDLE_VALUE: GetCurrentProcess()
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *count = static_cast<DWORD>(HandleTable::instance().count());
  return TRUE;
}

// Both handles name the same object, not a copy of it, but each has its own access and flags.
BOOL WINAPI DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                            DWORD access, BOOL inherit, DWORD options) {
  // Only duplication within this process exists here.
  if (source_process != INVALID_HANDLE_VALUE || target_process != INVALID_HANDLE_VALUE || target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD source_access = 0;
  auto object = HandleTable::instance().get(source, &source_access);
  if (!object || object->kind() == ObjectKind::registry_key) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *target = HandleTable::instance().insert(object, (options & DUPLICATE_SAME_ACCESS) ? source_access : access,
                                           inherit ? HANDLE_FLAG_INHERIT : 0);
  // Closed only after the duplicate is in the table, so the object keeps a reference throughout
  // and the new handle gets a different value from the source.
  if (options & DUPLICATE_CLOSE_SOURCE) HandleTable::instance().remove(source);
  return TRUE;
}

BOOL WINAPI GetHandleInformation(HANDLE handle, LPDWORD flags) {
  if (flags == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!HandleTable::instance().get_flags(handle, flags)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
  if (!HandleTable::instance().set_flags(handle, mask, flags)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// A request for 0 bytes gets 1, because malloc(0) may return null and null has to mean failure
// here.
HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

// Null is the success result, and freeing null does nothing.
HLOCAL WINAPI LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }
void WINAPI CoTaskMemFree(LPVOID memory) { std::free(memory); }

// Not a table entry: the value only has to be non-null and recognisable.
HANDLE WINAPI GetProcessHeap() { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x48454150)); }

// Unlike LocalAlloc, this leaves the last error alone when it returns null.
LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (heap != GetProcessHeap()) return nullptr;
  return (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
}

SIZE_T WINAPI HeapCompact(HANDLE heap, DWORD) {
  if (heap != GetProcessHeap()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  ::malloc_trim(0);
  // Read after the trim. It is the total of free bytes malloc reports, not the size of one block.
  return static_cast<SIZE_T>(::mallinfo2().fordblks);
}

// Freeing null succeeds, as std::free ignores it.
BOOL WINAPI HeapFree(HANDLE heap, DWORD, LPVOID memory) {
  if (heap != GetProcessHeap()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::free(memory);
  return TRUE;
}
