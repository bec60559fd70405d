#pragma once
// Starts a built program as a separate process for the end-to-end tests: arguments given as is,
// the test's environment plus a few settings, standard output and error into one file.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pindrel::test {

class program_run {
 public:
  // Starts `program` with `arguments`; `environment` entries ("NAME=value") are added to, or
  // replace, the test process's own. Throws std::runtime_error when the program cannot start.
  program_run(const std::string& program, const std::vector<std::string>& arguments,
              const std::filesystem::path& output_file, const std::vector<std::string>& environment = {});
  ~program_run();  // kills and reaps a program still running
  program_run(const program_run&) = delete;
  program_run& operator=(const program_run&) = delete;

  // The exit status once the program ended within `timeout`; -1 when a signal ended it;
  // nothing while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill9();
  pid_t pid() const { return pid_; }
  // The CPU time the program used (user and system): exact once it was reaped, in clock ticks
  // while it runs.
  std::chrono::microseconds cpu_time() const;
  // The most threads the program had, and its largest resident set (KiB) after it started, at
  // the looks that wait() took while it ran (every few ms). (The rusage of a spawned child counts
  // the parent's pages it ran on before its exec.)
  int peak_threads() const { return peak_threads_; }
  long peak_rss_kib() const { return peak_rss_kib_; }
  // Everything the program has written so far.
  std::string output() const;
  // Waits until the output holds `text`; false when the time ran out or the program ended without it.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  rusage usage_{};
  int peak_threads_ = 0;
  long peak_rss_kib_ = 0;
  std::filesystem::path output_file_;
};

}  // namespace pindrel::test
