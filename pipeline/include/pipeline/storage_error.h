#pragma once
// The errors of the pipeline storage. Look-ups that find nothing throw key_not_found or
// group_not_found (both storage_error); a usage, build id or depot name that selects nothing throws
// pipeline_file_storage_exception (an out_of_range, so generic callers can catch that; the
// pipeline itself catches it by name, so that an out_of_range of anything else is not taken for an
// unknown depot).

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qorv::pipeline {

// The error code the pipeline reports when a state file could not be written (a full disk, no
// inodes left): the update's road ends in it, its message naming the file and the cause.
inline constexpr std::int32_t state_not_written_error = 700;

class storage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Key <name> not found"
class key_not_found : public storage_error {
 public:
  using storage_error::storage_error;
};

// "Can't find access group <uuid>"
class group_not_found : public storage_error {
 public:
  using storage_error::storage_error;
};

// "Unsupported depository usage", "Unknown depository : <build id>",
// "<depot> : unknown depot in <build id>"
class pipeline_file_storage_exception : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

}  // namespace qorv::pipeline
