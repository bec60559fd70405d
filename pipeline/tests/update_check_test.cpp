// The update check of the engine: summaries and details judged against the running check, older
// builds and unreadable records refused, the access groups of the installed and the prepared build
// kept, when a check may start, and the channel it asks on.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../src/storage/state_file.h"
#include "pipeline/depot_file/depot_temporary_file.h"
#include "pipeline/depot_file/depot_temporaries.h"
#include "pipeline/keymaster/keymaster_jobs.h"
#include "pipeline/check/update_document_jobs.h"
#include "pipeline_impl_fixture.h"
#include "test_support/eventually.h"
#include "test_support/command.h"

namespace {

// The engine's fixture, driving its update check.
class UpdateCheckTest : public PipelineImplTest {};

// The stored channel becomes unreadable between the summary and the details: the details of the
// older build the summary offered (a move from beta, the installed build's channel, to the default
// one) are refused as the summary would have been. Readable again (missing: the default chosen),
// the same details are taken.
TEST_F(UpdateCheckTest, DetailsOfAnOlderBuildAreRefusedOnAStoredChannelThatBecameUnreadable) {
  store(make_depository("42", "4.2", {}), make_depository("", "", {}));
  qorv::test::write_file(file("build_channels.json"), R"({"42": "beta"})");
  make_pipeline();
  pipeline->start();
  qorv::pipeline::details_result details;
  details.depository = make_depository("41", "4.1", {depot("core", Depot::ABSENT, true)});
  for (const bool unreadable : {true, false}) {
    SCOPED_TRACE(unreadable ? "unreadable" : "missing");
    std::filesystem::remove(file("pipeline.json"));
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    pipeline->on_update_check_result({"41", {}});
    ASSERT_EQ(pipeline->get_status().state(), Status::CHECKING_FOR_UPDATES) << "the summary was refused";
    if (unreadable) qorv::test::write_file(file("pipeline.json"), R"({"currentChannel": {"na)");
    pipeline->on_update_details_result(details);
    EXPECT_EQ(pipeline->get_status().error_code() == qorv::pipeline::pipeline_constants::error_rollback, unreadable);
    EXPECT_EQ(storage->get_build_id(Depot::NEXT), unreadable ? "" : "41");
  }
  EXPECT_EQ(json::parse(qorv::test::read_file(file("build_channels.json"))), json({{"41", "public"}, {"42", "beta"}}));
}

// A build taken while the record of the builds' channels cannot be read records the installed
// build's channel as unknown (""), and with nothing installed no entry but its own: the empty
// build id is no build.
TEST_F(UpdateCheckTest, ABuildTakenOverAnUnreadableChannelRecordKeepsOnlyTheBuildsThereAre) {
  const struct {
    const char* installed;
    json recorded;
  } cases[] = {{"", json({{"43", "public"}})}, {"42", json({{"42", ""}, {"43", "public"}})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("installed: '") + c.installed + "'");
    drop_pipeline();
    if (c.installed[0]) store(make_depository(c.installed, "4.2", {}), make_depository("", "", {}));
    qorv::test::write_file(file("build_channels.json"), R"({"42": "be)");
    make_pipeline();
    pipeline->start();
    qorv::pipeline::details_result details;
    details.depository = make_depository("43", "4.3", {depot("core", Depot::ABSENT, true)});
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    pipeline->on_update_check_result({"43", {}});
    pipeline->on_update_details_result(details);
    EXPECT_EQ(storage->get_build_id(Depot::NEXT), "43");
    EXPECT_EQ(json::parse(qorv::test::read_file(file("build_channels.json"))), c.recorded);
  }
}

// Details of a new build whose next build cannot be written are refused (700) with nothing of them
// left: the build's access group is put back as it was (none here), so no group of a refused
// document is watched.
TEST_F(UpdateCheckTest, DetailsWhoseNextBuildCannotBeWrittenLeaveNoGroup) {
  store(make_depository("42", "4.2", {}), make_depository("", "", {}));
  make_pipeline();
  pipeline->start();
  qorv::pipeline::details_result details;
  details.depository = make_depository("43", "4.3", {depot("core", Depot::ABSENT, true)});
  details.build_access_group = "ffffffff-ffff-4fff-8fff-ffffffffffff";
  ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  pipeline->on_update_check_result({"43", {}});
  ASSERT_EQ(pipeline->get_status().state(), Status::CHECKING_FOR_UPDATES);
  qorv::pipeline::state_file::set_write_hook([](const std::string& name) { return name != "next.json"; });
  pipeline->on_update_details_result(details);
  qorv::pipeline::state_file::set_write_hook({});
  EXPECT_EQ(pipeline->get_status().error_code(), 700);
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "");
  EXPECT_EQ(storage->get_build_group("43"), "");
  EXPECT_EQ(reload()->get_build_group("43"), "");
}

// A summary that is refused (an older build on the installed build's channel, here the default
// one) takes nothing away: the next build's group, which came with its details, stays through a
// restart, as it does while the summary offers the next build or names no build. A summary that
// offers the installed build again stops watching it.
TEST_F(UpdateCheckTest, ARefusedSummaryKeepsTheNextBuildsGroup) {
  const std::string group = "ffffffff-ffff-4fff-8fff-ffffffffffff";
  store(make_depository("42", "4.2", {}), make_depository("43", "4.3", {depot("core", Depot::PRESENT, true)}));
  make_pipeline();
  pipeline->start();
  ASSERT_TRUE(storage->set_build_group("43", group));
  const struct {
    std::string offered;
    bool refused, kept;
  } cases[] = {{"41", true, true}, {"", false, true}, {"43", false, true}, {"42", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    // The details the summary of 43 asks for never come here: that check is let go.
    pipeline->change_status(Status::CHECKING_FOR_UPDATES, Status::NO_UPDATES);
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    pipeline->on_update_check_result({c.offered, {}});
    EXPECT_EQ(pipeline->get_status().error_code() == qorv::pipeline::pipeline_constants::error_rollback, c.refused);
    EXPECT_EQ(storage->get_build_group("43"), c.kept ? group : "");
    EXPECT_EQ(reload()->get_build_group("43"), c.kept ? group : "");
  }
}

// Unchanged details of the prepared build, which a summary in between stopped watching, give it its
// group back; one that cannot be stored (the groups file not written, or a name the store refuses)
// is no group given back (700), and details whose group is stored are taken.
TEST_F(UpdateCheckTest, ThePreparedBuildsGroupThatCannotBeGivenBackIsAnError) {
  const std::string group = "ffffffff-ffff-4fff-8fff-ffffffffffff";
  const Depository prepared = make_depository("43", "4.3", {depot("core", Depot::PRESENT, true)});
  store(make_depository("42", "4.2", {}), prepared);
  make_pipeline();
  pipeline->set_download_automatically(false);
  pipeline->start();
  const struct {
    const char* label;
    std::string group;
    bool writable, stored;
  } cases[] = {{"groups.json not writable", group, false, false},
               {"a name the store refuses", "not a group", true, false},
               {"stored", group, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    qorv::pipeline::details_result details;
    details.depository = prepared;
    details.build_access_group = c.group;
    pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    pipeline->on_update_check_result({"43", {}});
    if (!c.writable)
      qorv::pipeline::state_file::set_write_hook([](const std::string& name) { return name != "groups.json"; });
    pipeline->on_update_details_result(details);
    qorv::pipeline::state_file::set_write_hook({});
    EXPECT_EQ(pipeline->get_status().error_code(), c.stored ? 0 : 700) << pipeline->get_status().error_message();
    EXPECT_EQ(storage->get_build_id(Depot::NEXT), "43");
    EXPECT_EQ(reload()->get_build_group("43"), c.stored ? group : "");
  }
}

// The installed build's group is in groups.json: while the file cannot be read, a check answers
// an error (700) and fetches no key, and the file stays as it was; mended, the next check fetches
// the installed build's keys through its group. A missing file is no groups, no error.
TEST_F(UpdateCheckTest, AGroupsFileThatCannotBeReadHoldsTheInstalledBuildsKeyRefreshUntilMended) {
  const std::string group = "ffffffff-ffff-4fff-8fff-ffffffffffff";
  store(make_depository("42", "4.2", {}), make_depository("", "", {}));
  {
    auto s = reload();
    ASSERT_TRUE(s->set_build_group("42", group));
    ASSERT_TRUE(s->set_application_group({group, 0}));
  }
  const std::string valid = qorv::test::read_file(file("groups.json"));
  const std::string damaged = valid.substr(0, valid.size() / 2);
  ASSERT_TRUE(storage == nullptr);
  const auto fetches_of_group = [&] {
    std::size_t count = 0;
    for (const auto& [kind, job] : downloader->taken())
      if (job->getUrl().find(group) != std::string::npos) ++count;
    return count;
  };
  // Each but the mended file is read at a start; the mended one by the pipeline that saw it damaged.
  const struct {
    const char* label;
    std::function<void()> plant;
    bool restart, error, fetched;
  } cases[] = {
      {"missing", [&] { std::filesystem::remove(file("groups.json")); }, true, false, false},
      {"unreadable", [&] { qorv::test::write_file(file("groups.json"), damaged); }, true, true, false},
      {"mended", [&] { qorv::test::write_file(file("groups.json"), valid); }, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.plant();
    if (c.restart) {
      make_pipeline();
      pipeline->start();
    }
    pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    const auto before = fetches_of_group();
    pipeline->on_update_check_result({"42", {}});
    EXPECT_EQ(pipeline->get_status().error_code() == 700, c.error) << pipeline->get_status().error_message();
    EXPECT_EQ(fetches_of_group() > before, c.fetched);
    if (c.error) {
      EXPECT_EQ(qorv::test::read_file(file("groups.json")), damaged);
    }
  }
}

// No build installed, one prepared: its group is in groups.json, and no answer gives it again (its
// unchanged details do not set it). While the file cannot be read, a summary offering another
// build or the prepared one is answered 700: nothing is stored and the file stays as it was.
// Mended, the check goes on and the offered build comes with its group; with none prepared either,
// the offered build's group replaces the file.
TEST_F(UpdateCheckTest, AGroupsFileThatCannotBeReadKeepsThePreparedBuildsGroupWithNoneInstalled) {
  const std::string group = "ffffffff-ffff-4fff-8fff-ffffffffffff";
  const std::string offered_group = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";
  store(make_depository("", "", {}), make_depository("43", "4.3", {depot("core", Depot::PRESENT, true)}));
  {
    auto s = reload();
    ASSERT_TRUE(s->set_build_group("43", group));
    ASSERT_TRUE(s->set_application_group({group, 0}));
  }
  const std::string valid = qorv::test::read_file(file("groups.json"));
  const std::string damaged = valid.substr(0, valid.size() / 2);
  qorv::test::write_file(file("groups.json"), damaged);
  make_pipeline();
  pipeline->set_download_automatically(false);
  pipeline->start();
  qorv::pipeline::details_result details;
  details.depository = make_depository("44", "4.4", {depot("core", Depot::ABSENT, true)});
  details.build_access_group = offered_group;
  const auto check = [&](const std::string& offered) {
    pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
    EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    pipeline->on_update_check_result({offered, {}});
    pipeline->on_update_details_result(details);
  };
  for (const std::string offered : {"44", "43"}) {
    SCOPED_TRACE(offered);
    check(offered);
    EXPECT_EQ(pipeline->get_status().error_code(), 700) << pipeline->get_status().error_message();
    EXPECT_EQ(storage->get_build_id(Depot::NEXT), "43");
    EXPECT_EQ(qorv::test::read_file(file("groups.json")), damaged);
  }
  qorv::test::write_file(file("groups.json"), valid);
  check("44");
  EXPECT_NE(pipeline->get_status().error_code(), 700) << pipeline->get_status().error_message();
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "44");
  EXPECT_EQ(reload()->get_build_group("44"), offered_group);

  // None installed or prepared: no group to lose, and the offered build's group replaces the file.
  ASSERT_TRUE(storage->clear_depository(Depot::NEXT));
  qorv::test::write_file(file("groups.json"), damaged);
  make_pipeline();
  pipeline->set_download_automatically(false);
  pipeline->start();
  ASSERT_TRUE(storage->groups_unreadable());
  check("44");
  EXPECT_NE(pipeline->get_status().error_code(), 700) << pipeline->get_status().error_message();
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "44");
  EXPECT_EQ(reload()->get_build_group("44"), offered_group);

  // The same with the file still unreadable when the summary comes (the check's start wrote
  // nothing over it): the summary asks for the details, and their group replaces the file.
  ASSERT_TRUE(storage->clear_depository(Depot::NEXT));
  qorv::test::write_file(file("groups.json"), damaged);
  make_pipeline();
  pipeline->set_download_automatically(false);
  pipeline->start();
  ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  ASSERT_TRUE(storage->groups_unreadable());
  const auto asked = downloader->taken().size();
  pipeline->on_update_check_result({"44", {}});
  EXPECT_EQ(pipeline->get_status().state(), Status::CHECKING_FOR_UPDATES)
      << pipeline->get_status().error_code() << ": " << pipeline->get_status().error_message();
  EXPECT_GT(downloader->taken().size(), asked) << "the details were not asked for";
  pipeline->on_update_details_result(details);
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "44");
  EXPECT_EQ(reload()->get_build_group("44"), offered_group);
}

// Details whose group cannot be stored (the groups file's write fails: here a folder stands at its
// name) prepare nothing: the build would be kept without its group, and a group earlier details
// gave it would stay. Once the file can be written the same details are taken.
TEST_F(UpdateCheckTest, DetailsWhoseGroupCannotBeStoredPrepareNothing) {
  const std::string earlier = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";
  const std::string group = "ffffffff-ffff-4fff-8fff-ffffffffffff";
  store(make_depository("42", "4.2", {}), make_depository("", "", {}));
  ASSERT_TRUE(reload()->set_build_group("43", earlier));
  make_pipeline();
  pipeline->set_download_automatically(false);
  pipeline->start();
  qorv::pipeline::details_result details;
  details.depository = make_depository("43", "4.3", {depot("core", Depot::ABSENT, true)});
  for (const std::string& offered_group : {group, std::string()}) {
    SCOPED_TRACE(offered_group.empty() ? "no group" : "a group");
    details.build_access_group = offered_group;
    const std::string kept = qorv::test::read_file(file("groups.json"));
    std::filesystem::remove(file("groups.json"));
    std::filesystem::create_directories(std::filesystem::path(file("groups.json")) / "held");
    pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    pipeline->on_update_check_result({"43", {}});
    pipeline->on_update_details_result(details);
    EXPECT_EQ(pipeline->get_status().error_code(), 700) << pipeline->get_status().error_message();
    EXPECT_EQ(storage->get_build_id(Depot::NEXT), "");
    std::filesystem::remove_all(file("groups.json"));
    qorv::test::write_file(file("groups.json"), kept);
    EXPECT_EQ(reload()->get_build_group("43"), earlier);
  }
  details.build_access_group = group;
  pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
  ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  pipeline->on_update_check_result({"43", {}});
  pipeline->on_update_details_result(details);
  EXPECT_EQ(pipeline->get_status().error_code(), 0) << pipeline->get_status().error_message();
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "43");
  EXPECT_EQ(reload()->get_build_group("43"), group);
}

// The same build offered again, its details unchanged, after its depot's download failed (INVALID)
// or was left half way (DOWNLOADING, its job gone with a stop): the build is not complete, so the
// details are taken again and the depot is fetched again; they never count as "did not change",
// which would leave the build without its depot until other details came. Its group stays, and
// goes with details taken again that name none.
TEST_F(UpdateCheckTest, TheSameBuildOfferedAgainAfterAFailedOrLeftDownloadFetchesItAgain) {
  const std::string group = "ffffffff-ffff-4fff-8fff-ffffffffffff";
  for (const Depot::State left : {Depot::INVALID, Depot::DOWNLOADING}) {
    SCOPED_TRACE(Depot::State_Name(left));
    drop_pipeline();
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    const Depot core = depot("core", Depot::REQUESTED, true);
    store(make_depository("10", "1.0", {}), make_depository("11", "1.1", {core}));
    make_pipeline();
    pipeline->set_download_automatically(false);
    pipeline->start();
    ASSERT_TRUE(storage->set_build_group("11", group));
    ASSERT_TRUE(pipeline->set_depot_state(download_context_of("11", core, Depot::NEXT),
                                          state_of("11", "core"), left));
    pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    pipeline->on_update_check_result({"11", {}});
    qorv::pipeline::details_result details;
    details.depository = make_depository("11", "1.1", {depot("core", Depot::ABSENT, true)});
    details.build_access_group = group;
    pipeline->on_update_details_result(details);
    EXPECT_NE(pipeline->get_status().state(), Status::UPDATE_READY);
    EXPECT_EQ(pipeline->get_status().error_code(), 0) << pipeline->get_status().error_message();
    EXPECT_EQ(state_of("11", "core"), Depot::ABSENT);
    EXPECT_EQ(reload()->get_build_group("11"), group);
    // Details of it that name no group, taken, leave it none: the earlier group came with details
    // that may have been forged.
    pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    pipeline->on_update_check_result({"11", {}});
    details.build_access_group.clear();
    pipeline->on_update_details_result(details);
    EXPECT_EQ(reload()->get_build_group("11"), "");
  }
}

// The key document a check asks through taken details: that of the group the details gave, when it
// changed or the build lacks a key; none for the installed build whose group and keys are all here
// (the check watches its group's stamp). Installed 10 with its group and key, prepared 11 complete.
TEST_F(UpdateCheckTest, TakenDetailsAskTheKeyDocumentOfAGroupOnlyWhenItIsNeeded) {
  const std::string other = "ffffffff-ffff-4fff-8fff-ffffffffffff";
  const struct {
    const char* offered;
    std::string group;
    std::string asked;
  } cases[] = {{"10", kAppGroup, ""}, {"10", other, other}, {"11", kAppGroup, kAppGroup}, {"11", other, other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + " with group " + c.group);
    drop_pipeline();
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    store(make_depository("10", "1.0", {}), make_depository("11", "1.1", {depot("core", Depot::PRESENT, true)}));
    ASSERT_TRUE(set_group("11"));
    make_pipeline();
    pipeline->set_download_automatically(false);
    pipeline->start();
    ASSERT_TRUE(store_app_key());
    pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    pipeline->on_update_check_result({c.offered, {}});
    qorv::pipeline::details_result details;
    const bool installed = c.offered == std::string("10");
    std::vector<Depot> depots;
    if (!installed) depots.push_back(depot("core", Depot::ABSENT, true));
    details.depository = make_depository(c.offered, installed ? "1.0" : "1.1", depots);
    details.build_access_group = c.group;
    ASSERT_TRUE(pipeline->take_details(details)) << pipeline->get_status().error_message();
    EXPECT_FALSE(details.new_build);
    EXPECT_EQ(details.build_access_group, c.asked);
    EXPECT_EQ(reload()->get_build_group(c.offered), c.group);
  }
}

// While the installed record cannot be read every offered build is refused (706); details that
// offer none, only the keys a summary without a build asked for, are no offer: their keys are
// reported, not refused as an older build.
TEST_F(UpdateCheckTest, KeysAloneAreNoOfferWhileTheInstalledRecordCannotBeRead) {
  check_with_an_unreadable_installed_record();
  if (HasFatalFailure()) return;
  qorv::pipeline::details_result keys_only;
  keys_only.keys_ready = true;
  pipeline->on_update_details_result(keys_only);
  EXPECT_EQ(pipeline->get_status().state(), Status::FEATURE_KEYS_AVAILABLE)
      << pipeline->get_status().error_code() << ": " << pipeline->get_status().error_message();
}

// The refusal names its cause: the installed build's record that cannot be read, not an older
// build than an installed one of no id.
TEST_F(UpdateCheckTest, AnOfferRefusedForAnUnreadableInstalledRecordSaysSo) {
  check_with_an_unreadable_installed_record();
  if (HasFatalFailure()) return;
  qorv::pipeline::details_result details;
  details.depository = make_depository("43", "4.3", {depot("core", Depot::ABSENT, true)});
  details.build_access_group = "ffffffff-ffff-4fff-8fff-ffffffffffff";
  pipeline->on_update_details_result(details);
  const auto status = pipeline->get_status();
  EXPECT_EQ(status.error_code(), qorv::pipeline::pipeline_constants::error_rollback);
  EXPECT_NE(status.error_message().find("record of the installed build (current.json) cannot be read"),
            std::string::npos)
      << status.error_message();
  EXPECT_EQ(status.error_message().find("older"), std::string::npos) << status.error_message();
}

// Details that name the installed build (no summary named another, as after a check whose summary
// never came) are no update, whatever depots, keys or group they give it: the installed and the
// next build stay as stored, and nothing is fetched. A next record that holds the installed build
// too (its promotion cut short before next.json was emptied) is no build ready either.
TEST_F(UpdateCheckTest, DetailsOfTheInstalledBuildChangeNothing) {
  const Depository installed = make_depository("42", "4.2", {depot("core", Depot::PRESENT, true)});
  for (const Depository& next : {make_depository("", "", {}), installed}) {
    SCOPED_TRACE("next: " + next.build_id());
    drop_pipeline();
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    store(installed, next);
    make_pipeline();
    pipeline->set_download_automatically(false);
    pipeline->start();
    const auto fetched = downloader->taken().size();
    Depot other = depot("core", Depot::ABSENT, true);
    other.set_mac(std::string(64, 'd'));
    other.set_key("another key");
    qorv::pipeline::details_result details;
    details.depository = make_depository("42", "4.2", {other, depot("extra", Depot::ABSENT, true)});
    details.build_access_group = "ffffffff-ffff-4fff-8fff-ffffffffffff";
    ASSERT_TRUE(pipeline->change_status(pipeline->get_status().state(), Status::CHECKING_FOR_UPDATES));
    pipeline->on_update_details_result(details);
    EXPECT_EQ(pipeline->get_status().state(), Status::NO_UPDATES);
    EXPECT_EQ(reload()->get_depository(Depot::CURRENT).SerializeAsString(),
              storage->get_depository(Depot::CURRENT).SerializeAsString());
    EXPECT_EQ(storage->get_depot("42", "core").mac(), std::string(64, 'c'));
    EXPECT_EQ(storage->get_build_id(Depot::NEXT), next.build_id());
    EXPECT_EQ(storage->get_build_group("42"), "");
    EXPECT_EQ(downloader->taken().size(), fetched);
  }
}

// The prepared build complete, its details come again: details that give any depot another member
// than was prepared (all but its state, folder and files, which are the machine's, and the depots'
// order) replace it, its depots to be fetched again; the same details change nothing.
TEST_F(UpdateCheckTest, DetailsOfThePreparedBuildAgainReplaceItWhenADepotDiffersInAnyMember) {
  const auto prepared = [] {
    Depot core = depot("core", Depot::PRESENT, true, true, {"lib"});
    core.set_cipher_suite("aes-256-gcm");
    core.set_iv("iv");
    core.set_key("key");
    core.set_local_folder("C:\\depots\\11\\core");
    core.add_files("core.bin");
    return std::vector<Depot>{core, depot("lib", Depot::PRESENT, false)};
  };
  using Change = std::function<void(std::vector<Depot>&)>;
  const struct {
    const char* differs;
    Change change;
    bool replaced;
  } cases[] = {
      {"nothing", [](std::vector<Depot>&) {}, false},
      {"the order", [](std::vector<Depot>& d) { std::swap(d[0], d[1]); }, false},
      {"the name", [](std::vector<Depot>& d) { d[1].set_name("lib2"); }, true},
      {"the address", [](std::vector<Depot>& d) { d[0].set_url("/depots/other"); }, true},
      {"the cipher suite", [](std::vector<Depot>& d) { d[0].set_cipher_suite("none"); }, true},
      {"the iv", [](std::vector<Depot>& d) { d[0].set_iv("other iv"); }, true},
      {"the key", [](std::vector<Depot>& d) { d[0].set_key("other key"); }, true},
      {"the MAC", [](std::vector<Depot>& d) { d[0].set_mac(std::string(64, 'd')); }, true},
      {"the size", [](std::vector<Depot>& d) { d[0].set_size(1001); }, true},
      {"the dependencies", [](std::vector<Depot>& d) { d[0].clear_depends_on(); }, true},
      {"required", [](std::vector<Depot>& d) { d[1].set_required(true); }, true},
      {"a signature", [](std::vector<Depot>& d) { d[0].mutable_signatures()->mutable_signatures(0)->set_signature("01"); }, true},
      {"the signatures' version", [](std::vector<Depot>& d) { d[0].mutable_signatures()->set_version(2); }, true},
      {"one depot more", [](std::vector<Depot>& d) { d.push_back(depot("extra", Depot::ABSENT, false)); }, true},
      {"one depot less", [](std::vector<Depot>& d) { d.pop_back(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.differs);
    drop_pipeline();
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    store(make_depository("10", "1.0", {}), make_depository("11", "1.1", prepared()));
    ASSERT_TRUE(set_group("11"));
    make_pipeline();
    pipeline->set_download_automatically(false);
    pipeline->start();
    ASSERT_EQ(pipeline->get_status().state(), Status::UPDATE_READY);
    std::vector<Depot> offered = prepared();
    for (auto& d : offered) {  // as details give them
      d.set_state(Depot::ABSENT);
      d.clear_local_folder();
      d.clear_files();
    }
    c.change(offered);
    qorv::pipeline::details_result details;
    details.depository = make_depository("11", "1.1", offered);
    pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    pipeline->on_update_check_result({"11", {}});
    pipeline->on_update_details_result(details);
    EXPECT_EQ(pipeline->get_status().error_code(), 0) << pipeline->get_status().error_message();
    EXPECT_EQ(state_of("11", "core") != Depot::PRESENT, c.replaced);
    EXPECT_EQ(pipeline->get_status().state() == Status::UPDATE_READY, !c.replaced)
        << Status::State_Name(pipeline->get_status().state());
    // The same depots with another group: the details are unsigned, and the latest of them about
    // the build gives its group (an earlier one may have been forged), the depots staying as they
    // are. Details naming no group keep the stored one.
    if (c.replaced) continue;
    ASSERT_TRUE(storage->set_build_group("11", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"));
    for (const std::string group : {"ffffffff-ffff-4fff-8fff-ffffffffffff", ""}) {
      details.build_access_group = group;
      pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
      ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
      pipeline->on_update_check_result({"11", {}});
      pipeline->on_update_details_result(details);
      EXPECT_EQ(reload()->get_build_group("11"), "ffffffff-ffff-4fff-8fff-ffffffffffff");
      EXPECT_EQ(state_of("11", "core"), Depot::PRESENT);
    }
  }
}

// The prepared build's record damaged, the start keeps it aside and nothing is prepared: details of
// that same build are a build to fetch again, never "did not change" nor ready, and the kept
// record stays as it was.
TEST_F(UpdateCheckTest, DetailsOfABuildWhoseRecordWasKeptAsideFetchItAgain) {
  store(make_depository("10", "1.0", {}), make_depository("11", "1.1", {depot("core", Depot::PRESENT, true)}));
  const std::string damaged = qorv::test::read_file(file("next.json")).substr(0, 40);
  qorv::test::write_file(file("next.json"), damaged);
  make_pipeline();
  pipeline->set_download_automatically(false);
  pipeline->start();
  const auto kept = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(data_))
      if (entry.path().filename().string().rfind("next.json.unreadable-", 0) == 0)
        found.push_back(qorv::test::read_file(entry.path().string()));
    return found;
  };
  ASSERT_EQ(kept(), std::vector<std::string>{damaged});
  EXPECT_NE(pipeline->get_status().state(), Status::UPDATE_READY);
  pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
  ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  pipeline->on_update_check_result({"11", {}});
  qorv::pipeline::details_result details;
  details.depository = make_depository("11", "1.1", {depot("core", Depot::ABSENT, true)});
  pipeline->on_update_details_result(details);
  EXPECT_EQ(pipeline->get_status().error_code(), 0) << pipeline->get_status().error_message();
  EXPECT_NE(pipeline->get_status().state(), Status::UPDATE_READY);
  EXPECT_EQ(reload()->get_depot_state("11", "core"), Depot::ABSENT);
  EXPECT_EQ(kept(), std::vector<std::string>{damaged});
}

// A check starts only from a settled state. While one runs (a second asked for now, from two
// threads at once too), or while depots download, unpack or install, or the service restarts, a
// check queues nothing and answers the state it found.
TEST_F(UpdateCheckTest, ACheckStartsOnlyFromASettledState) {
  make_pipeline();
  pipeline->set_download_automatically(false);
  pipeline->start();
  const auto check = [&](Status::State from) {
    EXPECT_TRUE(pipeline->change_status(pipeline->get_status().state(), from));
    const auto before = downloader->taken().size();
    const auto answer = pipeline->check_for_updates();
    return std::make_pair(answer, downloader->taken().size() - before);
  };
  const auto [started, one_check] = check(Status::NO_UPDATES);
  ASSERT_EQ(started, Status::CHECKING_FOR_UPDATES);
  ASSERT_GT(one_check, 0u);
  for (const auto from : {Status::NO_UPDATES, Status::UPDATE_AVAILABLE, Status::FEATURE_KEYS_AVAILABLE,
                          Status::UPDATE_READY, Status::UPDATER_ERROR}) {
    EXPECT_EQ(check(from), std::make_pair(std::int32_t{Status::CHECKING_FOR_UPDATES}, one_check))
        << Status::State_Name(from);
  }
  for (const auto from : {Status::INITIALIZING, Status::CHECKING_FOR_UPDATES, Status::UPDATE_DOWNLOADING,
                          Status::UPDATE_UNPACKING, Status::UPDATE_INSTALLING, Status::RESTARTING,
                          Status::DEPOTS_DOWNLOADING}) {
    EXPECT_EQ(check(from), std::make_pair(std::int32_t{from}, std::size_t{0})) << Status::State_Name(from);
  }
  // Two at once from a settled state: one check is queued, and both answer that it runs.
  ASSERT_TRUE(pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES));
  const auto before = downloader->taken().size();
  std::int32_t answers[2] = {};
  std::thread other([&] { answers[1] = pipeline->check_for_updates(); });
  answers[0] = pipeline->check_for_updates();
  other.join();
  EXPECT_EQ(answers[0], Status::CHECKING_FOR_UPDATES);
  EXPECT_EQ(answers[1], Status::CHECKING_FOR_UPDATES);
  EXPECT_EQ(downloader->taken().size() - before, one_check);
}

// Two checks asked for at once are taken one after the other, or both could find the state settled
// and each queue a check. Leaving an error, a check tells the status observer (on the asking
// thread) before it reads the state it starts from: a second check asked for there cannot answer
// while the first is inside.
TEST_F(UpdateCheckTest, TwoChecksAskedForAtOnceAreTakenOneAfterTheOther) {
  make_pipeline();
  pipeline->set_download_automatically(false);
  pipeline->start();
  ASSERT_TRUE(pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES));
  auto before = downloader->taken().size();
  ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  const auto one_check = downloader->taken().size() - before;
  ASSERT_GT(one_check, 0u);

  ASSERT_TRUE(pipeline->change_status(Status::CHECKING_FOR_UPDATES, Status::UPDATER_ERROR));
  before = downloader->taken().size();
  std::promise<std::int32_t> second;
  auto answered = second.get_future();
  std::thread other;
  std::atomic<bool> asked{false};
  bool answered_inside = false;
  pipeline->set_status_callback([&](const Status& s) {
    if (s.state() != Status::NO_UPDATES || asked.exchange(true)) return;
    other = std::thread([&] { second.set_value(pipeline->check_for_updates()); });
    // The bound only ends the wait for an answer that must not come.
    answered_inside = answered.wait_for(std::chrono::seconds(2)) == std::future_status::ready;  // must expire
  });
  EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  ASSERT_TRUE(asked);
  EXPECT_FALSE(answered_inside);
  other.join();
  EXPECT_EQ(answered.get(), Status::CHECKING_FOR_UPDATES);
  EXPECT_EQ(downloader->taken().size() - before, one_check);
  pipeline->set_status_callback(nullptr);
}

TEST_F(UpdateCheckTest, ACheckStartsOnlyWhenItMay) {
  store(make_depository("10", "1.0", {}), make_depository("", "", {}));
  make_pipeline();
  pipeline->start();
  const auto jobs = [&] { return downloader->taken().size(); };

  // A check or a download in progress (a depot of the next build on its way) is left alone.
  ASSERT_TRUE(storage->save_next_depository(make_depository("11", "1.1", {qorv::pipeline::test::make_depot("core", Depot::DOWNLOADING)})));
  ASSERT_TRUE(pipeline->change_status(Status::NO_UPDATES, Status::UPDATE_DOWNLOADING));
  EXPECT_EQ(pipeline->check_for_updates(), Status::UPDATE_DOWNLOADING);
  EXPECT_EQ(jobs(), 0u);
  ASSERT_TRUE(storage->save_next_depository(Depository()));

  // Disabled updates: no check, even from a ready build.
  ASSERT_TRUE(pipeline->change_status(Status::UPDATE_DOWNLOADING, Status::UPDATE_READY));
  pipeline->enable_update(false, false);
  EXPECT_EQ(pipeline->check_for_updates(), Status::NO_UPDATES);
  EXPECT_EQ(jobs(), 0u);
  pipeline->enable_update(true, false);

  // A summary that comes when no check runs changes nothing.
  pipeline->on_update_check_result({"42", {}});
  EXPECT_EQ(pipeline->get_status().state(), Status::NO_UPDATES);
  EXPECT_EQ(jobs(), 0u);

  // The installed build offered again, keys in place: nothing to do.
  ASSERT_TRUE(store_app_key());
  EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  EXPECT_EQ(jobs(), 1u);  // the summary
  pipeline->on_update_check_result({"10", {}});
  EXPECT_EQ(jobs(), 2u);  // its details
  answer_installed_details();
  EXPECT_EQ(jobs(), 2u);  // no key document: the keys are all here
  EXPECT_EQ(pipeline->get_status().state(), Status::NO_UPDATES);
  EXPECT_EQ(pipeline->get_status().error_message(),
            "The actual build (10) offered on this channel (public) is already installed.");

  // An error is cleared by the next check.
  pipeline->set_error(5, "earlier");
  EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  pipeline->on_update_check_result({"11", {}});
  EXPECT_EQ(pipeline->get_status().state(), Status::CHECKING_FOR_UPDATES);
  // The earlier check's summary, which this downloader never ends, is aborted: the new check asks
  // again rather than taking what the earlier one may still bring. Then the details.
  EXPECT_EQ(jobs(), 4u);
  EXPECT_TRUE(downloader->taken()[0].second->isAborting());
  EXPECT_NE(downloader->taken()[2].second->getUrl().find("/update.json"), std::string::npos);
  EXPECT_FALSE(downloader->taken()[2].second->isAborting());
  EXPECT_NE(downloader->taken()[3].second->getUrl().find("/details.json"), std::string::npos);
}

TEST_F(UpdateCheckTest, AnOldSystemIsToldSoOnEveryCheck) {
  configuration->os_build = "99.0";
  make_pipeline();
  pipeline->start();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pipeline->check_for_updates(), Status::UNSUPPORTED_OS_ERROR);
    EXPECT_EQ(pipeline->get_status().state(), Status::UNSUPPORTED_OS_ERROR);
  }
  EXPECT_TRUE(downloader->taken().empty());
}

TEST_F(UpdateCheckTest, AFirstInstallationFetchesDetailsButNoKeys) {
  make_pipeline();
  pipeline->start();
  EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  pipeline->on_update_check_result({"42", {}});
  EXPECT_EQ(pipeline->get_status().state(), Status::CHECKING_FOR_UPDATES);
  const auto taken = downloader->taken();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_NE(taken[1].second->getUrl().find("/details.json"), std::string::npos);
}


// A summary that offers no build may still announce groups whose keys changed: the first check of
// the pipeline that hears it asks for their key documents and waits for them.
TEST_F(UpdateCheckTest, ASummaryOfNoBuildThatAnnouncesGroupsFetchesTheirKeys) {
  store(make_depository("10", "1.0", {}), make_depository("", "", {}));
  make_pipeline();
  pipeline->start();
  ASSERT_TRUE(store_app_key());
  EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  pipeline->on_update_check_result({"", {{kAppGroup, ""}}});
  EXPECT_EQ(pipeline->get_status().state(), Status::CHECKING_FOR_UPDATES) << pipeline->get_status().error_message();
  const auto taken = downloader->taken();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_NE(taken[1].second->getUrl().find("/access/" + kAppGroup + "/content.json"), std::string::npos)
      << taken[1].second->getUrl();
}

// A start whose periodic check is due runs the check at once: the check begins and asks for its
// summary. One not due yet asks nothing.
TEST_F(UpdateCheckTest, AStartWithACheckDueRunsIt) {
  for (const bool due : {true, false}) {
    SCOPED_TRACE(due ? "due" : "not due");
    downloader = std::make_shared<RecordingDownloader>();
    store(make_depository("10", "1.0", {}), make_depository("", "", {}));
    {
      auto s = make_storage();
      s->prepare();
      qorv::protocol::updates::PeriodicCheck check;
      check.set_check_periodically(true);
      check.set_interval_in_seconds(86400);
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
      check.set_next_check_due_timestamp(std::to_string(due ? now - 60 : now + 3600));
      ASSERT_TRUE(s->set_periodic_check_configuration(check));
    }
    make_pipeline();
    const auto earlier = record.states().size();
    pipeline->start();
    const auto all = record.states();
    const std::vector<int> states(all.begin() + static_cast<std::ptrdiff_t>(earlier), all.end());
    EXPECT_EQ(std::count(states.begin(), states.end(), Status::CHECKING_FOR_UPDATES) > 0, due)
        << ::testing::PrintToString(states);
    EXPECT_EQ(downloader->taken().empty(), !due);
    pipeline->stop();
  }
}

}  // namespace

namespace {

// A channel's name is bounded where it is set: 64 characters are taken, 65 refused with nothing
// changed (the additional groups neither). A check whose update address is refused (here a host
// the configuration allows, past the address bound) says so, naming the address, and asks nothing.
using qorv::pipeline::test::kHosts;
using qorv::protocol::updates::Channel;

TEST_F(UpdateCheckTest, AChannelNameIsBoundedAndARefusedAddressIsNamed) {
  const std::string kGroupA = "00000000-0000-4000-8000-0000000000aa";
  make_pipeline();
  pipeline->start();
  Channel channel;
  channel.set_name(std::string(64, 'c'));
  channel.add_access_groups(kGroupA);
  ASSERT_TRUE(pipeline->set_channel(channel));
  for (const std::string& refused : {std::string(65, 'c'), std::string(5000, 'c'), std::string("C")}) {
    Channel bad;
    bad.set_name(refused);
    bad.add_access_groups("00000000-0000-4000-8000-0000000000bb");
    EXPECT_FALSE(pipeline->set_channel(bad)) << refused.size();
    const auto kept = pipeline->get_channel();
    EXPECT_EQ(kept.name(), std::string(64, 'c'));
    ASSERT_EQ(kept.access_groups_size(), 1);
    EXPECT_EQ(kept.access_groups(0), kGroupA);
  }

  qorv::pipeline_test::LogLines log;
  const std::string host = kHosts[0] + "/" + std::string(4100, 'p');
  configuration->pipeline_host = host;
  configuration->pipeline_hosts = {host};
  drop_pipeline();
  storage = std::make_shared<pipeline_file_storage>(configuration, [] { return std::string("DE"); });
  pipeline = create_pipeline_impl(configuration, storage, downloader, 86400, kMachineId);
  pipeline->start();
  pipeline->check_for_updates();
  const auto status = pipeline->get_status();
  EXPECT_EQ(status.state(), Status::UPDATER_ERROR);
  EXPECT_EQ(status.error_code(), dl::InvalidUrl);
  const std::string named = "The update address is refused (" +
                            std::to_string(host.size() + std::string("/pipeline/v2/update/") .size() +
                                           configuration->product_id.size() + std::string("/win/").size() + 64 +
                                           std::string("/update.json").size()) +
                            " bytes; an address is at most 4096 bytes of printable ASCII): " + kHosts[0] + "/ppp";
  EXPECT_EQ(status.error_message().rfind(named, 0), 0u) << status.error_message();
  EXPECT_EQ(log.count("The update address is refused"), 1u);
  EXPECT_TRUE(downloader->taken().empty()) << "nothing is asked";
}

}  // namespace
