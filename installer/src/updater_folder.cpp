// The updater folder prepared: made afresh under the installation lock, or secured as it is.
#include <chrono>
#include <memory>
#include <system_error>

#include "filesystem/data_folder.h"
#include "filesystem/directory_iterator.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "installer/process_data_folder.h"
#include "installer/updater_launch.h"
#include "qorv_util/installation_lock.h"
#include "qorv_util/windows_filesystem_utils.h"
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
    // The name never stands free: users may make folders in ProgramData, and one that took it
    // between a removal and the making would be the folder the record and the pipeline use. The
    // new folder is made under a random name and exchanged into place; whatever stood there (a
    // link as itself) is then removed through the opened ProgramData.
    std::error_code ec;
    const fs::folder_handle parent = fs::create_directories_no_follow(target.parent_path(), fs::kDataFolderPerms, ec);
    const std::string name = target.filename().string();
    if (parent && parent.entry_type(name, ec) == fs::file_type::not_found)
      QORV_LOG_WARN("Nothing is removed during fixing updater folder permissions. Err: %d", ec.value());
    fs::folder_handle fresh_folder = parent ? parent.make_fresh_folder(name, fs::kDataFolderPerms, ec) : fs::folder_handle();
    if (!fresh_folder) {
      QORV_LOG_ERROR("Cannot make the updater folder afresh: %s", fs::error_text(ec).c_str());
      return false;
    }
    // The folder the process held before is gone from the name: its next process_data_folder()
    // finds the one made here, private, and takes it.
    return util::platform::secure_existing_path(folder);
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
