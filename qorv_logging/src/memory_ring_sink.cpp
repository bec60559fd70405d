#include "qorv_logging/memory_ring_sink.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <spdlog/pattern_formatter.h>

namespace qorv::logging {

namespace {

constexpr size_t kShards = 8;
constexpr size_t kChunkSlots = 256;

// Threads take shards in turn, for their whole life and for every ring.
size_t ThisThreadsShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

}  // namespace

struct alignas(64) MemoryRingSink::Slot {
  std::atomic<bool> busy{false};
  uint64_t ticket = 0;  // 0: never written, or being rewritten
  spdlog::level::level_enum level = spdlog::level::off;
  spdlog::log_clock::time_point time;
  size_t threadId = 0;
  spdlog::source_loc source;
  size_t nameSize = 0;
  std::string text;  // the logger's name, then the payload
};

struct alignas(64) MemoryRingSink::Shard {
  std::atomic<uint64_t> nextTicket{0};
  std::unique_ptr<std::atomic<Slot*>[]> chunks;
};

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

// Walks one shard from its newest ticket down, holding a copy of the record it is at.
class MemoryRingSink::ShardReader {
 public:
  ShardReader(MemoryRingSink& ring, Shard& shard, size_t want)
      : ring_(ring), shard_(shard), next_(shard.nextTicket.load(std::memory_order_acquire)) {
    lowest_ = next_ > want ? next_ - want + 1 : 1;
    Advance();
  }

  const std::optional<spdlog::details::log_msg_buffer>& head() const { return head_; }
  spdlog::details::log_msg_buffer Take() {
    spdlog::details::log_msg_buffer record(std::move(*head_));
    Advance();
    return record;
  }

 private:
  void Advance() {
    head_.reset();
    for (; next_ >= lowest_ && next_ != 0; --next_) {
      Slot* slot = ring_.slotOf(shard_, next_, false);
      if (slot == nullptr) continue;
      SlotHold hold(*slot);
      if (slot->ticket != next_) continue;
      const std::string& text = slot->text;
      spdlog::details::log_msg msg(slot->time, slot->source, spdlog::string_view_t(text.data(), slot->nameSize),
                                   slot->level,
                                   spdlog::string_view_t(text.data() + slot->nameSize, text.size() - slot->nameSize));
      msg.thread_id = slot->threadId;
      head_.emplace(msg);
      --next_;
      return;
    }
  }

  MemoryRingSink& ring_;
  Shard& shard_;
  uint64_t next_;
  uint64_t lowest_;
  std::optional<spdlog::details::log_msg_buffer> head_;
};

MemoryRingSink::MemoryRingSink(size_t capacity)
    : capacity_(capacity),
      shards_(std::make_unique<Shard[]>(kShards)),
      formatter_(std::make_unique<spdlog::pattern_formatter>()) {
  const size_t chunks = (capacity + kChunkSlots - 1) / kChunkSlots;
  for (size_t s = 0; s < kShards; ++s) shards_[s].chunks = std::make_unique<std::atomic<Slot*>[]>(chunks);
}

MemoryRingSink::~MemoryRingSink() {
  const size_t chunks = (capacity_ + kChunkSlots - 1) / kChunkSlots;
  for (size_t s = 0; s < kShards; ++s) {
    for (size_t c = 0; c < chunks; ++c) delete[] shards_[s].chunks[c].load(std::memory_order_relaxed);
  }
}

MemoryRingSink::Slot* MemoryRingSink::slotOf(Shard& shard, uint64_t ticket, bool create) {
  const size_t index = static_cast<size_t>((ticket - 1) % capacity_);
  std::atomic<Slot*>& chunk = shard.chunks[index / kChunkSlots];
  Slot* slots = chunk.load(std::memory_order_acquire);
  if (slots == nullptr) {
    if (!create) return nullptr;
    const size_t first = index / kChunkSlots * kChunkSlots;
    auto* fresh = new Slot[std::min(kChunkSlots, capacity_ - first)];
    if (chunk.compare_exchange_strong(slots, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      slots = fresh;
    } else {
      delete[] fresh;
    }
  }
  return &slots[index % kChunkSlots];
}

void MemoryRingSink::log(const spdlog::details::log_msg& msg) {
  if (capacity_ == 0) return;
  Shard& shard = shards_[ThisThreadsShard()];
  const uint64_t ticket = shard.nextTicket.fetch_add(1, std::memory_order_relaxed) + 1;
  Slot& slot = *slotOf(shard, ticket, true);
  SlotHold hold(slot);
  // A later ticket that wrapped onto this slot first has already written the newer record.
  if (slot.ticket >= ticket) return;
  // Unreadable until whole: the copy below may fail half-way for want of memory.
  slot.ticket = 0;
  slot.level = msg.level;
  slot.time = msg.time;
  slot.threadId = msg.thread_id;
  slot.source = msg.source;
  slot.nameSize = msg.logger_name.size();
  slot.text.assign(msg.logger_name.data(), msg.logger_name.size());
  slot.text.append(msg.payload.data(), msg.payload.size());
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
  const size_t want = limit != 0 && limit < capacity_ ? limit : capacity_;
  std::vector<ShardReader> readers;
  readers.reserve(kShards);
  for (size_t s = 0; s < kShards; ++s) readers.emplace_back(*this, shards_[s], want);
  // Newest first: the shard whose next record is the latest gives it. Each shard keeps its own
  // order whatever the time stamps say, so each thread's order is kept.
  while (records.size() < want) {
    ShardReader* latest = nullptr;
    for (ShardReader& reader : readers) {
      if (reader.head() && (latest == nullptr || reader.head()->time > latest->head()->time)) latest = &reader;
    }
    if (latest == nullptr) break;
    records.push_back(latest->Take());
  }
  std::reverse(records.begin(), records.end());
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
