#pragma once
// xz decompression: the chain stage `decompression_transfo` and the whole-file
// `xz_decompress_file`. Only .xz streams (one or several concatenated) are accepted; .lzma and raw
// data are refused. The stream must end properly: truncated input fails rather than yielding part
// of the data. Decoder memory is limited (kXzMemoryLimit) because the input is a download. One
// thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "filesystem/path.h"
#include "pipeline/capsule/buffered_stream.h"

namespace qorv::pipeline {

class file_reader;
class file_writer;

inline constexpr std::uint64_t kXzMemoryLimit = 256ull * 1024 * 1024;

// Receives the running count of decompressed bytes.
using progress_callback = std::function<void(std::uint64_t)>;

class xz_decompression : public buffered_stream {
 public:
  // xz_exception "Failed to initialize LZMA decompressor: ..." when liblzma refuses.
  explicit xz_decompression(std::uint64_t memory_limit = kXzMemoryLimit);
  ~xz_decompression() override;

  // Makes `size` bytes at `data` the pending input; they must stay valid until consumed.
  void feed(const std::uint8_t* data, std::size_t size);
  // No more input will come; xz_exception "Invalid state <n>" when called twice.
  void finish();
  // Runs the decoder once into the 1 MiB buffer. False when there was nothing to do (no input
  // pending while running, or the stream has ended); throws xz_exception on a decoder error,
  // and "...truncated/incomplete!" when finishing cannot reach the end of the stream.
  bool step();
  bool ended() const noexcept { return ended_; }
  bool finishing() const noexcept { return finishing_; }
  bool input_pending() const noexcept;
  std::uint64_t total_out() const noexcept;

  bool next() override { return step(); }

 private:
  struct decoder;
  std::unique_ptr<decoder> decoder_;
  bool finishing_ = false;
  bool ended_ = false;
  bool output_full_ = false;
  std::size_t room_ = kFirstRoom;  // bytes a step may decode
};

class decompression_transfo : public xz_decompression {
 public:
  // Only "xz" is known; capsule_exception "Unsupported compression" otherwise.
  decompression_transfo(const std::string& compression, std::shared_ptr<buffered_stream> upstream);
  // False when the upstream has nothing more for now; after end_of_input() the stream must end.
  bool next() override;
  void end_of_input() override;

 private:
  std::shared_ptr<buffered_stream> upstream_;
  bool upstream_done_ = false;
};

// Decompresses a whole .xz file into `output_path` and returns the bytes written. `progress` gets
// the running count; more output than `output_limit` fails (a decompression bomb). Leaves a
// partial output behind on failure: the caller owns the clean-up.
std::uint64_t xz_decompress_file(const qorv::filesystem::path& input_path,
                                 const qorv::filesystem::path& output_path,
                                 const progress_callback& progress = nullptr,
                                 std::optional<std::uint64_t> output_limit = std::nullopt);
// The same from the file open in `reader` into the one open in `writer`, which it closes.
std::uint64_t xz_decompress(file_reader& reader, file_writer& writer, const progress_callback& progress = nullptr,
                            std::optional<std::uint64_t> output_limit = std::nullopt);

}  // namespace qorv::pipeline
