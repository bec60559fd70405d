// The in-memory log: the last records, in a ring split into shards per thread.
#include "qorv_logging/memory_ring_sink.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include <spdlog/pattern_formatter.h>

namespace qorv::logging {

namespace {

constexpr size_t kShards = 8;
constexpr size_t kChunkSlots = 256;

// How many living threads write to each shard. A thread takes the least used shard when it first
// writes and keeps it for its whole life, for every ring; it gives it back when it ends, so that
// threads started later (pools, short tasks) do not pile onto the shards of those still running.
std::atomic<uint32_t> shardUsers[kShards];

struct ShardLease {
  size_t shard = 0;
  ShardLease() {
    uint32_t fewest = UINT32_MAX;
    for (size_t s = 0; s < kShards; ++s) {
      const uint32_t users = shardUsers[s].load(std::memory_order_relaxed);
      if (users < fewest) {
        fewest = users;
        shard = s;
      }
    }
    shardUsers[shard].fetch_add(1, std::memory_order_relaxed);
  }
  ~ShardLease() { shardUsers[shard].fetch_sub(1, std::memory_order_relaxed); }
  ShardLease(const ShardLease&) = delete;
  ShardLease& operator=(const ShardLease&) = delete;
};

size_t ThisThreadsShard() {
  thread_local const ShardLease lease;
  return lease.shard;
}

}  // namespace

// Three cache lines: the record's fields, then its text, which a typical line fits within the
// second; a longer text goes to a buffer of the slot's own, kept for the slot's later records.
struct alignas(64) MemoryRingSink::Slot {
  static constexpr size_t kInlineText = 104;

  std::atomic<bool> busy{false};
  uint8_t level = spdlog::level::off;
  uint64_t ticket = 0;  // 0: never written, or being rewritten
  spdlog::log_clock::time_point time;
  size_t threadId = 0;
  spdlog::source_loc source;
  const std::string* name = nullptr;  // interned by the ring
  size_t size = 0;
  char text[kInlineText];
  size_t overflowCapacity = 0;
  std::unique_ptr<char[]> overflow;

  const char* data() const { return size <= kInlineText ? text : overflow.get(); }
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
      spdlog::details::log_msg msg(slot->time, slot->source, spdlog::string_view_t(*slot->name),
                                   static_cast<spdlog::level::level_enum>(slot->level),
                                   spdlog::string_view_t(slot->data(), slot->size));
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

MemoryRingSink::MemoryRingSink(size_t capacity, size_t textBudget)
    : capacity_(capacity),
      textBudget_(textBudget),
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

size_t MemoryRingSink::MemoryBound(size_t capacity, size_t textBudget) {
  const size_t chunks = (capacity + kChunkSlots - 1) / kChunkSlots;
  return kShards * (sizeof(Shard) + chunks * sizeof(std::atomic<Slot*>) + capacity * sizeof(Slot)) + textBudget;
}

void MemoryRingSink::ReleaseText(Slot& slot) {
  if (slot.overflowCapacity == 0) return;
  slot.overflow.reset();
  textBytes_.fetch_sub(slot.overflowCapacity, std::memory_order_relaxed);
  slot.overflowCapacity = 0;
}

size_t MemoryRingSink::MakeRoom(Slot& slot, size_t size) {
  if (size <= Slot::kInlineText) {
    // Its buffer goes back to the budget for texts that need one.
    ReleaseText(slot);
    return size;
  }
  if (slot.overflowCapacity >= size) return size;
  ReleaseText(slot);
  size_t held = textBytes_.load(std::memory_order_relaxed);
  do {
    if (held > textBudget_ || textBudget_ - held < size) return Slot::kInlineText;
  } while (!textBytes_.compare_exchange_weak(held, held + size, std::memory_order_relaxed));
  slot.overflow.reset(new (std::nothrow) char[size]);
  if (!slot.overflow) {
    textBytes_.fetch_sub(size, std::memory_order_relaxed);
    return Slot::kInlineText;
  }
  slot.overflowCapacity = size;
  return size;
}

const std::string* MemoryRingSink::Intern(spdlog::string_view_t name) {
  const std::string* last = lastName_.load(std::memory_order_acquire);
  if (last != nullptr && spdlog::string_view_t(*last) == name) return last;
  std::lock_guard lock(namesMutex_);
  const std::string* found = nullptr;
  for (const auto& known : names_) {
    if (spdlog::string_view_t(*known) == name) found = known.get();
  }
  if (found == nullptr) {
    names_.push_back(std::make_unique<std::string>(name.data(), name.size()));
    found = names_.back().get();
  }
  lastName_.store(found, std::memory_order_release);
  return found;
}

void MemoryRingSink::log(const spdlog::details::log_msg& msg) {
  if (capacity_ == 0) return;
  const std::string* name = Intern(msg.logger_name);
  Shard& shard = shards_[ThisThreadsShard()];
  const uint64_t ticket = shard.nextTicket.fetch_add(1, std::memory_order_relaxed) + 1;
  Slot& slot = *slotOf(shard, ticket, true);
  SlotHold hold(slot);
  // A later ticket that wrapped onto this slot first has already written the newer record.
  if (slot.ticket >= ticket) return;
  // Unreadable until whole: the copy below may fail half-way for want of memory.
  slot.ticket = 0;
  const size_t whole = msg.payload.size();
  const size_t room = MakeRoom(slot, std::min(whole, kKeptTextBytes));
  char* text = room > Slot::kInlineText ? slot.overflow.get() : slot.text;
  size_t size = whole;
  if (whole <= room) {
    std::memcpy(text, msg.payload.data(), whole);
  } else {
    char mark[40];
    const int marked = std::snprintf(mark, sizeof mark, " [cut: %zu bytes]", whole);
    const size_t markSize = marked > 0 ? std::min(static_cast<size_t>(marked), sizeof mark - 1) : 0;
    // Cut where a character begins, so that the kept text stays whole UTF-8.
    size_t cut = room - markSize;
    while (cut > 0 && (static_cast<unsigned char>(msg.payload.data()[cut]) & 0xC0) == 0x80) --cut;
    std::memcpy(text, msg.payload.data(), cut);
    std::memcpy(text + cut, mark, markSize);
    size = cut + markSize;
    // Readers look for a text this short in the slot itself.
    if (size <= Slot::kInlineText && text != slot.text) std::memcpy(slot.text, text, size);
  }
  slot.size = size;
  slot.level = static_cast<uint8_t>(msg.level);
  slot.time = msg.time;
  slot.threadId = msg.thread_id;
  slot.source = msg.source;
  slot.name = name;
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
