#pragma once
// Turning a downloaded .xz file or VCDIFF delta into the depot's capsule, for the depot download
// job. Both stream, report progress in decoded bytes, refuse more output than the depot's expected
// size, remove their partial output on any failure and remove the downloaded input on success.
// Called on the download job's completion thread.

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>

#include "filesystem/path.h"

namespace qorv::pipeline {

// Expands `path` (an .xz download) into `path` with its extension replaced by "decompressed".
// Throws xz_exception or io_exception; the output is gone then. A failed removal of the input is
// only a warning.
qorv::filesystem::path decompress(const qorv::filesystem::path& path, std::optional<std::uint64_t> expected_size,
                                  const std::function<void(std::uint64_t)>& progress);

// Applies the delta at `delta_path` to `source` (the cached depot) into a new file of the temporary
// folder named like "1a2b-3c4d-5e6f-7a8b", which it returns. Throws xdelta_exception or
// io_exception; the output is gone then. A failed removal of the delta is only a warning.
qorv::filesystem::path patch_cached_depository(std::istream& source, const qorv::filesystem::path& delta_path,
                                               std::optional<std::uint64_t> expected_size,
                                               const std::function<void(std::uint64_t)>& progress);

}  // namespace qorv::pipeline
