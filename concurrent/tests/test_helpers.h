#pragma once
// Small helpers of the concurrency tests: a one-shot event, a log sink that records lines, and the
// names of this process's threads.

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "concurrent/concurrent_exception.h"
#include "concurrent/job.h"
#include "concurrent/logger.h"

namespace qorv::concurrent::test {

// Runs `call` and answers the text of the ConcurrentException it threw, or nullopt.
inline std::optional<std::string> refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const ConcurrentException& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// Set once, waited for by any number of threads.
class Event {
 public:
  void notify() {
    std::lock_guard lock(mutex_);
    set_ = true;
    condition_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [&] { return set_; });
  }
  bool isSet() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool set_ = false;
};

// Counts up; waiters wait for a value.
class Counter {
 public:
  void add(uint64_t n = 1) {
    std::lock_guard lock(mutex_);
    value_ += n;
    condition_.notify_all();
  }
  void waitFor(uint64_t target) {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [&] { return value_ >= target; });
  }
  uint64_t value() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  uint64_t value_ = 0;
};

class CaptureSink : public LoggerSink {
 public:
  void write(const std::string& line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Points the library's log at a CaptureSink for the life of the object.
class ScopedCapture {
 public:
  ScopedCapture() { setLoggerSink(sink); }
  ~ScopedCapture() { setLoggerSink(impl::defaultSink()); }
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

// The names (at most 15 bytes each) the system holds for this process's threads.
inline std::vector<std::string> systemThreadNames() {
  std::vector<std::string> names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// A job that calls `function`, told whether it was discarded instead of run.
inline std::unique_ptr<Job> lambda(std::function<void(bool)> function, const std::string& name = {}) {
  return std::make_unique<impl::LambdaJob>(std::move(function), name);
}

}  // namespace qorv::concurrent::test
