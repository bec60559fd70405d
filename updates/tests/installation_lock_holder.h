#pragma once
// Another installation, as the updates tests play it: a thread of its own holds the machine-wide
// installation lock from construction until release() or destruction.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "qorv_util/installation_lock.h"

namespace qorv::updates::test {

class installation_lock_holder {
 public:
  installation_lock_holder() {
    std::promise<void> holding;
    thread_ = std::thread([this, &holding] {
      util::installation_lock lock(std::chrono::milliseconds(0));
      EXPECT_TRUE(lock.held());
      holding.set_value();
      release_.get_future().wait();
    });
    holding.get_future().wait();
  }
  ~installation_lock_holder() { release(); }
  installation_lock_holder(const installation_lock_holder&) = delete;
  installation_lock_holder& operator=(const installation_lock_holder&) = delete;

  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

}  // namespace qorv::updates::test
