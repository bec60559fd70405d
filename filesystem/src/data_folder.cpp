#include "filesystem/data_folder.h"

#include <map>
#include <mutex>
#include <new>

#include "filesystem/private_folder.h"
#include "native.h"
#include "utils/log.h"

namespace qorv::filesystem {
namespace {

std::mutex& opened_lock() {
  static std::mutex lock;
  return lock;
}

// The folders opened so far, by their path as given.
std::map<std::string, std::shared_ptr<const folder_handle>>& opened() {
  static std::map<std::string, std::shared_ptr<const folder_handle>> folders;
  return folders;
}

std::shared_ptr<const folder_handle> open_fresh(const path& p, std::error_code& ec, std::string* moved_aside,
                                                int* attempts) {
  const folder_handle parent = create_directories_no_follow(p.parent_path(), kDataFolderPerms, ec);
  if (!parent) return nullptr;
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
    const std::string key = p.string();
    if (const auto found = folders.find(key); found != folders.end()) {
      // Still the folder at the name and still private: a folder removed, renamed or opened to
      // others since is not used again.
      const folder_handle parent = open_folder_no_follow(p.parent_path(), ec);
      const folder_handle named = parent ? parent.open_folder(p.filename().string(), ec) : folder_handle();
      if (named && same_folder(named, *found->second) && is_private_folder(found->second->get())) {
        ec.clear();
        return found->second;
      }
      folders.erase(found);
    }
    auto folder = open_fresh(p, ec, moved_aside, attempts);
    if (folder) folders.emplace(key, folder);
    return folder;
  } catch (const std::bad_alloc&) {
    ec = detail::win32_error(detail::kErrorNotEnoughMemory);
    return nullptr;
  }
}

}  // namespace qorv::filesystem
