#pragma once
// Temporaries that an atomic write leaves beside its target when its process dies before the
// rename: "<target>.<12 hex digits>" (qorv::filesystem::replace_file_at) and, from earlier builds,
// "<target>.XXXXXX".

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"

namespace qorv::pipeline::temporary_files {

using target_test = std::function<bool(const std::string& name)>;

// Temporaries not written to for this long are left over: a live writer writes without pause.
inline constexpr std::chrono::hours stale_after{1};

// True for a temporary of a target that `is_target` accepts.
bool is_temporary_of(const std::string& name, const target_test& is_target);

// Removes the stale temporaries of accepted targets directly in the opened `folder` (regular
// files only, looked at and removed through the folder); one that was written to within
// `stale_after` of `now` is kept, since another process sharing the folder may be writing it.
// Answers how many were removed; failures are logged, never thrown.
std::size_t remove_stale(const qorv::filesystem::folder_handle& folder, const target_test& is_target,
                         qorv::filesystem::file_time now);

}  // namespace qorv::pipeline::temporary_files
