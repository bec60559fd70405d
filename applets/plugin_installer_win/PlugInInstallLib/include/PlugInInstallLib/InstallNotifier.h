#pragma once
// Sends the plug-in library's status notes to the updater service: each note is one
// PluginInstallerStatus posted as a SET on "/updates/plugin_installer_status". The request road
// creates the singleton at the start of a request and destroys it at the end; senders run on the
// main thread and block for at most the given wait. With no router nothing is sent.

#include <cstdint>
#include <string>

#include "protocol/integrations.pb.h"
#include "utils/object_oriented/util_singleton.h"

// The notes' one vocabulary: send_status takes these enums' values (status, operation, key type)
// as int32, as the router carries them.
using NoteStatus = qorv::protocol::integrations::PluginInstallerStatus;
using NoteKey = qorv::protocol::integrations::IntegrationKey;

class InstallNotifier : public qorv::util::singleton<InstallNotifier> {
 public:
  InstallNotifier();
  ~InstallNotifier() override;

  // Texts are UTF-8. Waits up to `seconds` for the request to complete; a late completion only
  // costs one warning line, and the reply is never looked at.
  void send_status(const std::string& integration_guid, std::int32_t installer_status,
                   const std::string& installer_error, std::int32_t operation, const std::string& key_path,
                   std::int32_t key_type, std::int64_t seconds);
  // A progress note (PLUGIN_INSTALL_IN_PROGRESS) with `text` as its error text, no key, waiting at most 1 second.
  // The wide texts travel as UTF-8.
  void send_status(const std::wstring& integration_guid, const std::wstring& text, std::int32_t operation);
};

// Wide text as UTF-8; a malformed character becomes U+FFFD, so the result is always valid UTF-8.
std::string NarrowForStatus(const std::wstring& text);
