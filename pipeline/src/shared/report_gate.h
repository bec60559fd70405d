#pragma once
// What lets a pipeline end on its owner's thread: every report of its download jobs, background
// jobs and timer runs inside the gate, and the end closes the gate and waits for the reports still
// inside. A report that comes later is dropped.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>

namespace qorv::pipeline {

class report_gate {
 public:
  // False once the gate is closed; otherwise leave() must follow.
  bool enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++inside_;
    ++entries_here()[this];
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --inside_;
    auto& here = entries_here();
    if (--here[this] == 0) here.erase(this);
    changed_.notify_all();
  }
  // Closes the gate and waits for the reports inside it. A thread inside a report waits for none:
  // it may hold what they wait for (the reports that hold the pipeline end it, as before).
  void close_and_wait() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    if (entries_here().count(this) != 0) return;
    changed_.wait(lock, [&] { return inside_ == 0; });
  }

  // A report's stay in the gate.
  class pass {
   public:
    explicit pass(report_gate& gate) : gate_(gate), open_(gate.enter()) {}
    ~pass() {
      if (open_) gate_.leave();
    }
    pass(const pass&) = delete;
    pass& operator=(const pass&) = delete;
    explicit operator bool() const { return open_; }

   private:
    report_gate& gate_;
    const bool open_;
  };

 private:
  // How often each gate was entered on this thread and not yet left.
  static std::map<const report_gate*, std::size_t>& entries_here() {
    thread_local std::map<const report_gate*, std::size_t> entries;
    return entries;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t inside_ = 0;
  bool closed_ = false;
};

}  // namespace qorv::pipeline
