/*
 * Checks the two conversions from older record forms to current ones: to_depository, which builds
 * a new Depository from a legacy one, and migrate_process_control, which changes an Installation
 * in place. Each test fills the old form, converts it and looks at the result field by field. Both
 * also cover input without the optional part, which must not appear as an empty record in the
 * output.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "protocol/record_conversions.h"

namespace qorv::protocol {
namespace {

TEST(LegacyDepository, ConvertsEveryFieldAndTheSignatureStrings) {
  updates::LegacyDepository legacy;
  legacy.set_version("1.0");
  legacy.set_build_id("17");
  legacy.set_branch("main");
  legacy.set_access_group("ag");
  legacy.set_region("DE");
  updates::Depot_LegacyDepot* depot = legacy.add_depots();
  depot->set_name("vazududeruzaz");
  depot->set_state(updates::Depot::PRESENT);
  depot->set_url("/d");
  depot->set_cipher_suite("c");
  depot->set_iv("i");
  depot->set_key("k");
  depot->set_mac(std::string(64, 'a'));
  depot->set_size(123);
  depot->set_local_folder("C:\\d");
  depot->add_files("f1");
  depot->add_files("f2");
  depot->add_depends_on("base");
  depot->set_required(true);
  depot->mutable_signatures()->set_version(1);
  depot->mutable_signatures()->add_signatures("0a0b");
  depot->mutable_signatures()->add_signatures("0c0d");
  // Adding a second depot leaves the pointer to the first valid, because a repeated field of
  // records stores pointers to its elements. It is used again below.
  legacy.add_depots()->set_name("no_signatures");

  const updates::Depository current = to_depository(legacy);
  EXPECT_EQ(current.version(), "1.0");
  EXPECT_EQ(current.build_id(), "17");
  EXPECT_EQ(current.branch(), "main");
  EXPECT_EQ(current.access_group(), "ag");
  EXPECT_EQ(current.region(), "DE");
  EXPECT_TRUE(current.lockdown_name().empty());
  EXPECT_TRUE(current.app_id().empty());
  ASSERT_EQ(current.depots_size(), 2);

  // Fields 1 to 12 have the same numbers and types in both forms: their bytes must agree.
  updates::Depot expected_fields;
  // Reading the legacy bytes as a current Depot gives the expected values without listing them
  // again.
  ASSERT_TRUE(expected_fields.ParseFromString(depot->SerializeAsString()));
  // Signatures are plain strings in the old form and records in the new one, so they are checked
  // one by one and removed from both sides before the comparison.
  expected_fields.clear_signatures();
  updates::Depot converted = current.depots(0);
  ASSERT_TRUE(converted.has_signatures());
  EXPECT_EQ(converted.signatures().version(), 1u);
  ASSERT_EQ(converted.signatures().signatures_size(), 2);
  EXPECT_EQ(converted.signatures().signatures(0).signature(), "0a0b");
  EXPECT_EQ(converted.signatures().signatures(1).signature(), "0c0d");
  converted.clear_signatures();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(converted, expected_fields));
  EXPECT_FALSE(current.depots(1).has_signatures());
}

TEST(ProcessControl, OlderListMovesIntoTheCurrentOne) {
  installer::Installation installation;
  // An entry already in the current list stays, and moved ones are added after it: 1 + 2 gives the
  // size 3, with the moved names at index 1 and 2.
  installation.mutable_process_control_ex()->add_process_identifiers()->set_process_name("kept");
  installation.mutable_process_control()->add_identifiers("vazududeruzaz");
  installation.mutable_process_control()->add_identifiers("qorv_agent");
  installation.mutable_process_control()->set_lockdown_name("dropped");
  migrate_process_control(&installation);
  EXPECT_FALSE(installation.has_process_control());
  const auto& list = installation.process_control_ex().process_identifiers();
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list[1].process_name(), "vazududeruzaz");
  // The type is chosen by name: "qorv_agent" gets the Qorv tool, the other name the ordinary kill
  // by process name.
  EXPECT_EQ(list[1].type(), installer::ProcessIdentifier::KILL_USING_PROCESS_NAME);
  EXPECT_EQ(list[2].process_name(), "qorv_agent");
  EXPECT_EQ(list[2].type(), installer::ProcessIdentifier::KILL_USING_QORV_UTIL);

  installer::Installation without;
  migrate_process_control(&without);
  // Without an older list the current one must not be created, since an empty record differs from
  // an absent one.
  EXPECT_FALSE(without.has_process_control_ex());
}

}  // namespace
}  // namespace qorv::protocol
