// Starting the updater's installer that the update pipeline prepared.
#include "installer/updater_launch.h"

#include <windows.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include "filesystem/data_folder.h"
#include "filesystem/directory_iterator.h"
#include "filesystem/no_follow.h"
#include "filesystem/operations.h"
#include "configuration/application.h"
#include "installer/installer.h"
#include "installer/installation_records.h"
#include "installer/resolved_section.h"
#include "installer/process_data_folder.h"
#include "pipeline/pipeline.h"
#include "qorv_util/paths.h"
#include "utils/log.h"

namespace qorv::installer {

bool find_installer(const protocol::updates::Depository& depository, platform::Process& process) {
  for (const auto& depot : depository.depots()) {
    if (depot.state() != protocol::updates::Depot::PRESENT) continue;
    QORV_LOG_INFO("  checking if depot %s has an installer...\n", depot.name().c_str());
    protocol::manifest::Manifest manifest;
    try {
      manifest = load_depot_manifest(depot);
    } catch (const std::exception& e) {
      // A later depot's installer is no stand-in for the one this depot may hold.
      QORV_LOG_ERROR("  unable to find an installer for the depository: %s\n", e.what());
      return false;
    }
    if (!manifest.has_installer()) continue;
    QORV_LOG_INFO("  found an installer section...\n");
    if (!manifest.installer().has_installer()) continue;
    const resolved_section resolved(manifest.installer(), depot.local_folder(), {});
    const protocol::installer::CommandLine& command = resolved.installer_command();
    process.setExecutable(std::string(command.executable()));
    for (const auto& argument : command.arguments()) process.addArgument(argument);
    return true;
  }
  QORV_LOG_INFO("  unable to find an installer for the depository!\n");
  return false;
}

namespace {

namespace fs = qorv::filesystem;

constexpr const char* kLaunchFolderPrefix = "launch-";

std::function<void()>& before_start_hook() {
  static std::function<void()> hook;
  return hook;
}

// Folders of earlier launches, removed through the opened data folder; one whose program still
// runs may refuse to go, and stays.
void remove_earlier_copies(const fs::folder_handle& data_folder) {
  std::error_code ec;
  for (const std::string& name : data_folder.names(ec)) {
    if (name.rfind(kLaunchFolderPrefix, 0) != 0) continue;
    std::error_code ignored;
    data_folder.remove_all(name, ignored);
  }
}

// A private copy of the updater installer: the opened data folder, the launch folder's name in it
// and the copy's path (for the start and the signature check only).
struct launch_copy {
  std::shared_ptr<const fs::folder_handle> data_folder;
  std::string folder_name;
  fs::path path;
};

// The updater installer copied into a new folder of the product's data folder, read from one
// descriptor opened without following links. The depot's file may be replaced or rewritten at any
// time; the copy is what gets checked and started, and only the service can change it. After the
// data folder is opened, everything is done through the opened folders, never by path again.
std::optional<launch_copy> private_copy(const std::string& executable) {
  static std::mutex mutex;  // one launch of this process at a time cleans and makes folders
  std::lock_guard<std::mutex> lock(mutex);
  const fs::path data_folder(paths::get_program_data_folder());
  // The data folder as the process holds it (a foreign one moved aside, never used); none, no copy.
  const auto opened = process_data_folder();
  if (!opened) return std::nullopt;
  remove_earlier_copies(*opened);
  std::random_device random;
  char name[32];
  std::snprintf(name, sizeof(name), "%s%08x%08x", kLaunchFolderPrefix, random(), random());
  std::error_code ec;
  bool made = false;
  const fs::folder_handle folder = opened->create_folder(name, fs::kDataFolderPerms, made, ec);
  if (!folder || !made) {
    QORV_LOG_ERROR("Updater installer: no new folder '%s' (%d)\n", (data_folder / name).string().c_str(), ec.value());
    return std::nullopt;
  }
  const fs::path source(executable);
  const std::string file_name = source.filename().string();
  // The copy gets the source's read, write and execute bits only: a set-user bit the depot's file
  // carried must not make it run as the service for whoever starts it later.
  const fs::folder_handle from = fs::open_folder_no_follow(source.parent_path(), ec);
  if (from) from.copy_file(file_name, folder, file_name, fs::perms::none, ec);
  // Its signature goes along: the check reads it beside the copy, from the same opened folder.
  const std::string signature = file_name + ".p7s";
  if (from && !ec && from.entry_type(signature, ec) == fs::file_type::regular)
    from.copy_file(signature, folder, signature, fs::perms::none, ec);
  if (!from || ec) {
    QORV_LOG_ERROR("Updater installer '%s' could not be copied: %d\n", executable.c_str(), ec.value());
    std::error_code ignored;
    opened->remove_all(name, ignored);
    return std::nullopt;
  }
  return launch_copy{opened, name, data_folder / name / file_name};
}

}  // namespace

void set_updater_start_hook_for_test(std::function<void()> hook) { before_start_hook() = std::move(hook); }

bool launch_updater_install_from(const protocol::updates::Depository& depository,
                                 const std::optional<std::string>& argument, bool automatic) {
  platform::Process process("");
  if (!find_installer(depository, process)) return false;
  const std::string executable = process.executable();
  // The updater installer runs elevated: only a program signed by this program's own signer may
  // be started, as for services and launchables; the opened copy checked is the file started.
  const std::optional<launch_copy> copy = executable.empty() ? std::nullopt : private_copy(executable);
  const auto program =
      copy ? platform::checked_program::open(copy->path.string(), platform::signature_rule::internal) : nullptr;
  if (!program) {
    std::error_code ignored;
    if (copy) copy->data_folder->remove_all(copy->folder_name, ignored);
    QORV_LOG_ERROR("Updater installer cannot be launched due to certificate validation failure! Executable: '%s'\n",
                   executable.c_str());
    return false;
  }
  process.setProgram(program);
  if (argument) process.addArgument(*argument);
  if (automatic) process.addArgument("--auto");
  if (before_start_hook()) before_start_hook()();
  QORV_LOG_INFO(" started from a private copy of '%s'\n", executable.c_str());
  QORV_LOG_INFO(" running [%s]...\n", process.buildCommandLine().c_str());
  if (!process.spawn(true, {})) {
    QORV_LOG_ERROR("Updater installer could not be started: '%s'\n", process.executable().c_str());
    // Nothing runs from the copy: it goes, as on every other way out but a start.
    std::error_code ignored;
    copy->data_folder->remove_all(copy->folder_name, ignored);
    return false;
  }
  return true;
}

bool launch_updater_install_with_argument(const std::optional<std::string>& argument, bool automatic) {
  QORV_LOG_INFO("Launching updater installer...\n");
  protocol::updates::Depository next;
  {
    auto configuration = configuration::application::create_pipeline_configuration({}, nullptr, "", "");
    // The pipeline works in the data folder the process holds, not one found by its path again.
    if (configuration->data_folder == paths::get_program_data_folder()) {
      configuration->opened_data_folder = process_data_folder();
      if (!configuration->opened_data_folder) return false;
    }
    pipeline::pipeline updates = pipeline::create_pipeline(configuration);
    next = updates.get_next_depository();
  }
  return launch_updater_install_from(next, argument, automatic);
}

bool launch_updater_install(bool automatic) { return launch_updater_install_with_argument(std::nullopt, automatic); }

}  // namespace qorv::installer
