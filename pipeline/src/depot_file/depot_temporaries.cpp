// The folder a depot's download and what is decoded from it live in until they are checked.
#include "pipeline/depot_file/depot_temporaries.h"

#include <chrono>

#include "filesystem/data_folder.h"
#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "shared/temporary_files.h"
#include "utils/log.h"

namespace qorv::pipeline {

namespace fs = qorv::filesystem;

namespace {

// Readable by all, as the capsules in the cache (which links a checked download in) are.
constexpr fs::perms kFilePerms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read;

// The one target the folder's files are temporaries of: each is "depot.<12 hex digits>", the file
// layer's temporary name (filesystem/temporary_file.h), so its recogniser and left-over cleaner
// serve this folder too. A file here is never kept under the target: it is removed once used.
constexpr const char* kTarget = "depot";

}  // namespace

std::shared_ptr<const depot_temporaries> depot_temporaries::open(const std::shared_ptr<const fs::folder_handle>& data,
                                                                 const fs::path& data_folder, std::error_code& ec) {
  if (!data || !*data) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return nullptr;
  }
  bool made = false;
  auto folder = std::make_shared<const fs::folder_handle>(
      data->create_folder(folder_name, fs::kDataFolderPerms, made, ec));
  if (!*folder) return nullptr;
  // A live download or decode writes without a pause of an hour; what a killed run left goes.
  if (!made) temporary_files::remove_stale(*folder, [](const std::string& target) { return target == kTarget; },
                                           std::chrono::system_clock::now());
  ec.clear();
  return std::shared_ptr<const depot_temporaries>(new depot_temporaries(std::move(folder), data_folder / folder_name));
}

std::string depot_temporaries::fresh_name() {
  return fs::unique_path(std::string(kTarget) + "." + std::string(12, '%')).string();
}

fs::file_handle depot_temporaries::create(std::string& name, std::error_code& ec) const {
  name = fresh_name();
  return folder_->create_file(name, kFilePerms, ec);
}

fs::file_handle depot_temporaries::open_for_reading(const std::string& name, std::error_code& ec) const {
  return folder_->open_file(name, ec);
}

void depot_temporaries::remove(const std::string& name) const {
  std::error_code ec;
  folder_->remove_file(name, ec);
  if (ec)
    QORV_LOG_WARN("Failed to remove depot temporary %s. Error code: %d Error message: %s\n",
                  path_of(name).string().c_str(), ec.value(), ec.message().c_str());
}

}  // namespace qorv::pipeline
