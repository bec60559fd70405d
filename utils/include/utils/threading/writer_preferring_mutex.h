#pragma once
// A shared mutex that lets no new reader in while a writer waits, as the platform's slim
// reader-writer locks do. std::shared_mutex on glibc lets readers pass a waiting writer, so a
// stream of overlapping readers can hold a writer off for seconds. Both reader-writer lock
// families are built on it.

#include <pthread.h>

#include <cerrno>

#include <system_error>

namespace utils::threading {

// Meets the SharedMutex requirements (lock, unlock, lock_shared, unlock_shared and the try forms).
// Not re-entrant in either mode. Any thread may use it; not copyable or movable.
class WriterPreferringMutex {
 public:
  WriterPreferringMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock_init");
  }
  ~WriterPreferringMutex() { pthread_rwlock_destroy(&lock_); }
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock() { check(pthread_rwlock_wrlock(&lock_)); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() {
    int rc;
    // A reader may be refused for a moment when the reader count is at its limit.
    while ((rc = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
    }
    check(rc);
  }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  static void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock");
  }
  pthread_rwlock_t lock_;
};

}  // namespace utils::threading
