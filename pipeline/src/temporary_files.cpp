#include "temporary_files.h"

#include <system_error>
#include <vector>

#include "filesystem/private_folder.h"
#include "utils/log.h"

namespace qorv::pipeline::temporary_files {

bool is_temporary_of(const std::string& name, const target_test& is_target) {
  if (!is_target) return false;
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string target = name.substr(0, dot);
  if (qorv::filesystem::is_replacement_name(target, name)) return is_target(target);
  constexpr std::size_t suffix = 7;  // ".XXXXXX"
  if (name.size() <= suffix || name[name.size() - suffix] != '.') return false;
  for (std::size_t i = name.size() - suffix + 1; i < name.size(); ++i) {
    const char c = name[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) return false;
  }
  return is_target(name.substr(0, name.size() - suffix));
}

std::size_t remove_stale(const qorv::filesystem::folder_handle& folder, const target_test& is_target,
                         qorv::filesystem::file_time now) {
  std::vector<std::string> stale;
  std::error_code ec;
  for (const std::string& name : folder.names(ec)) {
    if (!is_temporary_of(name, is_target)) continue;
    std::error_code look;
    if (folder.entry_type(name, look) != qorv::filesystem::file_type::regular) continue;
    const auto written = folder.last_write_time(name, look);
    if (look || now - written < stale_after) continue;
    stale.push_back(name);
  }
  if (ec) QORV_LOG_WARN("Cannot look for left-over temporary files: %s\n", ec.message().c_str());
  std::size_t removed = 0;
  for (const auto& name : stale) {
    std::error_code failed;
    folder.remove_file(name, failed);
    if (failed) {
      QORV_LOG_WARN("Failed to remove left-over temporary file %s. Error code: %d Error message: %s\n", name.c_str(),
                    failed.value(), failed.message().c_str());
    } else {
      QORV_LOG_INFO("Removed left-over temporary file %s\n", name.c_str());
      ++removed;
    }
  }
  return removed;
}

}  // namespace qorv::pipeline::temporary_files
