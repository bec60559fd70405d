// The installer adapter's updater launch: the host's own function when it gives one, else the
// installer library's signature-checked launch from the prepared build, which finds none here.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "installer/depository_source.h"
#include "installer/installer.h"
#include "test_support/temp_machine_root.h"
#include "updates/installer_adapter.h"

namespace {

class NoPipeline : public qorv::installer::depository_source {
 public:
  qorv::protocol::updates::Depository get_current_depository() override { return {}; }
  bool check_region_valid(const std::string&, const qorv::protocol::updates::RegionCondition&) override {
    return true;
  }
};

TEST(InstallerAdapter, UpdaterLaunchTakesTheHostsFunctionElseTheSignedLaunch) {
  qorv::test::TempMachineRoot root;
  auto installer = std::make_shared<qorv::installer::installer>(std::make_shared<NoPipeline>());

  std::vector<bool> calls;
  qorv::updates::installer_adapter hosted(installer, [&](bool automatic) {
    calls.push_back(automatic);
    return true;
  });
  EXPECT_TRUE(hosted.launch_updater_install(true));
  EXPECT_TRUE(hosted.launch_updater_install(false));
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));

  // Nothing prepared on this machine: the library's launch finds no updater installer.
  qorv::updates::installer_adapter plain(installer);
  EXPECT_FALSE(plain.launch_updater_install(true));
}

}  // namespace
