#include "installer/updater_launch.h"

#include "tovrin/application.h"
#include "installer/installer.h"
#include "installer/installation_records.h"
#include "installer/placeholders.h"
#include "pipeline/pipeline.h"
#include "utils/log.h"

namespace qorv::installer {

bool find_installer(const protocol::updates::Depository& depository, platform::Process& process) {
  for (const auto& depot : depository.depots()) {
    if (depot.state() != protocol::updates::Depot::PRESENT) continue;
    QORV_LOG_INFO("  checking if depot %s has an installer...\n", depot.name().c_str());
    const protocol::manifest::Manifest manifest = load_depot_manifest(depot);
    if (!manifest.has_installer()) continue;
    QORV_LOG_INFO("  found an installer section...\n");
    if (!manifest.installer().has_installer()) continue;
    const protocol::installer::CommandLine& command = manifest.installer().installer();
    process.setExecutable(resolve_placeholders(command.executable(), depot.local_folder(), {}));
    for (const auto& argument : command.arguments()) process.addArgument(argument);
    return true;
  }
  QORV_LOG_INFO("  unable to find an installer for the depository!\n");
  return false;
}

bool launch_updater_install_from(const protocol::updates::Depository& depository,
                                 const std::optional<std::string>& argument, bool automatic) {
  platform::Process process("");
  if (!find_installer(depository, process)) return false;
  // The updater installer runs elevated: only a program signed by this program's own signer may
  // be started, as for services and launchables.
  if (!installer::validate_executable(process.executable(), true)) {
    QORV_LOG_ERROR("Updater installer cannot be launched due to certificate validation failure! Executable: '%s'\n",
                   process.executable().c_str());
    return false;
  }
  if (argument) process.addArgument(*argument);
  if (automatic) process.addArgument("--auto");
  QORV_LOG_INFO(" running [%s]...\n", process.buildCommandLine().c_str());
  if (!process.spawn(true, {})) {
    QORV_LOG_ERROR("Updater installer could not be started: '%s'\n", process.executable().c_str());
    return false;
  }
  return true;
}

bool launch_updater_install_with_argument(const std::optional<std::string>& argument, bool automatic) {
  QORV_LOG_INFO("Launching updater installer...\n");
  protocol::updates::Depository next;
  {
    auto configuration = configuration::application::create_pipeline_configuration({}, nullptr, "", "");
    pipeline::pipeline updates = pipeline::create_pipeline(configuration);
    next = updates.get_next_depository();
  }
  return launch_updater_install_from(next, argument, automatic);
}

bool launch_updater_install(bool automatic) { return launch_updater_install_with_argument(std::nullopt, automatic); }

}  // namespace qorv::installer
