#pragma once
// Builds the engine of an update pipeline for create_pipeline: the data folder, the machine
// identifier, the file storage and the downloader. One builder per build; not kept.

#include <cstdint>
#include <memory>
#include <string>

#include "pipeline/pipeline_configuration.h"

namespace qorv::downloader {
class Downloader;
}  // namespace qorv::downloader

namespace qorv::pipeline {

class pipeline_impl;
class pipeline_storage;

class pipeline_impl_builder {
 public:
  explicit pipeline_impl_builder(std::shared_ptr<const pipeline_configuration> configuration);

  // std::runtime_error "Invalid configuration" for an empty configuration; the file layer's error
  // when the data folder cannot be made; the engine's constructor errors.
  std::shared_ptr<pipeline_impl> build();

  // The identifier this computer sends to the update servers: 64 lower-case hex digits, kept in
  // the protected store and made once. A stored value that cannot be read is logged and made
  // again; "" only without a configuration.
  static std::string createMachineIdentifier(const std::shared_ptr<const pipeline_configuration>& configuration);

 private:
  std::shared_ptr<const pipeline_configuration> configuration;
  std::shared_ptr<pipeline_storage> storage;
  std::shared_ptr<qorv::downloader::Downloader> downloader;
  std::int32_t interval = 0;
  std::string machine_identifier;
};

}  // namespace qorv::pipeline
