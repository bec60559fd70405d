#pragma once
// The small logger's message buffer: ring buffers of slots and text that logging threads copy
// into under short spin locks, emptied by one low-priority log thread into the log file (file
// mode) or only kept, newest first, in memory (without a file). Globals, made at first use and
// shut down at process exit, own the current buffer, the retired ones and the thread; after the
// shut-down each message goes straight to the file on the logging thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace xlog {

class LogBuffer {
 public:
  static constexpr std::uint32_t kFirstSlots = 12500;
  static constexpr std::uint64_t kFirstBytes = 1250000;
  // Growth in file mode stops here: beyond it a slow file makes messages count as lost, so the
  // memory a logging process holds stays bounded.
  static constexpr std::uint32_t kMaxSlots = kFirstSlots * 9;
  static constexpr std::uint64_t kMaxBytes = kFirstBytes * 8;

  // Throws std::bad_alloc (after a line on standard error) when the arrays cannot be had.
  LogBuffer(std::uint32_t count, std::uint64_t size);
  ~LogBuffer();
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Called by xlog_printf for each message past its buffer gate; false when refused.
  static bool insert(std::uint64_t monotonic_us, std::uint64_t wall_us, std::uint32_t thread_id, unsigned level,
                     const char* tag, const char* function, const char* text, std::size_t text_length);
  static void set_file_mode(bool on);
  // Ends the log thread after it wrote every pending message (file mode); idempotent.
  static void shutdown();
  static bool is_shut_down();

  // Copies one message in; false (and one more lost) when full.
  bool put(std::uint64_t monotonic_us, std::uint64_t wall_us, std::uint32_t thread_id, unsigned level,
           const char* tag, const char* function, const char* text, std::size_t text_length);
  // Writes (read_one) or drops (discard_one) the oldest message; false when empty, true also
  // when the oldest is still being filled (ask again).
  bool read_one();
  bool discard_one();

  std::uint32_t used_slots() const;
  std::uint64_t used_bytes() const;
  std::uint32_t slot_count() const { return count_; }
  std::uint64_t byte_count() const { return size_; }

  // Testing: where read_one sends messages (output_to_file by default), and the bytes of every
  // buffer alive now and at most so far.
  using Output = void (*)(std::uint64_t, std::uint64_t, std::uint32_t, unsigned, const char*);
  static void set_output_for_testing(Output output);
  static std::uint64_t memory_in_use();
  static std::uint64_t peak_memory();
  static std::uint64_t pending();

 private:
  struct Slot {
    std::uint64_t skip;
    std::uint64_t monotonic_us;
    std::uint64_t wall_us;
    std::uint32_t thread_id;
    std::uint32_t level;
    std::uint64_t length;
    std::atomic<std::uint32_t> written;  // 1 free or being filled, 0 complete and unread
  };
  struct Position {
    std::uint32_t slot = 0;
    std::uint64_t offset = 0;
  };
  class SpinLock {
   public:
    void lock();
    void unlock() { flag_.store(0, std::memory_order_release); }

   private:
    std::atomic<std::uint32_t> flag_{0};
  };
  struct Globals;
  friend struct Globals;

  static Globals& globals();
  static std::shared_ptr<LogBuffer> enlarge_buffer_if_necessary(bool grow);
  static bool output_from_oldest_buffer();
  static void report_overruns();
  static void logthreadproc();
  bool take_one(bool output);
  Position read_position() const;
  Position write_position() const;

  std::unique_ptr<Slot[]> slots_;
  std::uint32_t count_;
  std::uint32_t slot_threshold_;
  std::unique_ptr<char[]> text_;
  std::uint64_t size_;
  std::uint64_t text_threshold_;
  mutable SpinLock read_lock_;
  Position read_;
  mutable SpinLock write_lock_;
  Position write_;
  // Logging threads inside insert with this buffer: a retired buffer is let go only at zero.
  std::atomic<std::uint32_t> writers_{0};
};

}  // namespace xlog
