// xz decompression of a downloaded file: it decompresses or refuses with its own error, never
// writes past the output limit, reports progress that only grows, and what it answers as written
// is the output file's size; it gives exactly what liblzma's one-call decoder reads from the same
// bytes (concatenated streams and their padding, as the download's reader takes them), and refuses
// what that decoder refuses. Then the same bytes compressed by liblzma's own encoder (a check and a
// preset the input picks) decompress back to exactly those bytes under a limit of their size, are
// refused under one byte less, and with one bit of the stored check flipped or a byte after the
// stream they are refused.

#include <lzma.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "filesystem/path.h"
#include "fuzz_check.h"
#include "fuzz_machine_root.h"
#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/capsule/xz_decompression.h"

namespace fs = std::filesystem;

namespace {

// liblzma's encoding of the input with the preset the input picks, its dictionary shrunk to the
// inputs' size, on one encoder kept for every input: setting up a new one (a preset's dictionary
// is up to 4 MiB) cost more than the encoding. The stream's framing is liblzma's all the same.
std::string encode(const std::uint8_t* data, std::size_t size, std::uint32_t preset, lzma_check check) {
  static lzma_stream stream = LZMA_STREAM_INIT;  // lives to the end of the process
  lzma_options_lzma lzma{};
  QORV_FUZZ_CHECK(!lzma_lzma_preset(&lzma, preset));
  lzma.dict_size = 1u << 16;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
  QORV_FUZZ_CHECK(lzma_stream_encoder(&stream, filters, check) == LZMA_OK);
  std::string packed(lzma_stream_buffer_bound(size), '\0');
  stream.next_in = data;
  stream.avail_in = size;
  stream.next_out = reinterpret_cast<std::uint8_t*>(packed.data());
  stream.avail_out = packed.size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK && stream.avail_out > 0) ret = lzma_code(&stream, LZMA_FINISH);
  QORV_FUZZ_CHECK(ret == LZMA_STREAM_END);  // the bound leaves room for the whole stream
  packed.resize(packed.size() - stream.avail_out);
  return packed;
}

// liblzma's one-call decoder over the whole input, concatenated streams allowed: the bytes, or
// nothing when it refuses them or they decode to more than `limit`.
std::optional<std::string> reference_decode(const std::uint8_t* data, std::size_t size, std::size_t limit) {
  std::string out(limit + 1, '\0');
  std::uint64_t memlimit = qorv::pipeline::kXzMemoryLimit;
  std::size_t in_pos = 0, out_pos = 0;
  if (lzma_stream_buffer_decode(&memlimit, LZMA_CONCATENATED, nullptr, data, &in_pos, size,
                                reinterpret_cast<std::uint8_t*>(out.data()), &out_pos, out.size()) != LZMA_OK ||
      out_pos > limit)
    return std::nullopt;
  out.resize(out_pos);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = qorv::fuzz::own_machine_root();
  const fs::path input = root / "input.xz";
  const fs::path output = root / "output";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ignored;
  fs::remove(output, ignored);
  constexpr std::uint64_t kLimit = 1 << 20;
  std::uint64_t last_progress = 0;
  bool decoded_whole = false;
  try {
    const std::uint64_t written = qorv::pipeline::xz_decompress_file(
        qorv::filesystem::path(input.string()), qorv::filesystem::path(output.string()),
        [&](std::uint64_t done) {
          QORV_FUZZ_CHECK(done >= last_progress);
          last_progress = done;
        },
        kLimit);
    QORV_FUZZ_CHECK(written <= kLimit);
    QORV_FUZZ_CHECK(fs::file_size(output) == written);
    decoded_whole = true;
  } catch (const qorv::pipeline::io_exception&) {
  }
  if (fs::exists(output)) QORV_FUZZ_CHECK(fs::file_size(output) <= kLimit);
  const auto reference = reference_decode(data, size, kLimit);
  QORV_FUZZ_CHECK(decoded_whole == reference.has_value());
  if (reference) {
    std::ifstream got(output, std::ios::binary);
    QORV_FUZZ_CHECK(std::string(std::istreambuf_iterator<char>(got), std::istreambuf_iterator<char>()) == *reference);
  }

  const lzma_check checks[] = {LZMA_CHECK_NONE, LZMA_CHECK_CRC32, LZMA_CHECK_CRC64, LZMA_CHECK_SHA256};
  const lzma_check check = checks[size > 0 ? data[0] % 4 : 1];
  const std::string packed = encode(data, size, size > 1 ? data[1] % 4 : 0, check);
  auto decompress = [&](const std::string& bytes, std::uint64_t limit) {
    qorv::fuzz::write_file(input, bytes);
    fs::remove(output, ignored);
    return qorv::pipeline::xz_decompress_file(qorv::filesystem::path(input.string()),
                                              qorv::filesystem::path(output.string()), nullptr, limit);
  };
  // Refused: the bytes, with at most `limit` bytes of output allowed.
  auto refused = [&](const std::string& bytes, std::uint64_t limit) {
    try {
      decompress(bytes, limit);
    } catch (const qorv::pipeline::xz_exception&) {
      return true;
    }
    return false;
  };
  if (size > 0) QORV_FUZZ_CHECK(refused(packed, size - 1));
  // Whatever follows a stream is a stream of its own or padding: a lone byte is neither.
  QORV_FUZZ_CHECK(refused(packed + std::string(1, '\0'), size));
  QORV_FUZZ_CHECK(decompress(packed, size) == size);
  std::ifstream back(output, std::ios::binary);
  const std::string decoded((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
  QORV_FUZZ_CHECK(decoded == std::string(reinterpret_cast<const char*>(data), size));
  if (check != LZMA_CHECK_NONE && size > 0) {  // an empty stream has no block, so no check
    // The check sits just before the index: the stream footer (12 bytes) and the index follow it.
    lzma_stream_flags footer{};
    QORV_FUZZ_CHECK(lzma_stream_footer_decode(&footer, reinterpret_cast<const std::uint8_t*>(packed.data()) +
                                                           packed.size() - LZMA_STREAM_HEADER_SIZE) == LZMA_OK);
    const std::size_t check_end = packed.size() - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
    std::string flipped = packed;
    flipped[check_end - 1] ^= 0x01;
    QORV_FUZZ_CHECK(refused(flipped, size));
  }
  return 0;
}
