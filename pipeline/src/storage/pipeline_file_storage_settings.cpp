// The state store's settings: channel, periodic check and offline depots.
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "pipeline/storage/pipeline_storage_tools.h"
#include "qorv_logging/zip.h"
#include "storage/state_file.h"
#include "qorv_util/file.h"
#include "qorv_util/protobuf_utils.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"
#include "storage/zip_entry_size.h"

namespace qorv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

namespace {

constexpr const char* kChannelFile = "pipeline.json";
constexpr const char* kPeriodicFile = "periodic_check.json";
constexpr const char* kOfflineArchive = "depots.zip";
constexpr const char* kOfflineEntry = "offline.json";
// "offline.json" carries one version text; anything bigger is not one.
constexpr uint64_t kMaxOfflineEntry = 1024 * 1024;

std::string log_text(const google::protobuf::Message& record) {
  return qorv::util::protobuf::to_string(record, true, true);
}

}  // namespace

// Channel ---------------------------------------------------------------------------------------

pipeline_storage::Channel pipeline_file_storage::get_channel_configuration() {
  bool stored_unreadable = false;
  return get_stored_channel(stored_unreadable);
}

pipeline_storage::Channel pipeline_file_storage::get_stored_channel(bool& stored_unreadable) {
  ReaderLockGuard guard(lock);
  stored_unreadable = false;
  Channel channel;
  channel.set_pipeline_host(configuration->pipeline_host);
  channel.set_name(configuration->channel_name);
  channel.set_password(configuration->channel_password);
  const std::string path = _path(kChannelFile);
  QORV_LOG_DEBUG("Reading configuration from '%s'\n", path.c_str());
  bool loaded = false;
  bool missing = false;
  const auto text = state_file::read(data_folder, path, missing);
  // Missing or empty: no channel was ever stored. Anything else that is no channel is a damaged
  // record, not an absent one: the file is left as it is, for a set_channel or a purge to replace.
  stored_unreadable = !text && !missing;
  if (text) {
    try {
      const nlohmann::json document = nlohmann::json::parse(*text);
      nlohmann::json value;  // null when the member is absent
      if (document.is_object()) {
        if (const auto found = document.find(current_channel_key); found != document.end()) value = *found;
      } else if (!document.is_null()) {
        throw std::invalid_argument(std::string("cannot use operator[] with a string argument with ") +
                                    document.type_name());
      }
      // A rejected value leaves the defaults; the converter has said why.
      Channel stored = channel;
      if (!value.is_null() && !qorv::util::protobuf::proto_from_json_string(value.dump(), stored, false, false)) {
        stored_unreadable = true;
      } else if (!stored.name().empty() && !is_channel_name(stored.name())) {
        // Stored before names were bounded: no address can be made of it, and no channel chosen
        // now is known.
        QORV_LOG_WARN("The stored channel's name (%zu bytes) is no channel name\n", stored.name().size());
        stored_unreadable = true;
      } else {
        channel = stored;
        loaded = true;
      }
      QORV_LOG_DEBUG("Loaded channel:\n%s\n", log_text(channel).c_str());
    } catch (const std::exception& e) {
      stored_unreadable = !text->empty();
      QORV_LOG_WARN("Failed to load pipeline configuration from '%s': %s\n", path.c_str(), e.what());
    }
  }
  if (!loaded) QORV_LOG_INFO("Loading pipeline.json failed. Proceeding with default channel config");
  return get_valid_channel(channel);
}

bool pipeline_file_storage::set_channel_configuration(const Channel& channel) {
  if (!channel.name().empty() && !is_channel_name(channel.name())) {
    QORV_LOG_ERROR("A channel name of %zu bytes is refused: 1 to %zu characters of a-z, 0-9 and _\n",
                   channel.name().size(), channel_name_max_bytes);
    return false;
  }
  WriterLockGuard guard(lock);
  const Channel valid = get_valid_channel(channel);
  const std::string path = _path(kChannelFile);
  QORV_LOG_DEBUG("writing configuration to '%s'\n", path.c_str());
  std::optional<std::string> text;
  if (auto value = state_file::to_value(valid)) {
    nlohmann::json document = nlohmann::json::object();
    document[current_channel_key] = std::move(*value);
    text = state_file::dump(document, "channel");
  }
  if (!text || !state_file::write(data_folder, path, *text)) {
    QORV_LOG_ERROR("Failed to store pipeline configuration to '%s'!\n", path.c_str());
    return false;
  }
  return true;
}

// Periodic check --------------------------------------------------------------------------------

pipeline_storage::PeriodicCheck pipeline_file_storage::get_periodic_check_configuration() {
  ReaderLockGuard guard(lock);
  PeriodicCheck settings;
  const std::string path = _path(kPeriodicFile);
  bool missing = false;
  const auto text = state_file::read(data_folder, path, missing);
  // Nothing stored: the defaults, checks and automatic downloads on.
  if (text ? text->empty() : missing) {
    settings.set_check_periodically(true);
    settings.set_download_automatically(true);
  } else if (!text || !qorv::util::protobuf::proto_from_json_string(*text, settings, true, false)) {
    // Stored and unreadable: the user may have turned either switch off, so neither is on until the
    // file reads again or the settings are set. Both off, the timer writes nothing over the file.
    settings.Clear();
    QORV_LOG_ERROR("'%s' cannot be read: no periodic check and no automatic download until it reads or is set again\n",
                   path.c_str());
  }
  // A switch the file leaves out is off, as an older writer that printed no false value meant it.
  QORV_LOG_DEBUG("Loaded periodic pipeline client:\n%s\n", log_text(settings).c_str());
  return settings;
}

bool pipeline_file_storage::set_periodic_check_configuration(const PeriodicCheck& settings) {
  WriterLockGuard guard(lock);
  const std::string path = _path(kPeriodicFile);
  const std::string text = qorv::util::protobuf::to_string(settings, true, true);
  if (text.empty() || !state_file::write(data_folder, path, text)) {
    QORV_LOG_ERROR("Failed to store pipeline periodic info to '%s'\n", path.c_str());
    return false;
  }
  return true;
}

// Offline depot archive -------------------------------------------------------------------------

std::string pipeline_file_storage::get_local_depots_version(const std::string& path) {
  if (path.empty()) {
    QORV_LOG_ERROR("Invalid path string\n");
    return {};
  }
  const qorv::filesystem::path given(path);
  std::string archive;
  if (qorv::filesystem::is_directory(given)) {
    archive = (given / kOfflineArchive).string();
  } else if (qorv::filesystem::is_regular_file(given)) {
    archive = path;
  } else {
    QORV_LOG_ERROR("Path to an unexpected file has been provided: %s\n", path.c_str());
    return {};
  }
  if (const auto declared = declared_zip_entry_size(archive, kOfflineEntry); declared && *declared > kMaxOfflineEntry) {
    QORV_LOG_ERROR("Failed to extract depot manifest from the archive due to %s",
                   "an offline.json larger than 1 MiB");
    return {};
  }
  auto entry = qorv::logging::read_zip_entry(archive, kOfflineEntry);
  if (!entry.has_value()) {
    QORV_LOG_ERROR("Failed to extract depot manifest from the archive due to %s", entry.error().message.c_str());
    return {};
  }
  try {
    const nlohmann::json document = nlohmann::json::parse(entry.value());
    return document.at("version").get<std::string>();
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("An exception has been occurred during offline depot parse operation: %s\n", e.what());
    return {};
  }
}

bool pipeline_file_storage::is_local_depots_version_equal(const std::string& path) {
  const std::string offline = get_local_depots_version(path);
  if (offline.empty()) return false;
  ReaderLockGuard guard(lock);
  return utils::string::iequals(offline, current_depository.version());
}

bool pipeline_file_storage::is_local_depots_version_newer(const std::string& path) {
  const auto offline = storage_tools::version_to_integers(get_local_depots_version(path));
  std::string current_version;
  {
    ReaderLockGuard guard(lock);
    current_version = current_depository.version();
  }
  const auto current = storage_tools::version_to_integers(current_version);
  return std::lexicographical_compare(current.begin(), current.end(), offline.begin(), offline.end());
}

}  // namespace qorv::pipeline
