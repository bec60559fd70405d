/*
 * Builds update depositories in memory and gives each test a storage over a private folder on
 * disk. The free builders fill in fixed values, so a test names only what it cares about. Storages
 * made within one test share nothing but that folder, so what one writes reaches another only
 * through the files, once prepare() has run.
 */
#pragma once
// A pipeline file storage over a data folder of the test's own machine root, with a fixed
// country code, and small builders of depositories.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/pipeline_configuration.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "test_support/temp_machine_root.h"

namespace qorv::pipeline::test {

using qorv::protocol::updates::Depository;
using qorv::protocol::updates::Depot;
using Usage = qorv::protocol::updates::Depot::Usage;

inline const std::vector<std::string> kHosts = {"https://updates.example.test", "https://cdn.example.test",
                                                "https://pipeline.example.test", "https://staging.example.test"};

// The active host is also the first entry of the host list, so the two agree from the start.
inline std::shared_ptr<pipeline_configuration> make_configuration(const std::string& data_folder) {
  auto configuration = std::make_shared<pipeline_configuration>();
  configuration->data_folder = data_folder;
  configuration->product_id = "ambitplus4";
  configuration->channel_name = "public";
  configuration->pipeline_host = kHosts[0];
  configuration->pipeline_hosts = kHosts;
  return configuration;
}

inline Depot make_depot(const std::string& name, Depot::State state, std::vector<std::string> depends_on = {}) {
  Depot depot;
  depot.set_name(name);
  depot.set_state(state);
  depot.set_url("https://cdn.example.test/" + name);
  depot.set_mac("00ff" + name);
  // Needs more than 32 bits, so a size narrowed on its way through the storage shows up as a
  // changed value.
  depot.set_size(1234567890123ull);
  for (auto& d : depends_on) depot.add_depends_on(d);
  return depot;
}

inline Depository make_depository(const std::string& build_id, const std::string& version,
                                  std::vector<Depot> depots) {
  Depository depository;
  depository.set_build_id(build_id);
  depository.set_version(version);
  depository.set_branch("main");
  // Copies each depot in the order given; names are not checked for duplicates.
  for (auto& depot : depots) *depository.add_depots() = depot;
  return depository;
}

class StorageTest : public ::testing::Test {
 protected:
  // The data folder is the service's own (0700), whatever the umask: a group-writable one is refused.
  StorageTest() : data_((root_.path() / "data").string()) {
    std::filesystem::create_directories(data_);
    // Runs after the folder exists; replace clears the group and other bits that creation may have
    // left.
    std::filesystem::permissions(data_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }

  std::shared_ptr<pipeline_file_storage> make_storage(std::string region = "DE") {
    // The lambda holds its own copy of region, so it stays valid after this call returns.
    return std::make_shared<pipeline_file_storage>(make_configuration(data_), [region] { return region; });
  }
  // A fresh storage that has read the folder.
  std::shared_ptr<pipeline_file_storage> reload() {
    auto storage = make_storage();
    storage->prepare();
    return storage;
  }
  std::string file(const std::string& name) const { return (std::filesystem::path(data_) / name).string(); }

  // Declared before data_, whose initializer reads its path.
  qorv::test::TempMachineRoot root_;
  std::string data_;
};

}  // namespace qorv::pipeline::test
