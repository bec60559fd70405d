#pragma once
// Starting the updater's installer that the update pipeline prepared, and the updater folder
// (the product's ProgramData folder) it runs from. The exported functions and the updates
// endpoint call these on their own threads; nothing is kept between calls.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common_protocol/updates.pb.h"
#include "qorv_platform/process_win.h"

namespace qorv::installer {

// Builds an update pipeline over the product's data folder, takes its next depository, finds the
// first present depot whose manifest names an installer command, requires that executable to be
// signed by this program's own signer and starts it detached with the manifest's arguments, then
// `argument` when given (even empty), then "--auto" when `automatic`. True when the program was
// started. What is checked and started is a private copy, read once without following links into
// a new folder "launch-<random>" of the product's data folder that only the service may write
// (made, filled and, on a refusal, removed through the opened data folder; those of earlier
// launches are removed first), so the depot's file changing after the check changes nothing.
// Throws std::runtime_error("Can't create pipeline") when no pipeline can be built.
bool launch_updater_install_with_argument(const std::optional<std::string>& argument, bool automatic);
// The same without an argument.
bool launch_updater_install(bool automatic);

// The launch over a given depository (the pipeline's next one in launch_updater_install_with_argument).
bool launch_updater_install_from(const protocol::updates::Depository& depository,
                                 const std::optional<std::string>& argument, bool automatic);

// Fills `process` with the installer command of the first PRESENT depot, in list order, whose
// manifest has one: the executable with the product placeholders and "{depot}" resolved, then the
// manifest's arguments unchanged. False when no depot has one.
bool find_installer(const protocol::updates::Depository& depository, platform::Process& process);

// Tests only: called after the check, just before the start (to change the depot's file there).
void set_updater_start_hook_for_test(std::function<void()> hook);

// Prepares the updater folder `folder` (UTF-8). Fresh: removes it with everything in it (a link in
// its place is removed, never followed) and creates it again with the secured-folder descriptor.
// Not fresh: gives the existing folder tree that descriptor; a missing folder or a link fails.
bool fix_folder_permissions(const std::string& folder, bool fresh);

}  // namespace qorv::installer
