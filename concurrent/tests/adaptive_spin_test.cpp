#include "concurrent/adaptive_spin.h"

#include <gtest/gtest.h>

#include <vector>

namespace qorv::concurrent {
namespace {

// Waits skipped before the next spin is tried, after that spin fails.
int skipped_before_next_try(adaptive_spin& spin) {
  int skipped = 0;
  while (!spin.worth_trying() && skipped < 10000) ++skipped;
  return skipped;
}

// A spin that never succeeds (one processor shared by waiter and answerer) is tried less and less
// often, down to one wait in 257, but never given up for good.
TEST(adaptive_spin_test, failing_spins_are_skipped_for_doubling_runs_of_waits_up_to_a_bound) {
  adaptive_spin spin;
  ASSERT_TRUE(spin.worth_trying());
  std::vector<int> gaps;
  for (int i = 0; i < 11; ++i) {
    spin.spun(false);
    gaps.push_back(skipped_before_next_try(spin));
  }
  EXPECT_EQ(gaps, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 128, 256, 256, 256}));
}

TEST(adaptive_spin_test, one_success_makes_every_wait_spin_again) {
  adaptive_spin spin;
  for (int i = 0; i < 6; ++i) {
    spin.spun(false);
    skipped_before_next_try(spin);
  }
  spin.spun(true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(spin.worth_trying());
    spin.spun(true);
  }
  // And a failure after it starts the backing off from the shortest gap.
  spin.spun(false);
  EXPECT_EQ(skipped_before_next_try(spin), 1);
}

}  // namespace
}  // namespace qorv::concurrent
