// "installation.json" and depot manifests: reading them into the schema records and writing the
// installation record back in its fixed text form.
#include "installer/installation_records.h"

#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "installer/installer.h"
#include "util/file.h"
#include "util/platform_win.h"
#include "util/protobuf_utils.h"
#include "utils/log.h"

namespace qorv::installer {

namespace {

// Moves an unreadable record out of the way so that the next save cannot destroy what the
// uninstaller may still need; a name that is taken gets a counter.
void keep_aside(const std::string& path) {
  const std::string base = path + ".unreadable-" + util::platform::utc_timestamp();
  std::string target = base;
  for (int n = 1; filesystem::exists(filesystem::path(target)); ++n) target = base + "-" + std::to_string(n);
  std::error_code ec;
  filesystem::rename(filesystem::path(path), filesystem::path(target), ec);
  if (ec) {
    QORV_LOG_ERROR("Could not keep the unreadable installation '%s' aside: %s\n", path.c_str(), ec.message().c_str());
    throw std::runtime_error("unreadable installation record could not be kept aside: " + path);
  }
  QORV_LOG_WARN("Kept the unreadable installation '%s' as '%s'\n", path.c_str(), target.c_str());
}

// The record last written to each path and its text. The installer saves after every step; with
// many files the text costs far more than comparing the record and reading the file back, so the
// same text is not written again over a file that still holds it.
class saved_records {
 public:
  bool unchanged(const std::string& path, const std::string& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = saved_.find(path);
    return it != saved_.end() && it->second.first == state &&
           filesystem::read_file(filesystem::path(path)) == it->second.second;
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

}  // namespace

std::string installation_to_text(const protocol::installer::Installation& installation) {
  // The file and folder lists grow with the product (one entry a file) and the runtime's JSON
  // printer is slow per entry: they are written here, with the members it would write, and the
  // rest of the record goes through it.
  protocol::installer::Installation rest;
  rest.CopyFrom(installation);
  rest.clear_files();
  rest.clear_folders();
  nlohmann::json text = nlohmann::json::parse(util::protobuf::to_string(rest, true, false));
  nlohmann::json& files = text["files"] = nlohmann::json::array();
  for (const auto& file : installation.files())
    files.push_back({{"path", file.path()}, {"registerLibrary", file.register_library()}, {"sha256", file.sha256()}});
  nlohmann::json& folders = text["folders"] = nlohmann::json::array();
  for (const auto& folder : installation.folders()) folders.push_back({{"path", folder.path()}});
  return text.dump(2);
}

protocol::installer::Installation installer::load_installation(const std::string& path) {
  QORV_LOG_DEBUG("loading installation from '%s'\n", path.c_str());
  protocol::installer::Installation installation;
  const std::string text = util::read_file(path);
  if (text.empty()) return installation;
  bool unreadable = false;
  try {
    const std::string compact = nlohmann::json::parse(text).dump();
    util::protobuf::Status status;
    if (!util::protobuf::proto_from_json_string(compact, installation, true, false, &status)) {
      QORV_LOG_ERROR("Error occured while parsing installation! Error code: '%s'\n",
                     std::string(status.message()).c_str());
      installation.Clear();
      unreadable = true;
    }
    QORV_LOG_DEBUG("loaded installation:\n%s\n", util::protobuf::to_string(installation, true, true).c_str());
  } catch (const std::exception& e) {
    QORV_LOG_WARN("Failed to load depository from '%s': %s\n", path.c_str(), e.what());
    installation.Clear();
    unreadable = true;
  }
  if (unreadable) keep_aside(path);
  return installation;
}

bool installer::save_installation(const protocol::installer::Installation& installation, const std::string& path) {
  QORV_LOG_DEBUG("writing installation to '%s'\n", path.c_str());
  bool written = false;
  try {
    std::string state;
    installation.SerializeToString(&state);
    if (last_saves().unchanged(path, state)) return true;
    // write_file goes through a temporary file, so a failed write leaves the old record whole.
    const std::string text = installation_to_text(installation);
    written = filesystem::write_file(filesystem::path(path), text);
    if (written) last_saves().remember(path, std::move(state), text);
  } catch (const std::exception&) {
    written = false;
  }
  if (!written) QORV_LOG_ERROR("Failed to store pipeline configuration to '%s'!\n", path.c_str());
  return written;
}

protocol::manifest::Manifest load_manifest(const std::string& path) {
  protocol::manifest::Manifest manifest;
  std::error_code ec;
  if (!filesystem::exists(filesystem::path(path), ec)) {
    QORV_LOG_ERROR("manifest file does not exist: %s\n", path.c_str());
    return manifest;
  }
  const std::string text = util::read_file(path);
  if (!text.empty()) {
    QORV_LOG_DEBUG("contents: %s\n", text.c_str());
    util::protobuf::Status status;
    if (!util::protobuf::proto_from_json_string(text, manifest, true, false, &status)) {
      QORV_LOG_ERROR("Error occured while parsing manifest! Error code: '%s'\n", std::string(status.message()).c_str());
      manifest.Clear();
    }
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
