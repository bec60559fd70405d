#pragma once

// Where this build put the programs the library starts: a source CMake generates
// (qorv_build_paths in cmake/QorvTargets.cmake), so that the library's sources compile the same
// in every clone.
namespace qorv::winapi::build_paths {
extern const char pac_eval[];  // qorv_pac_eval
}  // namespace qorv::winapi::build_paths
