// "installation.json" and depot manifests: reading them into the schema records and writing the
// installation record back in its fixed text form.
#include "installer/installation_records.h"

#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/util/field_mask_util.h>
#include <nlohmann/json.hpp>

#include "filesystem/filesystem_error.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "filesystem/private_folder.h"
#include "json_text.h"
#include "record_folder.h"
#include "installer/installer.h"
#include "qorv_util/file.h"
#include "qorv_util/platform_win.h"
#include "qorv_util/protobuf_utils.h"
#include "utils/log.h"

namespace qorv::installer {

namespace {

namespace fs = qorv::filesystem;

// Moves an unreadable record out of the way so that the next save cannot destroy what the
// uninstaller may still need.
void keep_aside(const fs::folder_handle& folder, const std::string& name, const std::string& shown) {
  std::error_code ec;
  const std::string aside =
      folder.move_aside(name, ".unreadable-" + util::platform::utc_timestamp() + "-", ec);
  if (aside.empty()) {
    QORV_LOG_ERROR("Could not keep the unreadable installation '%s' aside: %s\n", shown.c_str(), ec.message().c_str());
    throw std::runtime_error("unreadable installation record could not be kept aside: " + shown);
  }
  QORV_LOG_WARN("Kept the unreadable installation '%s' as '%s'\n", shown.c_str(), aside.c_str());
}

// The record last written to each path and its text. The installer saves after every step; with
// many files the text costs far more than comparing the record and reading the file back, so the
// same text is not written again over a file that still holds it.
class saved_records {
 public:
  bool unchanged(const fs::folder_handle& folder, const std::string& name, const std::string& path, const std::string& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = saved_.find(path);
    if (it == saved_.end() || it->second.first != state) return false;
    bool whole = false;
    std::error_code ec;
    const std::string text = folder.read_file(name, it->second.second.size() + 1, whole, ec);
    return !ec && whole && text == it->second.second;
  }
  void remember(const std::string& path, std::string state, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (saved_.size() >= 4 && saved_.find(path) == saved_.end()) saved_.clear();  // a few paths at most
    saved_[path] = {std::move(state), text};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> saved_;
};

saved_records& last_saves() {
  static auto* saves = new saved_records();  // never destroyed: saves may run during exit
  return *saves;
}

// The folder of `path`, opened without following anything on the way; `name` gets the file's name.
fs::folder_handle folder_of(const std::string& path, std::string& name, std::error_code& ec) {
  const fs::path record(path);
  name = record.filename().string();
  return fs::open_folder_no_follow(record.parent_path(), ec);
}

}  // namespace

std::string installation_to_text(const protocol::installer::Installation& installation) {
  // The file and folder lists grow with the product (one entry a file) and the runtime's JSON
  // printer is slow per entry: they are written here by hand, as nlohmann's printer writes them
  // (members in order, two spaces a level), and the rest of the record goes through the runtime's
  // printer, copied without the lists.
  protocol::installer::Installation rest;
  {
    google::protobuf::FieldMask others;
    const google::protobuf::Descriptor* descriptor = installation.GetDescriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const std::string& name = descriptor->field(i)->name();
      if (name != "files" && name != "folders") others.add_paths(name);
    }
    google::protobuf::util::FieldMaskUtil::MergeMessageTo(installation, others,
                                                          google::protobuf::util::FieldMaskUtil::MergeOptions(), &rest);
  }
  nlohmann::json text = nlohmann::json::parse(util::protobuf::to_string(rest, true, false));
  // Marks the printer writes where the lists go. A value of the record may hold the same text, so a
  // mark is found as its top-level member ("\n  \"files\": " then the mark), which no printed value
  // holds: a string never holds a raw line break, and nested members are indented further. The
  // byte 0x01 and the name are two literals: a hex escape takes every hex digit after it.
  constexpr const char* kFilesMark = "\x01" "files";
  constexpr const char* kFoldersMark = "\x01" "folders";
  text["files"] = kFilesMark;
  text["folders"] = kFoldersMark;
  std::string printed = text.dump(2);

  std::string files;
  if (installation.files_size() == 0) {
    files = "[]";
  } else {
    files.reserve(static_cast<std::size_t>(installation.files_size()) * 160);
    files += "[\n";
    for (int i = 0; i < installation.files_size(); ++i) {
      const auto& file = installation.files(i);
      files += "    {\n      \"path\": ";
      detail::append_json_string(files, file.path());
      files += file.register_library() ? ",\n      \"registerLibrary\": true,\n      \"sha256\": "
                                       : ",\n      \"registerLibrary\": false,\n      \"sha256\": ";
      detail::append_json_string(files, file.sha256());
      files += i + 1 < installation.files_size() ? "\n    },\n" : "\n    }\n  ]";
    }
  }
  std::string folders;
  if (installation.folders_size() == 0) {
    folders = "[]";
  } else {
    folders += "[\n";
    for (int i = 0; i < installation.folders_size(); ++i) {
      folders += "    {\n      \"path\": ";
      detail::append_json_string(folders, installation.folders(i).path());
      folders += i + 1 < installation.folders_size() ? "\n    },\n" : "\n    }\n  ]";
    }
  }
  const auto put = [&printed](const char* member, const char* mark, const std::string& list) {
    const std::string key = std::string("\n  \"") + member + "\": ";
    const std::size_t at = printed.find(key + nlohmann::json(mark).dump());
    if (at == std::string::npos) throw std::logic_error(std::string("the printed record lacks its ") + member);
    printed.replace(at + key.size(), nlohmann::json(mark).dump().size(), list);
  };
  put("files", kFilesMark, files);
  put("folders", kFoldersMark, folders);
  return printed;
}

namespace detail {

bool installation_from_text(const std::string& text, protocol::installer::Installation& installation) {
  try {
    const std::string compact = nlohmann::json::parse(text).dump();
    util::protobuf::Status status;
    if (!util::protobuf::proto_from_json_string(compact, installation, true, false, &status)) {
      QORV_LOG_ERROR("Error occured while parsing installation! Error code: '%s'\n", std::string(status.message()).c_str());
      installation.Clear();
      return false;
    }
    QORV_LOG_DEBUG("loaded installation:\n%s\n", util::protobuf::to_string(installation, true, true).c_str());
    return true;
  } catch (const std::exception& e) {
    QORV_LOG_WARN("The installation record does not parse: %s\n", e.what());
    installation.Clear();
    return false;
  }
}

bool read_installation_at(const fs::folder_handle& folder, const std::string& name, const std::string& shown,
                          protocol::installer::Installation& installation) {
  QORV_LOG_DEBUG("loading installation from '%s'\n", shown.c_str());
  installation.Clear();
  std::error_code ec;
  // Only a record this installer could have written: one another uid made, or that its group or
  // others may write (written while the folder stood open to them), names files an uninstallation
  // would remove; it is refused and kept for an administrator, never read and never written over.
  fs::file_type type = fs::file_type::none;
  if (const char* why = not_own_state_file(folder, name, type, ec)) {
    const std::string reason = ec ? std::string(why) + ": " + fs::error_text(ec) : std::string(why);
    QORV_LOG_ERROR("The installation record '%s' %s\n", shown.c_str(), reason.c_str());
    throw std::runtime_error("installation record refused (" + reason + "): " + shown);
  }
  if (type == fs::file_type::not_found) return true;
  bool whole = false;
  const std::string text = folder.read_file(name, kRecordReadLimit, whole, ec);
  // Gone since it was looked at is none, as it would have been a moment earlier.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    QORV_LOG_ERROR("The installation record '%s' cannot be read: %s\n", shown.c_str(), fs::error_text(ec).c_str());
    throw std::runtime_error("unreadable installation record: " + shown);
  }
  if (text.empty()) return true;
  if (!whole) {
    QORV_LOG_ERROR("The installation record '%s' is larger than any record\n", shown.c_str());
    return false;
  }
  if (installation_from_text(text, installation)) return true;
  QORV_LOG_WARN("Failed to load depository from '%s'\n", shown.c_str());
  installation.Clear();
  return false;
}

protocol::installer::Installation load_installation_at(const fs::folder_handle& folder, const std::string& name,
                                                       const std::string& shown) {
  protocol::installer::Installation installation;
  if (!read_installation_at(folder, name, shown, installation)) keep_aside(folder, name, shown);
  return installation;
}

bool save_installation_at(const fs::folder_handle& folder, const std::string& name, const std::string& shown,
                          const protocol::installer::Installation& installation, std::string state) {
  QORV_LOG_DEBUG("writing installation to '%s'\n", shown.c_str());
  bool written = false;
  try {
    if (last_saves().unchanged(folder, name, shown, state)) return true;
    // Through a new temporary in the same folder, synced before its rename: a failed write or a
    // kill leaves the old record whole, and a link at the record's name is replaced, never followed.
    const std::string text = installation_to_text(installation);
    std::error_code ec;
    folder.replace_file(name, text, ec);
    written = !ec;
    if (written) last_saves().remember(shown, std::move(state), text);
  } catch (const std::exception&) {
    written = false;
  }
  if (!written) QORV_LOG_ERROR("Failed to store pipeline configuration to '%s'!\n", shown.c_str());
  return written;
}

}  // namespace detail

protocol::installer::Installation installer::load_installation(const std::string& path) {
  std::string name;
  std::error_code ec;
  const fs::folder_handle folder = folder_of(path, name, ec);
  // No folder is no record; one that cannot be opened (a link on the way) or that is not settled
  // (another user's, or open to her) may hold the installed build's record: never none, and nothing
  // is read or moved aside in it.
  if (!folder && ec == std::errc::no_such_file_or_directory) return {};
  if (!folder) {
    QORV_LOG_ERROR("The folder of the installation record '%s' cannot be opened: %s\n", path.c_str(),
                   fs::error_text(ec).c_str());
    throw std::runtime_error("the folder of the installation record cannot be opened: " + path);
  }
  if (!folder.is_private()) {
    QORV_LOG_ERROR("The folder of the installation record '%s' is not private (another user's, or open to its group "
                   "or others): the record is kept as it is\n",
                   path.c_str());
    throw std::runtime_error("the folder of the installation record is not private: " + path);
  }
  return detail::load_installation_at(folder, name, path);
}

bool installer::save_installation(const protocol::installer::Installation& installation, const std::string& path) {
  try {
    // The record is only ever written into a private folder (made so when missing).
    return detail::record_folder(path).save(installation);
  } catch (const std::exception&) {
    QORV_LOG_ERROR("Failed to store pipeline configuration to '%s'!\n", path.c_str());
    return false;
  }
}

protocol::manifest::Manifest load_manifest(const std::string& path) {
  protocol::manifest::Manifest manifest;
  bool present = false;
  std::error_code ec;
  const std::string text = util::read_regular_file(path, kManifestReadLimit, present, ec);
  // A manifest asked for is one its depot lists: one that cannot be read, or is gone, is never taken
  // for "no installer section", or installing the depot, relaunching it or finding the updater's
  // installer would pass it over without a word.
  if (ec) {
    throw std::runtime_error("the manifest " + path + " cannot be read: " + filesystem::error_text(ec));
  }
  if (!present) throw std::runtime_error("the manifest " + path + " is not there: its depot is damaged");
  util::protobuf::Status status;
  if (!util::protobuf::proto_from_json_string(text, manifest, true, false, &status)) {
    throw std::runtime_error("the manifest " + path + " is damaged: " + std::string(status.message()));
  }
  QORV_LOG_DEBUG("loaded manifest:\n%s\n", util::protobuf::to_string(manifest, true, true).c_str());
  return manifest;
}

protocol::manifest::Manifest load_depot_manifest(const protocol::updates::Depot& depot) {
  if (depot.state() != protocol::updates::Depot::PRESENT) return {};
  for (const auto& file : depot.files()) {
    if (file == "manifest.json") {
      filesystem::path path(depot.local_folder());
      path /= filesystem::path("manifest.json");
      return load_manifest(path.string());
    }
  }
  return {};
}

}  // namespace qorv::installer
