#pragma once
// The errors of the pipeline storage. Look-ups that find nothing throw key_not_found or
// group_not_found (both storage_error); a usage, build id or depot name that selects nothing throws
// pipeline_file_storage_exception (an out_of_range, so generic callers can catch that; the
// pipeline itself catches it by name, so that an out_of_range of anything else is not taken for an
// unknown depot).

#include <stdexcept>
#include <string>

namespace qorv::pipeline {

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
