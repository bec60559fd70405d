// Temporaries that a dead process's atomic write left beside its target, found and removed.
#include "shared/temporary_files.h"

#include <system_error>

#include "filesystem/temporary_file.h"
#include "utils/log.h"

namespace qorv::pipeline::temporary_files {

std::size_t remove_stale(const qorv::filesystem::folder_handle& folder, const target_test& is_target,
                         qorv::filesystem::file_time now) {
  std::error_code ec;
  const auto removed = qorv::filesystem::remove_left_over_temporaries(folder, is_target, now, ec);
  for (const auto& name : removed) QORV_LOG_INFO("Removed left-over temporary file %s\n", name.c_str());
  if (ec) QORV_LOG_WARN("Cannot remove every left-over temporary file: %d: %s\n", ec.value(), ec.message().c_str());
  return removed.size();
}

}  // namespace qorv::pipeline::temporary_files
