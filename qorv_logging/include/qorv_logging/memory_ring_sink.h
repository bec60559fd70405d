#pragma once
// The in-memory log: the last `capacity` records, kept for crash reports, log archives and
// SaveInMemoryLogs. Every log line of the process passes through it, from any thread, so writing
// shares nothing between threads that log at once: the ring is split into shards, each thread
// writes to one shard only (threads are spread over the shards), and a record draws a ticket of
// its shard and is copied into the slot the ticket names, under that slot's own flag. Two writers
// meet on a slot only when the shard has wrapped round between their tickets; the later ticket
// then wins.
//
// Readers merge the shards by time stamp, each shard in ticket order, which keeps each thread's
// order, and get at most `capacity` records, the latest; a record whose writer has its ticket but
// has not finished copying is left out. Memory stays bounded, whatever the lines a peer makes us
// log: each of the eight shards holds at most `capacity` slots, allocated in chunks as its tickets
// first reach them; a text that fits a slot is kept in it, a longer one in a buffer drawn from the
// ring's text budget, at most kKeptTextBytes of it, and a slot given a short text hands its buffer
// back. A text longer than the record's share is kept cut, ending in " [cut: N bytes]"; when the
// budget is spent, a long text keeps only what fits the slot. The logger names are kept once per
// ring. MemoryBound gives the most the ring holds.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

namespace qorv::logging {

class MemoryRingSink final : public spdlog::sinks::sink {
 public:
  // The most text kept of one record.
  static constexpr size_t kKeptTextBytes = 8 * 1024;
  // The most text kept in buffers of their own, across the ring.
  static constexpr size_t kDefaultTextBudget = 2 * 1024 * 1024;

  explicit MemoryRingSink(size_t capacity, size_t textBudget = kDefaultTextBudget);
  ~MemoryRingSink() override;

  MemoryRingSink(const MemoryRingSink&) = delete;
  MemoryRingSink& operator=(const MemoryRingSink&) = delete;

  // Keeps the record whatever its level (the logger checks the sink's level before calling).
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  size_t capacity() const noexcept { return capacity_; }
  // Bytes held in text buffers now (at most the budget).
  size_t text_bytes() const noexcept { return textBytes_.load(std::memory_order_relaxed); }
  // The most a ring of this capacity and budget allocates for its records, whatever is logged.
  static size_t MemoryBound(size_t capacity, size_t textBudget = kDefaultTextBudget);
  // The last `limit` records (all kept when 0), oldest first.
  std::vector<spdlog::details::log_msg_buffer> last_raw(size_t limit = 0);
  // The same records through the sink's formatter.
  std::vector<std::string> last_formatted(size_t limit = 0);

 private:
  struct Slot;
  struct Shard;
  class SlotHold;
  class ShardReader;

  Slot* slotOf(Shard& shard, uint64_t ticket, bool create);
  // The ring's own copy of a logger's name, kept as long as the ring.
  const std::string* Intern(spdlog::string_view_t name);
  // Gives the slot room for `size` bytes of text, from its own buffer or the budget; the bytes
  // it has room for (less than `size` when the budget is spent). Under the slot's flag.
  size_t MakeRoom(Slot& slot, size_t size);
  void ReleaseText(Slot& slot);

  const size_t capacity_;
  const size_t textBudget_;
  std::atomic<size_t> textBytes_{0};
  std::unique_ptr<Shard[]> shards_;
  std::atomic<const std::string*> lastName_{nullptr};
  std::mutex namesMutex_;
  std::vector<std::unique_ptr<std::string>> names_;
  std::mutex formatterMutex_;  // readers only
  std::unique_ptr<spdlog::formatter> formatter_;
};

}  // namespace qorv::logging
