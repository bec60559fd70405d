#pragma once
// A bound on each test of a program that only a hung test reaches, below the limit the program runs
// under (CTest ends a program at that limit without a word of where it hung). A test names the
// waits it makes; when the bound passes, the watch reports the test as failed, hung in the wait it
// names, and ends the program with exit status 1. Installed once per program, before the tests run;
// the watch's thread lives as long as the program.
//
//   const bool kWatched = qorv::test::watch_for_hangs(std::chrono::seconds(90));
//   ...
//   const qorv::test::Waiting waiting("the read to end");
//   future.wait();

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace qorv::test {

namespace hang_watch_detail {
// The innermost wait the running test named (a string that lives as long as the program), or null.
inline std::atomic<const char*> g_waiting{nullptr};
}  // namespace hang_watch_detail

// Names the wait of its scope; the enclosing one's name comes back at its end.
class Waiting {
 public:
  explicit Waiting(const char* what) : before_(hang_watch_detail::g_waiting.exchange(what)) {}
  ~Waiting() { hang_watch_detail::g_waiting.store(before_); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  const char* before_;
};

// The watch's state and thread, made once and kept to the program's end (the thread may still wait
// while the program's statics go).
class HangWatch {
 public:
  explicit HangWatch(std::chrono::seconds bound) : bound_(bound) {
    std::thread([this] { watch(); }).detach();
  }
  void started(const ::testing::TestInfo& info) {
    std::lock_guard lock(mutex_);
    test_ = std::string(info.test_suite_name()) + "." + info.name();
    deadline_ = std::chrono::steady_clock::now() + bound_;
    changed_.notify_all();
  }
  void ended() {
    std::lock_guard lock(mutex_);
    test_.clear();
    hang_watch_detail::g_waiting.store(nullptr);
    changed_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (test_.empty()) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && !test_.empty() &&
                 std::chrono::steady_clock::now() >= deadline_) {
        const char* what = hang_watch_detail::g_waiting.load();
        std::fprintf(stderr, "[  FAILED  ] %s hung: no end within %lld s (a bound only a hung test reaches) %s%s\n",
                     test_.c_str(), static_cast<long long>(bound_.count()),
                     what ? "while waiting for " : "in a wait it did not name", what ? what : "");
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  }
  const std::chrono::seconds bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string test_;
  std::chrono::steady_clock::time_point deadline_;
};

// Tells the watch where the tests are (gtest owns the listener, not the watch).
class HangWatchListener : public ::testing::EmptyTestEventListener {
 public:
  explicit HangWatchListener(HangWatch* watch) : watch_(watch) {}
  void OnTestStart(const ::testing::TestInfo& info) override { watch_->started(info); }
  void OnTestEnd(const ::testing::TestInfo&) override { watch_->ended(); }

 private:
  HangWatch* watch_;
};

// Installs the watch for the program's tests; true, for a namespace-scope constant.
inline bool watch_for_hangs(std::chrono::seconds bound) {
  static HangWatch* const watch = new HangWatch(bound);
  ::testing::UnitTest::GetInstance()->listeners().Append(new HangWatchListener(watch));
  return true;
}

}  // namespace qorv::test
