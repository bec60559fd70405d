#pragma once
// Reader-writer lock of the qorv::util family and its scoped guards. A separate type from
// utils::threading::RWLock: the guards of one family do not take the locks of the other.

#include "utils/object_oriented/util_non_copyable.h"
#include "utils/threading/writer_preferring_mutex.h"

namespace qorv::util {

// Many shared holders or one exclusive holder; not re-entrant in either mode.
class rw_lock : public non_copyable {
 public:
  rw_lock() = default;
  virtual ~rw_lock() = default;

 private:
  friend class reader_lock_guard;
  friend class writer_lock_guard;
  mutable utils::threading::WriterPreferringMutex lock_;
};

// Holds the lock shared from construction to destruction; a scoped local, never stored.
class reader_lock_guard : public non_copyable {
 public:
  explicit reader_lock_guard(const rw_lock& lock) : lock_(&lock) { lock_->lock_.lock_shared(); }
  virtual ~reader_lock_guard() { lock_->lock_.unlock_shared(); }

 private:
  const rw_lock* lock_;  // not owned
};

// Holds the lock exclusive from construction to destruction; a scoped local, never stored.
class writer_lock_guard : public non_copyable {
 public:
  explicit writer_lock_guard(const rw_lock& lock) : lock_(&lock) { lock_->lock_.lock(); }
  virtual ~writer_lock_guard() { lock_->lock_.unlock(); }

 private:
  const rw_lock* lock_;  // not owned
};

}  // namespace qorv::util
