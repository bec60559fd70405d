#pragma once
// One access group as the storage records it, and one whose time stamp or content is fetched.

#include <cstdint>
#include <string>

namespace qorv::pipeline {

struct access_group_info {
  std::string uuid;              // equal to its map key; empty in the "none" record
  uint64_t last_modified = 0;    // 0 until a stamp has been recorded

  friend bool operator==(const access_group_info&, const access_group_info&) = default;
};

// One access group whose time stamp or content is fetched: the build whose application group it
// is, or an empty build id for an additional group.
struct access_group_def {
  std::string uuid;
  std::string build_id;

  friend bool operator==(const access_group_def&, const access_group_def&) = default;
};

}  // namespace qorv::pipeline
