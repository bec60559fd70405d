// Finding the updater installer in a depository. The launch itself, with signed and unsigned
// stand-ins, and the updater folder are shown by the exports' host test.

#include "installer/updater_launch.h"

#include "filesystem/native_path.h"
#include "filesystem/no_follow.h"
#include "installer/process_data_folder.h"
#include "qorv_util/paths.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/command.h"
#include "test_support/log_capture.h"
#include "test_support/temp_machine_root.h"

namespace {

namespace sfs = std::filesystem;
using qorv::protocol::updates::Depository;
using qorv::protocol::updates::Depot;

bool logged(const qorv::test::LogCapture& capture, const std::string& needle) {
  const auto lines = capture.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

class FindInstaller : public ::testing::Test {
 protected:
  // A depot in C:\depots\<name> whose manifest is `manifest` (none when empty).
  void add_depot(Depository& depository, const std::string& name, Depot::State state, const std::string& manifest) {
    Depot* depot = depository.add_depots();
    depot->set_name(name);
    depot->set_state(state);
    depot->set_local_folder("C:\\depots\\" + name);
    if (!manifest.empty()) {
      qorv::test::write_file(root_.drive_c("depots/" + name + "/manifest.json").string(), manifest);
      depot->add_files("manifest.json");
    }
  }
  qorv::test::TempMachineRoot root_;
};

const char* const kWithInstaller =
    R"({"installer": {"installer": {"executable": "{depot}/bin/setup.exe", "arguments": ["/S", "{depot}"]}}})";

TEST_F(FindInstaller, FirstPresentDepotWithAnInstallerCommand) {
  Depository depository;
  add_depot(depository, "downloaded", Depot::DOWNLOADED, kWithInstaller);
  add_depot(depository, "no_manifest", Depot::PRESENT, "");
  add_depot(depository, "no_section", Depot::PRESENT, "{}");
  add_depot(depository, "no_command", Depot::PRESENT, R"({"installer": {"product": {}}})");
  add_depot(depository, "updater", Depot::PRESENT, kWithInstaller);
  add_depot(depository, "later", Depot::PRESENT, kWithInstaller);

  qorv::test::LogCapture capture;
  qorv::platform::Process process("");
  ASSERT_TRUE(qorv::installer::find_installer(depository, process));
  EXPECT_EQ(process.executable(), "C:\\depots\\updater\\bin\\setup.exe");
  EXPECT_EQ(process.buildCommandLine(), "\"C:\\depots\\updater\\bin\\setup.exe\" /S {depot}");
  EXPECT_FALSE(logged(capture, "checking if depot downloaded has an installer"));
  EXPECT_TRUE(logged(capture, "checking if depot no_command has an installer"));
  EXPECT_FALSE(logged(capture, "checking if depot later has an installer"));
}

// A damaged manifest, or one gone from the depot that lists it, is no depot without an installer:
// the search stops with its reason rather than start a later depot's installer in its place.
TEST_F(FindInstaller, DamagedManifestStopsTheSearch) {
  for (const char* reason : {"is damaged", "is not there"}) {
    SCOPED_TRACE(reason);
    Depository depository;
    add_depot(depository, "damaged", Depot::PRESENT, R"({"installer": {"installer": )");
    if (std::string(reason) == "is not there") sfs::remove(root_.drive_c("depots/damaged/manifest.json"));
    add_depot(depository, "later", Depot::PRESENT, kWithInstaller);
    qorv::test::LogCapture capture;
    qorv::platform::Process process("");
    EXPECT_FALSE(qorv::installer::find_installer(depository, process));
    EXPECT_EQ(process.executable(), "");
    const auto lines = capture.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("unable to find an installer for the depository: the manifest") != std::string::npos &&
             l.find(reason) != std::string::npos;
    }));
  }
}

TEST_F(FindInstaller, NothingFound) {
  Depository depository;
  add_depot(depository, "downloaded", Depot::VERIFIED, kWithInstaller);
  add_depot(depository, "no_section", Depot::PRESENT, "{}");
  for (const Depository& d : {Depository(), depository}) {
    qorv::test::LogCapture capture;
    qorv::platform::Process process("");
    EXPECT_FALSE(qorv::installer::find_installer(d, process));
    EXPECT_TRUE(logged(capture, "unable to find an installer for the depository!"));
  }
  EXPECT_FALSE(qorv::installer::launch_updater_install_from(depository, std::string("x"), true));
}

}  // namespace

namespace qorv::installer::test {
namespace {

// The data folder a process holds belongs to the machine root it was opened under: under another
// root (a process whose machine root changes, as tests do) it is not handed out, and the folder
// of the root in force is opened in its place.
TEST(ProcessDataFolder, AFolderHeldUnderAnotherRootIsNotHandedOut) {
  qorv::test::TempMachineRoot first;
  const auto held = process_data_folder();
  ASSERT_TRUE(held);
  {
    qorv::test::TempMachineRoot second;
    const auto now = process_data_folder();
    ASSERT_TRUE(now);
    std::error_code ec;
    now->replace_file("probe", "second", ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::filesystem::path native(filesystem::native_path(filesystem::path(paths::get_program_data_folder())));
    EXPECT_TRUE(std::filesystem::exists(native / "probe"));
    EXPECT_EQ(native.string().rfind(second.path().string(), 0), 0u);
  }
}

}  // namespace
}  // namespace qorv::installer::test
