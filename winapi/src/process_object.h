#pragma once
// Process and thread objects, and the byte streams (pipes) that standard handles can be.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "descriptors/descriptor.h"
#include "handle_table.h"
#include "winapi/process.h"

namespace qorv::winapi::detail {

// What is known of one process: shared by every handle to it in this process.
struct ProcessState {
  pid_t pid = 0;
  descriptors::descriptor pidfd;  // tells when the process ends and pins its id against reuse
  bool is_child = false;    // started by this process, so its exit status can be read
  std::mutex mutex;
  bool exited = false;
  DWORD exit_code = 0;
  bool terminated = false;  // ended through TerminateProcess with terminate_code
  DWORD terminate_code = 0;
  std::string image;        // Linux path of the executable, when started here
  DWORD session = 0;
  ~ProcessState();
  // Polls (ms 0) or waits for the end; true once it has ended.
  bool wait_end(DWORD ms);
};

class Process : public KernelObject {
 public:
  explicit Process(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}
  ObjectKind kind() const override { return ObjectKind::process; }
  DWORD wait(DWORD ms) override;
  const std::shared_ptr<ProcessState>& state() const { return state_; }

 private:
  std::shared_ptr<ProcessState> state_;
};

// The main thread of a started process: it ends with the process.
class Thread : public KernelObject {
 public:
  explicit Thread(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}
  ObjectKind kind() const override { return ObjectKind::thread; }
  DWORD wait(DWORD ms) override;
  const std::shared_ptr<ProcessState>& state() const { return state_; }

 private:
  std::shared_ptr<ProcessState> state_;
};

// A handle that reads or writes bytes through a file descriptor it owns.
class Stream : public KernelObject {
 public:
  explicit Stream(descriptors::descriptor fd, ObjectKind kind) : fd_(std::move(fd)), kind_(kind) {}
  ObjectKind kind() const override { return kind_; }
  int fd() const { return fd_.get(); }

 private:
  descriptors::descriptor fd_;
  ObjectKind kind_;
};

// The state of a process by id: the shared one when this process started it or holds a handle.
std::shared_ptr<ProcessState> process_state(pid_t pid);

// CreateProcessW for a program a privileged process starts by a command line alone (a service's
// image path): the program is found as CreateProcessW finds it, then opened and judged by
// open_program_file (winapi/program_file.h) and started from that opened file.
BOOL create_process_of_opened_program(LPWSTR command_line, DWORD flags, LPVOID environment,
                                      LPCWSTR current_directory, LPSTARTUPINFOW startup,
                                      LPPROCESS_INFORMATION info);

}  // namespace qorv::winapi::detail
