#pragma once
// A depot on disk (a folder with manifest.json and files) in a temporary machine root, a fixed
// depository for the installer to read, and helpers to look at what an installation left.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>

#include "common_protocol/manifest.pb.h"
#include "common_protocol/updates.pb.h"
#include "installer/depository_source.h"
#include "installer/installer.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/refusing_port.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/protobuf_utils.h"

namespace qorv::installer::test {

// The current depository is fixed; region conditions compare codes without regard to case.
class fixed_depository : public depository_source {
 public:
  explicit fixed_depository(std::string version = "2.3.4", std::string region = "US") {
    depository_.set_version(std::move(version));
    depository_.set_region(std::move(region));
  }
  protocol::updates::Depository get_current_depository() override { return depository_; }
  bool check_region_valid(const std::string& region, const protocol::updates::RegionCondition& condition) override {
    const auto upper = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return s;
    };
    bool listed = false;
    for (const auto& code : condition.codes()) listed = listed || upper(code) == upper(region);
    if (condition.type() == protocol::updates::RegionCondition::ALLOW) return listed;
    if (condition.type() == protocol::updates::RegionCondition::RESTRICT) return !listed;
    return false;
  }
  protocol::updates::Depository depository_;
};

// Runs an action once, at the first log line that starts with `prefix`.
class action_sink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  action_sink(std::string prefix, std::function<void()> action) : prefix_(std::move(prefix)), action_(std::move(action)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (!action_ || text.substr(0, prefix_.size()) != prefix_) return;
    std::exchange(action_, nullptr)();
  }
  void flush_() override {}

 private:
  const std::string prefix_;
  std::function<void()> action_;
};

// Whether the last element of `path` looks like a staged copy: a temporary name (a dot and 12
// lower-case hex digits at its end) or an earlier build's staged name.
inline bool looks_staged(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.find(".qorv-new-") != std::string::npos) return true;
  if (name.size() < 13 || name[name.size() - 13] != '.') return false;
  for (std::size_t i = name.size() - 12; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'a' || name[i] > 'f')) return false;
  return true;
}

// Exposes the installer's steps to tests.
class test_installer : public installer {
 public:
  using installer::installer;
  using installer::_add_installed_file;
  using installer::_add_installed_folder;
  using installer::_detect_applications;
  using installer::_partition_launchables;
  using installer::_set_excluded_devices_path;
  using installer::_set_version_registry;
};

class DepotTest : public ::testing::Test {
 protected:
  // <root>/drive_c/<windows path after "C:\">
  std::filesystem::path host(const std::string& windows_path) const {
    std::string rest = windows_path.substr(3);
    for (auto& c : rest) if (c == '\\') c = '/';
    return root_.drive_c(rest);
  }
  // Folders and file with the bits the product takes as its own whatever the test's umask (0755,
  // 0644); a test that wants others' bits sets them after.
  static void write(const std::filesystem::path& path, const std::string& data) {
    qorv::test::create_folders(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path)))
      std::filesystem::permissions(path, std::filesystem::perms(0644));
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // A present depot in C:\depots\<name> holding `files` (name -> content) and the manifest.
  protocol::updates::Depot make_depot(const std::string& name, const protocol::installer::Installer& section,
                                      const std::vector<std::pair<std::string, std::string>>& files) {
    protocol::updates::Depot depot;
    depot.set_name(name);
    depot.set_state(protocol::updates::Depot::PRESENT);
    depot.set_local_folder("C:\\depots\\" + name);
    const auto folder = host(depot.local_folder());
    std::filesystem::remove_all(folder);
    for (const auto& [file, content] : files) {
      write(folder / file, content);
      depot.add_files(file);
    }
    protocol::manifest::Manifest manifest;
    *manifest.mutable_installer() = section;
    write(folder / "manifest.json", util::protobuf::to_string(manifest, false, true));
    depot.add_files("manifest.json");
    return depot;
  }
  static protocol::installer::Installer_File* add_file(protocol::installer::Installer& section, const std::string& source,
                                                       const std::string& destination) {
    auto* file = section.add_files();
    file->set_source(source);
    file->set_destination(destination);
    return file;
  }
  std::string python_form(const protocol::installer::Installation& record) {
    const auto module = root_.path() / "py";
    std::filesystem::create_directories(module);
    const std::string source = qorv::build::source_dir;
    const auto generated = qorv::test::run_command(
        {"protoc", "--proto_path=qorv=" + source, "--python_out=" + module.string(),
         "qorv/common_protocol/installer.proto", "qorv/common_protocol/updates.proto",
         "qorv/common_protocol/depot_extensions.proto"});
    EXPECT_EQ(generated.exit_code, 0);
    const auto bin = root_.path() / "record.bin";
    write(bin, record.SerializeAsString());
    const auto result = qorv::test::run_command(
        {qorv::build::system_python, std::string(qorv::build::test_data_dir) + "/installation_oracle.py", module.string(), bin.string()});
    EXPECT_EQ(result.exit_code, 0);
    return result.out;
  }
  std::filesystem::path installation_json() const { return root_.drive_c("ProgramData/VazuDuderUzaz/installation.json"); }

  // The brand of link names and uninstall values is asked of a local port the test holds and
  // nobody serves, so that installations answer the default brand at once and never leave the
  // machine; a test that needs a brand points QORV_BRAND_ENDPOINT at a server of its own.
  struct local_brand_endpoint {
    qorv::test::RefusingPort nobody;
    local_brand_endpoint() { ::setenv("QORV_BRAND_ENDPOINT", nobody.url("http", "/brand").c_str(), 1); }
    ~local_brand_endpoint() { ::unsetenv("QORV_BRAND_ENDPOINT"); }
  } brand_endpoint_;
  qorv::test::TempMachineRoot root_;
  std::shared_ptr<fixed_depository> depository_ = std::make_shared<fixed_depository>();
};

}  // namespace qorv::installer::test
