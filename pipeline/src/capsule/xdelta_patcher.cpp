#include "pipeline/capsule/xdelta_patcher.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/capsule/vcdiff_decoder.h"
#include "utils/log.h"

namespace qorv::pipeline {

namespace {

// The source, read on request in runs of four 16 KiB blocks (one seek and one read each) and kept
// in a bounded cache. A window reaches at most 16 MiB of target, so the cache holds what one
// window's copies touch even when they are scattered over a large source, and a source up to its
// size stays whole across windows; beyond that the oldest run is dropped first. Runs are allocated
// as first needed: a small source costs only its own size.
class source_cache : public vcdiff_source {
 public:
  static constexpr std::size_t kRun = 4 * xdelta_patcher::kBlockSize;
  static constexpr std::size_t kRuns = xdelta_patcher::kSourceCacheBytes / kRun;

  explicit source_cache(std::istream& in) : in_(in) {
    in_.clear();
    in_.seekg(0, std::ios::end);
    const std::streamoff end = in_.tellg();
    if (!in_ || end < 0) throw xdelta_exception("Failed to initialize XDelta3");
    size_ = static_cast<std::uint64_t>(end);
    slot_of_.assign(static_cast<std::size_t>((size_ + kRun - 1) / kRun), kNone);
  }

  void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override {
    if (offset > size_ || size > size_ - offset)
      throw vcdiff_error(vcdiff_error::source_error, "source file is shorter than the delta needs");
    while (size > 0) {
      const std::uint64_t number = offset / kRun;
      const std::size_t within = static_cast<std::size_t>(offset % kRun);
      const std::uint8_t* run = number == last_number_ ? last_bytes_ : get(number);
      const std::size_t n = std::min(size, kRun - within);
      std::memcpy(out, run + within, n);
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
    std::uint32_t at = slot_of_[static_cast<std::size_t>(number)];
    if (at == kNone) {
      if (slots_.size() < kRuns) {
        at = static_cast<std::uint32_t>(slots_.size());
        slots_.push_back({UINT64_MAX, std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kRun])});  // filled by the read
      } else {
        at = next_victim_;
        next_victim_ = static_cast<std::uint32_t>((next_victim_ + 1) % kRuns);
        slot_of_[static_cast<std::size_t>(slots_[at].number)] = kNone;
        slots_[at].number = UINT64_MAX;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, size_ - number * kRun));
      in_.clear();
      in_.seekg(static_cast<std::streamoff>(number * kRun));
      if (!in_) throw vcdiff_error(vcdiff_error::source_error, "cannot seek in the source file");
      in_.read(reinterpret_cast<char*>(slots_[at].bytes.get()), static_cast<std::streamsize>(want));
      if (in_.bad()) throw vcdiff_error(vcdiff_error::source_error, "cannot read the source file");
      // The file shrank since its size was taken.
      if (static_cast<std::size_t>(in_.gcount()) != want)
        throw vcdiff_error(vcdiff_error::source_error, "source file is shorter than the delta needs");
      slots_[at].number = number;
      slot_of_[static_cast<std::size_t>(number)] = at;
    }
    last_number_ = number;
    last_bytes_ = slots_[at].bytes.get();
    return last_bytes_;
  }

  std::istream& in_;
  std::uint64_t size_ = 0;
  std::vector<std::uint32_t> slot_of_;  // run number -> slot, kNone when not held
  std::vector<slot> slots_;
  std::uint32_t next_victim_ = 0;
  std::uint64_t last_number_ = UINT64_MAX;
  const std::uint8_t* last_bytes_ = nullptr;
};

}  // namespace

class xdelta_patcher::impl {
 public:
  std::uint64_t patch(std::istream& source, std::istream& delta, std::ostream& output,
                      const progress_callback& progress, std::optional<std::uint64_t> output_limit) {
    source_cache blocks(source);
    std::uint64_t written = 0;
    vcdiff_decoder decoder(
        &blocks,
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
