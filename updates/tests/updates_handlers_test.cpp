// The updates endpoint registered on a router and driven through its routes as a client would:
// the pipeline's settings, the reboot markers, device ownership, depots and their files, and the
// installer's handlers over a fake installer. No update server: the pipeline's host is closed.

#include <google/protobuf/wrappers.pb.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "constants/pipeline_names.h"
#include "protocol/devices.pb.h"
#include "protocol/integrations.pb.h"
#include "updates/npi_helper.h"
#include "updates/reboot_markers.h"
#include "utils/string/string_utils.h"
#include "test_support/command.h"
#include "installation_lock_holder.h"
#include "updates_test_support.h"
#include "qorv_util/named_mutex.h"
#include "qorv_util/registry_win.h"

namespace qorv::updates::test {
namespace {

using Verb = protocol::Message;
using nlohmann::json;
namespace fs = std::filesystem;

// Shared by the stored build and the requests that name it, so both sides agree on the build id.
const std::string BUILD = "1001";

// A build with one installed depot and one that is absent, so tests can show that only the first
// is reinstalled, relaunched or served while both are listed.
pu::Depository installed_build(const std::string& depot_folder) {
  pu::Depository d;
  d.set_build_id(BUILD);
  d.set_version("1.0.0");
  auto* core = d.add_depots();
  core->set_name("core");
  core->set_state(pu::Depot::PRESENT);
  core->set_local_folder(depot_folder);
  // Relative to the depot's folder; the fixture writes this very file on disk.
  core->add_files("data/x.json");
  auto* extra = d.add_depots();
  extra->set_name("extra");
  extra->set_state(pu::Depot::ABSENT);
  return d;
}

// Fixture for the tests below. Nothing is started or installed by itself: a test calls
// install_build() first when it needs a build, and then start(), so that the endpoint finds the
// build when it comes up.
class UpdatesHandlers : public updates_router_test {
 protected:
  // Installs build 1001 with its depot "core" in a folder holding data/x.json.
  void install_build() {
    // The folder as the pipeline records it, in the machine's own path grammar.
    depot_folder = "C:\\ProgramData\\depots\\core";
    // The same folder as depot_folder, seen from the test's temporary root. The record uses the
    // first form and the file operations the second, so both have to name one place.
    const auto on_disk = root.drive_c("ProgramData/depots/core");
    std::filesystem::create_directories(on_disk / "data");
    std::ofstream(on_disk / "data" / "x.json") << "{\"hello\": 1}";
    auto s = storage();
    // A build becomes the installed one in two steps: it is saved as the next build and then
    // promoted. Promotion has nothing to work on if the save is left out.
    ASSERT_TRUE(s->save_next_depository(installed_build(depot_folder)));
    ASSERT_TRUE(s->promote_next_to_current());
  }
  // Puts the pipeline in a state without a real check or download. The change is made only from
  // the given state, so the result also tells whether the test's assumption about the current
  // state held.
  bool move_to(pu::Status::State from, pu::Status::State to) { return endpoint->get_pipeline().change_status(from, to); }

  std::string depot_folder;
};

// Compares code and text exactly. The ASSERT ends only this helper when there is no answer; the
// calling test goes on with its next line.
void expect_error(const router::request_ptr& r, int32_t code, const std::string& what) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_code(), code);
  EXPECT_EQ(r->result_what(), what);
}

// Follows one channel from request to storage, answer and broadcast, then tries names that are
// refused and names at the length limit.
TEST_F(UpdatesHandlers, ChannelIsStoredTrimmedAndNeverAnsweredWithItsPassword) {
  start();
  pu::Channel channel;  // without a host: the pipeline keeps its own
  channel.set_name("  beta_2  ");
  channel.set_password("secret");
  ASSERT_TRUE(set("/updates/channel", &channel)->succeeded());

  const auto stored = answer<pu::Channel>(get("/updates/channel"));
  EXPECT_EQ(stored.name(), "beta_2");
  // The request carried no host, so the fixture's configured host has to appear here.
  EXPECT_EQ(stored.pipeline_host(), host);
  EXPECT_TRUE(stored.password().empty());
  EXPECT_EQ(storage()->get_channel_configuration().password(), "secret") << "the pipeline keeps it";

  pu::Channel broadcast;
  ASSERT_TRUE(recorder->wait_for<pu::Channel>("/updates/channel", [](const pu::Channel&) { return true; }, &broadcast));
  EXPECT_EQ(broadcast.name(), "beta_2");
  EXPECT_EQ(broadcast.pipeline_host(), host) << "the stored channel, not the request";
  EXPECT_TRUE(broadcast.password().empty());

  // One text for every kind of refusal: wrong characters, nothing left after trimming, and too
  // long.
  const std::string refusal = "A channel name is 1 to 64 characters of a-z, 0-9 and _";
  // Blanks count only inside the name: "   " trims to nothing and "x y" keeps its blank, so both
  // are refused. The last entry is 67 characters long and still 65 once trimmed, one over the
  // limit.
  for (const std::string& refused : std::vector<std::string>{"Beta", "a-b", "", "   ", "x y",
                                                             std::string(65, 'b'), std::string(5000, 'b'),
                                                             " " + std::string(65, 'b') + " "}) {
    pu::Channel bad = channel;
    bad.set_name(refused);
    expect_error(set("/updates/channel", &bad), -1, refusal);
    // Read from storage after every refusal, so a name that was written before it was checked
    // would be noticed.
    EXPECT_EQ(storage()->get_channel_configuration().name(), "beta_2") << "refused: '" << refused << "'";
  }
  // At the bound, and at it once trimmed.
  for (const std::string& taken : {std::string(64, 'c'), "  " + std::string(64, 'd') + " "}) {
    pu::Channel edge = channel;
    edge.set_name(taken);
    ASSERT_TRUE(set("/updates/channel", &edge)->succeeded()) << taken.size();
    // The second name is 67 characters as sent, with two blanks before it and one after, and 64
    // once trimmed. The limit thus applies to the trimmed name.
    EXPECT_EQ(storage()->get_channel_configuration().name(), utils::string::trim(taken));
  }
  const std::string last(64, 'd');
  // Waits for the last accepted name before counting, because a broadcast may arrive after the
  // request was answered.
  ASSERT_TRUE(recorder->wait_for<pu::Channel>("/updates/channel", [&](const pu::Channel& c) { return c.name() == last; }));
  // REMOVE is a declared route for the channel, so the request reaches the handler and is refused
  // there.
  expect_error(call(Verb::REMOVE, "/updates/channel", &channel), -1, "Invalid verb");
  // Three accepted names, "beta_2" and the two at the limit, give three broadcasts. The eight
  // refused names and the REMOVE add none.
  EXPECT_EQ(recorder->count("/updates/channel"), 3u);
}

// A channel's name is bounded wherever it is set: the route, the pipeline, its storage, the stored
// file read back and the configuration an engine is made with. 1 and 64 characters of a-z, 0-9 and
// _ are taken; 65, or one character outside them, are refused with words that give the bound (the
// pipeline and its storage answer false and log them) and change nothing. An empty name stands for
// the configured channel where a setter allows that, and is refused where it does not.
TEST_F(UpdatesHandlers, AChannelNameIsBoundedWhereverItIsSet) {
  start();
  // Looked for as part of the refusal, so each setter may put its own words around it.
  const std::string bound = "1 to 64 characters of a-z, 0-9 and _";
  const fs::path stored_file = root.drive_c("ProgramData/VazuDuderUzaz/pipeline.json");
  // One way to set a channel name, wrapped so that all five can run through the same cases. The
  // function gives back text in place of each way's own result: a request's answer, a bool, an out
  // flag or an exception.
  struct setter {
    const char* name;
    bool empty_is_configured;  // an empty name asks for the configured channel
    std::string kept;          // what a refusal leaves stored
    // "" when taken, else what the refusal said.
    std::function<std::string(const pu::Channel&)> set;
  };
  // The lambdas capture by reference and use the started endpoint, so the table lives and dies
  // inside this test. Where a way only answers false, the lambda returns the bound itself, since
  // there are no words to compare.
  const std::vector<setter> setters = {
      {"route", false, "before",
       [&](const pu::Channel& c) {
         const auto r = set("/updates/channel", &c);
         return !r ? std::string("no answer") : r->succeeded() ? std::string() : r->result_what();
       }},
      {"pipeline", true, "before",
       [&](const pu::Channel& c) { return endpoint->get_pipeline().set_channel(c) ? std::string() : bound; }},
      {"storage", true, "before",
       [&](const pu::Channel& c) { return storage()->set_channel_configuration(c) ? std::string() : bound; }},
      {"stored file", true, "public",
       [&](const pu::Channel& c) {
         // Replaces the whole stored file with one that holds just the name. The earlier "before"
         // is gone by then, which is why a refusal here leaves "public" instead.
         qorv::test::write_file(stored_file.string(),
                                json({{qorv::constants::pipeline_names::current_channel_member, {{"name", c.name()}}}}).dump());
         fs::permissions(stored_file, fs::perms(0600));
         bool unreadable = false;
         // Called for its flag alone: a name outside the bound makes the stored channel count as
         // unreadable.
         storage()->get_stored_channel(unreadable);
         return unreadable ? bound : std::string();
       }},
      {"configuration", false, "before",
       [&](const pu::Channel& c) {
         auto configuration = configuration::application::create_pipeline_configuration({}, nullptr, "", "");
         adjust(*configuration);
         // Set after adjust(), so the name under test is the one the engine is made with, whatever
         // adjust() put there.
         configuration->channel_name = c.name();
         try {
           // The engine is not kept. Only whether making it throws matters, and what the exception
           // says.
           pipeline::create_pipeline(configuration);
         } catch (const std::runtime_error& e) {
           return std::string(e.what());
         }
         return std::string();
       }},
  };
  struct name_case {
    std::string name;
    bool taken;
  };
  // The empty name, both ends of the allowed length, one character too many, and one character
  // outside the set.
  const std::vector<name_case> names = {
      {"", false}, {"a", true}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"a-b", false}};
  for (const auto& s : setters) {
    for (const auto& n : names) {
      pu::Channel before;
      before.set_name("before");
      // Stored again before each case, so a name accepted in one case cannot pass for an unchanged
      // one in the next.
      ASSERT_TRUE(storage()->set_channel_configuration(before));
      pu::Channel channel;
      channel.set_name(n.name);
      const std::string said = s.set(channel);
      // Example with the empty name: the route gives false || (true && false), refused, while the
      // pipeline gives false || (true && true), taken and read back as "public".
      const bool taken = n.taken || (n.name.empty() && s.empty_is_configured);
      // Names are cut to 8 characters in failure messages; the length printed before them tells
      // the 64 and 65 character names apart.
      const std::string where = std::string(s.name) + ", " + std::to_string(n.name.size()) + " characters '" +
                                n.name.substr(0, 8) + "'";
      if (taken) {
        EXPECT_EQ(said, "") << where;
        // The configuration row makes a separate engine and writes no channel through the storage,
        // so for an accepted name there is nothing to read back.
        if (std::string(s.name) != "configuration") {
          EXPECT_EQ(storage()->get_channel_configuration().name(), n.name.empty() ? "public" : n.name) << where;
        }
      } else {
        // Also fails when the route gave no answer, because "no answer" does not contain the
        // bound.
        EXPECT_NE(said.find(bound), std::string::npos) << where << ": " << said;
        EXPECT_EQ(storage()->get_channel_configuration().name(), s.kept) << where;
      }
    }
  }
}

// Shows that the periodic check takes over just one of its fields, and that switching updates off
// closes four routes until they are switched on again.
TEST_F(UpdatesHandlers, PeriodicCheckAndTheUpdatePermission) {
  start();
  pu::PeriodicCheck asked;
  asked.set_check_periodically(true);
  asked.set_interval_in_seconds(60);
  asked.set_download_automatically(true);
  ASSERT_TRUE(set("/updates/periodic_check", &asked)->succeeded());
  pu::PeriodicCheck sent;
  ASSERT_TRUE(recorder->wait_for<pu::PeriodicCheck>("/updates/periodic_check",
                                                    [](const pu::PeriodicCheck&) { return true; }, &sent));
  EXPECT_TRUE(sent.download_automatically());
  EXPECT_FALSE(sent.check_periodically()) << "only download_automatically is taken";
  EXPECT_NE(sent.interval_in_seconds(), 60);
  const auto now = answer<pu::PeriodicCheck>(get("/updates/periodic_check"));
  EXPECT_TRUE(now.download_automatically());
  // The answer and the broadcast must agree on the interval that was kept.
  EXPECT_EQ(now.interval_in_seconds(), sent.interval_in_seconds());
  expect_error(call(Verb::REMOVE, "/updates/periodic_check", &asked), -1, "Invalid verb");

  // No payload at all. The capital P belongs to the expected text, since expect_error compares
  // exactly.
  expect_error(set("/updates/enable"), -1, "Invalid Payload");
  pu::EnableUpdate off;
  off.set_enabled(false);
  ASSERT_TRUE(set("/updates/enable", &off)->succeeded());
  // The first broadcast came from setting the periodic check, the second from switching updates
  // off, so the permission is announced on the same path.
  EXPECT_TRUE(recorder->wait_for_count("/updates/periodic_check", 2));
  for (const char* path : {"/updates/periodic_check", "/updates/check_now", "/updates/download", "/updates/install"}) {
    // The same payload goes to all four routes although it does not fit each of them; the
    // permission is the answer that comes back regardless.
    expect_error(set(path, &asked), -10, "Update is disabled!");
  }

  pu::EnableUpdate on;
  on.set_enabled(true);
  ASSERT_TRUE(set("/updates/enable", &on)->succeeded());
  ASSERT_TRUE(set("/updates/check_now")->succeeded()) << "the check starts; its download fails later";
  auto again = set("/updates/check_now");
  // Two outcomes are right. If the first check is still running, the second is refused with -8; if
  // it has already ended, the second may start. The test must not depend on which is faster.
  if (!again->succeeded()) {
    EXPECT_EQ(again->result_code(), -8);
    // rfind with position 0 tests for a prefix; the state named in the parentheses depends on how
    // far the first check got.
    EXPECT_EQ(again->result_what().rfind("Pipeline is not in a valid state (", 0), 0u) << again->result_what();
  }
}

TEST_F(UpdatesHandlers, StatusInfoAndDepotLists) {
  install_build();
  start();
  EXPECT_EQ(status().state(), pu::Status::NO_UPDATES);
  EXPECT_FALSE(answer<google::protobuf::BoolValue>(get("/updates/auto_update_needed")).value());
  EXPECT_EQ(answer<pu::Depository>(get("/updates/info")).build_id(), BUILD);
  // Promotion turned the next build into the current one, so no next build is left to describe.
  EXPECT_TRUE(answer<pu::Depository>(get("/updates/next/info")).build_id().empty());

  const auto depots = answer<pu::DepotList>(get("/updates/depots"));
  // Both depots are listed, the absent one included.
  ASSERT_EQ(depots.depot_size(), 2);
  EXPECT_EQ(depots.depot(0).name(), "core");
  EXPECT_EQ(depots.depot(0).state(), pu::Depot::PRESENT);
  EXPECT_EQ(depots.depot(0).build_id(), BUILD);
  EXPECT_EQ(depots.depot(0).files_size(), 0) << "the installed build's list carries no files";

  pu::Depot::Info asked;
  asked.set_name("core");
  // Asked by name alone; state, build, folder and files are filled in by the answer. Unlike the
  // list above, the details of a single depot do carry its files.
  const auto info = answer<pu::Depot::Info>(get("/updates/depot/info", &asked));
  EXPECT_EQ(info.state(), pu::Depot::PRESENT);
  EXPECT_EQ(info.build_id(), BUILD);
  EXPECT_EQ(info.local_folder(), depot_folder);
  ASSERT_EQ(info.files_size(), 1);
  asked.set_name("nope");
  expect_error(get("/updates/depot/info", &asked), -1, "Could not find depot with name 'nope'!");
  expect_error(call(Verb::REMOVE, "/updates/depot/info", &asked), -1, "Only GET/SET are supported!");
}

// Markers recorded before the current boot have served their purpose, because the reboot they
// asked for has happened.
TEST_F(UpdatesHandlers, RebootMarkersOfAnEarlierBootAreClearedAtStart) {
  const std::string key = reboot_markers::KEY_PATH;
  ASSERT_TRUE(util::registry::set_registry_string(key, "Reboot", R"({"names": ["B"]})", true));
  // A stamp 100 seconds before the current boot time makes the markers belong to an earlier boot.
  ASSERT_TRUE(util::registry::set_registry_dword(
      key, "last_reboot_time", static_cast<std::uint32_t>(reboot_markers::boot_time_seconds() - 100), true));
  start();
  EXPECT_EQ(util::registry::get_registry_string(key, "Reboot"), "");
  std::uint32_t stamp = 0;
  // The stamp has to go together with the names, so the read must fail rather than give a value.
  EXPECT_FALSE(util::registry::get_registry_dword(key, "last_reboot_time", stamp));
}

TEST_F(UpdatesHandlers, RebootNeededAnswersForTheRecordedPackages) {
  const std::string key = reboot_markers::KEY_PATH;
  ASSERT_TRUE(util::registry::set_registry_string(key, "Reboot", R"({"names": ["B"]})", true));
  // The stamp equals the current boot time, so the markers still count and outlive start(). Only
  // this differs from the setup of the test before.
  ASSERT_TRUE(util::registry::set_registry_dword(
      key, "last_reboot_time", static_cast<std::uint32_t>(reboot_markers::boot_time_seconds()), true));
  start();
  pu::PackageNameList asked;
  asked.add_names("A");
  asked.add_names("B");
  // One recorded package among those asked about is enough: "B" is recorded and "A" is not.
  EXPECT_TRUE(answer<google::protobuf::BoolValue>(get("/updates/reboot_needed", &asked)).value());
  asked.clear_names();
  asked.add_names("A");
  EXPECT_FALSE(answer<google::protobuf::BoolValue>(get("/updates/reboot_needed", &asked)).value());
  asked.clear_names();
  // An empty list asks about no package, so nothing matches, even though a reboot is recorded for
  // "B".
  EXPECT_FALSE(answer<google::protobuf::BoolValue>(get("/updates/reboot_needed", &asked)).value());
  pu::Channel wrong;
  EXPECT_EQ(get("/updates/reboot_needed", &wrong)->result_code(), -1) << "a payload of another type";
}

// Runs the endpoint twice: first without an installer, where there is no store to write to, then
// with a fake one that records loads, writes and unloads.
TEST_F(UpdatesHandlers, DeviceOwnershipGoesToTheStore) {
  qorv::protocol::devices::DeviceOwnership owned;
  owned.set_model_id("m1");
  owned.set_tovrin_owned(true);
  {
    start();
    expect_error(set("/updates/device_ownership", &owned), -7, "Device ownership store is not available");
    router::router::instance()->stop();
    // The router is a single instance, so it is stopped and destroyed before start() can bring up
    // another within the same test. The fixture's flag is cleared by hand to match.
    router::router::destroy();
    started_ = false;
  }
  auto installer = std::make_shared<fake_installer>();
  // Set before start(), because the ownership data is loaded while the endpoint comes up; the next
  // line expects exactly one load.
  set_installer_instance(installer);
  start();
  EXPECT_EQ(installer->loads, std::vector<bool>{false});
  ASSERT_TRUE(set("/updates/device_ownership", &owned)->succeeded());
  EXPECT_EQ(installer->writes, 1);
  qorv::protocol::devices::DeviceOwnership asked;
  asked.set_model_id("m1");
  EXPECT_TRUE(answer<qorv::protocol::devices::DeviceOwnership>(get("/updates/device_ownership", &asked)).tovrin_owned());
  asked.set_model_id("m2");
  // A model that was not written is answered as not owned, rather than with an error.
  EXPECT_FALSE(answer<qorv::protocol::devices::DeviceOwnership>(get("/updates/device_ownership", &asked)).tovrin_owned());
  expect_error(get("/updates/device_ownership"), -1, "Invalid Payload");
  expect_error(call(Verb::REMOVE, "/updates/device_ownership", &owned), -1, "Invalid verb");
  // Makes the fake's next write fail, to show that a failed write reaches the client as -8 and is
  // not reported as stored.
  installer->write_result = false;
  expect_error(set("/updates/device_ownership", &owned), -8, "Failed to write device ownership");
  router::router::instance()->stop();
  started_ = false;
  EXPECT_EQ(installer->unloads, 1) << "the next start reads the file again";
}

TEST_F(UpdatesHandlers, RestartNowNeedsAnInstallerAndNewFeatureKeys) {
  install_build();
  start();
  // Restarting is allowed only from this state, so the pipeline is moved there directly.
  ASSERT_TRUE(move_to(pu::Status::NO_UPDATES, pu::Status::FEATURE_KEYS_AVAILABLE));
  expect_error(set("/updates/restart_now"), -7, "Installer is not available");
  EXPECT_EQ(status().state(), pu::Status::FEATURE_KEYS_AVAILABLE) << "nothing changed without an installer";

  auto installer = std::make_shared<fake_installer>();
  // Set while the endpoint is already running, and the next request finds it; the installer is
  // therefore looked up when it is needed.
  set_installer_instance(installer);
  ASSERT_TRUE(set("/updates/restart_now")->succeeded());
  EXPECT_EQ(installer->stop_waits, std::vector<std::uint32_t>{15000});
  // The depot "extra" is ABSENT in this build and must not appear in the list.
  EXPECT_EQ(installer->relaunched, std::vector<std::string>{"core:2"}) << "only PRESENT depots";
  EXPECT_EQ(status().state(), pu::Status::NO_UPDATES);
  // The restart before it used up the new feature keys and moved the pipeline back to NO_UPDATES.
  // The code is -7 as without an installer, so only the text tells the two refusals apart.
  expect_error(set("/updates/restart_now"), -7, "Can only restart when we have new feature keys");
}

// One way an installation can go: what the request carries, how the fake launch behaves, and the
// state the pipeline must end in.
struct install_case {
  const char* name;
  bool with_payload;
  bool launch_result;
  bool launch_throws;
  int final_state;
};
// Names the case in test listings.
void PrintTo(const install_case& c, std::ostream* out) { *out << c.name; }


// UpdatesHandlers is already a gtest fixture, so the parameter is added through
// WithParamInterface; TestWithParam would bring in a second Test base.
class UpdatesInstall : public UpdatesHandlers, public ::testing::WithParamInterface<install_case> {};

// Runs an install request from refusal through launch to its final state. The two failing cases
// must leave the pipeline in an error from which a new check can start.
TEST_P(UpdatesInstall, InstallStartsTheUpdaterOrEndsInAnErrorAFreshCheckClears) {
  const install_case& c = GetParam();
  auto installer = std::make_shared<fake_installer>();
  installer->launch_result = c.launch_result;
  installer->launch_throws = c.launch_throws;
  auto hook = std::make_shared<counting_hook>();
  // The installer and the hook are both in place before start() and before any request can lead to
  // a launch.
  set_installer_instance(installer);
  set_launch_hook_instance(hook);
  start();
  // Nothing has been downloaded yet, so the pipeline is not in a state from which it can install.
  expect_error(set("/updates/install"), -8, "Unable to validate the current state!");
  ASSERT_TRUE(move_to(pu::Status::NO_UPDATES, pu::Status::UPDATE_READY));
  pu::InstallUpdate install;
  install.set_is_automatic(true);
  // The request succeeds in all four cases, even where the launch fails. The failure shows only
  // later, in the pipeline's state, so a client has to watch the status.
  ASSERT_TRUE(set("/updates/install", c.with_payload ? &install : nullptr)->succeeded());
  EXPECT_TRUE(recorder->wait_for_path("/updates/restart_incoming"));
  ASSERT_TRUE(wait_for_state(c.final_state));
  const bool launched = c.final_state == pu::Status::UPDATE_INSTALLING;
  if (launched) {
    // Waits for the hook before counting its calls, since it may run after the state has changed.
    ASSERT_TRUE(hook->wait_for_call());
  }
  {
    std::lock_guard lock(installer->mutex);
    // A single launch attempt is recorded in every case, the failing and the throwing ones
    // included. Its value is true with the payload, which asks for an automatic install, and false
    // without one.
    EXPECT_EQ(installer->launches, std::vector<bool>{c.with_payload});
  }
  {
    std::lock_guard lock(hook->mutex);
    EXPECT_EQ(hook->calls, launched ? 1 : 0);
  }
  if (!launched) {
    EXPECT_TRUE(set("/updates/check_now")->succeeded()) << "the error allows a new check";
  } else {
    // An installation under way refuses a second one, with the same answer as before the update
    // was ready.
    expect_error(set("/updates/install"), -8, "Unable to validate the current state!");
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, UpdatesInstall,
                         ::testing::Values(install_case{"Launched", true, true, false, pu::Status::UPDATE_INSTALLING},
                                           install_case{"NoPayload", false, true, false, pu::Status::UPDATE_INSTALLING},
                                           install_case{"NoUpdater", true, false, false, pu::Status::UPDATER_ERROR},
                                           install_case{"Throws", true, true, true, pu::Status::UPDATER_ERROR}),
                         [](const auto& info) { return std::string(info.param.name); });

// Drives installation through broadcasts instead of requests. Two PRESENT broadcasts for one depot
// give two rounds of two launchables, which must not overlap or change places.
TEST_F(UpdatesHandlers, PresentDepotIsInstalledAndItsLaunchablesRunInSequence) {
  install_build();
  auto installer = std::make_shared<fake_installer>();
  std::mutex order_mutex;
  std::vector<std::string> order;
  // Counts the launchables running at this moment. A value above 1 after the increment means two
  // ran at once, and overlapped keeps that for the end of the test.
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  installer->make_launchables = [&](const std::string& depot) {
    std::vector<installer_services::launchable> list;
    for (int i = 0; i < 2; ++i) {
      // depot and i are captured by value, because the launchable runs after this loop and this
      // call are over. The rest is captured by reference and has to outlive it.
      list.push_back([&, depot, i](bool cancelled) {
        if (++running > 1) overlapped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widens any overlap
        --running;
        // Last: once the test sees every entry, no launchable touches its state any more.
        std::lock_guard lock(order_mutex);
        // A cancelled launchable would add "core0c", so the expected list also shows that none was
        // cancelled.
        order.push_back(depot + std::to_string(i) + (cancelled ? "c" : ""));
      });
    }
    return list;
  };
  set_installer_instance(installer);
  start();

  pu::Depot::Info info;
  info.set_name("core");
  info.set_build_id(BUILD);
  // The first broadcast says ABSENT and must install nothing; only the two PRESENT ones after it
  // count.
  info.set_state(pu::Depot::ABSENT);
  router::send_broadcast("/updates/depot/info", &info, router::completion_callback());
  info.set_state(pu::Depot::PRESENT);
  router::send_broadcast("/updates/depot/info", &info, router::completion_callback());
  router::send_broadcast("/updates/depot/info", &info, router::completion_callback());
  // The endpoint's own subscription and the recorder both get each broadcast.
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  for (;;) {
    {
      std::lock_guard lock(order_mutex);
      // Leaves at four entries or at the time limit, whichever comes first. The lock is given back
      // before each sleep, since the launchables need it to add their entries.
      if (order.size() == 4 || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(order_mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"core0", "core1", "core0", "core1"}));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(installer->installs.size(), 2u) << "an ABSENT depot installs nothing";
}

// Goes through the reinstall answers in order: depot not installed, no installer, an installer
// that declines, and finally success with tags, file groups and a reboot.
TEST_F(UpdatesHandlers, ReinstallPassesTagsAndAnnouncesTheReboot) {
  install_build();
  start();
  pu::Depot::Reinstall reinstall;
  reinstall.set_name("extra");
  reinstall.set_build_id(BUILD);
  // The depot is part of the build but ABSENT, so it is known and still cannot be reinstalled.
  expect_error(set("/updates/depot/reinstall", &reinstall), -7, "Depot not installed");
  reinstall.set_name("core");
  expect_error(set("/updates/depot/reinstall", &reinstall), -1, "Could not resolve tags");

  auto installer = std::make_shared<fake_installer>();
  set_installer_instance(installer);
  installer->install_result = false;
  // An installer that declines gives the same answer as having no installer at all.
  expect_error(set("/updates/depot/reinstall", &reinstall), -1, "Could not resolve tags");

  installer->install_result = true;
  installer->reboot_needed = true;
  std::atomic<int> ran{0};
  installer->make_launchables = [&](const std::string&) {
    // The fake hands out this launchable although the request asks to skip launchables. Skipping
    // is left to the installer: the endpoint passes the flag on and runs what it gets back.
    return std::vector<installer_services::launchable>{[&](bool) { ++ran; }};
  };
  (*reinstall.mutable_custom_tags())["lang"] = "de";
  reinstall.add_file_groups("docs");
  reinstall.set_skip_launchables(true);
  auto answer = set("/updates/depot/reinstall", &reinstall);
  ASSERT_TRUE(answer->succeeded());
  EXPECT_EQ(ran, 1) << "answered once its launchables ran";
  EXPECT_TRUE(recorder->wait_for_path("/updates/reboot"));
  std::lock_guard lock(installer->mutex);
  // Entry 0 is the attempt the fake declined and entry 1 the successful one. The request made
  // before there was an installer left no entry.
  ASSERT_EQ(installer->installs.size(), 2u);
  EXPECT_EQ(installer->installs[1].tags, (std::map<std::string, std::string>{{"lang", "de"}}));
  EXPECT_EQ(installer->installs[1].file_groups, std::vector<std::string>{"docs"});
  EXPECT_TRUE(installer->installs[1].skip_launchables);
}

// Another installation holds the machine-wide installation lock (the updater, another process of
// an administrator; an ordinary user cannot open it at all): reinstall requests are answered busy
// at once and every other route keeps answering; a depot that became present is installed once
// the lock is free, never while it is held.
TEST_F(UpdatesHandlers, HeldInstallationLockBlocksNoRouterWorker) {
  install_build();
  auto installer = std::make_shared<fake_installer>();
  set_installer_instance(installer);
  start();
  // Holds the lock from here until release(), so everything in between sees an installation in
  // progress.
  installation_lock_holder other_installation;

  pu::Depot::Reinstall reinstall;
  reinstall.set_name("core");
  reinstall.set_build_id(BUILD);
  protocol::Message m;
  m.set_verb(Verb::SET);
  m.set_path("/updates/depot/reinstall");
  // More requests than the router has workers: had any waited for the lock, the rest would stall.
  std::vector<router::future_result_ptr> answers;
  // All twelve are posted before any answer is awaited; sent one at a time they would never fill
  // the workers.
  for (int i = 0; i < 12; ++i) answers.push_back(router::post_message(m, &reinstall));
  const auto start = std::chrono::steady_clock::now();
  for (auto& answer : answers) {
    // A bounded wait, so a blocked worker gives a failed test with a reason instead of a test that
    // hangs.
    ASSERT_TRUE(answer->wait_for(qorv::test::hung_ms())) << "a router worker waits for the lock";
    expect_error(answer->get(), -7, "Another installation is running");
  }
  // A limit for all twelve together. It catches requests that do get answered, but only after each
  // has waited a while for the lock.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(get("/updates/status")->succeeded());

  pu::Depot::Info info;
  info.set_name("core");
  info.set_build_id(BUILD);
  info.set_state(pu::Depot::PRESENT);
  router::send_broadcast("/updates/depot/info", &info, router::completion_callback());
  // The depot's installation is now waiting for the lock, and it must not do so on a worker that
  // other routes need.
  EXPECT_TRUE(get("/updates/status")->succeeded());
  // Expects nothing to happen, so it always takes the full 200 milliseconds when the test passes.
  EXPECT_FALSE(installer->wait_for_install("core", std::chrono::milliseconds(200))) << "installed without the lock";
  other_installation.release();
  EXPECT_TRUE(installer->wait_for_install("core"));
  {
    // The installer is called while that installation holds the lock; the reinstall is for after it.
    util::installation_lock ended(std::chrono::seconds(30));
    // Getting the lock here shows that the depot's installation has finished with it. The block
    // then gives it back before the reinstall asks for it.
    ASSERT_TRUE(ended.held()) << "the depot's installation never let the lock go";
  }
  EXPECT_TRUE(set("/updates/depot/reinstall", &reinstall)->succeeded());
}

// Reads files by pipeline address, where the first part names the depot and the rest is a path in
// its folder, then tries addresses that are malformed, unknown, very long or point to a large
// file.
TEST_F(UpdatesHandlers, DepotFilesAreServedFromInsideTheirDepot) {
  install_build();
  start();
  pu::ContentRequest asked;
  asked.set_type(pu::ContentRequest::FILE);
  asked.set_pipeline_url("pipeline://core/data/x.json");
  EXPECT_EQ(answer<pu::ContentRequest>(get("/updates/depot/content", &asked)).content(), "{\"hello\": 1}");

  const auto local = answer<pu::ContentRequest>(get("/updates/pipeline", &asked));
  // The depot's Windows folder with its backslashes turned into slashes, followed by the path from
  // the address.
  EXPECT_EQ(local.local_url(), "poster://C:/ProgramData/depots/core/data/x.json");

  asked.set_pipeline_url("pipeline://core//data/x.json");
  EXPECT_EQ(answer<pu::ContentRequest>(get("/updates/pipeline", &asked)).local_url(), local.local_url())
      << "a rooted path stays inside the depot";
  asked.set_pipeline_url("pipeline://core/data/missing.json");
  // A known depot without the file gives -12 and no text, while an unknown depot gives -13 and
  // names it.
  expect_error(get("/updates/pipeline", &asked), -12, "");

  asked.set_pipeline_url("pipeline://nodepot/a.json");
  auto unknown = get("/updates/depot/content", &asked);
  EXPECT_EQ(unknown->result_code(), -13);
  EXPECT_NE(unknown->result_what().find("nodepot"), std::string::npos) << unknown->result_what();

  // A wrong scheme, a path that climbs out of the depot, and text that is no address at all.
  for (const char* bad : {"http://core/a.json", "pipeline://core/../../etc/passwd", "nothing"}) {
    asked.set_pipeline_url(bad);
    expect_error(get("/updates/depot/content", &asked), -1, "Invalid pipeline url");
    // The two routes differ in the first letter of this text, and the comparison is exact.
    expect_error(get("/updates/pipeline", &asked), -1, "invalid pipeline url");
  }
  // Any client may send a long address: answered, never a crash (a regular expression over it
  // once overflowed the stack).
  asked.set_pipeline_url("pipeline://core/" + std::string(100 * 1024, 'a'));
  EXPECT_FALSE(get("/updates/depot/content", &asked)->succeeded());
  expect_error(get("/updates/pipeline", &asked), -12, "");
  asked.set_pipeline_url("pipeline://" + std::string(100 * 1024, 'c') + "/x.json");
  // Here the long part is the depot's name, so the answer is that of an unknown depot.
  EXPECT_EQ(get("/updates/depot/content", &asked)->result_code(), -13);

  // A file too large for one reply is refused with the reason, not read whole.
  {
    std::ofstream big(root.drive_c("ProgramData/depots/core/data/big.bin"), std::ios::binary);
    // Seeking ahead and writing one byte gives a file of 67108865 bytes without writing the bytes
    // between, well over the limit of 8388608.
    big.seekp(64 * 1024 * 1024);
    big.put('x');
  }
  asked.set_pipeline_url("pipeline://core/data/big.bin");
  expect_error(get("/updates/depot/content", &asked), -1, "File is larger than 8388608 bytes");

  asked.set_type(pu::ContentRequest::ROOT_JSON_FILE);
  asked.set_pipeline_url("pipeline://core/data/x.json");
  const auto unchanged = answer<pu::ContentRequest>(get("/updates/depot/content", &asked));
  // The same file that FILE returned in full above comes back without content for this type.
  EXPECT_TRUE(unchanged.content().empty());
}

TEST_F(UpdatesHandlers, PluginInstallerStatusIsRelayed) {
  start();
  qorv::protocol::integrations::PluginInstallerStatus status;
  status.set_integration_guid("ABCDEFGHIJKLMNOP");
  ASSERT_TRUE(set("/updates/plugin_installer_status", &status)->succeeded());
  qorv::protocol::integrations::PluginInstallerStatus relayed;
  // The status goes out on a path of its own, different from the one it was set on, so setting and
  // announcing do not mix.
  ASSERT_TRUE(recorder->wait_for<qorv::protocol::integrations::PluginInstallerStatus>(
      "/updates/plugin_installer_status_changed", [](const auto&) { return true; }, &relayed));
  EXPECT_EQ(relayed.integration_guid(), "ABCDEFGHIJKLMNOP");
}

}  // namespace
}  // namespace qorv::updates::test

namespace qorv::updates::test {
namespace {

// The pipeline may outlive its endpoint (a facade copy keeps the engine): status changes after the
// endpoint is gone reach no one, and the jobs queued before it went do nothing.
TEST_F(UpdatesHandlers, ChangesAfterTheEndpointIsGoneReachNoOne) {
  start();
  // A copy of the facade, taken while the endpoint lives. It keeps the engine in being after the
  // endpoint is released.
  pipeline::pipeline engine = endpoint->get_pipeline();
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  std::thread changer([&] {
    while (!stop) {
      // Each change works only from its own starting state, so the two calls take turns and every
      // success is a real status change that would be announced.
      if (engine.change_status(pu::Status::NO_UPDATES, pu::Status::UPDATE_READY)) ++changes;
      if (engine.change_status(pu::Status::UPDATE_READY, pu::Status::NO_UPDATES)) ++changes;
    }
  });
  // Makes sure changes are already being announced before the endpoint is taken down, so that jobs
  // may be queued at that moment.
  ASSERT_TRUE(wait_for_state(pu::Status::UPDATE_READY));
  router::router::instance()->stop();
  // The router has to go first, because it may hold the endpoint too; otherwise releasing the
  // fixture's pointer below would not end it.
  router::router::destroy();
  started_ = false;
  // Watches the endpoint without keeping it alive.
  std::weak_ptr<updates_endpoint_impl> gone = endpoint;
  endpoint.reset();
  // A broadcast job may hold it for the one change it sends.
  const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
  while (!gone.expired() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(gone.expired());
  // At least 100 more changes have to succeed after the endpoint is gone, so the engine keeps
  // working with nobody listening.
  const int before = changes;
  while (changes < before + 100) std::this_thread::yield();
  stop = true;
  changer.join();
}

}  // namespace
}  // namespace qorv::updates::test

namespace qorv::updates::test {
namespace {

// New feature keys refresh the supported-devices file before their status goes out, and the
// refresh, which waits on a mutex other processes hold too, never holds the pipeline meanwhile.
TEST_F(UpdatesHandlers, DevicesRefreshWaitsOutsideThePipelineAndBeforeTheBroadcast) {
  const auto depot = root.drive_c("ProgramData/depots/vazududeruzaz");
  std::filesystem::create_directories(depot / "data/devices");
  // A list that refers to the depot's other file by its pipeline address, so the refresh has to
  // resolve that address through the installed build.
  std::ofstream(depot / "data/devices.json") << R"({"files": ["pipeline://vazududeruzaz/data/devices/0.json"]})";
  std::ofstream(depot / "data/devices/0.json") << R"({"devices": []})";
  pu::Depository build;
  build.set_build_id(BUILD);
  auto* d = build.add_depots();
  d->set_name("vazududeruzaz");
  d->set_state(pu::Depot::PRESENT);
  d->set_local_folder("C:\\ProgramData\\depots\\vazududeruzaz");
  auto s = storage();
  ASSERT_TRUE(s->save_next_depository(build));
  ASSERT_TRUE(s->promote_next_to_current());

  start();
  const auto devices_file = root.drive_c("ProgramData/VazuDuderUzaz/devices.json");
  ASSERT_TRUE(std::filesystem::exists(devices_file)) << "written at start";
  // Removed after start() wrote it, so that finding it again later can only mean a new refresh.
  std::filesystem::remove(devices_file);

  // The same name as the mutex the refresh takes, so this object plays the part of another
  // process.
  util::NamedMutex other_process(npi_helper::DEVICES_FILE_MUTEX_NAME, 0, false);
  // Two signals between the threads: held says the mutex is taken, release tells the holder to
  // give it back.
  std::promise<void> held, release;
  std::thread holder([&] {
    // Locked and unlocked in the same thread, because a Windows mutex belongs to the thread that
    // took it.
    ASSERT_TRUE(other_process.lock());
    held.set_value();
    release.get_future().wait();
    other_process.unlock();
  });
  // Without this wait the refresh could take the mutex first, and the test would show nothing.
  held.get_future().wait();
  ASSERT_TRUE(move_to(pu::Status::NO_UPDATES, pu::Status::FEATURE_KEYS_AVAILABLE));
  // The refresh waits for the mutex; the pipeline answers and changes meanwhile.
  EXPECT_EQ(status().state(), pu::Status::FEATURE_KEYS_AVAILABLE);
  // Moves on while the refresh is still blocked. This change must queue behind the first one and
  // not overtake it.
  ASSERT_TRUE(move_to(pu::Status::FEATURE_KEYS_AVAILABLE, pu::Status::NO_UPDATES));
  EXPECT_FALSE(std::filesystem::exists(devices_file));
  for (int state : recorder->states()) EXPECT_NE(state, pu::Status::FEATURE_KEYS_AVAILABLE) << "sent before the refresh";
  release.set_value();
  holder.join();

  // The pipeline itself is back at NO_UPDATES by now; what is still to come is the earlier status,
  // held back until the refresh is done.
  ASSERT_TRUE(wait_for_state(pu::Status::FEATURE_KEYS_AVAILABLE));
  EXPECT_TRUE(std::filesystem::exists(devices_file)) << "refreshed before the status went out";
  ASSERT_TRUE(recorder->wait_for_count("/updates/status", 2));
  const auto states = recorder->states();
  ASSERT_GE(states.size(), 2u);
  // Only the last two entries are compared, so statuses sent before these changes do not matter.
  EXPECT_EQ(states[states.size() - 2], pu::Status::FEATURE_KEYS_AVAILABLE);
  EXPECT_EQ(states.back(), pu::Status::NO_UPDATES) << "in the order of the changes";
}

}  // namespace
}  // namespace qorv::updates::test
