#include "pipeline/capsule/xdelta_patcher.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/capsule/vcdiff_decoder.h"
#include "utils/log.h"

namespace qorv::pipeline {

namespace {

// The source read in 16 KiB blocks on request. A few blocks are kept, indexed by block number, so
// that a delta copying back and forth near one place does not reread them.
class block_source : public vcdiff_source {
 public:
  static constexpr std::size_t kKept = 64;
  explicit block_source(std::istream& in) : in_(in), blocks_(kKept) {}

  void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override {
    while (size > 0) {
      const std::uint64_t number = offset / xdelta_patcher::kBlockSize;
      const std::size_t within = static_cast<std::size_t>(offset % xdelta_patcher::kBlockSize);
      const block& b = get(number);
      if (within >= b.size) throw vcdiff_error(vcdiff_error::source_error, "source file is shorter than the delta needs");
      const std::size_t n = std::min(size, b.size - within);
      std::memcpy(out, b.bytes.data() + within, n);
      out += n;
      offset += n;
      size -= n;
    }
  }

 private:
  struct block {
    std::uint64_t number = UINT64_MAX;
    std::size_t size = 0;
    std::array<std::uint8_t, xdelta_patcher::kBlockSize> bytes{};
  };

  const block& get(std::uint64_t number) {
    block& b = blocks_[number % kKept];
    if (b.number == number) return b;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(number * xdelta_patcher::kBlockSize));
    if (!in_) throw vcdiff_error(vcdiff_error::source_error, "cannot seek in the source file");
    in_.read(reinterpret_cast<char*>(b.bytes.data()), xdelta_patcher::kBlockSize);
    if (in_.bad()) throw vcdiff_error(vcdiff_error::source_error, "cannot read the source file");
    b.size = static_cast<std::size_t>(in_.gcount());
    b.number = number;
    return b;
  }

  std::istream& in_;
  std::vector<block> blocks_;
};

}  // namespace

class xdelta_patcher::impl {
 public:
  std::uint64_t patch(std::istream& source, std::istream& delta, std::ostream& output,
                      const progress_callback& progress, std::optional<std::uint64_t> output_limit) {
    source.clear();
    source.seekg(0);
    if (!source) throw xdelta_exception("Failed to initialize XDelta3");
    block_source blocks(source);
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
