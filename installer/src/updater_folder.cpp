#include <chrono>
#include <system_error>

#include "filesystem/directory_iterator.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "installer/updater_launch.h"
#include "util/installation_lock.h"
#include "util/windows_filesystem_utils.h"
#include "utils/log.h"

namespace qorv::installer {

namespace fs = qorv::filesystem;

bool fix_folder_permissions(const std::string& folder, bool fresh) {
  const fs::path target(folder);
  if (fresh) {
    // The folder holds the installation record and journal: never removed under a running
    // installation, which would lose what it has recorded.
    const util::installation_lock lock(std::chrono::milliseconds(0), "updater folder preparation");
    if (!lock.held()) return false;
    // A link in its place goes itself, never what it points at; one on the way removes nothing.
    std::error_code ec;
    const std::uintmax_t removed = fs::remove_all_no_follow(target, ec);
    if (!ec && removed == 0) {
      QORV_LOG_WARN("Nothing is removed during fixing updater folder permissions. Err: %d", ec.value());
    }
    // Fails when the folder (or anything planted in its place since) is still there.
    return util::platform::create_secure_folder(folder);
  }

  std::error_code ec;
  // A link in its place or on its way is never secured.
  if (fs::type_no_follow(target, ec) != fs::file_type::directory) {
    QORV_LOG_ERROR("Cannot fix updater folder on update! It doesn't exist or it is a symlink/junction");
    return false;
  }
  if (!util::platform::secure_existing_path(folder)) {
    QORV_LOG_ERROR("Cannot fix updater folder! Error occured during applying permissions!");
    return false;
  }
  if (fs::is_symlink(target, ec)) {
    QORV_LOG_ERROR("Cannot fix updater folder! It is still a symlink!");
    return false;
  }
  return true;
}

}  // namespace qorv::installer
