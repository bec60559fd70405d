// The queue's shutdown at the edge of its rule: whichever holder lets go of the queue last, its
// pending delayed jobs have been told they are discarded when that holder goes on, also while the
// timer's thread holds the queue's state to hand out due jobs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "concurrent/dp_queue.h"
#include "concurrent/logger.h"

namespace qorv::concurrent {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// A log sink whose first refusal of a delayed job waits until the test lets it go: the queue writes a refusal under
// its delayed jobs' lock, so the timer's thread then waits for that lock holding the queue's state.
class HoldingSink final : public LoggerSink {
 public:
  void write(const std::string& line) override {
    std::unique_lock lock(mutex_);
    if (entered_ || line.find("asyncAfter") == std::string::npos) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(BackgroundQueueEdges, TheLastHolderSeesPendingJobsDiscardedWhileTheTimerHoldsTheState) {
  auto sink = std::make_shared<HoldingSink>();
  const std::weak_ptr<LoggerSink> previous = loggerSink();
  setLoggerSink(sink);
  auto queue = std::make_shared<DpQueue>("edge", 1, 2);
  std::atomic<int> hour_told{-1};  // -1: not yet; 1: told it was discarded
  ASSERT_FALSE(queue->asyncAfter(3600000, [&](bool discarded) { hour_told = discarded ? 1 : 0; }, "hour").empty());
  const auto soon_due = std::chrono::steady_clock::now() + 1000ms;
  ASSERT_FALSE(queue->asyncAfter(1000, [](bool) {}, "soon").empty());
  // A third delayed job is past the limit: its refusal is logged while the delayed jobs are locked.
  // (It holds no share of the queue: the test's holder stays the last one.)
  DpQueue* const posting = queue.get();
  std::thread refused([posting] { posting->asyncAfter(0, [](bool) {}, "refused"); });
  sink->wait_entered();
  // Past the due time the timer's thread takes the state and waits for the lock. This wait only
  // gives it the chance to get there; the rule holds however late it comes.
  while (std::chrono::steady_clock::now() < soon_due + 500ms) std::this_thread::sleep_for(10ms);

  std::atomic<bool> let_go{false};
  int told_when_let_go = -2;
  std::thread last_holder([&, q = std::move(queue)]() mutable {
    q.reset();
    told_when_let_go = hour_told.load();
    let_go = true;
  });
  // The shutdown may wait for the timer's thread, which waits for the sink: let it go after a while.
  const auto bound = std::chrono::steady_clock::now() + 2s;
  while (!let_go && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(5ms);
  sink->release();
  last_holder.join();
  refused.join();
  setLoggerSink(previous);
  EXPECT_EQ(told_when_let_go, 1) << "the queue's last holder went on before its pending job was told";
}

}  // namespace
}  // namespace qorv::concurrent
