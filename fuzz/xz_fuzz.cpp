// xz decompression of a downloaded file: it decompresses or refuses with its own error, never
// writes past the output limit, reports progress that only grows, and what it answers as written
// is the output file's size.

#include <filesystem>
#include <fstream>
#include <stdexcept>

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
  return 0;
}
