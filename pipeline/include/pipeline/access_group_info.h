#pragma once
// One access group as the storage records it.

#include <cstdint>
#include <string>

namespace qorv::pipeline {

struct access_group_info {
  std::string uuid;              // equal to its map key; empty in the "none" record
  uint64_t last_modified = 0;    // 0 until a stamp has been recorded

  friend bool operator==(const access_group_info&, const access_group_info&) = default;
};

}  // namespace qorv::pipeline
