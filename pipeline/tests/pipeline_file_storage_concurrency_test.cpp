// Several threads on one storage: readers alongside writers see whole depositories, and every
// change made under the one lock ends up both in memory and on disk.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/pipeline/storage_fixture.h"

namespace qorv::pipeline::test {
namespace {

TEST_F(StorageTest, ConcurrentChangesAndReadsStayConsistent) {
  auto storage = make_storage();
  std::vector<Depot> depots;
  for (int i = 0; i < 8; ++i) depots.push_back(make_depot("d" + std::to_string(i), Depot::ABSENT));
  ASSERT_TRUE(storage->save_next_depository(make_depository("b", "1", depots)));
  ASSERT_TRUE(storage->promote_next_to_current());

  std::atomic<bool> torn{false};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  // Each writer moves its own depot ABSENT -> REQUESTED -> ABSENT; every compare-and-set succeeds.
  std::atomic<int> failed_changes{0};
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      const std::string name = "d" + std::to_string(w);
      for (int i = 0; i < 15; ++i) {
        if (!storage->set_depot_state("b", name, Depot::ABSENT, Depot::REQUESTED)) ++failed_changes;
        if (!storage->set_depot_state("b", name, Depot::REQUESTED, Depot::ABSENT)) ++failed_changes;
      }
    });
  }
  threads.emplace_back([&] {
    while (writing) {
      if (storage->get_depots("b").size() != 8) torn = true;
      if (storage->get_channel_configuration().name() != "public") torn = true;
    }
  });
  for (int w = 0; w < 4; ++w) threads[static_cast<std::size_t>(w)].join();
  writing = false;
  threads.back().join();
  EXPECT_EQ(failed_changes, 0);
  EXPECT_FALSE(torn);
  EXPECT_EQ(reload()->get_depots_by_state("b", Depot::ABSENT).size(), 8u);
}

}  // namespace
}  // namespace qorv::pipeline::test
