#pragma once
// qorv::pipeline::vcdiff_decoder: a streaming decoder of VCDIFF deltas (RFC 3284) with the
// additions of the common xdelta3 encoder: an application header in the file header (a delta it
// made from the decompressed content of a compressed file is refused there), a per-window Adler-32
// of the target (verified before the window reaches the sink), and LZMA secondary compression of
// the data, instruction and address sections (one xz stream per section kind continuing across
// windows, each window's part prefixed by its decoded size). Copies from earlier bytes of the same
// target window are decoded; custom code tables, windows whose segment is earlier target data
// (VCD_TARGET) and the Huffman secondary compressors are refused.
//
// Usage:
//   vcdiff_decoder decoder(&source, [&](const uint8_t* p, size_t n) { out.write(p, n); });
//   while (more) decoder.feed(piece, n);
//   decoder.finish();  // fails when the delta stops inside a header or window
//
// The decoder owns one target window (at most kMaxTargetWindow bytes) and the encoded window being
// collected; it writes each target window to the sink once decoded. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorv::pipeline {

// A decoding failure: `status` tells the kind, what() the details.
class vcdiff_error : public std::runtime_error {
 public:
  enum status_code : int {
    invalid_input = 1,   // the delta breaks the format or its own bounds
    unsupported = 2,     // a valid feature we do not decode
    source_error = 3,    // the source is missing, short or unreadable
    limit_exceeded = 4,  // more output than allowed
    truncated = 5,       // the delta ended early
    output_error = 6,    // the sink refused the bytes
  };
  vcdiff_error(status_code status, const std::string& what) : std::runtime_error(what), status_(status) {}
  status_code status() const noexcept { return status_; }

 private:
  status_code status_;
};

// The source file a delta copies from, read on request.
class vcdiff_source {
 public:
  virtual ~vcdiff_source() = default;
  // Copies `size` bytes at `offset` into `out`; throws vcdiff_error(source_error) when they are
  // not all there.
  virtual void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) = 0;
  // Called before the copies of a window whose source segment is `length` bytes at `position`.
  virtual void window_segment(std::uint64_t position, std::uint64_t length) {
    static_cast<void>(position);
    static_cast<void>(length);
  }
};

class vcdiff_decoder {
 public:
  static constexpr std::uint64_t kMaxTargetWindow = 1u << 24;
  using sink = std::function<void(const std::uint8_t* data, std::size_t size)>;

  // `source` may be null for deltas that copy only from their own target. `output_limit` bounds
  // the total output.
  vcdiff_decoder(vcdiff_source* source, sink out, std::optional<std::uint64_t> output_limit = std::nullopt);
  ~vcdiff_decoder();
  vcdiff_decoder(const vcdiff_decoder&) = delete;
  vcdiff_decoder& operator=(const vcdiff_decoder&) = delete;

  // Takes the next bytes of the delta and decodes every window they complete.
  void feed(const std::uint8_t* data, std::size_t size);
  // The delta is complete: vcdiff_error(truncated) when it ends inside the header or a window, or
  // holds no header at all.
  void finish();

  std::uint64_t total_out() const noexcept { return total_out_; }

 private:
  struct secondary;
  // Bytes every one of which the decoder writes before it reads them (the instructions must fill
  // a window, the LZMA stream a section), so growing it leaves them as they are: a zero fill
  // would be a second pass over each window.
  class window_bytes {
   public:
    void resize(std::size_t size) {
      if (size > capacity_) {
        bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        capacity_ = size;
      }
      size_ = size;
    }
    std::uint8_t* data() noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }

   private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };
  bool parse_header();
  bool decode_window();
  void run_instructions(const std::uint8_t* data, std::size_t data_len, const std::uint8_t* inst,
                        std::size_t inst_len, const std::uint8_t* addr, std::size_t addr_len,
                        std::uint64_t segment_length, std::uint64_t segment_position);

  vcdiff_source* source_;
  sink out_;
  std::optional<std::uint64_t> output_limit_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_pos_ = 0;
  bool header_done_ = false;
  bool has_secondary_ = false;
  std::unique_ptr<secondary> secondary_[3];
  window_bytes sections_[3];
  window_bytes target_;
  std::uint64_t total_out_ = 0;
};

}  // namespace qorv::pipeline
