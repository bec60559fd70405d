// xz decompression: the transform chain's stage and the whole-file decompression.
#include "pipeline/capsule/xz_decompression.h"

#include <lzma.h>

#include <string>

#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/capsule/file_handler.h"

namespace qorv::pipeline {

namespace {

// Decodes .xz data piece by piece through liblzma, either as a stage that pulls from an upstream
// or straight from a reader to a writer. Both ways run the same cycle: feed() lends the decoder
// some input, repeated step() calls leave each decoded piece in buffer_, and finish() announces
// that no input will follow. The flags finishing_, output_full_ and ended_ carry over between
// these calls and decide whether another step can do anything.
constexpr std::size_t kBlockSize = 1048576;

[[noreturn]] void throw_step_error(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      throw xz_exception("LZMA Decompressor: Memory allocation failed!");
    case LZMA_MEMLIMIT_ERROR:
      throw xz_exception("LZMA Decompressor: Memory usage limit reached!");
    case LZMA_FORMAT_ERROR:
      throw xz_exception("LZMA Decompressor: File format not recognized, ensure this is a .xz file!");
    case LZMA_OPTIONS_ERROR:
      throw xz_exception("LZMA Decompressor: File contained unsupported compressor options!");
    case LZMA_DATA_ERROR:
      throw xz_exception("LZMA Decompressor: File data is corrupted!");
    case LZMA_BUF_ERROR:
      throw xz_exception("LZMA Decompressor: File data is truncated/incomplete!");
    default:
      throw xz_exception("LZMA Decompressor: Internal bug/error encountered!");
  }
}

}  // namespace

struct xz_decompression::decoder {
  lzma_stream stream = LZMA_STREAM_INIT;
  ~decoder() { lzma_end(&stream); }
};

xz_decompression::xz_decompression(std::uint64_t memory_limit)
    : buffered_stream(kBlockSize), decoder_(std::make_unique<decoder>()) {
  // The stored integrity check is verified: a flipped bit in a download must not pass as data.
  const lzma_ret ret = lzma_stream_decoder(&decoder_->stream, memory_limit, LZMA_CONCATENATED);
  // With LZMA_CONCATENATED, LZMA_STREAM_END comes back only after LZMA_FINISH was given, so ended_
  // cannot be set before finish() is called. Going over memory_limit shows up while decoding, in
  // step(), not here.
  if (ret == LZMA_OK) return;
  if (ret == LZMA_MEM_ERROR)
    throw xz_exception("Failed to initialize LZMA decompressor: could not allocate memory required!");
  if (ret == LZMA_OPTIONS_ERROR)
    throw xz_exception("Failed to initialize LZMA decompressor: options error encountered!");
  throw xz_exception("Failed to initialize LZMA decompressor: internal bug/error encountered!");
}

xz_decompression::~xz_decompression() = default;

// Keeps the pointer without copying, so data must stay valid until the decoder has used it.
// Calling again while avail_in is above zero would drop the unread rest.
void xz_decompression::feed(const std::uint8_t* data, std::size_t size) {
  decoder_->stream.next_in = data;
  decoder_->stream.avail_in = size;
}

void xz_decompression::finish() {
  if (finishing_) throw xz_exception("Invalid state " + std::to_string(static_cast<int>(LZMA_FINISH)));
  finishing_ = true;
}

bool xz_decompression::input_pending() const noexcept { return decoder_->stream.avail_in > 0 || output_full_; }

std::uint64_t xz_decompression::total_out() const noexcept { return decoder_->stream.total_out; }

// Runs lzma_code() once. True may come with an empty buffer_, for instance after input that held
// just header bytes; false means that more input is needed or the stream has ended.
bool xz_decompression::step() {
  lzma_stream& s = decoder_->stream;
  // A full output buffer may leave decoded bytes inside liblzma even when no input is left.
  if (ended_ || (!finishing_ && s.avail_in == 0 && !output_full_)) return false;
  // The room for decoded bytes doubles, up to kBlockSize, each time a step fills it.
  if (output_full_) room_ = std::min(kBlockSize, room_ * 2);
  buffer_.resize(room_);
  s.next_out = buffer_.data();
  s.avail_out = buffer_.size();
  const std::size_t in_before = s.avail_in;
  const lzma_ret ret = lzma_code(&s, finishing_ ? LZMA_FINISH : LZMA_RUN);
  // Cuts the buffer to what was decoded: with room_ at 65536 and avail_out left at 60000, 5536
  // bytes remain.
  buffer_.resize(room_ - s.avail_out);
  output_full_ = s.avail_out == 0;
  if (ret == LZMA_STREAM_END) {
    ended_ = true;
    return true;
  }
  if (ret != LZMA_OK) throw_step_error(ret);
  // Finishing with all input used and nothing more coming out: the stream stops short.
  if (finishing_ && buffer_.empty() && s.avail_in == in_before)
    throw_step_error(LZMA_BUF_ERROR);
  return true;
}

decompression_transfo::decompression_transfo(const std::string& compression,
                                             std::shared_ptr<buffered_stream> upstream)
    : upstream_(std::move(upstream)) {
  if (compression != "xz") throw capsule_exception("Unsupported compression");
}

void decompression_transfo::end_of_input() {
  upstream_->end_of_input();
  upstream_done_ = true;
}

// False means either that the stream has ended or that upstream has nothing yet; end_of_input()
// sets upstream_done_, which makes an empty upstream final. True can come with no data when the
// stream ends.
bool decompression_transfo::next() {
  for (;;) {
    if (ended()) return false;
    // Pending work goes before the upstream call, since feed() replaces the input pointer and the
    // upstream buffer it refers to may change.
    if (input_pending()) {
      step();
      if (!buffer_.empty() || ended()) return true;
      continue;
    }
    if (upstream_->next()) {
      feed(upstream_->data(), upstream_->size());
      continue;
    }
    if (!upstream_done_) return false;
    // All input is in: drain the decoder; step() fails when the stream stops short.
    if (!finishing()) finish();
    step();
    if (!buffer_.empty() || ended()) return true;
  }
}

std::uint64_t xz_decompress_file(const qorv::filesystem::path& input_path,
                                 const qorv::filesystem::path& output_path,
                                 const progress_callback& progress,
                                 std::optional<std::uint64_t> output_limit) {
  file_reader reader(input_path, kBlockSize);
  file_writer writer(output_path);
  return xz_decompress(reader, writer, progress, output_limit);
}

std::uint64_t xz_decompress(file_reader& reader, file_writer& writer, const progress_callback& progress,
                            std::optional<std::uint64_t> output_limit) {
  xz_decompression decoder;
  auto drain = [&] {
    while (decoder.step()) {
      // Checked before the write, so a piece that crosses the limit is not written: with a limit
      // of 100, a step that brings the total to 150 throws, while exactly 100 passes.
      if (output_limit && decoder.total_out() > *output_limit)
        throw xz_exception("LZMA Decompressor: Output is larger than expected!");
      if (progress) progress(decoder.total_out());
      writer.write(decoder.data(), decoder.size());
    }
  };
  while (reader.read(kBlockSize) && reader.next()) {
    decoder.feed(reader.data(), reader.size());
    drain();
  }
  decoder.finish();
  drain();
  if (!decoder.ended()) throw xz_exception("LZMA Decompressor: File data is truncated/incomplete!");
  writer.close();
  return decoder.total_out();
}

}  // namespace qorv::pipeline
