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
  // The preset's dictionary shrunk to the inputs' size: a preset's own (up to 4 MiB) costs more to
  // set up, per input, than the encoding, and changes nothing in the stream's framing.
  lzma_options_lzma lzma{};
  QORV_FUZZ_CHECK(!lzma_lzma_preset(&lzma, size > 1 ? data[1] % 4 : 0));
  lzma.dict_size = 1u << 16;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string packed(lzma_stream_buffer_bound(size), '\0');
  std::size_t packed_size = 0;
  QORV_FUZZ_CHECK(lzma_stream_buffer_encode(filters, check, nullptr, data, size,
                                            reinterpret_cast<std::uint8_t*>(packed.data()), &packed_size,
                                            packed.size()) == LZMA_OK);
  packed.resize(packed_size);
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
