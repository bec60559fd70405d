#pragma once
// Waiting for an outcome that announces itself through no event a test can wait on (a state
// another thread sets, a process that shows up in the process list). The limit is one only a hung
// thread or process reaches (hung_bound: the test's own limit, less the time to say so): the machine
// running the tests is shared and may be heavily loaded; a passing test pays only for the time the
// outcome really takes.
//
//   ASSERT_TRUE(qorv::test::eventually([&] { return endpoint->lifecycle_state() == "started"; }));

#include <chrono>
#include <thread>

#include "test_support/command.h"

namespace qorv::test {

// Checks `done` until it holds (true) or `limit` has passed (false, after one last check).
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = hung_bound(),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace qorv::test
