// The product's data folder as the installer reaches the installation record and its journal.
#include "record_folder.h"

#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "filesystem/data_folder.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/path.h"
#include "filesystem/private_folder.h"
#include "filesystem/temporary_file.h"
#include "utils/log.h"

namespace qorv::installer::detail {

namespace fs = qorv::filesystem;

record_folder::record_folder(const std::string& record_path, std::shared_ptr<const fs::folder_handle> data_folder)
    : record_path_(record_path), folder_(std::move(data_folder)) {
  const fs::path record(record_path);
  const fs::path folder = record.parent_path();
  record_name_ = record.filename().string();
  if (folder_ && *folder_) return;
  std::error_code ec;
  // The process's one owner of the data folder: a foreign folder there is moved aside before the
  // pipeline or the record reads or writes anything in it.
  folder_ = fs::open_data_folder(folder, ec);
  if (!folder_) {
    QORV_LOG_ERROR("No private data folder '%s' for the installation record: %s\n", folder.string().c_str(),
                   fs::error_text(ec).c_str());
    throw std::runtime_error("no private data folder for the installation record: " + folder.string());
  }
}

const char* not_own_state_file(const fs::folder_handle& folder, const std::string& name, fs::file_type& type,
                               std::error_code& ec) {
  const fs::entry_info info = folder.info(name, ec);
  type = info.type;
  if (ec) return "cannot be looked at";
  if (type == fs::file_type::not_found) return nullptr;
  if (type == fs::file_type::symlink) return "is a link";
  if (type != fs::file_type::regular) return "is no regular file (a folder, a FIFO, a device)";
  if (!info.private_file) return "is not this installer's own (another user's, open to its group or others, or with a second name)";
  return nullptr;
}

std::optional<protocol::installer::Installation> record_folder::read_only(const std::string& record_path) {
  const fs::path record(record_path);
  std::error_code ec;
  const fs::folder_handle folder = fs::open_folder_no_follow(record.parent_path(), ec);
  if (!folder || !folder.is_private()) return std::nullopt;
  const std::string name = record.filename().string();
  // No record is none: never an empty one that would take the place of the record last read.
  if (folder.entry_type(name, ec) == fs::file_type::not_found) return std::nullopt;
  // The one reader of the record, with its bound and its refusals (a link, a FIFO, anything but a
  // regular file): here a refused record is none.
  protocol::installer::Installation installation;
  try {
    if (!read_installation_at(folder, name, record_path, installation)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return installation;
}

protocol::installer::Installation record_folder::load() const {
  protocol::installer::Installation installation;
  bool taken = false;
  try {
    taken = read_installation_at(*folder_, record_name_, record_path_, installation);
  } catch (const std::exception&) {
    // Cannot be read (logged): refused and kept like every record that cannot be taken.
  }
  if (!taken) {
    QORV_LOG_ERROR("The installation record '%s' is kept as it is: nothing is installed over it\n",
                   record_path_.c_str());
    throw std::runtime_error("the installation record cannot be taken: " + record_path_);
  }
  return installation;
}

bool record_folder::save(const protocol::installer::Installation& installation) const {
  // An installation saves after each step, most of them finding the record as it was. Nobody else
  // writes in the held private folder while the installation lock is held, so the record this
  // folder saved last is what the file holds: the same record is neither printed nor read back.
  std::string state;
  installation.SerializeToString(&state);
  if (saved_ && *saved_ == state) return true;
  if (!save_installation_at(*folder_, record_name_, record_path_, installation, state)) return false;
  saved_ = std::move(state);
  return true;
}

bool record_folder::save(const tracked_installation& installation) const {
  if (saved_changes_ == installation.changes()) return true;
  if (!save(installation.get())) return false;
  saved_changes_ = installation.changes();
  return true;
}

void record_folder::remove_unfinished_saves() const {
  std::error_code ec;
  for (const std::string& name : folder_->names(ec)) {
    // Both forms: this build's saves and those of earlier builds (six letters or digits).
    if (!fs::is_temporary_name(record_name_, name)) continue;
    std::error_code removed;
    if (folder_->remove_file(name, removed))
      QORV_LOG_INFO("Removed '%s', left by a save of the record that was cut short\n", name.c_str());
  }
}

}  // namespace qorv::installer::detail
