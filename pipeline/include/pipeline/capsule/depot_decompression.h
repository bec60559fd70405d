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

#include "pipeline/download/depot_temporaries.h"

namespace qorv::pipeline {

// Expands the .xz download `name` of `temporaries` into a new file there and returns its name.
// Throws xz_exception or io_exception; the output is gone then. A failed removal of the input is
// only a warning.
std::string decompress(const depot_temporaries& temporaries, const std::string& name,
                       std::optional<std::uint64_t> expected_size, const std::function<void(std::uint64_t)>& progress);

// Applies the delta `delta_name` of `temporaries` to `source` (the cached depot) into a new file
// there, named like "1a2b-3c4d-5e6f-7a8b", and returns that name. Throws xdelta_exception or
// io_exception; the output is gone then. A failed removal of the delta is only a warning.
std::string patch_cached_depository(std::istream& source, const depot_temporaries& temporaries,
                                    const std::string& delta_name, std::optional<std::uint64_t> expected_size,
                                    const std::function<void(std::uint64_t)>& progress);

}  // namespace qorv::pipeline
