#pragma once
// The product's folders, files, executables and registry keys, put together in one place. Every
// function computes its answer afresh (known folders are resolved on each call) and touches no
// file. A known folder that cannot be resolved gives an empty folder part; the temporary-folder
// names throw the file-system layer's error when there is no temporary folder.

#include <map>
#include <string>
#include <vector>

namespace qorv::paths {

// Depot-manifest placeholders.
extern const std::string FRONTEND_ROOT_PLACEHOLDER;        // "{frontend_root}"
extern const std::string BACKEND_ROOT_PLACEHOLDER;         // "{backend_root}"
extern const std::string UPDATER_ROOT_PLACEHOLDER;         // "{updater_root}"
extern const std::string QORVVOICE_ROOT_PLACEHOLDER;       // "{qorvvoice_root}"
extern const std::string INTEGRATIONS_ROOT_PLACEHOLDER;    // "{integrations_root}"
extern const std::string CARD_PRESETS_DIR_PLACEHOLDER;     // "{card_presets_dir}"
extern const std::string PLUGIN_INSTALLER_PATH_PLACEHOLDER;          // "{plugin_installer_path}"
extern const std::string PLUGIN_INSTALLER_PATH_AS_USER_PLACEHOLDER;  // "{plugin_installer_path_as_user}"
extern const std::string SYSTEM_DIR_PLACEHOLDER;           // "{system_dir}"

// Folders.
std::string get_install_folder();      // Program Files\VazuDuderUzaz
std::string get_application_folder();  // the same
std::string get_program_data_folder(); // ProgramData\VazuDuderUzaz
std::string get_data_folder();         // install folder\data, or the source tree's data folder
std::string get_source_root();
std::string get_card_presets_folder();
std::string get_integrations_folder();
std::string get_voice_folder();
std::string get_system32_folder();
std::string get_xlog_temp_folder();
std::string get_rs_installer_logs_folder();

// Files and names.
std::string get_features_cache_path();
std::string get_devices_json_path();
std::string get_devices_json_uri();
std::string get_installation_json_path();
std::string get_app_permissions_json_path();
std::string get_cross_supported_devices_path();
std::string get_shared_support_folder_name();
std::string get_main_executable_path();
std::string get_product_name();
std::string get_agent_exe_name();
std::string get_updater_exe_name();
std::string get_appbroker_exe_name();
std::string get_pindrel_exe_path();
std::string get_pindrel2_exe_path();
std::string get_application_name();
std::string get_updater_service_name();
std::string get_registry_key_path();
std::wstring get_registry_data_key_path();

// The update pipeline's fixed identity: its four hosts (the product's own update host first,
// then the pipeline's cloud storage, production and staging hosts), the default channel and the
// product id.
std::vector<std::string> get_pipeline_hosts();
std::string get_default_pipeline_host();
std::string get_default_channel_name();
std::string get_default_channel_password();
std::string get_product_id();

// Diagnostic files in the diagnostic temp folder, named with the process id and the caller's tag.
std::string get_agent_sample_meta_path(const std::string& tag);
std::string get_updater_sample_meta_path(const std::string& tag);
std::string get_voice_sample_meta_path(const std::string& tag);
std::string get_agent_sample_dump_path(const std::string& tag);
std::string get_updater_sample_dump_path(const std::string& tag);
std::string get_voice_sample_dump_path(const std::string& tag);
std::string get_inmemory_log_path(const std::string& tag);
std::string get_component_log_archive_path(const std::string& tag);
std::string get_logs_archive_path(const std::string& tag);

// The nine placeholders with their current values.
std::map<std::string, std::string> get_path_placeholders();
// Replaces every occurrence of each key, keys in ascending order. A value that contains its own
// key is expanded once: the search goes on after the inserted value.
std::string replace_placeholders(const std::string& text, const std::map<std::string, std::string>& placeholders);

}  // namespace qorv::paths
