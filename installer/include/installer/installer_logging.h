#pragma once
// The installer library's logging set-up for an installer host, and the feature-flag store the
// exported functions read. Both run on the host's calling thread; the store and the logging
// controller they make are process-wide and live until the process ends (or a later set-up with
// an empty folder replaces the controller).

#include <string>

namespace qorv::installer {

// Creates the feature-flag store unless one exists, then loads "qorv_features.cfg" (from the
// executable's folder upwards) and the features cache.
void load_feature_flags();

// Makes sure a feature-flag store exists, loading the flag files when it has to create it.
void ensure_feature_flags();

// With a folder: logs to a file "<UTC start>-vazududeruzaz_installer-<pid>.log" in it, user logging
// on, and answers the folder. Throws std::runtime_error("Singleton instance already created.")
// when a logging controller exists already (its settings stay).
// Without a folder: nothing unless "logging_enabled" is on; then any controller is replaced by one
// with the flags' sink mask and the default log location, whose folder is answered. "" when no
// logging was set up.
std::string setup_installer_logging(const std::string& folder);

}  // namespace qorv::installer
