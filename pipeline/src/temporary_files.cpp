#include "temporary_files.h"

#include <system_error>
#include <vector>

#include "filesystem/directory_iterator.h"
#include "utils/log.h"

namespace qorv::pipeline::temporary_files {

bool is_temporary_of(const std::string& name, const target_test& is_target) {
  constexpr std::size_t suffix = 7;  // ".XXXXXX"
  if (name.size() <= suffix || name[name.size() - suffix] != '.') return false;
  for (std::size_t i = name.size() - suffix + 1; i < name.size(); ++i) {
    const char c = name[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) return false;
  }
  return is_target && is_target(name.substr(0, name.size() - suffix));
}

std::size_t remove_stale(const qorv::filesystem::path& folder, const target_test& is_target,
                         qorv::filesystem::file_time now) {
  std::vector<qorv::filesystem::path> stale;
  try {
    std::error_code ec;
    for (qorv::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; ++it) {
      const auto file = it->path();
      if (!is_temporary_of(file.filename().string(), is_target)) continue;
      std::error_code type_error;
      if (!qorv::filesystem::is_regular_file(file, type_error)) continue;
      if (now - qorv::filesystem::last_write_time(file) < stale_after) continue;
      stale.push_back(file);
    }
  } catch (const std::exception& e) {
    QORV_LOG_WARN("Cannot look for left-over temporary files in %s: %s\n", folder.string().c_str(), e.what());
  }
  std::size_t removed = 0;
  for (const auto& file : stale) {
    std::error_code ec;
    qorv::filesystem::remove(file, ec);
    if (ec) {
      QORV_LOG_WARN("Failed to remove left-over temporary file %s. Error code: %d Error message: %s\n",
                    file.string().c_str(), ec.value(), ec.message().c_str());
    } else {
      QORV_LOG_INFO("Removed left-over temporary file %s\n", file.string().c_str());
      ++removed;
    }
  }
  return removed;
}

}  // namespace qorv::pipeline::temporary_files
