// Applies a VCDIFF delta to a source stream, one target window at a time.
#include "pipeline/capsule/xdelta_patcher.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/mapped_file.h"
#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/capsule/vcdiff_decoder.h"
#include "utils/log.h"

namespace qorv::pipeline {

namespace {

// The source, read on request: a copy of kDirectCopy bytes or more straight into the target, in one
// seek and read; smaller ones in 16 KiB blocks kept in a bounded cache. A miss that continues
// the previous read takes the next four blocks in one seek and read, so that a source read in order
// costs few system calls; a miss elsewhere takes its one block, so that copies scattered over a
// source larger than the cache cost little more than what they use. A window reaches at most 16 MiB
// of target, so the cache holds what one window's copies touch unless they are scattered over
// more than its size; beyond that the oldest block is dropped first. Blocks are allocated as first
// needed: a small source costs only its own size.
class source_cache : public vcdiff_source {
 public:
  static constexpr std::size_t kBlock = xdelta_patcher::kBlockSize;
  static constexpr std::size_t kAhead = 4;
  static constexpr std::size_t kSlots = xdelta_patcher::kSourceCacheBytes / kBlock;

  explicit source_cache(std::istream& in) : in_(in), staging_(kAhead * kBlock) {
    in_.clear();
    in_.seekg(0, std::ios::end);
    const std::streamoff end = in_.tellg();
    if (!in_ || end < 0) throw xdelta_exception("Failed to initialize XDelta3");
    size_ = static_cast<std::uint64_t>(end);
    slot_of_.assign(static_cast<std::size_t>((size_ + kBlock - 1) / kBlock), kNone);
  }

  void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override {
    if (offset > size_ || size > size_ - offset)
      throw vcdiff_error(vcdiff_error::source_error, "source file is shorter than the delta needs");
    if (size >= xdelta_patcher::kDirectCopy) {
      fetch(offset, out, size);
      return;
    }
    while (size > 0) {
      const std::uint64_t number = offset / kBlock;
      const std::size_t within = static_cast<std::size_t>(offset % kBlock);
      const std::uint8_t* block = number == last_number_ ? last_bytes_ : get(number);
      const std::size_t n = std::min(size, kBlock - within);
      std::memcpy(out, block + within, n);
      out += n;
      offset += n;
      size -= n;
    }
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct slot {
    std::uint64_t number = UINT64_MAX;
    std::unique_ptr<std::uint8_t[]> bytes;
  };

  const std::uint8_t* get(std::uint64_t number) {
    if (slot_of_[static_cast<std::size_t>(number)] == kNone) load(number);
    last_number_ = number;
    last_bytes_ = slots_[slot_of_[static_cast<std::size_t>(number)]].bytes.get();
    return last_bytes_;
  }

  // Reads block `number`, and the blocks after it up to kAhead when the reads go in order.
  void load(std::uint64_t number) {
    const std::uint64_t blocks = slot_of_.size();
    std::uint64_t count = 1;
    if (number == next_in_order_)
      while (count < kAhead && number + count < blocks && slot_of_[static_cast<std::size_t>(number + count)] == kNone)
        ++count;
    const std::uint64_t first = number * kBlock;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count * kBlock, size_ - first));
    fetch(first, staging_.data(), want);
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint32_t at = free_slot();
      std::memcpy(slots_[at].bytes.get(), staging_.data() + k * kBlock,
                  std::min<std::size_t>(kBlock, want - static_cast<std::size_t>(k * kBlock)));
      slots_[at].number = number + k;
      slot_of_[static_cast<std::size_t>(number + k)] = at;
    }
    next_in_order_ = number + count;
  }

  // Reads `size` bytes at `offset` of the stream into `out`.
  void fetch(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    if (!in_) throw vcdiff_error(vcdiff_error::source_error, "cannot seek in the source file");
    in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
    if (in_.bad()) throw vcdiff_error(vcdiff_error::source_error, "cannot read the source file");
    // The file shrank since its size was taken.
    if (static_cast<std::size_t>(in_.gcount()) != size)
      throw vcdiff_error(vcdiff_error::source_error, "source file is shorter than the delta needs");
  }

  std::uint32_t free_slot() {
    if (slots_.size() < kSlots) {
      slots_.push_back({UINT64_MAX, std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kBlock])});  // filled by the caller
      return static_cast<std::uint32_t>(slots_.size() - 1);
    }
    const std::uint32_t at = next_victim_;
    next_victim_ = static_cast<std::uint32_t>((next_victim_ + 1) % kSlots);
    slot_of_[static_cast<std::size_t>(slots_[at].number)] = kNone;
    if (slots_[at].number == last_number_) last_number_ = UINT64_MAX;
    slots_[at].number = UINT64_MAX;
    return at;
  }

  std::istream& in_;
  std::uint64_t size_ = 0;
  std::vector<std::uint32_t> slot_of_;  // block number -> slot, kNone when not held
  std::vector<slot> slots_;
  std::vector<std::uint8_t> staging_;
  std::uint32_t next_victim_ = 0;
  std::uint64_t next_in_order_ = 0;
  std::uint64_t last_number_ = UINT64_MAX;
  const std::uint8_t* last_bytes_ = nullptr;
};

// A source that is a regular file, mapped read-only: copies read the page cache directly, however
// scattered, and the pages are the file's (shared, reclaimable), not the process's own memory.
// Touching a mapped page past the file's current end raises SIGBUS, so the size is taken again
// after mapping and before each window's copies, and nothing past it is read. A truncation in the
// middle of a window would still fault: the patcher's source is the pipeline's own cached capsule,
// in a folder only the service writes, where entries are written under another name, renamed into
// place and removed, never cut short in place (a removed entry stays mapped whole).
class mapped_source : public vcdiff_source {
 public:
  // Null when `in` is no file stream of a regular file or cannot be mapped; the stream is read instead.
  static std::unique_ptr<mapped_source> map(std::istream& in) {
    auto file = qorv::filesystem::mapped_file::map(in);
    if (!file) return nullptr;
    std::unique_ptr<mapped_source> source(new mapped_source(std::move(file)));
    return source->take_size() ? std::move(source) : nullptr;
  }

  void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override {
    if (offset > size_ || size > size_ - offset)
      throw vcdiff_error(vcdiff_error::source_error, "source file is shorter than the delta needs");
    std::memcpy(out, file_->data() + offset, size);
  }

  void window_segment(std::uint64_t position, std::uint64_t length) override {
    if (!take_size()) throw vcdiff_error(vcdiff_error::source_error, "cannot read the source file");
    // What this window's copies can reach is read ahead of them when not in memory yet. Windows'
    // segments mostly overlap, and advising pages again costs a walk over them, so only what lies
    // outside the stretch advised so far is.
    if (position >= size_) return;
    const std::uint64_t end = position + std::min(length, size_ - position);
    if (end <= advised_from_ || position >= advised_to_) {
      file_->will_need(position, end);
      advised_from_ = position;
      advised_to_ = end;
    } else {
      file_->will_need(position, advised_from_);
      file_->will_need(advised_to_, end);
      advised_from_ = std::min(advised_from_, position);
      advised_to_ = std::max(advised_to_, end);
    }
  }

 private:
  explicit mapped_source(std::unique_ptr<qorv::filesystem::mapped_file> file)
      : file_(std::move(file)), size_(file_->mapped_size()) {}

  // Reads no further than the file now ends; it only ever shrinks here. False when it cannot tell.
  bool take_size() {
    std::uint64_t now = 0;
    if (!file_->current_size(now)) return false;
    size_ = std::min(size_, now);
    return true;
  }

  std::unique_ptr<qorv::filesystem::mapped_file> file_;
  std::uint64_t size_;
  std::uint64_t advised_from_ = 0;
  std::uint64_t advised_to_ = 0;
};

}  // namespace

class xdelta_patcher::impl {
 public:
  std::uint64_t patch(std::istream& source, std::istream& delta, std::ostream& output,
                      const progress_callback& progress, std::optional<std::uint64_t> output_limit) {
    // A file is mapped; any other stream is read through the bounded block cache.
    std::unique_ptr<vcdiff_source> from;
    if (!(from = mapped_source::map(source))) from = std::make_unique<source_cache>(source);
    std::uint64_t written = 0;
    vcdiff_decoder decoder(
        from.get(),
        [&](const std::uint8_t* data, std::size_t size) {
          output.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
          if (!output) throw vcdiff_error(vcdiff_error::output_error, "cannot write the output");
          written += size;
          if (progress) progress(written);
        },
        output_limit);
    std::vector<char> piece(kBlockSize);
    try {
      for (;;) {
        delta.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (delta.bad()) throw vcdiff_error(vcdiff_error::truncated, "cannot read the delta");
        const std::size_t got = static_cast<std::size_t>(delta.gcount());
        decoder.feed(reinterpret_cast<const std::uint8_t*>(piece.data()), got);
        if (got < piece.size()) break;
      }
      decoder.finish();
    } catch (const vcdiff_error& e) {
      QORV_LOG_ERROR("XDelta3 stream decode error %s %d\n", e.what(), static_cast<int>(e.status()));
      throw xdelta_exception(std::string("XDelta library error ") + e.what() + " " +
                             std::to_string(static_cast<int>(e.status())));
    }
    output.flush();
    if (!output) throw xdelta_exception("XDelta library error cannot write the output " +
                                        std::to_string(static_cast<int>(vcdiff_error::output_error)));
    return decoder.total_out();
  }
};

xdelta_patcher::xdelta_patcher() : impl_(std::make_unique<impl>()) {}
xdelta_patcher::~xdelta_patcher() = default;

std::uint64_t xdelta_patcher::patch(std::istream& source, std::istream& delta, std::ostream& output,
                                    const progress_callback& progress, std::optional<std::uint64_t> output_limit) {
  return impl_->patch(source, delta, output, progress, output_limit);
}

}  // namespace qorv::pipeline
