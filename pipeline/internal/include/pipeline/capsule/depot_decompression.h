#pragma once
// Turning a downloaded .xz file or VCDIFF delta into the depot's capsule, for the depot download
// job. Both read the download and write a new file of the depot temporaries' folder only through
// that opened folder, stream, report progress in decoded bytes, refuse more output than the depot's
// expected size, remove their partial output on any failure and remove the downloaded input on
// success. Called on the download job's completion thread.

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>

#include "pipeline/depot_file/depot_temporary_file.h"

namespace qorv::pipeline {

// Expands the .xz download `download` into a new file of its folder and returns that file.
// Throws xz_exception or io_exception; the output is gone then. A failed removal of the input is
// only a warning.
depot_temporary_file decompress(const depot_temporary_file& download, std::optional<std::uint64_t> expected_size,
                      const std::function<void(std::uint64_t)>& progress);

// Applies the delta `delta` to `source` (the cached depot) into a new file of the delta's folder,
// named like "1a2b-3c4d-5e6f-7a8b", and returns that file. Throws xdelta_exception or
// io_exception; the output is gone then. A failed removal of the delta is only a warning.
depot_temporary_file patch_cached_depository(std::istream& source, const depot_temporary_file& delta,
                                   std::optional<std::uint64_t> expected_size,
                                   const std::function<void(std::uint64_t)>& progress);

}  // namespace qorv::pipeline
