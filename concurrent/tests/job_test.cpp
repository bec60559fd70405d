/*
 * Checks how jobs are numbered, named and called. The ids of LambdaJob and DelayedJob come from
 * one counter that the whole process shares, so these tests compare ids with each other, and the
 * one fixed value is expected in a fresh process. The execute tests call jobs directly, with no
 * queue or worker involved.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "concurrent/delayed_job.h"
#include "concurrent/job.h"

namespace qorv::concurrent {
namespace {

TEST(Job, EmptyNameIsTheIdBetweenQuestionMarks) {
  impl::LambdaJob job([](bool) {}, "");
  EXPECT_EQ(job.name(), "?" + std::to_string(job.id()) + "?");
  impl::LambdaJob named([](bool) {}, "x");
  EXPECT_EQ(named.name(), "x");
  // Exactly one more holds only while no other thread makes a job between these constructions.
  EXPECT_EQ(named.id(), job.id() + 1);
  DelayedJob delayed("", 0, [](bool) {});
  EXPECT_EQ(delayed.id(), named.id() + 1) << "every kind of job draws from the one counter";
}

TEST(JobDeathTest, FirstJobOfTheProcessHasIdZero) {
  // The threadsafe style runs the statement in a fresh process, where no job was made yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's variables are out of the parent's reach, so the exit code carries the result: 0
  // only if both the id and the name are right.
  EXPECT_EXIT(
      {
        impl::LambdaJob first([](bool) {}, "");
        std::exit(first.id() == 0 && first.name() == "?0?" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Job, IdsAreUniqueAndGrowPerThreadUnderContention) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Needs no lock: the outer vector has its full size already and each thread appends only to
      // its own list.
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(impl::LambdaJob([](bool) {}, "").id());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<uint64_t> all;
  for (const auto& list : ids) {
    // is_sorted lets equal neighbours pass; the set's size of 8 * 2000 = 16000 is what rules out
    // duplicates.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
}

TEST(Job, LambdaJobPassesDiscardedAndRefusesAnEmptyFunction) {
  std::vector<bool> seen;
  impl::LambdaJob job([&](bool discarded) { seen.push_back(discarded); }, "j");
  job.execute(false);
  job.execute(true);
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  // Making the job with no function succeeds; the failure comes only when it is executed.
  impl::LambdaJob empty(nullptr, "e");
  EXPECT_THROW(empty.execute(false), std::bad_function_call);
  DelayedJob emptyDelayed("d", 0, nullptr);
  EXPECT_THROW(emptyDelayed.execute(false), std::bad_function_call);
}

}  // namespace
}  // namespace qorv::concurrent
