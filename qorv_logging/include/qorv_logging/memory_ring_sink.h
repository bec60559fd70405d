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
// has not finished copying is left out. Memory stays bounded: each of the eight shards holds at
// most `capacity` slots, allocated in chunks as its tickets first reach them, each slot keeping
// the text of its last record; the logger names are kept once per ring.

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
  explicit MemoryRingSink(size_t capacity);
  ~MemoryRingSink() override;

  MemoryRingSink(const MemoryRingSink&) = delete;
  MemoryRingSink& operator=(const MemoryRingSink&) = delete;

  // Keeps the record whatever its level (the logger checks the sink's level before calling).
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  size_t capacity() const noexcept { return capacity_; }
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

  const size_t capacity_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<const std::string*> lastName_{nullptr};
  std::mutex namesMutex_;
  std::vector<std::unique_ptr<std::string>> names_;
  std::mutex formatterMutex_;  // readers only
  std::unique_ptr<spdlog::formatter> formatter_;
};

}  // namespace qorv::logging
