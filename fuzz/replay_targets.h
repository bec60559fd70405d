#pragma once
// The fuzz targets of the replay program (fuzz/CMakeLists.txt generates the table): each target's
// entry point, renamed for it, by the target's name.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qorv::fuzz {

struct ReplayTarget {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

const std::vector<ReplayTarget>& replay_targets();

}  // namespace qorv::fuzz
