#pragma once
// The settings from which an update pipeline and its storage are built.
//
// Made once (shared, in one allocation) by the application environment and never changed
// afterwards, so any thread may read it without a lock.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/download_timing.h"

namespace qorv::downloader {
class Downloader;
}  // namespace qorv::downloader

namespace qorv::filesystem {
class folder_handle;
}  // namespace qorv::filesystem

namespace qorv::pipeline {

class ireporting_handler;

// Where and how the machine's identifier is generated and kept (the pipeline builder's concern).
struct machine_identifier_options {
  bool enabled = false;
  std::string value_name;     // the protected registry value, "canary_machine_identifier_ab"
  std::wstring registry_key;  // below HKEY_LOCAL_MACHINE
};

struct pipeline_configuration {
  pipeline_configuration() = default;
  pipeline_configuration(std::string data_folder, std::string product_id, std::string channel_name,
                         std::string pipeline_host, std::string channel_password,
                         std::vector<std::string> access_groups, std::string os_build,
                         std::string public_key, std::string public_key_2,
                         machine_identifier_options machine_identifier,
                         std::vector<std::string> pipeline_hosts,
                         bool update_interval_from_config_file_enabled, bool xdelta_enabled,
                         bool pipelinejson_accessgroups_enabled, std::map<std::string, bool> feature_flags,
                         std::weak_ptr<ireporting_handler> reporting_handler,
                         std::shared_ptr<qorv::downloader::Downloader> optional_component)
      : data_folder(std::move(data_folder)),
        product_id(std::move(product_id)),
        channel_name(std::move(channel_name)),
        pipeline_host(std::move(pipeline_host)),
        channel_password(std::move(channel_password)),
        access_groups(std::move(access_groups)),
        os_build(std::move(os_build)),
        public_key(std::move(public_key)),
        public_key_2(std::move(public_key_2)),
        machine_identifier(std::move(machine_identifier)),
        pipeline_hosts(std::move(pipeline_hosts)),
        update_interval_from_config_file_enabled(update_interval_from_config_file_enabled),
        xdelta_enabled(xdelta_enabled),
        pipelinejson_accessgroups_enabled(pipelinejson_accessgroups_enabled),
        feature_flags(std::move(feature_flags)),
        reporting_handler(std::move(reporting_handler)),
        optional_component(std::move(optional_component)) {}

  std::string data_folder;       // UTF-8; the storage keeps its state files directly in it
  // `data_folder` as the process opened it at its start (filesystem/data_folder.h); the storage,
  // the cache, the temporaries and the depots hold it and never find the folder by path again.
  // Set by the pipeline builder when empty.
  std::shared_ptr<const qorv::filesystem::folder_handle> opened_data_folder;
  std::string product_id;
  std::string channel_name;      // the default channel's name
  std::string pipeline_host;     // the default channel's host: the first of `pipeline_hosts`
  std::string channel_password;  // the default channel's password
  std::vector<std::string> access_groups;
  std::string os_build;
  std::string public_key;
  std::string public_key_2;
  machine_identifier_options machine_identifier;
  // The only update hosts a stored channel may name; full base URLs, compared exactly.
  std::vector<std::string> pipeline_hosts;
  bool update_interval_from_config_file_enabled = false;
  bool xdelta_enabled = false;
  bool pipelinejson_accessgroups_enabled = false;
  std::map<std::string, bool> feature_flags;  // the flag store as it was when this was made
  std::weak_ptr<ireporting_handler> reporting_handler;
  // A downloader for the pipeline builder to use instead of making its own; usually empty.
  std::shared_ptr<qorv::downloader::Downloader> optional_component;
  // Retry waits and attempt limits of the pipeline's downloads.
  download_timing downloads = download_timing_from_environment();
};

// The configuration's opened data folder; for one made without it (a tool's, a test's), the folder
// opened by its path (the process's one opening: open_data_folder gives the same folder to every
// later call). Null after a log line when no private folder can be had.
std::shared_ptr<const qorv::filesystem::folder_handle> data_folder_of(const pipeline_configuration& configuration);

}  // namespace qorv::pipeline
