// Sends the plug-in library's status notes to the updater service.
#include "PlugInInstallLib/InstallNotifier.h"

#include "constants/update_routes.h"
#include "router/router.h"
#include "utils/log.h"
#include "utils/string/unicode.h"

InstallNotifier::InstallNotifier() { QORV_LOG_INFO("Creating InstallNotifier singleton.\n"); }

InstallNotifier::~InstallNotifier() { QORV_LOG_INFO("Destroying InstallNotifier singleton.\n"); }

// Builds one status message, posts it as a SET request and blocks until the answer arrives or the
// timeout ends. Without a router the note is dropped silently, and a failed or late request is
// only logged, so callers cannot learn whether it arrived.
void InstallNotifier::send_status(const std::string& integration_guid, std::int32_t installer_status,
                                  const std::string& installer_error, std::int32_t operation,
                                  const std::string& key_path, std::int32_t key_type, std::int64_t seconds) {
  if (qorv::router::router::instance() == nullptr) return;
  using qorv::protocol::integrations::IntegrationKey;
  using qorv::protocol::integrations::PluginInstallerStatus;

  PluginInstallerStatus status;
  status.set_integration_guid(integration_guid);
  // The plain casts here and below do no range check, so callers must pass numbers the message's
  // enums define.
  status.set_installer_status(static_cast<PluginInstallerStatus::InstallerStatus>(installer_status));
  status.set_installer_error(installer_error);
  status.set_operation(static_cast<PluginInstallerStatus::PluginOperation>(operation));
  IntegrationKey* key = status.mutable_validation_key();
  key->set_path(key_path);
  key->set_type(static_cast<IntegrationKey::Type>(key_type));

  auto future = qorv::router::post_set_message(qorv::constants::routes::updates_plugin_installer_status, &status);
  // The wait takes milliseconds: 5 seconds become 5000.
  if (!future || !future->wait_for(seconds * 1000)) {
    QORV_LOG_WARN("Failed to finish the status SET request within the supplied timeout\n");
  }
}

// Progress notes carry no validation key and wait at most one second, which the calling thread
// spends on each note that gets no answer.
void InstallNotifier::send_status(const std::wstring& integration_guid, const std::wstring& text,
                                  std::int32_t operation) {
  send_status(NarrowForStatus(integration_guid), NoteStatus::PLUGIN_INSTALL_IN_PROGRESS, NarrowForStatus(text), operation, "",
              NoteKey::INVALID_TYPE, 1);
}

// UTF-8 keeps characters that the system's narrow code page may lack.
std::string NarrowForStatus(const std::wstring& text) {
  std::string out;
  utils::string::unicode::wide_to_multibyte(utils::string::unicode::kCodePageUtf8, 0, text, out);
  return out;
}
