// The pipeline configuration the application builds.

#include <gtest/gtest.h>

#include "pipeline/application_public_key.h"
#include "test_support/temp_machine_root.h"
#include "configuration/application.h"
#include "qorv_util/feature_flags_loader.h"
#include "qorv_util/paths.h"

namespace qorv::configuration::application {
namespace {

// The fixture gives each test its own machine root and, through TearDown, removes the feature-flag
// store the test may have made. Without that removal, flags set in one test could still be there
// when the next one expects the defaults.
class PipelineConfiguration : public ::testing::Test {
 protected:
  // Runs while root_ still exists, because members are destroyed after TearDown, and it also runs
  // after a failed ASSERT. DefaultsWithoutAFlagStore creates no store itself, so destroy has to
  // cope with that case too.
  void TearDown() override { util::feature_flags::features::destroy(); }
  test::TempMachineRoot root_;
};

TEST_F(PipelineConfiguration, DefaultsWithoutAFlagStore) {
  auto c = create_pipeline_configuration({}, nullptr, "", "");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->product_id, "ambitplus4");
  EXPECT_EQ(c->os_build, "10.0.17763");
  EXPECT_EQ(c->channel_name, "public");
  EXPECT_EQ(c->channel_password, "");
  EXPECT_TRUE(c->access_groups.empty());
  // ASSERT rather than EXPECT, because the next line calls front(), which is undefined on an empty
  // vector.
  ASSERT_EQ(c->pipeline_hosts.size(), 4u);
  EXPECT_EQ(c->pipeline_host, c->pipeline_hosts.front());
  for (const auto& host : c->pipeline_hosts) EXPECT_EQ(host.rfind("https://", 0), 0u) << host;
  EXPECT_EQ(c->data_folder, paths::get_program_data_folder());
  EXPECT_FALSE(c->public_key.empty());
  EXPECT_EQ(c->public_key, pipeline::get_application_public_key("ambitplus"));
  EXPECT_EQ(c->public_key_2, c->public_key);
  EXPECT_TRUE(c->machine_identifier.enabled);
  EXPECT_EQ(c->machine_identifier.value_name, "canary_machine_identifier_ab");
  EXPECT_EQ(c->machine_identifier.registry_key, paths::get_registry_data_key_path());
  EXPECT_FALSE(c->xdelta_enabled);
  EXPECT_TRUE(c->feature_flags.empty());
  EXPECT_EQ(c->optional_component, nullptr);
}

TEST_F(PipelineConfiguration, CallerTextsAndFlagsOfTheMoment) {
  auto* flags = util::feature_flags::features::create();
  flags->set("xdelta_enabled", true);
  flags->set("update_interval_from_config_file_enabled", true);
  flags->set("unrelated", false);
  auto c = create_pipeline_configuration({}, nullptr, "otherproduct", "10.0.22631 weird text");
  EXPECT_EQ(c->product_id, "otherproduct");
  EXPECT_EQ(c->os_build, "10.0.22631 weird text");
  EXPECT_TRUE(c->xdelta_enabled);
  EXPECT_TRUE(c->update_interval_from_config_file_enabled);
  // This flag was not set, so its field is false and the map below has no entry for it.
  // "unrelated" was set to false and does have one.
  EXPECT_FALSE(c->pipelinejson_accessgroups_enabled);
  EXPECT_EQ(c->feature_flags, (std::map<std::string, bool>{{"xdelta_enabled", true},
                                                            {"update_interval_from_config_file_enabled", true},
                                                            {"unrelated", false}}));
  flags->set("xdelta_enabled", false);
  EXPECT_TRUE(c->xdelta_enabled) << "a record never changes after it is made";
}

TEST(DefaultChannel, FirstHostPublicNoPasswordNoGroups) {
  auto channel = make_default_channel();
  EXPECT_EQ(channel.pipeline_host(), paths::get_default_pipeline_host());
  EXPECT_EQ(channel.name(), "public");
  EXPECT_EQ(channel.password(), "");
  EXPECT_EQ(channel.access_groups_size(), 0);
}

}  // namespace
}  // namespace qorv::configuration::application
