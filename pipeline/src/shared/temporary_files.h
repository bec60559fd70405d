#pragma once
// Temporaries that an atomic write leaves beside its target when its process dies before the
// rename, as the file layer names and recognises them (filesystem/temporary_file.h).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"

namespace qorv::pipeline::temporary_files {

using target_test = std::function<bool(const std::string& name)>;

// Removes the left-over temporaries of accepted targets directly in the opened `folder`
// (qorv::filesystem::remove_left_over_temporaries: regular files nobody wrote to for an hour).
// Answers how many were removed; each removal and any failure is logged, never thrown.
std::size_t remove_stale(const qorv::filesystem::folder_handle& folder, const target_test& is_target,
                         qorv::filesystem::file_time now);

}  // namespace qorv::pipeline::temporary_files
