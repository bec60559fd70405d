// The product's folders, files, executables and registry keys, put together in one place.
#include "qorv_util/paths.h"

#include <shlobj.h>
#include <windows.h>

#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "qorv_util/feature_flags_loader.h"
#include "qorv_util/platform_win.h"
#include "utils/log.h"

namespace qorv::paths {

namespace fs = qorv::filesystem;

// Turns fixed names and Windows known folders into the paths, registry keys and host names the
// rest of the program asks for. Most getters join a root folder with a constant at each call, so
// nothing is cached and a failed folder lookup shows up as an empty root rather than as an error.
// The placeholder keys below pair with those getters in a map, which the text replacement then
// applies. These keys are dynamically initialized strings, so the map should not be requested from
// another file's static initializers.
const std::string FRONTEND_ROOT_PLACEHOLDER = "{frontend_root}";
const std::string BACKEND_ROOT_PLACEHOLDER = "{backend_root}";
const std::string UPDATER_ROOT_PLACEHOLDER = "{updater_root}";
const std::string QORVVOICE_ROOT_PLACEHOLDER = "{qorvvoice_root}";
const std::string INTEGRATIONS_ROOT_PLACEHOLDER = "{integrations_root}";
const std::string CARD_PRESETS_DIR_PLACEHOLDER = "{card_presets_dir}";
const std::string PLUGIN_INSTALLER_PATH_PLACEHOLDER = "{plugin_installer_path}";
// The closing brace is part of each key, so replacing the shorter installer key cannot eat the
// start of this one.
const std::string PLUGIN_INSTALLER_PATH_AS_USER_PLACEHOLDER = "{plugin_installer_path_as_user}";
const std::string SYSTEM_DIR_PLACEHOLDER = "{system_dir}";

namespace {

const char* const kProductFolder = "VazuDuderUzaz";
const char* const kProductName = "vazududeruzaz";
const char* const kApplicationName = "ambitplus";
const char* const kSourceRoot = "C:/builds/tovrin/tovrin";
const char* const kSourceDataFolder = "depots/tovrin/data";
const char* const kSharedSupportFolder = "SharedSupportWin";
const char* const kPipelineHosts[] = {
    "https://updates.qorv.example",
    "https://pipeline-storage.qorv.example",
    "https://pipeline.qorv.example",
    "https://pipeline-staging.qorv.example",
};
const char* const kDefaultChannelName = "public";
const char* const kProductId = "ambitplus4";

std::string Join(const std::string& folder, const std::string& name) {
  return (fs::path(folder) / fs::path(name)).string();
}

// Program Files, ProgramData, System: empty when the folder cannot be resolved (logged).
std::string KnownFolder(REFKNOWNFOLDERID id, const char* what) {
  // Starts as null so that the free below is harmless when the call sets nothing; it has to run
  // after a failure too.
  PWSTR text = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &text);
  std::string folder;
  if (hr >= 0 && text != nullptr) {
    folder = qorv::util::platform::to_utf8(text);
  } else {
    QORV_LOG_ERROR("Failed to get the %s folder: 0x%08X", what, static_cast<unsigned>(hr));
  }
  CoTaskMemFree(text);
  return folder;
}

std::string ProgramFiles() { return KnownFolder(FOLDERID_ProgramFiles, "Program Files"); }
std::string ProgramData() { return KnownFolder(FOLDERID_ProgramData, "ProgramData"); }

std::string TempFolder() { return fs::temp_directory_path().string(); }

// Puts the calling process's id into the name, so another process asking with the same tag gets a
// different path. In process 1234, middle "_agent_", tag "x" and suffix "_sample.dmp" give
// vazududeruzaz_1234_agent_x_sample.dmp.
std::string DiagnosticFile(const std::string& middle, const std::string& tag, const std::string& suffix) {
  const std::string name = std::string(kProductName) + "_" +
                           std::to_string(qorv::util::platform::get_current_process_id()) + middle +
                           tag + suffix;
  return Join(get_xlog_temp_folder(), name);
}

}  // namespace

std::string get_install_folder() { return Join(ProgramFiles(), kProductFolder); }
std::string get_application_folder() { return Join(ProgramFiles(), kProductFolder); }
std::string get_program_data_folder() { return Join(ProgramData(), kProductFolder); }

// Asks the flag at each call, so the answer can change while the process runs, and the card
// presets folder moves with it. Without a flags instance, or with the flag unset, the installed
// data folder is used.
std::string get_data_folder() {
  auto* flags = qorv::util::feature_flags::features::instance();
  if (flags != nullptr && flags->is_enabled("use_configs_from_source_enabled", false))
    return Join(kSourceRoot, kSourceDataFolder);
  return Join(get_install_folder(), "data");
}

std::string get_source_root() { return kSourceRoot; }
std::string get_card_presets_folder() { return Join(get_data_folder(), "card_presets"); }
std::string get_integrations_folder() { return Join(get_install_folder(), "integrations"); }
std::string get_voice_folder() { return Join(Join(ProgramFiles(), kProductFolder), "qorvvoice"); }
std::string get_system32_folder() { return KnownFolder(FOLDERID_System, "System"); }
std::string get_xlog_temp_folder() { return Join(TempFolder(), "com.qorv.xlog.temp"); }
std::string get_rs_installer_logs_folder() { return Join(TempFolder(), "com.qorv.rs.installer.logs"); }

std::string get_features_cache_path() { return Join(get_program_data_folder(), "features_cache.json"); }
std::string get_devices_json_path() { return Join(get_program_data_folder(), "devices.json"); }
// Spelled out in full rather than built from kProductName, so a change to that constant does not
// reach this URI. The executable names below are literals as well.
std::string get_devices_json_uri() { return "pipeline://vazududeruzaz/data/devices.json"; }
std::string get_installation_json_path() { return Join(get_program_data_folder(), "installation.json"); }
std::string get_app_permissions_json_path() { return Join(get_install_folder(), "app_permissions.json"); }
std::string get_cross_supported_devices_path() {
  return Join(Join(get_install_folder(), kSharedSupportFolder), "CrossSupportedDevices.json");
}
std::string get_shared_support_folder_name() { return kSharedSupportFolder; }
std::string get_main_executable_path() { return Join(get_install_folder(), "vazududeruzaz.exe"); }
std::string get_product_name() { return kProductName; }
std::string get_agent_exe_name() { return "vazududeruzaz_agent.exe"; }
std::string get_updater_exe_name() { return "vazududeruzaz_updater.exe"; }
std::string get_appbroker_exe_name() { return "vazududeruzaz_appbroker.exe"; }
std::string get_pindrel_exe_path() { return Join(get_install_folder(), "Pindrel.exe"); }
std::string get_pindrel2_exe_path() { return Join(get_install_folder(), "Pindrel2.exe"); }
std::string get_application_name() { return kApplicationName; }
std::string get_updater_service_name() { return "quorvex_tovrin_updater"; }
// Borrows the path join to put the separator between key names; the result is a registry subkey
// without its root hive.
std::string get_registry_key_path() { return Join("Software\\Quorvex", kProductFolder); }
std::wstring get_registry_data_key_path() {
  return (fs::path("Software\\Quorvex") / fs::path(kProductFolder) / fs::path("Data")).wstring();
}

std::string get_agent_sample_meta_path(const std::string& tag) { return DiagnosticFile("_agent_", tag, "_sample_meta.txt"); }
std::string get_updater_sample_meta_path(const std::string& tag) { return DiagnosticFile("_updater_", tag, "_sample_meta.txt"); }
std::string get_voice_sample_meta_path(const std::string& tag) { return DiagnosticFile("_voice_", tag, "_sample_meta.txt"); }
std::string get_agent_sample_dump_path(const std::string& tag) { return DiagnosticFile("_agent_", tag, "_sample.dmp"); }
std::string get_updater_sample_dump_path(const std::string& tag) { return DiagnosticFile("_updater_", tag, "_sample.dmp"); }
std::string get_voice_sample_dump_path(const std::string& tag) { return DiagnosticFile("_voice_", tag, "_sample.dmp"); }
std::string get_inmemory_log_path(const std::string& tag) { return DiagnosticFile("_", tag, "_inmemory.log"); }
std::string get_component_log_archive_path(const std::string& tag) { return DiagnosticFile("_", tag, "_log.zip"); }
// Unlike the diagnostic files, this name carries no process id: two calls with the same tag and
// temp folder give the same path, and a second archive would land on the first.
std::string get_logs_archive_path(const std::string& tag) {
  return Join(get_xlog_temp_folder(), std::string(kProductFolder) + "_" + tag + "-logs.zip");
}

// Resolves the folders anew on each call. With the source flag off, eight of the nine values go
// through Program Files, so one failing lookup is logged eight times and leaves eight values
// without their root. Callers replacing many texts can build the map once and pass it along.
std::map<std::string, std::string> get_path_placeholders() {
  return {
      {FRONTEND_ROOT_PLACEHOLDER, get_application_folder()},
      {BACKEND_ROOT_PLACEHOLDER, get_install_folder()},
      {UPDATER_ROOT_PLACEHOLDER, get_install_folder()},
      {QORVVOICE_ROOT_PLACEHOLDER, get_voice_folder()},
      {INTEGRATIONS_ROOT_PLACEHOLDER, get_integrations_folder()},
      {CARD_PRESETS_DIR_PLACEHOLDER, get_card_presets_folder()},
      {PLUGIN_INSTALLER_PATH_PLACEHOLDER, get_pindrel_exe_path()},
      {PLUGIN_INSTALLER_PATH_AS_USER_PLACEHOLDER, get_pindrel2_exe_path()},
      {SYSTEM_DIR_PLACEHOLDER, get_system32_folder()},
  };
}

// Works through the keys in the map's sorted order, one full pass per key. A value that contains a
// later key is expanded in turn, one that contains an earlier key is not: with {a} = "x{b}" and
// {b} = "y", "{a}" becomes "xy", whereas with {a} = "y" and {b} = "x{a}", "{b}" stays at "x{a}".
// Keys in the text that the map lacks are left as they are.
std::string replace_placeholders(const std::string& text, const std::map<std::string, std::string>& placeholders) {
  std::string result = text;
  for (const auto& [key, value] : placeholders) {
    // An empty key matches at every position, so the loop below would keep inserting and not end.
    if (key.empty()) continue;
    size_t at = result.find(key);
    while (at != std::string::npos) {
      // The position is an index, not an iterator, so it stays usable when the string grows and
      // reallocates.
      result.replace(at, key.size(), value);
      // Going on after the inserted value ends even when the value holds its own key.
      at = result.find(key, at + value.size());
    }
  }
  return result;
}

// Keeps the array's order, whose first entry is also the default host; reordering the array
// changes that default.
std::vector<std::string> get_pipeline_hosts() { return {std::begin(kPipelineHosts), std::end(kPipelineHosts)}; }
std::string get_default_pipeline_host() { return kPipelineHosts[0]; }
std::string get_default_channel_name() { return kDefaultChannelName; }
std::string get_default_channel_password() { return std::string(); }
std::string get_product_id() { return kProductId; }

}  // namespace qorv::paths
