// xz decompression of a downloaded file: it decompresses or refuses with its own error, never
// writes past the output limit, reports progress that only grows, and what it answers as written
// is the output file's size. Then the same bytes compressed by liblzma's own encoder (a check and a
// preset the input picks) decompress back to exactly those bytes, and with one bit of the stored
// check flipped they are refused.

#include <lzma.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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
  } catch (const qorv::pipeline::io_exception&) {
  }
  if (fs::exists(output)) QORV_FUZZ_CHECK(fs::file_size(output) <= kLimit);

  const lzma_check checks[] = {LZMA_CHECK_NONE, LZMA_CHECK_CRC32, LZMA_CHECK_CRC64, LZMA_CHECK_SHA256};
  const lzma_check check = checks[size > 0 ? data[0] % 4 : 1];
  const std::string packed = encode(data, size, size > 1 ? data[1] % 4 : 0, check);
  auto decompress = [&](const std::string& bytes) {
    qorv::fuzz::write_file(input, bytes);
    fs::remove(output, ignored);
    return qorv::pipeline::xz_decompress_file(qorv::filesystem::path(input.string()),
                                              qorv::filesystem::path(output.string()), nullptr, size);
  };
  QORV_FUZZ_CHECK(decompress(packed) == size);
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
    bool refused = false;
    try {
      decompress(flipped);
    } catch (const qorv::pipeline::xz_exception&) {
      refused = true;
    }
    QORV_FUZZ_CHECK(refused);
  }
  return 0;
}
