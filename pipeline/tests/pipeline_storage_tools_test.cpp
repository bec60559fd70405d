// The storage tools: version texts as numbers and depot maps.

#include <gtest/gtest.h>

#include "pipeline/storage/pipeline_storage_tools.h"
#include "test_support/pipeline/storage_fixture.h"

namespace qorv::pipeline::test {
namespace {

using namespace qorv::pipeline::storage_tools;

TEST(VersionToIntegers, ReadsEachPieceAsStoiDoes) {
  const struct {
    const char* text;
    std::vector<int32_t> numbers;
  } cases[] = {
      {"1.2.3", {1, 2, 3}}, {"10.0.1a", {10, 0, 1}}, {" 7.08", {7, 8}}, {"-1.+2", {-1, 2}},
      {"2147483647", {2147483647}}, {"", {}}, {"1..2", {}}, {"1.x", {}}, {"1.2.", {}},
      {"2147483648", {}}, {".", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(version_to_integers(c.text), c.numbers) << c.text;
}

class StorageToolsTest : public StorageTest {
 protected:
  void SetUp() override {
    storage_ = make_storage();
    auto a = make_depot("A", Depot::PRESENT, {"B"});
    a.set_required(true);
    auto cyc = make_depot("X", Depot::PRESENT, {"Y"});
    ASSERT_TRUE(storage_->save_next_depository(make_depository(
        "n1", "2", {a, make_depot("B", Depot::PRESENT, {"C"}), make_depot("C", Depot::REQUESTED), cyc,
                    make_depot("Y", Depot::PRESENT, {"X"}), make_depot("Z", Depot::PRESENT, {"missing"})})));
  }
  std::shared_ptr<pipeline_file_storage> storage_;
};

TEST_F(StorageToolsTest, GathersRequiredDepotsAndTheirDependencies) {
  depot_map depots;
  fillRequiredDepots(*storage_, "n1", depots);
  ASSERT_EQ(depots.size(), 1u);
  fillDependencies(*storage_, "n1", depots);
  EXPECT_EQ(depots.size(), 3u);
  EXPECT_FALSE(allDepotsInState(depots, Depot::PRESENT));
  EXPECT_TRUE(allDepotsInState({}, Depot::PRESENT));

  depot_map cycle;
  fillDepots(*storage_, "n1", {make_depot("X", Depot::ABSENT), make_depot("unknown", Depot::PRESENT)}, cycle);
  ASSERT_EQ(cycle.size(), 1u);
  EXPECT_EQ(cycle.at("X").state(), Depot::PRESENT);  // the build's own record
  fillDependencies(*storage_, "n1", cycle);
  EXPECT_EQ(cycle.size(), 2u);
  EXPECT_TRUE(allDepotsInState(cycle, Depot::PRESENT));

  depot_map broken;
  fillDepots(*storage_, "n1", {make_depot("Z", Depot::PRESENT)}, broken);
  EXPECT_THROW(fillDependencies(*storage_, "n1", broken), std::out_of_range);
}

}  // namespace
}  // namespace qorv::pipeline::test
