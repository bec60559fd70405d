// A build with a feature configuration over the Python update server: its depot "features_config"
// is fetched first, the depots whose region or flag conditions fail here are removed, and only the
// rest is downloaded; a configuration that does not read stops the build before any other download.

#include <gtest/gtest.h>

#include "pipeline_site_fixture.h"

namespace {

using namespace qorv::pipeline_test;

// Writes each byte as two lowercase digits, high half first, so "{" (0x7b) becomes "7b". The loop
// variable is unsigned because a byte from 0x80 up could otherwise be negative and index before
// the digit table.
std::string hex_of(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out;
}

// The text travels as hex, so quotes and even broken JSON reach the depot's features.json byte for
// byte.
json features_recipe(const std::string& text) {
  return {{"name", "features_config"},
          {"files", {{{"name", "features.json"}, {"mode", 420}, {"data_hex", hex_of(text)}}}},
          {"details_extra", json::object()}};
}

// The storage of the fixture places the user in Germany.
const char* const kSiteFeatures = R"({"configurations": [
  {"name": "not_in_germany", "conditions": {"region": {"codes": ["de", "at"], "type": "RESTRICT"}},
   "actions": {"conditionalDepots": ["maps"]}},
  {"name": "beta", "conditions": {"flagMustBeEnabled": {"flag": "beta_enabled", "default": true}},
   "actions": {"conditionalDepots": ["beta_tools"]}},
  {"name": "german_voice", "conditions": {"region": {"codes": ["de"], "type": "ALLOW"}},
   "actions": {"conditionalDepots": ["voice_de"]}}
]})";

class PipelineFeaturesSiteTest : public PipelineSiteTest {
 protected:
  void publish_build(const std::string& features) {
    publish(recipe({features_recipe(features), depot_recipe("core", 4000, 3), depot_recipe("maps", 4000, 5),
                    depot_recipe("beta_tools", 4000, 7), depot_recipe("voice_de", 4000, 11)}));
    auto c = make_configuration();
    // An explicit false outweighs the condition's "default": true; without this entry beta_tools
    // would be kept.
    c->feature_flags = {{"beta_enabled", false}};
    make_pipeline(c);
    pipeline->start();
  }
};

// With the user in Germany, "maps" goes because its RESTRICT list names "de", and "beta_tools"
// because its flag is off. "voice_de" stays because its ALLOW list names "de", and "core" because
// no entry mentions it.
TEST_F(PipelineFeaturesSiteTest, OnlyTheDepotsThatFitAreDownloaded) {
  publish_build(kSiteFeatures);
  EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  ASSERT_GE(record.wait_state(Status::UPDATE_READY), 0) << ::testing::PrintToString(record.states());
  const auto states = record.states();
  EXPECT_NE(std::find(states.begin(), states.end(), Status::UPDATE_AVAILABLE), states.end());
  std::vector<std::string> kept;
  const auto next = storage->get_depository(Depot::NEXT);
  for (const auto& d : next.depots()) kept.push_back(d.name());
  EXPECT_EQ(kept, (std::vector<std::string>{"features_config", "core", "voice_de"}));
  EXPECT_EQ(next_state("core"), Depot::PRESENT);
  EXPECT_EQ(next_state("voice_de"), Depot::PRESENT);
  // The list of kept depots cannot tell whether a removed one was fetched first; zero requests at
  // the server show that the filter ran before the downloads.
  EXPECT_EQ(depot_hits("maps"), 0u);
  EXPECT_EQ(depot_hits("beta_tools"), 0u);
  EXPECT_EQ(depot_hits("features_config"), 1u);
}

// The text breaks off after the first entry's comma, leaving the array and the object unclosed.
TEST_F(PipelineFeaturesSiteTest, AConfigurationThatDoesNotReadStopsTheBuild) {
  publish_build(R"({"configurations": [{"name": "not_in_germany", "actions": {"conditionalDepots": ["maps"]}},)");
  EXPECT_EQ(pipeline->check_for_updates(), Status::CHECKING_FOR_UPDATES);
  const int error = record.wait_state(Status::UPDATER_ERROR);
  // The result is used as an index into the recorded statuses below, so a negative one has to end
  // the test here.
  ASSERT_GE(error, 0) << ::testing::PrintToString(record.states());
  EXPECT_EQ(record.all()[error].error_code(), 800);
  EXPECT_EQ(record.all()[error].error_message(), "An error occurred while parsing features config file!");
  // The feature depot itself arrived whole; it is the reading of its content that fails.
  EXPECT_EQ(next_state("features_config"), Depot::PRESENT);
  EXPECT_EQ(next_state("maps"), Depot::ABSENT);
  const auto states = record.states();
  EXPECT_EQ(std::find(states.begin(), states.end(), Status::UPDATE_AVAILABLE), states.end());
  // The counts are not negative, so the sum is zero only if none of the four depots was requested.
  EXPECT_EQ(depot_hits("core") + depot_hits("maps") + depot_hits("beta_tools") + depot_hits("voice_de"), 0u);
}

}  // namespace
