/*
 * Keeps depot downloads and decoded copies in one subfolder of the data folder, reached through an
 * opened folder handle. Opening it creates the subfolder or, when it was already there, first
 * sweeps out old files. Creating a file hands back its fresh name, and that bare name is what
 * reading and removal take.
 */
#include "pipeline/depot_temporaries.h"

#include <chrono>
#include <vector>

#include "filesystem/data_folder.h"
#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "utils/log.h"

namespace qorv::pipeline {

namespace fs = qorv::filesystem;

namespace {

// Readable by all, as the capsules in the cache (which links a checked download in) are.
constexpr fs::perms kFilePerms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read;

// A live download or decode writes without a pause this long.
constexpr std::chrono::hours kLeftOverAfter{1};

// Sweeping is best effort: an entry that is not a regular file, or whose write time cannot be
// read, stays. The age decides, so a file written 59 minutes ago is kept and one written 61
// minutes ago goes.
void remove_left_overs(const fs::folder_handle& folder) {
  std::error_code ec;
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : folder.names(ec)) {
    std::error_code look;
    if (folder.entry_type(name, look) != fs::file_type::regular) continue;
    const auto written = folder.last_write_time(name, look);
    if (look || now - written < kLeftOverAfter) continue;
    if (folder.remove_file(name, look)) QORV_LOG_INFO("Removed left-over depot temporary %s\n", name.c_str());
  }
}

}  // namespace

// Null comes back with `ec` set when there is no data folder or the subfolder cannot be had.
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
  if (!made) remove_left_overs(*folder);
  ec.clear();
  return std::shared_ptr<const depot_temporaries>(new depot_temporaries(std::move(folder), data_folder / folder_name));
}

std::string depot_temporaries::fresh_name() { return fs::unique_path("%%%%-%%%%-%%%%-%%%%").string(); }

fs::file_handle depot_temporaries::create(std::string& name, std::error_code& ec) const {
  name = fresh_name();
  return folder_->create_file(name, kFilePerms, ec);
}

fs::file_handle depot_temporaries::open_for_reading(const std::string& name, std::error_code& ec) const {
  return folder_->open_file(name, ec);
}

// A failed removal is only logged, and the file is left for a later sweep.
void depot_temporaries::remove(const std::string& name) const {
  std::error_code ec;
  folder_->remove_file(name, ec);
  if (ec)
    QORV_LOG_WARN("Failed to remove depot temporary %s. Error code: %d Error message: %s\n",
                  path_of(name).string().c_str(), ec.value(), ec.message().c_str());
}

}  // namespace qorv::pipeline
