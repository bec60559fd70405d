#pragma once
// qorv::pipeline::xdelta_patcher: applies a VCDIFF delta to a source stream, reading the delta in
// 16 KiB pieces and writing each target window as it is decoded. A source that is a file stream
// over a regular file is mapped read-only (its pages are the page cache's: shared, reclaimable);
// any other stream is read on request: a copy of kDirectCopy bytes or more straight into the
// target window, smaller ones through 16 KiB blocks (four at once when read in order) kept in a
// cache of at most kSourceCacheBytes. Memory of its own: that cache when used, plus the decoder's
// target window (at most 16 MiB) and the encoded window it collects, whatever the source's size.
// Stateless; any thread.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>

namespace qorv::pipeline {

class xdelta_patcher {
 public:
  static constexpr std::size_t kBlockSize = 16384;
  // The small copies' blocks: what one window's small copies touch stays held unless they are
  // scattered over more than this much. Large copies (a source read in order, as an update's delta
  // mostly is) never pass through it, so that the memory stays flat in the source's size.
  static constexpr std::size_t kSourceCacheBytes = 8u << 20;
  static constexpr std::size_t kDirectCopy = 4 * kBlockSize;
  // Receives the running count of target bytes written.
  using progress_callback = std::function<void(std::uint64_t)>;

  xdelta_patcher();
  ~xdelta_patcher();

  // Writes source + delta to `output`. xdelta_exception "XDelta library error <message> <status>"
  // when the delta is broken, needs missing source bytes, or would write more than `output_limit`;
  // "Failed to initialize XDelta3" when the source stream is unusable. Returns the bytes written.
  std::uint64_t patch(std::istream& source, std::istream& delta, std::ostream& output,
                      const progress_callback& progress = nullptr,
                      std::optional<std::uint64_t> output_limit = std::nullopt);

  class impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace qorv::pipeline
