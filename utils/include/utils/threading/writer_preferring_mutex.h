#pragma once
// A shared mutex that lets no new reader in while a writer waits, as the platform's slim
// reader-writer locks do. std::shared_mutex on glibc lets readers pass a waiting writer, so a
// stream of overlapping readers can hold a writer off for seconds. Both reader-writer lock
// families are built on it.

namespace utils::threading {

// Meets the SharedMutex requirements (lock, unlock, lock_shared, unlock_shared and the try forms).
// Not re-entrant in either mode. Any thread may use it; not copyable or movable.
class WriterPreferringMutex {
 public:
  WriterPreferringMutex();
  ~WriterPreferringMutex();
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  // The system's lock, held by size so that its header stays out of every includer.
  alignas(8) unsigned char lock_[56];
};

}  // namespace utils::threading
