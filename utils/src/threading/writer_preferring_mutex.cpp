// A shared mutex that lets no new reader in while a writer waits.
#include "utils/threading/writer_preferring_mutex.h"

#include <pthread.h>

#include <cerrno>
#include <new>
#include <system_error>

namespace utils::threading {

namespace {

// The constructor builds the pthread lock inside the object's own bytes, so compilation stops if
// the object is smaller or less strictly aligned than that lock.
static_assert(sizeof(pthread_rwlock_t) <= sizeof(WriterPreferringMutex) &&
              alignof(pthread_rwlock_t) <= alignof(WriterPreferringMutex));

pthread_rwlock_t* native(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_rwlock_t*>(storage));
}

// The pthread calls return their error number instead of setting errno, so rc itself goes into the
// exception.
void check(int rc) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock");
}

}  // namespace

WriterPreferringMutex::WriterPreferringMutex() {
  auto* lock = new (lock_) pthread_rwlock_t;
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // The default glibc kind favours readers. With this one a thread must not take the shared lock
  // again while holding it: if a writer waits in between, both block forever.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = pthread_rwlock_init(lock, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock_init");
}

WriterPreferringMutex::~WriterPreferringMutex() { pthread_rwlock_destroy(native(lock_)); }

void WriterPreferringMutex::lock() { check(pthread_rwlock_wrlock(native(lock_))); }

// Any error reads as false, the same as a lock that is held.
bool WriterPreferringMutex::try_lock() { return pthread_rwlock_trywrlock(native(lock_)) == 0; }

void WriterPreferringMutex::unlock() { pthread_rwlock_unlock(native(lock_)); }

void WriterPreferringMutex::lock_shared() {
  int rc;
  // A reader may be refused for a moment when the reader count is at its limit.
  while ((rc = pthread_rwlock_rdlock(native(lock_))) == EAGAIN) {
  }
  // EAGAIN was retried above; other errors, such as a detected deadlock, are thrown.
  check(rc);
}

bool WriterPreferringMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(native(lock_)) == 0; }

void WriterPreferringMutex::unlock_shared() { pthread_rwlock_unlock(native(lock_)); }

}  // namespace utils::threading
