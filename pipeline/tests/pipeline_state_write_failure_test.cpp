// A state file that cannot be written (a full disk, no inodes left) anywhere on the road of an
// update (the check, its details and keys, the depots' states, unpacking) ends the road with an
// error the caller sees, naming the file; the installed build and the stored state stay whole,
// and the next check, with room again, prepares the build.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../src/storage/state_file.h"
#include "pipeline_site_fixture.h"
#include "test_support/command.h"

namespace {

using namespace qorv::pipeline_test;

class StateWriteFailureTest : public PipelineSiteTest {
 protected:
  // The application group of build 42: a key more than build 41's, with a later stamp.
  static json groups_with_a_new_key() {
    return {{{"uuid", kAppGroup},
             {"lastModified", 4},
             {"keys",
              {{{"name", "app-key"}, {"version", 1}, {"lastModified", "3"}, {"key", "m"}},
               {{"name", "app-key-2"}, {"version", 1}, {"lastModified", "4"}, {"key", "bg=="}}}}}};
  }

  ~StateWriteFailureTest() override { qorv::pipeline::state_file::set_write_hook({}); }

  // The files written from the check on, in order, with the `fail_from`th write failing, and with
  // `all_after` every one after it too (a disk that fills up); -1 lets every write through. Ends
  // once the road ends (ready or an error); `ended` tells whether it did.
  std::vector<std::string> road(long fail_from, bool& ended, bool all_after = true) {
    std::vector<std::string> written;
    std::mutex mutex;
    qorv::pipeline::state_file::set_write_hook([&](const std::string& name) {
      std::lock_guard lock(mutex);
      written.push_back(name);
      const auto index = static_cast<long>(written.size()) - 1;
      return fail_from < 0 || index < fail_from || (!all_after && index > fail_from);
    });
    // From the check's start on: an error of the road before may still come in before it.
    const auto asked = record.size();
    pipeline->check_for_updates();
    const int checking = record.wait_state(Status::CHECKING_FOR_UPDATES, asked);
    const auto from = static_cast<std::size_t>(checking + 1);
    ended = checking >= 0 && record.wait_for(
                [](const Status& s) {
                  return s.state() == Status::UPDATE_READY || s.state() == Status::UPDATER_ERROR;
                },
                from) >= 0;
    qorv::pipeline::state_file::set_write_hook({});
    std::lock_guard lock(mutex);
    return written;
  }
};

// Build 41 installed, 42 offered with a new key in its group: every write of the road, failed alone
// or with all after it, ends the road in an error naming the first file that could not be written
// (never a road that just stops, never a ready build); memory and the files agree, the installed
// record is untouched, and a check with room again brings build 42 to UPDATE_READY.
TEST_F(StateWriteFailureTest, EachStateWriteOfTheRoadThatFailsEndsItInANamedError) {
  publish(recipe({depot_recipe("core", 30000, 3), depot_recipe("extra", 5000, 5)}, 41));
  install_offered_build();
  // The group announces a new key with 42: the check stores the keys, their digests and stamps.
  const json groups = groups_with_a_new_key();
  publish(recipe({depot_recipe("core", 30000, 7), depot_recipe("extra", 5000, 9)}, 42, {{"groups", groups}}));
  const std::filesystem::path installed = (root.path() / "installed").string();
  std::filesystem::copy(data, installed, std::filesystem::copy_options::recursive);

  make_pipeline();
  pipeline->start();
  bool ended = false;
  const auto writes = road(-1, ended);
  ASSERT_TRUE(ended);
  ASSERT_EQ(pipeline->get_status().state(), Status::UPDATE_READY) << ::testing::PrintToString(record.states());
  for (const std::string name : {"next.json", "groups.json", "build_channels.json", "keys.json", "key_digests.json"})
    EXPECT_NE(std::find(writes.begin(), writes.end(), name), writes.end()) << name << " is not written on the road";

  // A disk that fills up at each write, and each write alone failing (room made again at once).
  std::vector<std::pair<std::size_t, bool>> cases;
  for (const bool all_after : {true, false})
    for (std::size_t at = 0; at < writes.size(); ++at) cases.emplace_back(at, all_after);
  for (const auto& [fail_from, all_after] : cases) {
    // Keys and details are fetched side by side: the order of their writes varies from run to run.
    SCOPED_TRACE(std::string(all_after ? "writes from the " : "the ") + std::to_string(fail_from) + "th write fail" +
                 (all_after ? "" : "s alone") + " (" + writes[fail_from] + " in the first run)");
    drop_pipeline();
    std::filesystem::remove_all(data);
    std::filesystem::copy(installed, data, std::filesystem::copy_options::recursive);
    const std::string current_before = qorv::test::read_file(data + "/current.json");
    make_pipeline();
    pipeline->start();
    const auto from = record.size();
    const auto seen = road(static_cast<long>(fail_from), ended, all_after);
    ASSERT_TRUE(ended) << "the road just stopped: " << ::testing::PrintToString(record.states()) << " after writing "
                       << ::testing::PrintToString(seen);
    const Status end = pipeline->get_status();
    ASSERT_EQ(end.state(), Status::UPDATER_ERROR) << ::testing::PrintToString(record.states());
    EXPECT_EQ(end.error_code(), 700);
    if (fail_from < seen.size()) {
      EXPECT_NE(end.error_message().find("Cannot write '"), std::string::npos) << end.error_message();
    }
    // The first state announced after the failure is the error: no success was announced first.
    const auto all = record.all();
    for (std::size_t i = from; i < all.size(); ++i)
      EXPECT_NE(all[i].state(), Status::UPDATE_READY) << ::testing::PrintToString(record.states());
    {
      // Memory and the files agree (the depots' states are written under the engine's lock, and
      // downloads begun before the failure may still report); the installed build is as it was.
      pipeline->while_still([&] {
        auto reloaded = std::make_shared<qorv::pipeline::pipeline_file_storage>(configuration,
                                                                                 [] { return std::string("DE"); });
        reloaded->prepare();
        EXPECT_EQ(reloaded->get_depository(Depot::NEXT).SerializeAsString(),
                  storage->get_depository(Depot::NEXT).SerializeAsString());
      });
    }
    EXPECT_EQ(qorv::test::read_file(data + "/current.json"), current_before);
    EXPECT_EQ(storage->get_build_id(Depot::CURRENT), "41");

    // Room again: the next check prepares build 42.
    road(-1, ended);
    ASSERT_TRUE(ended);
    EXPECT_EQ(pipeline->get_status().state(), Status::UPDATE_READY) << ::testing::PrintToString(record.states());
    for (const std::string name : {"core", "extra"}) EXPECT_EQ(next_state(name), Depot::PRESENT) << name;
  }
}

// The check's key document could not be stored (the disk full at keys.json, after the next build
// failed at next.json), and that failure reached the engine only after the next check, with room
// again, had begun: it belongs to the earlier check, so the next one does not end in it and
// prepares build 42.
TEST_F(StateWriteFailureTest, AKeyStoreFailureOfAnEarlierCheckDoesNotEndTheNextOne) {
  publish(recipe(json::array({depot_recipe("core", 3000, 3)}), 41));
  install_offered_build();
  const json groups = groups_with_a_new_key();
  publish(recipe(json::array({depot_recipe("core", 3000, 7)}), 42, {{"groups", groups}}));
  make_pipeline();
  pipeline->start();

  HeldReports held("set_error");
  qorv::pipeline::state_file::set_write_hook(
      [](const std::string& name) { return name != "next.json" && name != "keys.json"; });
  const auto first = record.size();
  pipeline->check_for_updates();
  const int failed = record.wait_state(Status::UPDATER_ERROR, first);
  ASSERT_GE(failed, 0) << ::testing::PrintToString(record.states());
  EXPECT_NE(record.all()[failed].error_message().find("next.json"), std::string::npos)
      << record.all()[failed].error_message();
  ASSERT_NE(held.wait_held(), nullptr) << "the key document's failure was never reported";

  qorv::pipeline::state_file::set_write_hook({});
  const auto second = record.size();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::CHECKING_FOR_UPDATES, second), 0) << ::testing::PrintToString(record.states());
  held.release();
  const int ended = record.wait_for(
      [](const Status& s) { return s.state() == Status::UPDATE_READY || s.state() == Status::UPDATER_ERROR; }, second);
  ASSERT_GE(ended, 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(record.all()[ended].state(), Status::UPDATE_READY) << record.all()[ended].error_message();
  EXPECT_EQ(next_state("core"), Depot::PRESENT);
}

}  // namespace
