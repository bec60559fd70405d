// The update road while another installation holds the machine-wide installation lock (the service
// reinstalling a depot, another updater): the updater's installation gives up within its wait and
// installs nothing, not even part of the build; a reinstall is answered busy at once; once the
// lock is free the same road installs the build.

#include "installation_lock_holder.h"
#include "update_road_support.h"

namespace qorv::updates::test {
namespace {

TEST_F(UpdateRoadProcess, HeldInstallationLockInstallsNothingUntilItIsFree) {
  publish(1);
  installation_lock_holder other_installation;
  host_arguments = {"--installation-lock-wait-ms", "500"};
  auto script = road();
  script.push_back({{"set", "/updates/depot/reinstall"},
                    {"type", "qorv.protocol.updates.Depot.Reinstall"},
                    {"payload", {{"name", "core"}, {"build_id", "1"}}}});
  int code = -1;
  const auto start = std::chrono::steady_clock::now();
  const auto lines = run_host(script, &code);
  const auto took = std::chrono::steady_clock::now() - start;
  other_installation.release();
  ASSERT_EQ(code, 0) << dump(lines);
  const auto updater = find(lines, "waited", "updater");
  ASSERT_TRUE(updater.is_object()) << dump(lines);
  EXPECT_EQ(updater["payload"].value("updater", ""), "failed") << dump(lines);
  const auto reinstall = find(lines, "answer", "/updates/depot/reinstall");
  EXPECT_EQ(reinstall.value("result", 0), -7) << dump(lines);
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_NE(find(lines, "answer", "/updates/info")["payload"].value("build_id", ""), "1")
      << "the build was moved into place without its depots: " << dump(lines);
  EXPECT_FALSE(std::filesystem::exists(root.drive_c("Program Files/VazuDuderUzaz"))) << tree();
  EXPECT_FALSE(std::filesystem::exists(root.drive_c("ProgramData/VazuDuderUzaz/installation.json"))) << tree();

  // The build stays prepared: installed as soon as the lock is free.
  host_arguments.clear();
  const auto again = run_host({{{"set", "/updates/install"},
                                {"type", "qorv.protocol.updates.InstallUpdate"},
                                {"payload", {{"is_automatic", false}}}},
                               {{"wait", "updater"}, {"timeout_ms", 60000}}},
                              &code);
  ASSERT_EQ(code, 0) << dump(again);
  EXPECT_EQ(find(again, "waited", "updater")["payload"].value("updater", ""), "installed") << dump(again);
  EXPECT_EQ(qorv::test::read_file(root.drive_c("Program Files/VazuDuderUzaz/app/readme.txt").string()), "build 1\n");
}

}  // namespace
}  // namespace qorv::updates::test
