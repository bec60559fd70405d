#include "qorv_logging/memory_ring_sink.h"

#include <thread>

#include <spdlog/pattern_formatter.h>

namespace qorv::logging {

// A slot's flag, held for one copy in or out. Spins briefly, then yields: a holder never blocks.
class MemoryRingSink::SlotHold {
 public:
  explicit SlotHold(Slot& slot) noexcept : slot_(slot) {
    for (int spins = 0; slot_.busy.exchange(true, std::memory_order_acquire); ++spins) {
      if (spins >= 64) std::this_thread::yield();
    }
  }
  ~SlotHold() { slot_.busy.store(false, std::memory_order_release); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  Slot& slot_;
};

MemoryRingSink::MemoryRingSink(size_t capacity)
    : capacity_(capacity),
      slots_(capacity != 0 ? std::make_unique<Slot[]>(capacity) : nullptr),
      formatter_(std::make_unique<spdlog::pattern_formatter>()) {}

MemoryRingSink::~MemoryRingSink() = default;

void MemoryRingSink::log(const spdlog::details::log_msg& msg) {
  if (capacity_ == 0) return;
  const uint64_t ticket = nextTicket_.fetch_add(1, std::memory_order_relaxed) + 1;
  Slot& slot = slotOf(ticket);
  SlotHold hold(slot);
  // A later ticket that wrapped onto this slot first has already written the newer record.
  if (slot.ticket >= ticket) return;
  slot.record = spdlog::details::log_msg_buffer(msg);
  slot.ticket = ticket;
}

void MemoryRingSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void MemoryRingSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(formatterMutex_);
  formatter_ = std::move(formatter);
}

std::vector<spdlog::details::log_msg_buffer> MemoryRingSink::last_raw(size_t limit) {
  std::vector<spdlog::details::log_msg_buffer> records;
  if (capacity_ == 0) return records;
  const uint64_t last = nextTicket_.load(std::memory_order_acquire);
  uint64_t count = last < capacity_ ? last : capacity_;
  if (limit != 0 && limit < count) count = limit;
  records.reserve(count);
  for (uint64_t ticket = last - count + 1; ticket <= last; ++ticket) {
    Slot& slot = slotOf(ticket);
    SlotHold hold(slot);
    if (slot.ticket == ticket) records.push_back(slot.record);
  }
  return records;
}

std::vector<std::string> MemoryRingSink::last_formatted(size_t limit) {
  std::vector<spdlog::details::log_msg_buffer> records = last_raw(limit);
  std::vector<std::string> lines;
  lines.reserve(records.size());
  std::lock_guard lock(formatterMutex_);
  for (const auto& record : records) {
    spdlog::memory_buf_t formatted;
    formatter_->format(record, formatted);
    lines.emplace_back(formatted.data(), formatted.size());
  }
  return lines;
}

}  // namespace qorv::logging
