// The next build against unsigned details that come again: details of the same build id that name
// other depots replace what was prepared, and a build no longer offered stops being watched.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "pipeline/depot_file/depot_temporary_file.h"
#include "pipeline/depot_file/depot_temporaries.h"
#include "pipeline/pipeline_impl_builder.h"
#include "pipeline_site_fixture.h"
#include "test_support/command.h"

namespace {

using namespace qorv::pipeline_test;

class PipelineNextBuildTest : public PipelineSiteTest {
 protected:
  // One signer for every site of the test, as one trusted signer signs every honest build.
  json signed_recipe(const json& depots, int build_id, json extra = json::object()) {
    if (signer.empty()) {
      signer = (server.folder() / "signer.pem").string();
      EXPECT_EQ(qorv::test::run_command({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                         "-out", signer})
                    .exit_code,
                0);
    }
    extra["signing_key"] = signer;
    return recipe(depots, build_id, extra);
  }

  // Checks now and waits for the check, and the download it starts, to settle; the last state.
  int check_and_settle() {
    const auto from = record.size();
    pipeline->check_for_updates();
    const int settled = record.wait_for(
        [](const Status& s) {
          return s.state() == Status::UPDATE_READY || s.state() == Status::NO_UPDATES ||
                 s.state() == Status::UPDATER_ERROR;
        },
        from);
    return settled < 0 ? -1 : record.all()[settled].state();
  }

  std::string next_file(const std::string& build) {
    return qorv::test::read_file((depot_folder(build, "core") / "core" / "data.bin").string());
  }

  std::string signer;
};

// Forged details of build 6 name build 4's signed depot; it is fetched and prepared as 6. The
// honest details of 6 then replace it: the honest depot is fetched and prepared, and a check that
// brings the same honest details again fetches nothing.
TEST_F(PipelineNextBuildTest, HonestDetailsOfTheSameIdReplaceARelabelledOlderDepot) {
  json old_core = depot_recipe("core", 20000, 3);
  old_core["url"] = "/old/core";
  auto older = std::async(std::launch::async, [&, r = signed_recipe(json::array({old_core}), 4)] {
    return qorv::test::make_update_site(r);
  });
  publish(signed_recipe(json::array({depot_recipe("core", 30000, 5)}), 6));
  const json honest = site;
  const json build_4 = older.get();
  ASSERT_EQ(build_4["public_key"], honest["public_key"]);

  json forged_routes = honest["routes"];
  for (const auto& [path, route] : build_4["routes"].items())
    if (path.rfind("/old/", 0) == 0) forged_routes[path] = route;
  json forged_details = honest["details"];
  forged_details["depots"] = build_4["details"]["depots"];
  forged_routes[kUpdatePath + "/details.json"] = {{"body", forged_details.dump()}};
  server.set_routes(forged_routes);

  make_pipeline();
  pipeline->start();
  ASSERT_EQ(check_and_settle(), Status::UPDATE_READY) << ::testing::PrintToString(record.states());
  ASSERT_EQ(next_file("6").size(), 20000u) << "the relabelled depot was not prepared";
  const Depot relabelled = storage->get_depot("6", "core");

  server.set_routes(honest["routes"]);
  EXPECT_EQ(check_and_settle(), Status::UPDATE_READY) << ::testing::PrintToString(record.states());
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "6");
  EXPECT_GE(depot_hits("core"), 1u) << "the honest depot was not fetched";
  EXPECT_EQ(storage->get_depot("6", "core").mac(), honest["depots"]["core"]["mac"]);
  EXPECT_EQ(next_state("core"), Depot::PRESENT);
  EXPECT_EQ(next_file("6").size(), 30000u);

  const auto fetched = depot_hits("core");
  const auto from = record.size();
  EXPECT_EQ(check_and_settle(), Status::UPDATE_READY);
  EXPECT_EQ(depot_hits("core"), fetched);
  for (std::size_t i = from; i < record.size(); ++i)
    EXPECT_NE(record.all()[i].state(), Status::UPDATE_AVAILABLE) << "the unchanged next build was taken again";
  EXPECT_EQ(next_file("6").size(), 30000u);

  // A download of the relabelled depot that ends only now (the race lost to the honest details) is
  // dropped: the depot stays the honest one, and the late file goes.
  std::error_code ec;
  const auto temporaries = qorv::pipeline::depot_temporaries::open(
      qorv::pipeline::data_folder_of(*configuration), data, ec);
  ASSERT_TRUE(temporaries) << ec.message();
  std::string late;
  {
    auto file = temporaries->create(late, ec);
    ASSERT_TRUE(file) << ec.message();
    const auto capsule = qorv::test::read_file((std::filesystem::path(data) / "cache" / relabelled.mac()).string());
    ASSERT_FALSE(capsule.empty());
    ASSERT_TRUE(file.append(capsule, false, ec)) << ec.message();
  }
  const auto context = download_context_of("6", relabelled, Depot::NEXT);
  pipeline->on_depot_downloaded(context, qorv::pipeline::depot_temporary_file(temporaries, late));
  EXPECT_EQ(next_state("core"), Depot::PRESENT);
  EXPECT_EQ(next_file("6").size(), 30000u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data) / qorv::pipeline::depot_temporaries::folder_name / late));
}

// Build 42 is installed. Forged details offer build 43 with a group of their own; once an honest
// summary offers 42 again, or honest details another build, that group's "iat.json" is no longer
// asked for (the check that reads the summary asks for it once more: they run together).
TEST_F(PipelineNextBuildTest, AGroupOfABuildNoLongerOfferedIsNoLongerAskedFor) {
  const std::string forged_group = "ffffffff-ffff-4fff-8fff-ffffffffffff";
  const std::string forged_iat = "/pipeline/v2/access/" + forged_group + "/iat.json";
  json forged_recipe = signed_recipe(json::array({depot_recipe("core", 3000, 7)}), 43);
  forged_recipe["access_group"] = forged_group;
  forged_recipe["groups"][0]["uuid"] = forged_group;
  auto forged_site = std::async(std::launch::async, [&] { return qorv::test::make_update_site(forged_recipe); });
  auto other_site = std::async(std::launch::async, [&, r = signed_recipe(json::array({depot_recipe("core", 4000, 9)}), 44)] {
    return qorv::test::make_update_site(r);
  });
  publish(signed_recipe(json::array({depot_recipe("core", 3000, 3)}), 42));
  const json honest = site;
  const json forged = forged_site.get();
  const json build_44 = other_site.get();

  make_pipeline();
  pipeline->start();
  ASSERT_EQ(check_and_settle(), Status::UPDATE_READY) << ::testing::PrintToString(record.states());
  drop_pipeline();
  {
    auto s = std::make_shared<qorv::pipeline::pipeline_file_storage>(make_configuration(),
                                                                     [] { return std::string("DE"); });
    s->prepare();
    ASSERT_TRUE(s->promote_next_to_current());
  }
  make_pipeline();
  pipeline->start();

  // The forged build becomes the next one; while it is offered its group is watched.
  const auto offer_forged = [&] {
    json routes = honest["routes"];
    routes.update(forged["routes"]);
    server.set_routes(routes);
    ASSERT_EQ(check_and_settle(), Status::UPDATE_READY) << ::testing::PrintToString(record.states());
    ASSERT_EQ(storage->get_build_id(Depot::NEXT), "43");
    const auto asked = hits(forged_iat);
    ASSERT_EQ(check_and_settle(), Status::UPDATE_READY);
    ASSERT_EQ(hits(forged_iat), asked + 1) << "the offered next build's group is watched";
  };
  offer_forged();
  if (HasFatalFailure()) return;

  SCOPED_TRACE("an honest summary offers the installed build");
  server.set_routes(honest["routes"]);
  EXPECT_EQ(check_and_settle(), Status::NO_UPDATES) << ::testing::PrintToString(record.states());
  auto asked = hits(forged_iat);
  EXPECT_EQ(check_and_settle(), Status::NO_UPDATES);
  EXPECT_EQ(check_and_settle(), Status::NO_UPDATES);
  EXPECT_EQ(hits(forged_iat), asked);

  offer_forged();
  if (HasFatalFailure()) return;
  SCOPED_TRACE("honest details of another build");
  server.set_routes(build_44["routes"]);
  EXPECT_EQ(check_and_settle(), Status::UPDATE_READY) << ::testing::PrintToString(record.states());
  EXPECT_EQ(storage->get_build_id(Depot::NEXT), "44");
  asked = hits(forged_iat);
  EXPECT_EQ(check_and_settle(), Status::UPDATE_READY);
  EXPECT_EQ(hits(forged_iat), asked);
}

}  // namespace
