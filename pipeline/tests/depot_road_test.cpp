// The engine's depot road: depot states changed only from their state, a start that goes on past
// a depot it cannot fetch, addresses off the pipeline host, a late download taken only for the
// bytes the record still names, and readiness only for a complete build.

#include <gtest/gtest.h>

#include <atomic>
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

namespace {

// The engine's fixture, driving its depot road.
class DepotRoadPartTest : public PipelineImplTest {};

TEST_F(DepotRoadPartTest, DepotStatesChangeOnlyFromTheirStateAndOnlyForKnownDepots) {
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

// Signatures with not one signature in them are none either: such a depot is never fetched.
TEST_F(DepotRoadPartTest, AStartGoesOnPastADepotWithoutSignatures) {
  Depot empty = depot("empty", Depot::ABSENT, true, false);
  empty.mutable_signatures()->set_version(1);
  store(make_depository("10", "1.0", {depot("bare", Depot::ABSENT, true, false), empty, depot("base", Depot::ABSENT, true)}),
        make_depository("11", "1.1", {depot("base", Depot::ABSENT, true), depot("bare", Depot::ABSENT, true, false), empty}));
  ASSERT_TRUE(set_group("11"));
  make_pipeline();
  EXPECT_NO_THROW(pipeline->start());
  for (const std::string build : {"10", "11"}) {
    EXPECT_EQ(state_of(build, "bare"), Depot::INVALID) << build;
    EXPECT_EQ(state_of(build, "empty"), Depot::INVALID) << build;
    EXPECT_EQ(state_of(build, "base"), Depot::DOWNLOADING) << build;
  }
  EXPECT_EQ(downloader->taken().size(), 2u);
  const auto status = pipeline->get_status();
  EXPECT_EQ(status.state(), Status::UPDATER_ERROR);
  EXPECT_EQ(status.error_message(), "Missing Signature for depot 'empty'");  // the last one met
  // The periodic check was set up all the same: it has a due time now.
  EXPECT_FALSE(pipeline->get_periodic_check().next_check_due_timestamp().empty());
}

// A stored depot whose address is no longer on the pipeline host (the host moved since its details
// came). One of the installed build, which no details name again, is fetched at the same path on
// the current host; one whose address cannot be read is INVALID with its own error, not the
// rollback's. A next build naming one is dropped, so that the next check starts it over from the
// new details.
TEST_F(DepotRoadPartTest, ADepotOffThePipelineHostIsNeverFetchedThere) {
  Depot moved = depot("moved", Depot::ABSENT, true);
  moved.set_url("https://elsewhere.example.test/depots/moved?form=1");
  Depot unreadable = depot("unreadable", Depot::ABSENT, true);
  unreadable.set_url("https://user@elsewhere.example.test/depots/unreadable");
  store(make_depository("10", "1.0", {moved, unreadable}),
        make_depository("11", "1.1", {moved, depot("base", Depot::ABSENT, true)}));
  ASSERT_TRUE(set_group("11"));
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
TEST_F(DepotRoadPartTest, ANextBuildAtAnAddressNoLongerFetchedFromIsDroppedOrAnError) {
  Depot moved = depot("moved", Depot::REQUESTED, true);
  moved.set_url("https://elsewhere.example.test/depots/moved");
  const struct {
    Status::State state;
    bool written;
  } cases[] = {{Status::UPDATE_AVAILABLE, true}, {Status::UPDATE_DOWNLOADING, true}, {Status::UPDATE_AVAILABLE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Status::State_Name(c.state) + (c.written ? ", dropped" : ", the drop not written"));
    store(make_depository("10", "1.0", {}), make_depository("11", "1.1", {moved}));
    ASSERT_TRUE(set_group("11"));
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
TEST_F(DepotRoadPartTest, ALateDownloadIsTakenOnlyForTheBytesTheRecordStillNames) {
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

TEST_F(DepotRoadPartTest, ABuildIsReadyAtStartOnlyWhenEverythingItNeedsIsPresent) {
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

// A download of the next build asks for the depots the installed build has or asked for, whatever
// the next build calls required; what the installed build lacks or refused stays ABSENT there.
TEST_F(DepotRoadPartTest, ADownloadAsksForTheDepotsTheInstalledBuildHasOrAskedFor) {
  const struct {
    const char* name;
    Depot::State installed, next;
  } cases[] = {{"absent", Depot::ABSENT, Depot::ABSENT},
               {"requested", Depot::REQUESTED, Depot::DOWNLOADING},
               {"present", Depot::PRESENT, Depot::DOWNLOADING},
               {"invalid", Depot::INVALID, Depot::ABSENT}};
  std::vector<Depot> installed, next;
  for (const auto& c : cases) {
    installed.push_back(depot(c.name, c.installed, false));
    next.push_back(depot(c.name, Depot::ABSENT, false));
  }
  store(make_depository("10", "1.0", installed), make_depository("11", "1.1", next));
  make_pipeline();
  ASSERT_TRUE(pipeline->change_status(Status::NO_UPDATES, Status::UPDATE_AVAILABLE));
  pipeline->download_updates();
  for (const auto& c : cases) EXPECT_EQ(state_of("11", c.name), c.next) << c.name;
  EXPECT_EQ(downloader->taken().size(), 2u);
}

// A build announced with everything it needs in place is ready as soon as its download is asked
// (nothing is fetched, so no step's end would make it so later); without its group it stays
// announced.
TEST_F(DepotRoadPartTest, AnAnnouncedBuildAlreadyInPlaceIsReadyWhenItsDownloadIsAsked) {
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "with its group" : "without its group");
    store(make_depository("10", "1.0", {}), make_depository("11", "1.1", {depot("core", Depot::PRESENT, true)}));
    if (grouped) {
      ASSERT_TRUE(set_group("11"));
    }
    make_pipeline();
    ASSERT_TRUE(pipeline->change_status(Status::NO_UPDATES, Status::UPDATE_AVAILABLE));
    EXPECT_EQ(pipeline->download_updates(), grouped ? Status::UPDATE_READY : Status::UPDATE_AVAILABLE);
    EXPECT_EQ(pipeline->get_status().state(), grouped ? Status::UPDATE_READY : Status::UPDATE_AVAILABLE);
    EXPECT_TRUE(downloader->taken().empty());
  }
}

// While a depot of the next build is on its way, from asked for to verified, the build is not
// ready, even when the depot is one it does not need.
TEST_F(DepotRoadPartTest, NoBuildIsReadyWhileADepotIsOnItsWay) {
  const struct {
    Depot::State state;
    bool ready;
  } cases[] = {{Depot::ABSENT, true},
               {Depot::REQUESTED, false},
               {Depot::VERIFIED, false},
               {Depot::PRESENT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Depot::State_Name(c.state));
    store(make_depository("10", "1.0", {}),
          make_depository("11", "1.1", {depot("core", Depot::PRESENT, true), depot("opt", c.state, false)}));
    ASSERT_TRUE(set_group("11"));
    make_pipeline();
    // A state of a download under way is not kept over a restart: the depot is set to it now.
    Depot_DownloadContext context;
    context.set_build_id("11");
    context.set_depot_name("opt");
    const Depot::State loaded = state_of("11", "opt");
    if (loaded != c.state) {
      ASSERT_TRUE(pipeline->set_depot_state(context, loaded, c.state));
    }
    ASSERT_TRUE(pipeline->change_status(Status::NO_UPDATES, Status::UPDATE_DOWNLOADING));
    pipeline->check_update_ready();
    EXPECT_EQ(pipeline->get_status().state() == Status::UPDATE_READY, c.ready)
        << Status::State_Name(pipeline->get_status().state());
  }
}

}  // namespace
