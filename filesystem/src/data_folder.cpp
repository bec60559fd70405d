// The product's data folder, with one owner per process that hands out the opened folder.
#include "filesystem/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "filesystem/private_folder.h"
#include "native.h"
#include "utils/log.h"
#include "winapi/machine_root.h"

namespace qorv::filesystem {
namespace {

std::mutex& opened_lock() {
  static std::mutex lock;
  return lock;
}

// A data folder opened, and what it is: a later call compares what its name gives with this.
struct held_folder {
  std::shared_ptr<const folder_handle> folder;
  dev_t device = 0;
  ino_t inode = 0;
  std::string linux_path;  // what its path was mapped to when it was opened
};

// The folders opened so far, by the machine root and the path they were asked for (a test's
// machine root changes what "C:\ProgramData" is): a later call maps nothing again (the mapping
// walks from the drive), it looks at the name the folder was opened at.
std::map<std::string, held_folder>& opened() {
  static std::map<std::string, held_folder> folders;
  return folders;
}

// Whether `held` is still the folder at the name it was opened at and still private, in one look
// at the name: its entry itself (a link there is not followed, and is no folder) is that very
// folder, owned by root or this user and nobody else's to write. A process asks at each use; a walk from the drive
// down cost about a dozen calls a time. The folders on the way are looked up as a path: whatever
// leads there, what is given is the folder held, never what the path reaches (the first open walks
// without following anything).
bool still_at_its_name(const held_folder& held) {
  struct stat st {};
  return ::fstatat(AT_FDCWD, held.linux_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         st.st_dev == held.device && st.st_ino == held.inode && detail::owned_and_unshared(st);
}

// Whether the folder at `name` of `parent` is the product's own opened up (root's or this user's,
// its group or others may write to it: an older build's bits, a hand's chmod) and holds anything,
// or cannot be listed. What the installed build keeps there (the installation record, the
// pipeline's state) can no longer be trusted, and moving it aside would start the product afresh
// over what is installed: it stays as it is, for an administrator. Another user's folder is hers
// (nobody but root gives a folder away), and nothing of the product's was ever written into one.
bool is_opened_up_product_folder(const folder_handle& parent, const std::string& name) {
  std::error_code ec;
  const folder_handle there = parent.open_folder(name, ec);
  struct stat st {};
  if (!there || ::fstat(there.get(), &st) != 0) return false;
  const bool ours = st.st_uid == ::geteuid() || st.st_uid == 0;
  if (!ours || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  const std::vector<std::string> names = there.names(ec);
  return ec || !names.empty();
}

std::shared_ptr<const folder_handle> open_fresh(const path& p, std::error_code& ec, std::string* moved_aside,
                                                int* attempts) {
  const folder_handle parent = create_directories_no_follow(p.parent_path(), kDataFolderPerms, ec);
  if (!parent) return nullptr;
  if (is_opened_up_product_folder(parent, p.filename().string())) {
    QORV_LOG_ERROR("The data folder '%s' is the product's own but its group or others may write to it: what it "
                   "holds cannot be trusted, so it is not used and left as it is (an administrator who has checked "
                   "it takes the group's and others' write bits away)\n",
                   p.string().c_str());
    ec = detail::win32_error(detail::kErrorAccessDenied);
    return nullptr;
  }
  // What someone else put at the name stays for them, unread, under the random name it was swapped
  // to; the product starts afresh.
  bool made = false;
  std::string aside;
  folder_handle folder = take_private_folder_at(parent.get(), p.filename().string(), ".untrusted-", made, aside, ec, attempts);
  if (!aside.empty()) {
    // Said once, here, for every opener of the process.
    QORV_LOG_WARN("The data folder '%s' was not the product's own: moved aside as '%s'\n", p.string().c_str(),
                  aside.c_str());
    if (moved_aside != nullptr) *moved_aside = aside;
  }
  if (!folder) return nullptr;
  return std::make_shared<const folder_handle>(std::move(folder));
}

}  // namespace

std::shared_ptr<const folder_handle> open_data_folder(const path& p, std::error_code& ec, std::string* moved_aside,
                                                      int* attempts) {
  if (attempts != nullptr) *attempts = 0;
  try {
    const std::lock_guard<std::mutex> guard(opened_lock());
    auto& folders = opened();
    const std::string key = winapi::machine_root().native() + '\n' + p.string();
    if (const auto found = folders.find(key); found != folders.end()) {
      // A folder removed, renamed or opened to others since is not used again.
      if (still_at_its_name(found->second)) {
        ec.clear();
        return found->second.folder;
      }
      folders.erase(found);
    }
    auto folder = open_fresh(p, ec, moved_aside, attempts);
    struct stat st {};
    if (!folder || ::fstat(folder->get(), &st) != 0) return folder;
    // Folders no longer at their names (a machine root since removed) are not kept open for ever.
    std::erase_if(folders, [](const auto& entry) { return !still_at_its_name(entry.second); });
    folders.emplace(key, held_folder{folder, st.st_dev, st.st_ino, detail::to_linux(p)});
    return folder;
  } catch (const std::bad_alloc&) {
    ec = detail::win32_error(detail::kErrorNotEnoughMemory);
    return nullptr;
  }
}

}  // namespace qorv::filesystem
