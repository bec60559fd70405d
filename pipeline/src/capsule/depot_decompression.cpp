#include "pipeline/capsule/depot_decompression.h"

#include <fstream>
#include <system_error>

#include "filesystem/native_path.h"
#include "filesystem/operations.h"
#include "pipeline/capsule/capsule_exceptions.h"
#include "pipeline/capsule/vcdiff_decoder.h"
#include "pipeline/capsule/xdelta_patcher.h"
#include "pipeline/capsule/xz_decompression.h"
#include "utils/log.h"

namespace qorv::pipeline {

namespace {

void remove_with_warning(const qorv::filesystem::path& path) {
  std::error_code ec;
  qorv::filesystem::remove(path, ec);
  if (ec)
    QORV_LOG_WARN("Failed to remove compressed local file %s. Error code: %d Error message: %s",
                  path.string().c_str(), ec.value(), ec.message().c_str());
}

}  // namespace

qorv::filesystem::path decompress(const qorv::filesystem::path& path, std::optional<std::uint64_t> expected_size,
                                  const std::function<void(std::uint64_t)>& progress) {
  qorv::filesystem::path output = path;
  output.replace_extension("decompressed");
  try {
    xz_decompress_file(path, output, progress, expected_size);
  } catch (const xz_exception& e) {
    QORV_LOG_ERROR("Exception during XZ decompression: %s", e.what());
    remove_with_warning(output);
    throw;
  } catch (...) {
    // A failed open or write leaves a partial output too; it must not outlive the attempt.
    remove_with_warning(output);
    throw;
  }
  remove_with_warning(path);
  return output;
}

qorv::filesystem::path patch_cached_depository(std::istream& source, const qorv::filesystem::path& delta_path,
                                               std::optional<std::uint64_t> expected_size,
                                               const std::function<void(std::uint64_t)>& progress) {
  QORV_LOG_DEBUG("Unpacking differential download");
  const qorv::filesystem::path output =
      qorv::filesystem::temp_directory_path() / qorv::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%");
  try {
    {
      std::ifstream delta(qorv::filesystem::native_path(delta_path), std::ios::binary);
      if (!delta) throw io_exception("Failed to open file");
      std::ofstream out(qorv::filesystem::native_path(output), std::ios::binary | std::ios::trunc);
      if (!out) throw io_exception("Failed to open file");
      const std::uint64_t written = xdelta_patcher().patch(source, delta, out, progress, expected_size);
      // A delta cut between two windows is still well formed; only the size tells.
      if (expected_size && written != *expected_size)
        throw xdelta_exception("XDelta library error output is shorter than expected " +
                               std::to_string(static_cast<int>(vcdiff_error::truncated)));
      out.close();
      if (!out) throw io_exception("Write error:" + std::to_string(EIO));
    }
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Exception during XDelta3 patching: %s", e.what());
    std::error_code ec;
    qorv::filesystem::remove(output, ec);
    throw;
  } catch (...) {
    QORV_LOG_ERROR("General exception during XDelta3 patching");
    std::error_code ec;
    qorv::filesystem::remove(output, ec);
    throw xdelta_exception("Caught general exception during XDelta3 patching");
  }
  std::error_code ec;
  qorv::filesystem::remove(delta_path, ec);
  if (ec)
    QORV_LOG_WARN("Failed to remove differential local file %s. Error code: %d Error message: %s",
                  delta_path.string().c_str(), ec.value(), ec.message().c_str());
  return output;
}

}  // namespace qorv::pipeline
