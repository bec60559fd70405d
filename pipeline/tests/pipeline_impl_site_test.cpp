// The pipeline over the Python update server: a check finds a build, the download brings it to
// UPDATE_READY, a second check finds nothing new, and a restart resumes a half-downloaded build.

#include <gtest/gtest.h>

#include "pipeline_site_fixture.h"
#include "test_support/command.h"

namespace {

using namespace qorv::pipeline_test;
using qorv::pipeline::pipeline_impl;

TEST_F(PipelineSiteTest, CheckDownloadReadyThenNothingNew) {
  publish(recipe({depot_recipe("core", 300000, 3), depot_recipe("extra", 5000, 5)}));
  make_pipeline();
  pipeline->set_download_automatically(false);
  pipeline->start();
  EXPECT_EQ(pipeline->get_status().state(), Status::NO_UPDATES);

  EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  ASSERT_GE(record.wait_state(Status::UPDATE_AVAILABLE), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "42");
  EXPECT_EQ(next_state("core"), Depot::ABSENT);
  EXPECT_EQ(depot_hits("core"), 0u);
  // The machine identifier travels with the check.
  EXPECT_EQ(server.requests(kUpdatePath + "/update.json").at(0)["headers"].value("qorv-install-id", ""), kMachineId);

  EXPECT_EQ(pipeline->download_updates(), Status::UPDATE_DOWNLOADING);
  const int ready = record.wait_state(Status::UPDATE_READY);
  ASSERT_GE(ready, 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(pipeline->get_status().state(), Status::UPDATE_READY);
  for (const std::string name : {"core", "extra"}) {
    EXPECT_EQ(next_state(name), Depot::PRESENT) << name;
    const auto depot = storage->get_depot("42", name);
    ASSERT_EQ(depot.files_size(), 1) << name;
    EXPECT_EQ(qorv::test::read_file((depot_folder("42", name) / name / "data.bin").string()).size(),
              name == "core" ? 300000u : 5000u);
  }
  const auto states = record.states();
  EXPECT_NE(std::find(states.begin(), states.end(), Status::UPDATE_DOWNLOADING), states.end());
  EXPECT_EQ(states.back(), Status::UPDATE_READY);

  // Nothing new on the channel: the prepared build is ready again and nothing is fetched. (The
  // build's access group is checked as an additional group from now on, so the first of these
  // checks may announce its keys once.)
  const auto fetched = depot_hits("core") + depot_hits("extra");
  int settled = -1;
  for (int i = 0; i < 2; ++i) {
    const auto from = record.size();
    EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
    settled = record.wait_for([](const Status& s) { return s.state() != Status::CHECKING_FOR_UPDATES; }, from);
    ASSERT_GE(settled, 0);
    if (record.all()[settled].state() == Status::UPDATE_READY) break;
    EXPECT_EQ(record.all()[settled].state(), Status::FEATURE_KEYS_AVAILABLE);
  }
  EXPECT_EQ(record.all()[settled].state(), Status::UPDATE_READY);
  EXPECT_EQ(record.all()[settled].error_message(),
            "The next build (42) offered on this channel (public) is ready to install.");
  EXPECT_EQ(depot_hits("core") + depot_hits("extra"), fetched);
  EXPECT_EQ(next_state("core"), Depot::PRESENT);
}

TEST_F(PipelineSiteTest, AutomaticDownloadAfterTheCheck) {
  publish(recipe(json::array({depot_recipe("core", 20000, 3)})));
  make_pipeline();
  pipeline->start();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY), 0) << ::testing::PrintToString(record.states());
  EXPECT_TRUE(pipeline->is_automatic_install_ready());
  EXPECT_EQ(next_state("core"), Depot::PRESENT);
}

TEST_F(PipelineSiteTest, RestartResumesAHalfDownloadedBuild) {
  auto held = recipe({depot_recipe("core", 20000, 3), depot_recipe("slow", 20000, 7)});
  publish(held);
  auto routes = site["routes"];
  // "slow" does not answer while the first process runs.
  for (const std::string path : {"/depots/slow", "/depots/slow.xz"}) routes[path]["delay_ms"] = 60000;
  server.set_routes(routes);
  make_pipeline();
  pipeline->set_download_automatically(false);
  pipeline->start();
  pipeline->check_for_updates();
  ASSERT_GE(record.wait_state(Status::UPDATE_AVAILABLE), 0);
  pipeline->download_updates();
  ASSERT_TRUE(depots.wait("42", "core", Depot::PRESENT));
  ASSERT_EQ(next_state("core"), Depot::PRESENT);
  EXPECT_EQ(next_state("slow"), Depot::DOWNLOADING);
  EXPECT_NE(pipeline->get_status().state(), Status::UPDATE_READY);
  const auto core_hits = depot_hits("core");

  // The process ends with the download half done; the next one picks it up.
  pipeline.reset();
  server.set_routes(site["routes"]);
  make_pipeline();
  EXPECT_EQ(next_state("slow"), Depot::REQUESTED);
  pipeline->start();
  ASSERT_GE(record.wait_state(Status::UPDATE_READY), 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(next_state("slow"), Depot::PRESENT);
  EXPECT_EQ(depot_hits("core"), core_hits);
}

}  // namespace
