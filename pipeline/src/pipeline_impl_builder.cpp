// Builds the pipeline's engine: data folder, machine identifier, storage and downloader.
#include "pipeline/pipeline_impl_builder.h"

#include <cctype>
#include <stdexcept>

#include "filesystem/data_folder.h"
#include "filesystem/filesystem_error.h"
#include "pipeline/pipeline_impl.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "qorv_downloader/Downloader.h"
#include "qorv_platform/secure_storage.h"
#include "qorv_platform/system_info_win.h"
#include "utils/log.h"
#include "utils/uuid.h"

namespace qorv::pipeline {

namespace {

// Accepts exactly 64 hex digits without capitals, the length of a SHA-256 digest written in hex,
// so a cut or hand-edited value counts as malformed.
bool is_identifier(const std::string& text) {
  if (text.size() != 64) return false;
  // The casts matter: a negative char passed to the cctype functions is undefined behaviour.
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  return true;
}

// Both the read and the write of the identifier go through here, so they cannot drift apart in
// value name, scope or key.
qorv::platform::SecureStorage open_store(const machine_identifier_options& options) {
  return qorv::platform::SecureStorage(
      options.value_name, {qorv::platform::SecureStorage::Scope::local_machine, options.registry_key});
}

}  // namespace

// Reuses the handle the configuration already carries and otherwise opens the folder by its path.
// A failure is logged and returned as null, which build() turns into an exception.
std::shared_ptr<const qorv::filesystem::folder_handle> data_folder_of(const pipeline_configuration& configuration) {
  if (configuration.opened_data_folder) return configuration.opened_data_folder;
  std::error_code ec;
  auto opened = qorv::filesystem::open_data_folder(qorv::filesystem::path(configuration.data_folder), ec);
  if (!opened)
    QORV_LOG_ERROR("No private data folder '%s': %s\n", configuration.data_folder.c_str(),
                   qorv::filesystem::error_text(ec).c_str());
  return opened;
}

pipeline_impl_builder::pipeline_impl_builder(std::shared_ptr<const pipeline_configuration> configuration_)
    : configuration(std::move(configuration_)) {}

std::shared_ptr<pipeline_impl> pipeline_impl_builder::build() {
  if (!configuration) throw std::runtime_error("Invalid configuration");
  // The process's one owner of the data folder opens it before anything reads or writes in it (a
  // folder someone else made there goes aside first, the product's own is made with exact bits),
  // and every part of the engine holds what it opened.
  if (!configuration->opened_data_folder) {
    // The configuration is shared and const, so the handle goes into a copy and the caller's
    // object stays as it was. The identifier, the storage and the engine below must be given this
    // copy, or they would miss the opened folder.
    auto holding = std::make_shared<pipeline_configuration>(*configuration);
    holding->opened_data_folder = data_folder_of(*configuration);
    if (!holding->opened_data_folder)
      throw std::runtime_error("No private data folder '" + configuration->data_folder + "'");
    configuration = std::move(holding);
  }
  downloader = configuration->optional_component;
  // An identifier already set on the builder wins, and the store is then neither read nor written.
  if (machine_identifier.empty()) machine_identifier = createMachineIdentifier(configuration);
  if (!downloader) {
    qorv::downloader::DownloaderConfig config;
    config.backends = {qorv::downloader::Curl, qorv::downloader::WinApi};
    const auto& hosts = configuration->pipeline_hosts;
    // The first host is not used here. With hosts a, b and c, b becomes the accelerated host and c
    // the standard one; with two or fewer, both fields keep their defaults.
    if (hosts.size() > 2) {
      config.acceleratedHost = hosts[1];
      config.standardHost = hosts[2];
    }
    downloader = qorv::downloader::makeDownloader(config, true);
  }
  if (!storage) storage = std::make_shared<pipeline_file_storage>(configuration);
  // The sign is tested before the cast, because -1 would otherwise turn into 4294967295 seconds.
  // Zero also takes the default.
  const std::uint32_t seconds =
      interval > 0 ? static_cast<std::uint32_t>(interval) : pipeline_constants::default_check_interval_seconds;
  return create_pipeline_impl(configuration, storage, downloader, seconds, machine_identifier);
}

std::string pipeline_impl_builder::createMachineIdentifier(
    const std::shared_ptr<const pipeline_configuration>& configuration) {
  if (!configuration) {
    QORV_LOG_ERROR("Canary::createMachineIdentifier: Invalid configuration");
    return {};
  }
  const machine_identifier_options& options = configuration->machine_identifier;
  // A stored identifier is kept for good; one that cannot be read is made again rather than
  // keeping the pipeline from being built.
  try {
    auto store = open_store(options);
    const std::string stored = store.GetCachedValue();
    // This returns before options.enabled is looked at, so changing that option does not alter an
    // identifier already stored. An empty value falls through without a warning.
    if (is_identifier(stored)) return stored;
    if (!stored.empty()) QORV_LOG_WARN("Canary - stored machine identifier is malformed, making a new one");
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("Canary - stored machine identifier cannot be read: %s", e.what());
  }
  // Declared outside the try so that a failed save still returns the identifier computed before
  // it. A failure before the hash is assigned returns an empty string.
  std::string identifier;
  try {
    std::string candidate;
    if (options.enabled) {
      candidate = qorv::platform::SystemInfo::GetMachineHash().value_or(std::string());
    } else {
      candidate = qorv::platform::SystemInfo::GetMachineSerial();
    }
    // Without a fingerprint every such machine would get the same identifier.
    if (candidate.empty()) candidate = utils::uuid::UuidV4().to_string();
    // Hashing brings every source, the random UUID included, to one form, the one is_identifier
    // expects at the next start.
    identifier = qorv::platform::sha256_hex(candidate);
    QORV_LOG_INFO("Canary - Generated machine identifier %s", identifier.c_str());
    auto store = open_store(options);
    if (store.GetCachedValue() != identifier) store.Set(identifier);
    QORV_LOG_INFO("Canary - Saved machine identifier");
  } catch (const std::exception& e) {
    // The handler is held weakly; once it is gone, the failure only reaches the log.
    if (auto handler = configuration->reporting_handler.lock())
      handler->report_error("pipeline_impl_builder", std::string("Failed to save Canary machine identifier: ") + e.what());
    QORV_LOG_ERROR("Failed to save Canary machine identifier: %s", e.what());
  }
  return identifier;
}

}  // namespace qorv::pipeline
