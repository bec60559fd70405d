// The pipeline's object: construction, status and depot-state primitives, a start that survives a
// bad depot, readiness only for a complete build, and reports of a check that a stop or a purge
// cancelled.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../src/storage/state_file.h"
#include "pipeline/depot_temporary_file.h"
#include "pipeline/depot_temporaries.h"
#include "pipeline/download/keymaster_jobs.h"
#include "pipeline/download/update_document_jobs.h"
#include "pipeline/pipeline_impl_builder.h"

#include "test_support/pipeline/download_test_support.h"
#include "pipeline_site_fixture.h"
#include "test_support/eventually.h"
#include "test_support/pipeline/services_test_support.h"

namespace {

using namespace qorv::pipeline_test;
using qorv::pipeline::create_pipeline_impl;
using qorv::pipeline::pipeline_file_storage;
using qorv::pipeline::test::make_depository;
using qorv::protocol::updates::Depository;
using qorv::protocol::updates::Depot_DownloadContext;
namespace dl = qorv::downloader;

Depot depot(const std::string& name, Depot::State state, bool required, bool signed_depot = true,
            std::vector<std::string> depends_on = {}) {
  Depot d = qorv::pipeline::test::make_depot(name, state, std::move(depends_on));
  d.set_url("/depots/" + name);
  d.set_mac(std::string(64, 'c'));
  d.set_size(1000);
  d.set_required(required);
  if (signed_depot) d.mutable_signatures()->add_signatures()->set_signature("00");
  return d;
}

// A handler that runs `on_summary_event` once, inside the event that tells why a summary is
// invalid: the summary's job is then in the middle of its report, its error still to come.
struct InterruptingHandler : RecordingHandler {
  std::function<void()> on_summary_event;
  void report_error(const std::string& category, const std::string& text) override {
    RecordingHandler::report_error(category, text);
    if (text.find("short_json_download_job") != std::string::npos && on_summary_event)
      std::exchange(on_summary_event, nullptr)();
  }
};

class PipelineImplTest : public qorv::pipeline::test::StorageTest {
 protected:
  PipelineImplTest() {
    configuration = qorv::pipeline::test::make_configuration(data_);
    configuration->os_build = "0.0";
    configuration->reporting_handler = handler;
  }
  ~PipelineImplTest() override { drop_pipeline(); }

  void drop_pipeline() {
    if (!pipeline) return;
    pipeline->set_status_callback(nullptr);
    pipeline->set_depot_info_callback(nullptr);
    pipeline.reset();
  }

  // Build 42 installed, its record then damaged; a started pipeline in a check.
  void check_with_an_unreadable_installed_record() {
    store(make_depository("42", "4.2", {}), make_depository("", "", {}));
    qorv::test::write_file(file("current.json"), "{");
    make_pipeline();
    pipeline->start();
    ASSERT_TRUE(storage->installed_record_unreadable());
    ASSERT_TRUE(pipeline->change_status(pipeline->get_status().state(), Status::CHECKING_FOR_UPDATES));
  }

  // CURRENT and NEXT as given, written to the data folder.
  void store(const Depository& current, const Depository& next) {
    auto s = make_storage();
    s->prepare();
    ASSERT_TRUE(s->save_next_depository(current));
    ASSERT_TRUE(s->promote_next_to_current());
    ASSERT_TRUE(s->save_next_depository(next));
  }
  // The group details give a prepared build (a build is never ready without one).
  bool set_group(const std::string& build) {
    auto s = make_storage();
    s->prepare();
    return s->set_build_group(build, kAppGroup);
  }
  void make_pipeline() {
    drop_pipeline();
    storage = make_storage();
    pipeline = create_pipeline_impl(configuration, storage, downloader, 86400, kMachineId);
    pipeline->set_status_callback([this](const Status& s) { record.add(s); });
    pipeline->set_depot_info_callback([this](const qorv::protocol::updates::Depot_Info& i) { depots.add(i); });
  }
  // The job's body, then its end with `code`, as the downloader reports them.
  static void answer(const std::shared_ptr<qorv::pipeline::pipeline_download_job>& job, const std::string& body,
                     std::uint8_t code = dl::Success) {
    job->useMemoryBuffer();
    job->writeData(body.data(), body.size());
    job->onDownloadCompleted(code);
  }
  // A key of the application's group in the key store, and the installed build's group named
  // (without a record of its stamp, so that a check asks for no time stamp): nothing of the
  // installed build is missing, so a check asks nothing about it.
  bool store_app_key() {
    qorv::protocol::updates::AccessGroup group;
    group.set_access_group(kAppGroup);
    auto* key = group.add_keys();
    key->set_name("k");
    key->set_key("m");
    const std::string installed = storage->get_build_id(Depot::CURRENT);
    return storage->add_keys(group) && (installed.empty() || storage->set_build_group(installed, kAppGroup));
  }
  // The installed build's details, which a check asks whenever its summary offers that build: the
  // last job taken, answered with build 10's group and no depots.
  void answer_installed_details() {
    auto job = std::dynamic_pointer_cast<qorv::pipeline::pipeline_download_job>(downloader->taken().back().second);
    ASSERT_NE(job, nullptr);
    ASSERT_NE(job->getUrl().find("/details.json"), std::string::npos) << job->getUrl();
    answer(job, R"({"buildId": 10, "version": "1.0", "branch": "main", "depots": [], "keys": {"accessGroup": ")" +
                    kAppGroup + R"("}})");
  }
  Depot::State state_of(const std::string& build, const std::string& name) {
    return storage->get_depot_state(build, name);
  }

  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<qorv::pipeline::pipeline_configuration> configuration;
  std::shared_ptr<RecordingDownloader> downloader = std::make_shared<RecordingDownloader>();
  std::shared_ptr<pipeline_file_storage> storage;
  StatusRecord record;
  DepotRecord depots;
  std::shared_ptr<qorv::pipeline::pipeline_impl> pipeline;
};

TEST_F(PipelineImplTest, ConstructionChecksItsPartsInOrder) {
  auto s = make_storage();
  struct Case {
    bool downloader, storage, configuration;
    std::string error;
  };
  const std::vector<Case> cases = {{false, false, false, "Invalid downloader"},
                                   {false, true, true, "Invalid downloader"},
                                   {true, false, false, "Invalid storage"},
                                   {true, true, false, "Invalid configuration"}};
  for (const auto& c : cases) {
    try {
      create_pipeline_impl(c.configuration ? configuration : nullptr, c.storage ? s : nullptr,
                           c.downloader ? downloader : nullptr, 86400, kMachineId);
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  make_pipeline();
  const auto status = pipeline->get_status();
  EXPECT_EQ(status.state(), Status::NO_UPDATES);
  EXPECT_EQ(status.error_message(), "");
  EXPECT_TRUE(pipeline->is_update_enabled());
  EXPECT_FALSE(pipeline->is_automatic_install_ready());
  // The reporting handler is there from the start: errors reach it.
  pipeline->set_error(17, "boom");
  ASSERT_EQ(handler->error_events().size(), 1u);
  EXPECT_EQ(handler->error_events()[0],
            "pipeline|Pipeline state is changed to UPDATER_ERROR! Error code: 17. Error message: boom");
  EXPECT_EQ(pipeline->get_reporting_handler(), handler);
}

TEST_F(PipelineImplTest, ChangeStatusOnlyFromTheExpectedState) {
  make_pipeline();
  EXPECT_FALSE(pipeline->change_status(Status::UPDATE_READY, Status::UPDATE_INSTALLING));
  EXPECT_EQ(pipeline->get_status().state(), Status::NO_UPDATES);
  EXPECT_TRUE(pipeline->change_status(Status::NO_UPDATES, Status::UPDATE_READY));
  EXPECT_TRUE(pipeline->change_status(Status::UPDATE_READY, Status::UPDATE_INSTALLING));
  EXPECT_EQ(pipeline->get_status().state(), Status::UPDATE_INSTALLING);
}

TEST_F(PipelineImplTest, DepotStatesChangeOnlyFromTheirStateAndOnlyForKnownDepots) {
  store(make_depository("10", "1.0", {depot("a", Depot::ABSENT, false)}), make_depository("11", "1.1", {}));
  make_pipeline();
  Depot_DownloadContext context;
  context.set_build_id("10");
  struct Case {
    std::string build, name;
    Depot::State from, to;
    bool moved;
  };
  const std::vector<Case> cases = {{"10", "nope", Depot::ABSENT, Depot::REQUESTED, false},
                                   {"99", "a", Depot::VERIFIED, Depot::PRESENT, false},
                                   {"10", "a", Depot::VERIFIED, Depot::PRESENT, false},
                                   {"10", "a", Depot::ABSENT, Depot::REQUESTED, true}};
  for (const auto& c : cases) {
    context.set_build_id(c.build);
    context.set_depot_name(c.name);
    EXPECT_EQ(pipeline->set_depot_state(context, c.from, c.to), c.moved) << c.build << "/" << c.name;
  }
  const auto seen = depots.all();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name(), "a");
  EXPECT_EQ(seen[0].state(), Depot::REQUESTED);
  EXPECT_EQ(state_of("10", "a"), Depot::REQUESTED);
}

// A depot's report whose state cannot be written while an error stands (a download that failed) ends
// in that error: the failed write is logged, never told over the end its caller has seen. Without
// a standing error the same report ends in the failed write's error, naming the file.
TEST_F(PipelineImplTest, AFailedStateWriteNeverOverwritesAStandingError) {
  for (const bool standing : {true, false}) {
    SCOPED_TRACE(standing ? "an error stands" : "no error stands");
    store(make_depository("10", "1.0", {}), make_depository("11", "1.1", {depot("a", Depot::ABSENT, false)}));
    make_pipeline();
    if (standing) pipeline->set_error(601, "the download failed");
    Depot_DownloadContext context;
    context.set_build_id("11");
    context.set_depot_name("a");
    qorv::pipeline::state_file::set_write_hook([](const std::string& name) { return name != "next.json"; });
    pipeline->set_depot_state(context, Depot::ABSENT, Depot::REQUESTED);
    qorv::pipeline::state_file::set_write_hook({});
    const Status end = pipeline->get_status();
    EXPECT_EQ(end.state(), Status::UPDATER_ERROR);
    EXPECT_EQ(end.error_code(), standing ? 601 : 700);
    EXPECT_EQ(end.error_message().find("the download failed") != std::string::npos, standing) << end.error_message();
    EXPECT_EQ(end.error_message().find("Cannot write '") != std::string::npos, !standing) << end.error_message();
  }
}

TEST_F(PipelineImplTest, AStartGoesOnPastADepotWithoutSignatures) {
  store(make_depository("10", "1.0", {depot("bare", Depot::ABSENT, true, false), depot("base", Depot::ABSENT, true)}),
        make_depository("11", "1.1", {depot("base", Depot::ABSENT, true), depot("bare", Depot::ABSENT, true, false)}));
  make_pipeline();
  EXPECT_NO_THROW(pipeline->start());
  for (const std::string build : {"10", "11"}) {
    EXPECT_EQ(state_of(build, "bare"), Depot::INVALID) << build;
    EXPECT_EQ(state_of(build, "base"), Depot::DOWNLOADING) << build;
  }
  EXPECT_EQ(downloader->taken().size(), 2u);
  const auto status = pipeline->get_status();
  EXPECT_EQ(status.state(), Status::UPDATER_ERROR);
  EXPECT_EQ(status.error_message(), "Missing Signature for depot 'bare'");
  // The periodic check was set up all the same: it has a due time now.
  EXPECT_FALSE(pipeline->get_periodic_check().next_check_due_timestamp().empty());
}

// A stored depot whose address is no longer on the pipeline host (the host moved since its details
// came). One of the installed build, which no details name again, is fetched at the same path on
// the current host; one whose address cannot be read is INVALID with its own error, not the
// rollback's. A next build naming one is dropped, so that the next check starts it over from the
// new details.
TEST_F(PipelineImplTest, ADepotOffThePipelineHostIsNeverFetchedThere) {
  Depot moved = depot("moved", Depot::ABSENT, true);
  moved.set_url("https://elsewhere.example.test/depots/moved?form=1");
  Depot unreadable = depot("unreadable", Depot::ABSENT, true);
  unreadable.set_url("https://user@elsewhere.example.test/depots/unreadable");
  store(make_depository("10", "1.0", {moved, unreadable}),
        make_depository("11", "1.1", {moved, depot("base", Depot::ABSENT, true)}));
  make_pipeline();
  pipeline->start();
  const auto taken = downloader->taken();
  ASSERT_EQ(taken.size(), 1u);
  const std::string host = storage->get_channel_configuration().pipeline_host();
  EXPECT_EQ(taken[0].second->getUrl().rfind(host + "/depots/moved?form=1", 0), 0u) << taken[0].second->getUrl();
  EXPECT_EQ(state_of("10", "moved"), Depot::DOWNLOADING);
  EXPECT_EQ(state_of("10", "unreadable"), Depot::INVALID);
  const auto status = pipeline->get_status();
  EXPECT_EQ(status.error_code(), qorv::pipeline::pipeline_constants::error_invalid_depot_address);
  EXPECT_NE(status.error_code(), qorv::pipeline::pipeline_constants::error_rollback);
  EXPECT_EQ(status.error_message(), "No valid address for depot 'unreadable'");
  EXPECT_EQ(pipeline->get_next_depository().build_id(), "");
  EXPECT_EQ(reload()->get_build_id(Depot::NEXT), "");
}

// A storage whose write of an empty next build fails.
class KeepingNextStorage : public pipeline_file_storage {
 public:
  using pipeline_file_storage::pipeline_file_storage;
  bool save_next_depository(const Depository& depository) override {
    return !depository.build_id().empty() && pipeline_file_storage::save_next_depository(depository);
  }
};

// A next build naming a depot at an address no longer fetched from is dropped whether its update
// was announced or its download under way, and the status goes back to NO_UPDATES: nothing waits
// on a build that is gone (the next check starts it over). A drop that cannot be written is an
// error (707), the build kept as it was.
TEST_F(PipelineImplTest, ANextBuildAtAnAddressNoLongerFetchedFromIsDroppedOrAnError) {
  Depot moved = depot("moved", Depot::REQUESTED, true);
  moved.set_url("https://elsewhere.example.test/depots/moved");
  const struct {
    Status::State state;
    bool written;
  } cases[] = {{Status::UPDATE_AVAILABLE, true}, {Status::UPDATE_DOWNLOADING, true}, {Status::UPDATE_AVAILABLE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Status::State_Name(c.state) + (c.written ? ", dropped" : ", the drop not written"));
    store(make_depository("10", "1.0", {}), make_depository("11", "1.1", {moved}));
    drop_pipeline();
    storage = c.written ? make_storage()
                        : std::make_shared<KeepingNextStorage>(configuration, [] { return std::string("DE"); });
    pipeline = create_pipeline_impl(configuration, storage, downloader, 86400, kMachineId);
    ASSERT_TRUE(pipeline->change_status(Status::NO_UPDATES, c.state));
    pipeline->start();
    const Status shown = pipeline->get_status();
    if (c.written) {
      EXPECT_EQ(pipeline->get_next_depository().build_id(), "");
      EXPECT_EQ(shown.state(), Status::NO_UPDATES) << shown.error_message();
    } else {
      EXPECT_EQ(pipeline->get_next_depository().build_id(), "11");
      EXPECT_EQ(shown.error_code(), qorv::pipeline::pipeline_constants::error_invalid_depot_address);
      EXPECT_EQ(shown.error_message(), "No valid address for depot 'moved'");
    }
  }
}

// A depot download that ends after later details of the same build named other bytes for the
// depot is dropped with its file, whichever one field of them differs; so is one for a build or a
// depot no longer prepared. One naming the record's bytes goes on to its checks (here its MAC
// fails: VERIFYING, then INVALID).
TEST_F(PipelineImplTest, ALateDownloadIsTakenOnlyForTheBytesTheRecordStillNames) {
  Depot core = depot("core", Depot::REQUESTED, true);
  core.set_key("key-1");
  core.set_iv("iv-1");
  core.set_cipher_suite("aes-256-cbc");
  store(make_depository("10", "1.0", {}), make_depository("11", "1.1", {core}));
  make_pipeline();
  std::error_code ec;
  const auto temporaries = qorv::pipeline::depot_temporaries::open(qorv::pipeline::data_folder_of(*configuration),
                                                                   data_, ec);
  ASSERT_TRUE(temporaries) << ec.message();
  const auto late_file = [&] {
    std::string name;
    EXPECT_TRUE(temporaries->create(name, ec)) << ec.message();
    return name;
  };
  const Depot_DownloadContext started = download_context_of("11", core, Depot::NEXT);
  const std::vector<std::pair<std::string, std::function<void(Depot_DownloadContext&)>>> since = {
      {"MAC", [](auto& c) { c.set_mac(std::string(64, 'd')); }},
      {"size", [](auto& c) { c.set_size(c.size() + 1); }},
      {"key", [](auto& c) { c.set_key("key-2"); }},
      {"iv", [](auto& c) { c.set_iv("iv-2"); }},
      {"cipher", [](auto& c) { c.set_cipher_suite("aes-128-cbc"); }},
      {"signature", [](auto& c) { c.mutable_signatures()->mutable_signatures(0)->set_signature("01"); }},
      {"one more signature", [](auto& c) { c.mutable_signatures()->add_signatures()->set_signature("00"); }},
      {"a build no longer prepared", [](auto& c) { c.set_build_id("12"); }},
      {"a depot the build no longer has", [](auto& c) { c.set_depot_name("gone"); }},
  };
  const auto prepared = state_of("11", "core");
  const auto left = [&](const std::string& name) {
    return std::filesystem::exists(std::filesystem::path(data_) / qorv::pipeline::depot_temporaries::folder_name / name);
  };
  for (const auto& [field, change] : since) {
    SCOPED_TRACE(field);
    const std::string name = late_file();
    Depot_DownloadContext context = started;
    change(context);
    pipeline->on_depot_downloaded(context, qorv::pipeline::depot_temporary_file(temporaries, name));
    EXPECT_EQ(state_of("11", "core"), prepared);
    EXPECT_TRUE(depots.all().empty()) << "the late download was taken for the depot";
    EXPECT_FALSE(left(name)) << "the late download's file stayed";
  }
  const std::string name = late_file();
  pipeline->on_depot_downloaded(started, qorv::pipeline::depot_temporary_file(temporaries, name));
  const auto seen = depots.all();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].state(), Depot::VERIFYING);
  EXPECT_EQ(state_of("11", "core"), Depot::INVALID);
  EXPECT_FALSE(left(name));
}

// The stored channel becomes unreadable between the summary and the details: the details of the
// older build the summary offered (a move from beta, the installed build's channel, to the default
// one) are refused as the summary would have been. Readable again (missing: the default chosen),
// the same details are taken.
TEST_F(PipelineImplTest, DetailsOfAnOlderBuildAreRefusedOnAStoredChannelThatBecameUnreadable) {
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

// Details of a new build whose next build cannot be written are refused (700) with nothing of them
// left: the build's access group is put back as it was (none here), so no group of a refused
// document is watched.
TEST_F(PipelineImplTest, DetailsWhoseNextBuildCannotBeWrittenLeaveNoGroup) {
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
TEST_F(PipelineImplTest, ARefusedSummaryKeepsTheNextBuildsGroup) {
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
TEST_F(PipelineImplTest, ThePreparedBuildsGroupThatCannotBeGivenBackIsAnError) {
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
TEST_F(PipelineImplTest, AGroupsFileThatCannotBeReadHoldsTheInstalledBuildsKeyRefreshUntilMended) {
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
TEST_F(PipelineImplTest, AGroupsFileThatCannotBeReadKeepsThePreparedBuildsGroupWithNoneInstalled) {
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
TEST_F(PipelineImplTest, DetailsWhoseGroupCannotBeStoredPrepareNothing) {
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
TEST_F(PipelineImplTest, TheSameBuildOfferedAgainAfterAFailedOrLeftDownloadFetchesItAgain) {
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
TEST_F(PipelineImplTest, TakenDetailsAskTheKeyDocumentOfAGroupOnlyWhenItIsNeeded) {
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
TEST_F(PipelineImplTest, KeysAloneAreNoOfferWhileTheInstalledRecordCannotBeRead) {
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
TEST_F(PipelineImplTest, AnOfferRefusedForAnUnreadableInstalledRecordSaysSo) {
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
TEST_F(PipelineImplTest, DetailsOfTheInstalledBuildChangeNothing) {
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
TEST_F(PipelineImplTest, DetailsOfThePreparedBuildAgainReplaceItWhenADepotDiffersInAnyMember) {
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
TEST_F(PipelineImplTest, DetailsOfABuildWhoseRecordWasKeptAsideFetchItAgain) {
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
TEST_F(PipelineImplTest, ACheckStartsOnlyFromASettledState) {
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
TEST_F(PipelineImplTest, TwoChecksAskedForAtOnceAreTakenOneAfterTheOther) {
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
    answered_inside = answered.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  });
  EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  ASSERT_TRUE(asked);
  EXPECT_FALSE(answered_inside);
  other.join();
  EXPECT_EQ(answered.get(), Status::CHECKING_FOR_UPDATES);
  EXPECT_EQ(downloader->taken().size() - before, one_check);
  pipeline->set_status_callback(nullptr);
}

TEST_F(PipelineImplTest, ABuildIsReadyAtStartOnlyWhenEverythingItNeedsIsPresent) {
  struct Case {
    std::string name;
    std::vector<Depot> current, next;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"nothing downloaded yet", {}, {depot("core", Depot::ABSENT, true)}, false},
      {"required depots present", {}, {depot("core", Depot::PRESENT, true), depot("opt", Depot::ABSENT, false)}, true},
      {"an installed depot missing in the update",
       {depot("tool", Depot::PRESENT, false)},
       {depot("core", Depot::PRESENT, true), depot("tool", Depot::ABSENT, false)},
       false},
      {"a dependency missing",
       {},
       {depot("core", Depot::PRESENT, true, true, {"lib"}), depot("lib", Depot::ABSENT, false)},
       false},
      {"a depot that failed earlier", {}, {depot("core", Depot::INVALID, true)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drop_pipeline();
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    store(make_depository("10", "1.0", c.current), make_depository("11", "1.1", c.next));
    ASSERT_TRUE(set_group("11"));
    make_pipeline();
    pipeline->set_download_automatically(false);
    pipeline->enable_update(false, false);  // no periodic check in the way
    pipeline->start();
    EXPECT_EQ(pipeline->get_status().state() == Status::UPDATE_READY, c.ready)
        << Status::State_Name(pipeline->get_status().state());
  }
}

// Reports of a check that was cancelled reach nobody: no error from the cancelled jobs, no build
// taken into NEXT after a purge. The cancelled job's last report has been made once the downloader
// lets the job go (the pipeline forgot it with its groups); only then is the record read.
TEST_F(PipelineSiteTest, AStopOrAPurgeDropsWhatTheCancelledCheckStillReports) {
  publish(recipe(json::array({depot_recipe("core", 2000, 3)})));
  const auto watched = watch_downloads();
  for (const std::string document : {"update.json", "details.json"}) {
    SCOPED_TRACE(document);
    json routes = site["routes"];
    routes[kUpdatePath + "/" + document]["delay_ms"] = 3000;
    server.set_routes(routes);
    make_pipeline();
    pipeline->start();
    const auto before = hits(kUpdatePath + "/" + document);
    pipeline->check_for_updates();
    // The request reaches the server, whose answer waits: the cancel comes while it is in flight.
    ASSERT_TRUE(qorv::test::eventually([&] { return hits(kUpdatePath + "/" + document) > before; },
                                       std::chrono::seconds(60)));
    const std::weak_ptr<dl::DownloadJob> cancelled = watched->last_to("/" + document).job;
    ASSERT_FALSE(cancelled.expired());
    const auto from = record.size();
    if (document == "update.json")
      pipeline->stop();
    else
      pipeline->purge();
    if (const auto job = cancelled.lock()) {
      EXPECT_TRUE(job->isAborting()) << "the cancelled job was left running";
    }
    ASSERT_TRUE(qorv::test::eventually([&] { return cancelled.expired(); }, std::chrono::seconds(60)))
        << "the cancelled job never ended";
    const auto all = record.all();
    for (std::size_t i = from; i < all.size(); ++i)
      EXPECT_TRUE(all[i].state() == Status::NO_UPDATES || all[i].state() == Status::CHECKING_FOR_UPDATES)
          << Status::State_Name(all[i].state()) << ": " << all[i].error_message();
    EXPECT_EQ(pipeline->get_status().state(), Status::NO_UPDATES);
    EXPECT_EQ(storage->get_build_id(Depot::NEXT), "");
  }
}

}  // namespace

namespace {

using namespace qorv::pipeline_test;
using qorv::protocol::updates::Depository;

TEST_F(PipelineImplTest, ACheckStartsOnlyWhenItMay) {
  store(make_depository("10", "1.0", {}), make_depository("", "", {}));
  make_pipeline();
  pipeline->start();
  const auto jobs = [&] { return downloader->taken().size(); };

  // A check or a download in progress is left alone.
  ASSERT_TRUE(pipeline->change_status(Status::NO_UPDATES, Status::UPDATE_DOWNLOADING));
  EXPECT_EQ(pipeline->check_for_updates(), Status::UPDATE_DOWNLOADING);
  EXPECT_EQ(jobs(), 0u);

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
            "The build (10) offered on this channel (public) is already installed.");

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

// What an earlier check's summary still reports once the next check began reaches nobody: not its
// failure (no error shown, the check goes on), not its result (no details asked for that build).
// The running check is answered by its own summary only.
TEST_F(PipelineImplTest, AnEarlierChecksLateReportsNeverAnswerTheRunningOne) {
  store(make_depository("10", "1.0", {}), make_depository("", "", {}));
  make_pipeline();
  pipeline->start();
  ASSERT_TRUE(store_app_key());  // keys in place: the installed build asks for none
  const auto last_job = [&] {
    return std::dynamic_pointer_cast<qorv::pipeline::pipeline_download_job>(downloader->taken().back().second);
  };
  const struct {
    const char* report;
    std::string body;
    std::uint8_t code;
  } cases[] = {{"failure", "", dl::NotFound}, {"result", R"({"buildId": 11, "version": "1.1"})", dl::Success}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    const auto earlier = last_job();
    ASSERT_NE(earlier, nullptr);
    ASSERT_TRUE(pipeline->change_status(Status::CHECKING_FOR_UPDATES, Status::NO_UPDATES));
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    const auto running = last_job();
    ASSERT_NE(running, earlier);
    const auto jobs = downloader->taken().size();
    answer(earlier, c.body, c.code);
    EXPECT_EQ(pipeline->get_status().state(), Status::CHECKING_FOR_UPDATES);
    EXPECT_EQ(pipeline->get_status().error_code(), 0) << pipeline->get_status().error_message();
    EXPECT_EQ(downloader->taken().size(), jobs) << "the earlier check's result was taken";
    const std::string own = R"({"buildId": 10, "version": "1.0"})";
    answer(running, own);
    answer_installed_details();
    EXPECT_EQ(pipeline->get_status().state(), Status::NO_UPDATES) << pipeline->get_status().error_message();
  }
}

// The same for what the earlier check's other jobs still report once the next check began: the key
// document a summary's changed group asked for (empty, or refused as keyless: errors 700 and 702),
// and the retry countdowns and progress of its summary and key jobs. The key job was aborted with
// its group; the running check shows none of it and is answered by its own summary.
TEST_F(PipelineImplTest, AnEarlierChecksKeyJobsAndCountdownsNeverAnswerTheRunningOne) {
  store(make_depository("10", "1.0", {}), make_depository("", "", {}));
  make_pipeline();
  pipeline->start();
  ASSERT_TRUE(store_app_key());
  const auto job_at = [&](std::size_t i) {
    return std::dynamic_pointer_cast<qorv::pipeline::pipeline_download_job>(downloader->taken().at(i).second);
  };
  const struct {
    const char* report;
    std::string body;
  } cases[] = {{"empty key document", ""},
               {"key document without keys", R"({"accessGroup": ")" + kAppGroup + R"(", "lastModified": "9"})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    const auto summary = job_at(downloader->taken().size() - 1);
    pipeline->on_update_check_result({"10", {{kAppGroup, "10"}}});
    const auto key_job = job_at(downloader->taken().size() - 1);
    ASSERT_NE(std::dynamic_pointer_cast<qorv::pipeline::keymaster_content_job>(key_job), nullptr);
    ASSERT_EQ(pipeline->get_status().state(), Status::CHECKING_FOR_UPDATES);

    ASSERT_TRUE(pipeline->change_status(Status::CHECKING_FOR_UPDATES, Status::NO_UPDATES));
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    const auto running = job_at(downloader->taken().size() - 1);
    ASSERT_NE(running, summary);
    EXPECT_TRUE(key_job->isAborting()) << "the earlier check's key job was left running";
    const auto events = handler->error_events().size();
    for (const auto& earlier : {summary, key_job}) {
      earlier->onProgress(dl::NotFound, 5);
      earlier->onDownloadEnded();
    }
    answer(key_job, c.body);
    const Status shown = pipeline->get_status();
    EXPECT_EQ(shown.state(), Status::CHECKING_FOR_UPDATES);
    EXPECT_EQ(shown.error_code(), 0) << shown.error_message();
    EXPECT_EQ(shown.retry_countdown(), 0u);
    EXPECT_FALSE(shown.has_progress());
    for (std::size_t i = events; i < handler->error_events().size(); ++i)
      EXPECT_EQ(handler->error_events()[i].find("UPDATER_ERROR"), std::string::npos) << handler->error_events()[i];

    const std::string own = R"({"buildId": 10, "version": "1.0"})";
    answer(running, own);
    answer_installed_details();
    EXPECT_EQ(pipeline->get_status().state(), Status::NO_UPDATES) << pipeline->get_status().error_message();
  }
}

// A cancelled check's key jobs report nothing to the crash-report handler, on any road out of a job:
// each job is held (taken, not ended), its check cancelled by the next check or a stop, then let
// go, either afterwards or while a report of the same check is under way (the summary's, which
// keeps the check's relay until it ends). An event then would tell of a check that no longer runs
// (a real cancel ends the job with its own download error).
TEST_F(PipelineImplTest, ACancelledChecksKeyJobsReportNothing) {
  const auto interrupting = std::make_shared<InterruptingHandler>();
  configuration->reporting_handler = interrupting;
  store(make_depository("10", "1.0", {}), make_depository("", "", {}));
  make_pipeline();
  ASSERT_TRUE(store_app_key());
  // The installed build's group: the check asks for its time stamp.
  ASSERT_TRUE(storage->set_build_group("10", kAppGroup));
  ASSERT_TRUE(storage->set_application_group({kAppGroup, 5}));
  const auto events = [&] {
    std::lock_guard lock(interrupting->mutex);
    return interrupting->errors.size() + interrupting->infos.size();
  };
  const std::string keyless = R"({"accessGroup": ")" + kAppGroup + R"(", "lastModified": "9"})";
  const struct {
    const char* road;
    bool time_stamp;  // the check's time-stamp job, else the key document job its answer asks for
    std::uint8_t code;
    std::string body;
  } roads[] = {{"key document: the download failed", false, dl::Cancelled, ""},
               {"key document: empty", false, dl::Success, ""},
               {"key document: no keys", false, dl::Success, keyless},
               {"time stamp: the download failed", true, dl::Cancelled, ""},
               {"time stamp: not a document", true, dl::Success, "{"}};
  for (const bool stop : {false, true}) {
    for (const bool in_report : {false, true}) {
      for (const auto& r : roads) {
        SCOPED_TRACE(std::string(r.road) + (stop ? ", a stop" : ", the next check") +
                     (in_report ? ", let go inside the summary's report" : ", let go afterwards"));
        pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
        const auto before = downloader->taken().size();
        ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
        if (!r.time_stamp) pipeline->on_update_check_result({"10", {{kAppGroup, "10"}}});
        std::shared_ptr<qorv::pipeline::pipeline_download_job> held;
        std::shared_ptr<qorv::pipeline::pipeline_download_job> summary;
        for (std::size_t i = before; i < downloader->taken().size(); ++i) {
          const auto job = std::dynamic_pointer_cast<qorv::pipeline::pipeline_download_job>(downloader->taken()[i].second);
          if (std::dynamic_pointer_cast<qorv::pipeline::short_json_download_job>(job)) summary = job;
          const bool is_time_stamp = std::dynamic_pointer_cast<qorv::pipeline::keymaster_last_modified_job>(job) != nullptr;
          const bool is_content = std::dynamic_pointer_cast<qorv::pipeline::keymaster_content_job>(job) != nullptr;
          if (r.time_stamp ? is_time_stamp : is_content) held = job;
        }
        ASSERT_NE(held, nullptr) << "the check made no such job";
        ASSERT_NE(summary, nullptr);

        bool let_go = false;
        const auto cancel_and_let_go = [&] {
          if (stop) {
            pipeline->stop();
          } else {
            pipeline->change_status(Status::CHECKING_FOR_UPDATES, Status::NO_UPDATES);
            pipeline->check_for_updates();
          }
          EXPECT_TRUE(held->isAborting());
          const auto reported = events();
          answer(held, r.body, r.code);
          EXPECT_EQ(events(), reported) << ::testing::PrintToString(interrupting->error_events());
          let_go = true;
        };
        if (in_report) {
          interrupting->on_summary_event = cancel_and_let_go;
          answer(summary, R"({"version": "1.1"})");
        } else {
          cancel_and_let_go();
        }
        EXPECT_TRUE(let_go) << "the summary never told why it is invalid";
      }
    }
  }
}

// A report already under way when its check ends (the summary has told why it is invalid; its
// error is still to come) is dropped when the next check begins or a stop comes meanwhile: the
// relay the report holds is no longer the current one.
TEST_F(PipelineImplTest, AReportUnderWayWhenItsCheckEndsIsDropped) {
  const auto interrupting = std::make_shared<InterruptingHandler>();
  configuration->reporting_handler = interrupting;
  store(make_depository("10", "1.0", {}), make_depository("", "", {}));
  make_pipeline();
  pipeline->start();
  ASSERT_TRUE(store_app_key());
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "a stop" : "the next check");
    pipeline->change_status(pipeline->get_status().state(), Status::NO_UPDATES);
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    const auto earlier =
        std::dynamic_pointer_cast<qorv::pipeline::pipeline_download_job>(downloader->taken().back().second);
    ASSERT_NE(earlier, nullptr);
    interrupting->on_summary_event = [&] {
      if (stop) {
        pipeline->stop();
      } else {
        pipeline->change_status(Status::CHECKING_FOR_UPDATES, Status::NO_UPDATES);
        pipeline->check_for_updates();
      }
    };
    const std::string invalid = R"({"version": "1.1"})";
    answer(earlier, invalid);
    EXPECT_FALSE(interrupting->on_summary_event) << "the summary never told why it is invalid";
    EXPECT_EQ(pipeline->get_status().state(), stop ? Status::NO_UPDATES : Status::CHECKING_FOR_UPDATES);
    EXPECT_EQ(pipeline->get_status().error_code(), 0) << pipeline->get_status().error_message();
  }
}

TEST_F(PipelineImplTest, AnOldSystemIsToldSoOnEveryCheck) {
  configuration->os_build = "99.0";
  make_pipeline();
  pipeline->start();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pipeline->check_for_updates(), Status::UNSUPPORTED_OS_ERROR);
    EXPECT_EQ(pipeline->get_status().state(), Status::UNSUPPORTED_OS_ERROR);
  }
  EXPECT_TRUE(downloader->taken().empty());
}

TEST_F(PipelineImplTest, AFirstInstallationFetchesDetailsButNoKeys) {
  make_pipeline();
  pipeline->start();
  EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  pipeline->on_update_check_result({"42", {}});
  EXPECT_EQ(pipeline->get_status().state(), Status::CHECKING_FOR_UPDATES);
  const auto taken = downloader->taken();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_NE(taken[1].second->getUrl().find("/details.json"), std::string::npos);
}

}  // namespace

namespace {

using namespace qorv::pipeline_test;

// The owners' last release while a download is reporting: the release returns only once that
// report has ended, the pipeline ends on the releasing thread (not later, on the reporting one),
// and a report that comes afterwards does nothing. Repeated, with the report on its own thread.
TEST_F(PipelineImplTest, TheLastReleaseWaitsForAReportInFlightAndLaterOnesDoNothing) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    downloader->jobs.clear();
    make_pipeline();
    pipeline->start();
    ASSERT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    ASSERT_EQ(downloader->taken().size(), 1u);
    auto summary = std::dynamic_pointer_cast<qorv::pipeline::pipeline_download_job>(downloader->taken()[0].second);
    ASSERT_NE(summary, nullptr);

    // The failed summary reaches the status observer, which holds the report until told.
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, go = false;
    pipeline->set_status_callback([&](const Status& s) {
      if (s.state() != Status::UPDATER_ERROR) return;
      std::unique_lock lock(mutex);
      inside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return go; });
    });
    std::thread report([summary] { summary->onDownloadCompleted(dl::NotFound); });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return inside; }));
    }
    const std::weak_ptr<qorv::pipeline::pipeline_impl> engine = pipeline->weak_from_this();
    std::atomic<bool> released{false};
    bool ended_on_release = false;
    std::thread owner([&] {
      pipeline.reset();
      ended_on_release = engine.expired();
      released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(released) << "the release did not wait for the report";
    {
      std::lock_guard lock(mutex);
      go = true;
      changed.notify_all();
    }
    owner.join();
    report.join();
    EXPECT_TRUE(ended_on_release);
    EXPECT_TRUE(engine.expired());
    // A report of the ended pipeline's job finds nothing to do.
    summary->onDownloadCompleted(dl::NotFound);
    summary->onProgress(dl::NotFound, 3);
  }
}

}  // namespace

namespace {

// A channel's name is bounded where it is set: 64 characters are taken, 65 refused with nothing
// changed (the additional groups neither). A check whose update address is refused (here a host
// the configuration allows, past the address bound) says so, naming the address, and asks nothing.
using qorv::pipeline::test::kHosts;
using qorv::protocol::updates::Channel;

TEST_F(PipelineImplTest, AChannelNameIsBoundedAndARefusedAddressIsNamed) {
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
    const auto kept = pipeline->channel_configuration();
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
