// The small logger's message buffer.
#include "log_buffer.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

#include "xlog/xlog.h"
#include "xlog_internal.h"

namespace xlog {
namespace {

// Called with the times, thread, level and the stored block "-tag-", function and text, each part
// ended by a zero byte. It is loaded anew for each message, so a replacement takes effect from the
// next one.
std::atomic<LogBuffer::Output> g_output{&output_to_file};
// Bytes of slots and text held by all living buffers, the current one and the retired ones
// together.
std::atomic<std::uint64_t> g_memory{0};
std::atomic<std::uint64_t> g_peak{0};

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// State shared by writers and the log thread. insert finds or makes the current buffer and put
// stores the message there; the log thread takes messages out through output_from_oldest_buffer
// and hands them to g_output. The log thread holds `mutex` except while it waits, and takes
// reader_mutex and then current_mutex inside it.
struct LogBuffer::Globals {
  // Messages stored but not yet taken out, over the current and retired buffers; the log thread
  // waits on it and, in file mode, exits only once it is zero.
  std::atomic<std::uint64_t> pending{0};
  std::mutex thread_mutex;  // guards `thread`
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  // Messages refused by put since the last report; report_overruns takes the count and sets it
  // back to zero.
  std::atomic<std::uint64_t> lost{0};
  // The current buffer. A plain mutex around the reference (held for a copy or a swap), which
  // the race checker sees, rather than std::atomic<std::shared_ptr>, whose internal lock it
  // does not.
  std::mutex current_mutex;
  std::shared_ptr<LogBuffer> current_buffer;

  std::shared_ptr<LogBuffer> current() {
    std::lock_guard<std::mutex> lock(current_mutex);
    return current_buffer;
  }
  // Compare and swap: of several threads that saw the same old buffer only one succeeds, and the
  // others must look up the current buffer again.
  bool replace_current(const std::shared_ptr<LogBuffer>& expected, const std::shared_ptr<LogBuffer>& desired) {
    std::lock_guard<std::mutex> lock(current_mutex);
    if (current_buffer != expected) return false;
    current_buffer = desired;
    return true;
  }
  std::mutex reader_mutex;  // one reader at a time; guards `retired`
  std::list<std::shared_ptr<LogBuffer>> retired;
  std::atomic<bool> shut_down{false};
  // When true the log thread writes messages out; when false they stay in memory and only the
  // oldest retired buffers are discarded.
  std::atomic<bool> file_mode{true};
};

namespace {

// Shuts the buffering down at process exit. The globals themselves are never destroyed, so a
// message logged by a later exit-time destructor still finds them (and goes straight to the file).
struct ExitShutdown {
  ~ExitShutdown() {
    if (xlog_enabled()) xlog_printf("xlog", 2, "xlog::LogBuffer::Globals::~Globals", "enter");
    LogBuffer::shutdown();
    if (xlog_enabled()) xlog_printf("xlog", 2, "xlog::LogBuffer::Globals::~Globals", "exit");
  }
};

}  // namespace

LogBuffer::Globals& LogBuffer::globals() {
  static Globals* g = new Globals;
  static ExitShutdown at_exit;
  return *g;
}

void LogBuffer::SpinLock::lock() {
  // After a failed exchange the thread waits on plain loads, which do not fight over the cache
  // line, and pauses 1, 2, 4 and up to 64 times between looks.
  while (flag_.exchange(1, std::memory_order_acquire) != 0) {
    for (unsigned burst = 1; flag_.load(std::memory_order_relaxed) != 0; burst = std::min(burst * 2, 64u))
      for (unsigned i = 0; i < burst; ++i) cpu_pause();
  }
}

// The thresholds are a fifth of each dimension: with 1000 slots the threshold is 200, so the
// buffer counts as nearly full from 800 used slots. A failed allocation is passed on; insert then
// refuses the message and enlarge_buffer_if_necessary keeps the old buffer.
LogBuffer::LogBuffer(std::uint32_t count, std::uint64_t size)
    : count_(count), slot_threshold_(count / 5), size_(size), text_threshold_(size / 5) {
  try {
    slots_.reset(new Slot[count]);
    text_.reset(new char[size]);
  } catch (const std::bad_alloc& error) {
    std::cerr << "Failed to allocate memory in LogBuffer constructor: " << error.what() << std::endl;
    throw;
  }
  // 1 means the slot holds no finished message; put sets 0 once it has filled the slot.
  for (std::uint32_t i = 0; i < count; ++i) slots_[i].written.store(1, std::memory_order_relaxed);
  const std::uint64_t bytes = size + std::uint64_t{count} * sizeof(Slot);
  const std::uint64_t now = g_memory.fetch_add(bytes) + bytes;
  std::uint64_t peak = g_peak.load();
  // A failed exchange reloads `peak`, so the loop ends when this total is recorded or another
  // thread has recorded one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

// Must subtract the same sum the constructor added, or memory_in_use drifts.
LogBuffer::~LogBuffer() { g_memory.fetch_sub(size_ + std::uint64_t{count_} * sizeof(Slot)); }

// Slot and offset are copied under one lock, so they belong to the same message boundary.
LogBuffer::Position LogBuffer::read_position() const {
  std::lock_guard<SpinLock> lock(read_lock_);
  return read_;
}

LogBuffer::Position LogBuffer::write_position() const {
  std::lock_guard<SpinLock> lock(write_lock_);
  return write_;
}

std::uint32_t LogBuffer::used_slots() const {
  const Position w = write_position(), r = read_position();
  // Adding count_ first keeps the unsigned difference from wrapping: with 10 slots, read at 8 and
  // write at 2, (10 - 8 + 2) % 10 gives 4. Equal positions mean empty, which is why put must not
  // let the ring fill up.
  return (count_ - r.slot + w.slot) % count_;
}

std::uint64_t LogBuffer::used_bytes() const {
  const Position w = write_position(), r = read_position();
  return (size_ - r.offset + w.offset) % size_;
}

bool LogBuffer::insert(std::uint64_t monotonic_us, std::uint64_t wall_us, std::uint32_t thread_id, unsigned level,
                       const char* tag, const char* function, const char* text, std::size_t text_length) {
  Globals& g = globals();
  if (g.shut_down.load()) {
    char stored[1024];
    // Same layout as put builds, so the output function need not know which path a message took.
    // Longer messages are cut to 1023 bytes.
    std::snprintf(stored, sizeof(stored), "-%s-%c%s%c%.*s", tag, 0, function, 0, static_cast<int>(text_length), text);
    g_output.load()(monotonic_us, wall_us, thread_id, level, stored);
    flush_logfile("insert");
    return true;
  }
  // This reference keeps the buffer's memory alive even if it is retired and dropped from the list
  // meanwhile.
  std::shared_ptr<LogBuffer> buffer;
  for (;;) {
    buffer = g.current();
    if (!buffer) {
      std::shared_ptr<LogBuffer> made;
      try {
        made = std::make_shared<LogBuffer>(kFirstSlots, kFirstBytes);
      } catch (const std::bad_alloc&) {
        return false;
      }
      // Several first messages may each make a buffer; the one that installs its own starts the
      // thread, the others drop theirs and use the winner's.
      if (g.replace_current(nullptr, made)) {
        std::lock_guard<std::mutex> lock(g.thread_mutex);
        // Tested under thread_mutex because shutdown sets the flag before it takes that lock:
        // either shutdown finds this thread and joins it, or the flag is seen here and no thread
        // starts.
        if (!g.shut_down.load()) g.thread = std::thread(&LogBuffer::logthreadproc);
      }
      continue;
    }
    // Announce this writer, then make sure the buffer was not retired meanwhile: a reader lets a
    // retired buffer go only when no writer is announced, so nothing is written into a dropped one.
    buffer->writers_.fetch_add(1);
    if (g.current() == buffer) break;
    buffer->writers_.fetch_sub(1);
  }
  const bool stored = buffer->put(monotonic_us, wall_us, thread_id, level, tag, function, text, text_length);
  buffer->writers_.fetch_sub(1);
  return stored;
}

// Claims a slot and a text range under the write lock, then fills them outside it, so writers copy
// in parallel. Returns false when there is no room.
bool LogBuffer::put(std::uint64_t monotonic_us, std::uint64_t wall_us, std::uint32_t thread_id, unsigned level,
                    const char* tag, const char* function, const char* text, std::size_t text_length) {
  Globals& g = globals();
  const std::size_t tag_length = std::strlen(tag), function_length = std::strlen(function);
  // The 5 are two dashes and three zero bytes: tag "xlog", function "f" and text "hello" need 4 +
  // 1 + 5 + 5 = 15 bytes.
  const std::uint64_t need = tag_length + function_length + text_length + 5;
  Position claimed;
  std::uint64_t skip = 0;
  for (;;) {
    claimed = write_position();
    const Position r = read_position();
    // A message is stored in one piece, so a tail too short for it is skipped. With size 1000,
    // offset 990 and need 15, skip is 10, the text starts at 0 and the next offset is 15.
    skip = need > size_ - claimed.offset ? size_ - claimed.offset : 0;
    const std::uint64_t used_bytes = (size_ - r.offset + claimed.offset) % size_;
    const std::uint32_t used_slots = (count_ - r.slot + claimed.slot) % count_;
    // The first test keeps the subtraction in the second from wrapping below zero. The spare 100
    // bytes and 2 slots keep the write position from catching up with the read position, which
    // would look like an empty buffer.
    if (skip + need + 100 > size_ || used_bytes >= size_ - skip - need - 100 || used_slots >= count_ - 2) {
      g.lost.fetch_add(1);
      return false;  // the new message is lost, never an old one
    }
    // Must run before the write lock is taken: the report is itself a message and can come back
    // into put, where the spin lock would wait for its own holder. If the report takes the claimed
    // place, the check below starts the claim over.
    report_overruns();
    std::lock_guard<SpinLock> lock(write_lock_);
    // Another writer moved on since the position was read, so the room and the skip must be worked
    // out again.
    if (write_.slot != claimed.slot || write_.offset != claimed.offset) continue;
    write_.slot = (claimed.slot + 1) % count_;
    write_.offset = (skip + size_ + claimed.offset + need) % size_;
    break;
  }
  // From here until `written` is set to 0 the slot and its text range belong to this writer alone.
  Slot& slot = slots_[claimed.slot];
  slot.skip = skip;
  slot.monotonic_us = monotonic_us;
  slot.wall_us = wall_us;
  slot.thread_id = thread_id;
  slot.level = level;
  slot.length = need;
  char* out = text_.get() + (skip != 0 ? 0 : claimed.offset);
  *out++ = '-';
  std::memcpy(out, tag, tag_length);
  out += tag_length;
  *out++ = '-';
  *out++ = '\0';
  std::memcpy(out, function, function_length);
  out += function_length;
  *out++ = '\0';
  std::memcpy(out, text, text_length);
  out[text_length] = '\0';
  // Must come last: the release store makes the fields and text above visible to the reader, whose
  // exchange in take_one acquires them.
  slot.written.store(0, std::memory_order_release);
  // The thread is woken when work appears and then every 1024 messages (and looks by itself at
  // least once a second): a wake per message would cost a system call per message.
  const std::uint64_t before = g.pending.fetch_add(1);
  if (before == 0 || (before + 1) % 1024 == 0) g.wake.notify_one();
  // Shutdown may have begun after insert tested the flag, and the log thread may already have made
  // its last pass, so the writer does the reading itself.
  if (g.shut_down.load() && g.file_mode.load()) {
    while (output_from_oldest_buffer()) {
    }
  }
  return true;
}

// Takes the message at the read position, either to write it out or to drop it. The caller holds
// reader_mutex, as the position is read here and advanced later. False means empty; true means try
// again, even if nothing was taken because the next slot is unfinished. A slow writer thus holds
// back later messages, which keeps the order of the slots.
bool LogBuffer::take_one(bool output) {
  const Position r = read_position();
  const Position w = write_position();
  if (r.slot == w.slot) return false;
  Slot& slot = slots_[r.slot];
  // One exchange both tests for a finished message and marks the slot empty for its next use.
  if (slot.written.exchange(1, std::memory_order_acq_rel) == 1) return true;  // still being filled
  if (output) {
    const char* stored = text_.get() + (slot.skip != 0 ? 0 : r.offset);
    g_output.load()(slot.monotonic_us, slot.wall_us, slot.thread_id, slot.level, stored);
  }
  globals().pending.fetch_sub(1);
  // Advanced only after the output has used the text: until then put counts these bytes as
  // occupied and does not write over them.
  std::lock_guard<SpinLock> lock(read_lock_);
  read_.slot = (r.slot + 1) % count_;
  // Mirrors the step in put: from offset 990 with skip 10 and length 15 in 1000 bytes, the next
  // offset is 15.
  read_.offset = (slot.length + slot.skip + size_ + r.offset) % size_;
  return true;
}

bool LogBuffer::read_one() { return take_one(true); }
bool LogBuffer::discard_one() { return take_one(false); }

void LogBuffer::report_overruns() {
  // The exchange gives the count to one caller only, and finds zero when the report below comes
  // back here, which ends the recursion.
  const std::uint64_t lost = globals().lost.exchange(0);
  if (lost != 0 && xlog_enabled())
    xlog_printf("xlog", 0, "xlog::LogBuffer::report_overruns",
                "xLog overrun detected by reader, lost %d messages around this time", static_cast<int>(lost));
}

// Swaps in a new buffer once the current one is about four fifths full in slots or text, and puts
// the old one at the end of `retired`; the caller must hold reader_mutex for that list. With
// `grow` the new buffer is larger, without it it has the first size again. Returns the buffer now
// current, or null before the first message.
std::shared_ptr<LogBuffer> LogBuffer::enlarge_buffer_if_necessary(bool grow) {
  Globals& g = globals();
  std::shared_ptr<LogBuffer> current = g.current();
  if (!current) return current;
  const std::uint32_t used_slots = current->used_slots();
  const std::uint64_t used_bytes = current->used_bytes();
  if (used_slots < current->count_ - current->slot_threshold_ && used_bytes < current->size_ - current->text_threshold_)
    return current;
  report_overruns();
  std::uint32_t slots = kFirstSlots;
  std::uint64_t bytes = kFirstBytes;
  if (grow) {
    // At the cap in either dimension no larger buffer comes: messages beyond it count as lost.
    if (current->count_ >= kMaxSlots || current->size_ >= kMaxBytes) return current;
    const bool slots_full = used_slots >= current->count_ - current->slot_threshold_;
    const bool bytes_full = used_bytes >= current->size_ - current->text_threshold_;
    // The dimension that ran short triples and the other doubles: 1000 slots with 800 used become
    // 3000, while mostly free text space doubles. The product is formed in 64 bits so that it
    // cannot overflow before the cap applies.
    slots = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{current->count_} * (slots_full ? 3 : 2), kMaxSlots));
    bytes = std::min<std::uint64_t>(current->size_ * (bytes_full ? 3 : 2), kMaxBytes);
  }
  std::shared_ptr<LogBuffer> made;
  try {
    made = std::make_shared<LogBuffer>(slots, bytes);
  } catch (const std::bad_alloc&) {
    if (xlog_enabled())
      xlog_printf("xlog", 0, "xlog::LogBuffer::enlarge_buffer_if_necessary",
                  "LogBuffer: Unable to allocate memory for buffer.");
    return current;
  }
  if (g.replace_current(current, made)) {
    // Writers that announced themselves before the swap may still be filling the old buffer;
    // writers_ tells the reader when they are done.
    g.retired.push_back(current);
    if (xlog_enabled())
      xlog_printf("xlog", 2, "xlog::LogBuffer::enlarge_buffer_if_necessary",
                  "xLog enlarged buffer from %u/%u to %u/%u, currently using %u/%u", current->count_,
                  static_cast<unsigned>(current->size_), slots, static_cast<unsigned>(bytes), used_slots,
                  static_cast<unsigned>(used_bytes));
  } else if (xlog_enabled()) {
    xlog_printf("xlog", 0, "xlog::LogBuffer::enlarge_buffer_if_necessary", "xLog logbuffer update failed");
  }
  return g.current();
}

// Handles at most one message per call, so callers repeat it until it answers false. True can also
// mean that a writer is still busy and nothing was written out yet.
bool LogBuffer::output_from_oldest_buffer() {
  Globals& g = globals();
  std::lock_guard<std::mutex> lock(g.reader_mutex);
  std::shared_ptr<LogBuffer> current = enlarge_buffer_if_necessary(true);
  // Retired buffers are written out oldest first and completely before any newer one, so the
  // messages of one thread keep their order across buffer changes.
  while (!g.retired.empty()) {
    const std::shared_ptr<LogBuffer> oldest = g.retired.front();
    const bool idle = oldest->writers_.load() == 0;  // read before looking: see insert
    // Were the writer count read after an empty look, a writer could store its message and leave
    // in between, and the buffer would be dropped with that message in it.
    if (oldest->read_one()) return true;
    // A writer still puts a message into it: that message comes before the writer's next ones.
    if (!idle) return true;
    if (xlog_enabled())
      xlog_printf("xlog", 2, "xlog::LogBuffer::output_from_oldest_buffer",
                  "xLog deleting old log buffer containing %u/%u", oldest->used_slots(),
                  static_cast<unsigned>(oldest->used_bytes()));
    g.retired.pop_front();
  }
  return current ? current->read_one() : false;
}

// Body of the log thread. In file mode it writes messages out one by one and flushes after a quiet
// spell; in memory mode it only swaps full buffers and discards old ones. `mutex` is released only
// inside the waits.
void LogBuffer::logthreadproc() {
  Globals& g = globals();
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
  std::unique_lock<std::mutex> lock(g.mutex);
  // A shutdown ends this first wait early.
  g.wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return g.shut_down.load(); });
  if (xlog_enabled()) xlog_printf("xlog", 2, "xlog::LogBuffer::logthreadproc", "log thread starting");
  bool flushed = false;
  int idle_slices = 0;  // of 100 ms: writers do not take the mutex, so a wake can be missed
  for (;;) {
    // In file mode both conditions are needed, so that messages stored before the shutdown are
    // still written out.
    if (g.shut_down.load() && g.pending.load() == 0) break;
    if (g.file_mode.load()) {
      if (output_from_oldest_buffer()) {
        idle_slices = 0;
        continue;
      }
      const bool woken = g.wake.wait_for(lock, std::chrono::milliseconds(100),
                                         [&] { return g.pending.load() != 0 || g.shut_down.load(); });
      // A wake leads straight back to reading; only slices that time out count towards the 100.
      if (woken || ++idle_slices < 100) continue;
      idle_slices = 0;  // 10 s without a message
      flush_logfile("logthreadproc");
      // Logged once only: the line is a message itself, so repeating it after every flush would
      // make new work and another flush every 10 s.
      if (!flushed && xlog_enabled()) xlog_printf("xlog", 2, "xlog::LogBuffer::logthreadproc", "First flush");
      flushed = true;
      continue;
    }
    // In memory mode what is still buffered is not written out at shutdown.
    if (g.shut_down.load()) break;
    // Taken before the work below, so a message that arrives during it changes the count and the
    // wait at the end returns at once.
    const std::uint64_t before = g.pending.load();
    {
      std::lock_guard<std::mutex> reader(g.reader_mutex);
      enlarge_buffer_if_necessary(false);
      // A buffer with an announced writer is left for a later pass, since a message may still be
      // going into it.
      if (g.retired.size() >= 5 && g.retired.front()->writers_.load() == 0) {
        if (xlog_enabled())
          xlog_printf("xlog", 2, "xlog::LogBuffer::logthreadproc",
                      "we now have %zu buffers with %zu messages, discarding oldest one", g.retired.size(),
                      static_cast<std::size_t>(g.pending.load()));
        const std::shared_ptr<LogBuffer> oldest = g.retired.front();
        g.retired.pop_front();
        // Dropped one by one so that `pending` falls by each message discarded.
        while (oldest->discard_one()) {
        }
        if (xlog_enabled())
          xlog_printf("xlog", 2, "xlog::LogBuffer::logthreadproc",
                      "old buffer discarded, now down to %zu buffers with %zu messages", g.retired.size(),
                      static_cast<std::size_t>(g.pending.load()));
      }
    }
    g.wake.wait_for(lock, std::chrono::seconds(1),
                    [&] { return g.pending.load() != before || g.shut_down.load(); });
  }
  if (xlog_enabled()) xlog_printf("xlog", 2, "xlog::LogBuffer::logthreadproc", "log thread exiting");
}

void LogBuffer::set_file_mode(bool on) { globals().file_mode.store(on); }

// Switches logging to direct output and waits for the log thread to finish. The flag comes first,
// so new messages bypass the buffer while the thread empties it. A second call returns at once,
// without waiting for a first one still running.
void LogBuffer::shutdown() {
  Globals& g = globals();
  if (g.shut_down.load()) {
    if (xlog_enabled()) xlog_printf("xlog", 2, "xlog::LogBuffer::shutdown", "already shut down");
    return;
  }
  g.shut_down.store(true);
  if (xlog_enabled()) xlog_printf("xlog", 2, "xlog::LogBuffer::shutdown", "_shutdown set to true");
  { std::lock_guard<std::mutex> lock(g.mutex); }
  if (xlog_enabled()) xlog_printf("xlog", 2, "xlog::LogBuffer::shutdown", "notifying logging thread of shutdown");
  // Having just held the mutex, this thread knows that the log thread is either waiting and gets
  // this wake, or will test shut_down before it waits again.
  g.wake.notify_all();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(g.thread_mutex);
    // Moved out under the lock so that the join happens without it. If no message ever started a
    // thread, there is nothing to join.
    thread = std::move(g.thread);
  }
  if (thread.joinable()) {
    if (xlog_enabled()) xlog_printf("xlog", 2, "xlog::LogBuffer::shutdown", "joining log thread");
    thread.join();
  }
  if (xlog_enabled()) xlog_printf("xlog", 2, "xlog::LogBuffer::shutdown", "logging is now direct to file");
}

bool LogBuffer::is_shut_down() { return globals().shut_down.load(); }

void LogBuffer::set_output_for_testing(Output output) { g_output.store(output); }
std::uint64_t LogBuffer::memory_in_use() { return g_memory.load(); }
std::uint64_t LogBuffer::peak_memory() { return g_peak.load(); }
std::uint64_t LogBuffer::pending() { return globals().pending.load(); }

}  // namespace xlog
