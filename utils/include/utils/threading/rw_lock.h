#pragma once
// Reader-writer lock of the utils family and its scoped guards.

#include "utils/object_oriented/non_copyable.h"
#include "utils/threading/writer_preferring_mutex.h"

namespace utils::threading {

// Many shared holders or one exclusive holder. Not re-entrant in either mode: a thread must not
// take a lock it already holds. A class holds one as a private member, beside the fields it
// guards, and locks it through ReaderLockGuard / WriterLockGuard; there is no try-lock, timed lock
// or upgrade.
class RWLock : public object_oriented::NonCopyable {
 public:
  RWLock() = default;
  virtual ~RWLock() = default;

 private:
  friend class RWLockGuard;
  // Locking does not change the guarded object's value, so const objects can be locked too.
  mutable WriterPreferringMutex lock_;
};

// Holds a lock from construction to destruction. Scoped local only: never copied, moved or stored.
class RWLockGuard : public object_oriented::NonCopyable {
 public:
  virtual ~RWLockGuard() = default;

 protected:
  explicit RWLockGuard(const RWLock& lock) noexcept : lock_(&lock) {}
  WriterPreferringMutex& native() const noexcept { return lock_->lock_; }

 private:
  const RWLock* lock_;  // not owned; must outlive the guard
};

// Holds the lock shared.
class ReaderLockGuard final : public RWLockGuard {
 public:
  explicit ReaderLockGuard(const RWLock& lock) : RWLockGuard(lock) { native().lock_shared(); }
  ~ReaderLockGuard() override { native().unlock_shared(); }
};

// Holds the lock exclusive.
class WriterLockGuard final : public RWLockGuard {
 public:
  explicit WriterLockGuard(const RWLock& lock) : RWLockGuard(lock) { native().lock(); }
  ~WriterLockGuard() override { native().unlock(); }
};

}  // namespace utils::threading
