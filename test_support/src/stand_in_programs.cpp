#include "test_support/build_paths.h"
#include "test_support/stand_in_programs.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <windows.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "test_support/command.h"
#include "test_support/eventually.h"
#include "test_support/temp_machine_root.h"
#include "winapi/machine_root.h"
#include "winapi/path_mapping.h"


namespace qorv::test {
namespace {

void write_executable(const std::filesystem::path& path, const std::string& text) {
  create_folders(path.parent_path());
  {
    // The inner scope closes the stream before the file is made executable; Linux refuses to
    // execute a file that is still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("StandInPrograms: cannot write " + path.string());
    out << text;
  }
  ::chmod(path.c_str(), 0755);
}

}  // namespace

// Shared by the reaper thread and the owner. done and status change together under the mutex, so
// whoever sees done also sees the final status.
struct SuiteProcess::State {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  int status = 0;
};

SuiteProcess::SuiteProcess(pid_t pid) : pid_(pid), state_(std::make_shared<State>()) {
  // This thread alone waits for the pid, so the exit status is collected once. It holds its own
  // reference to the state and does not touch the SuiteProcess.
  reaper_ = std::thread([pid, state = state_] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->status = status;
    state->ended.notify_all();
  });
}

SuiteProcess::~SuiteProcess() {
  // The kill makes the reaper's waitpid return; without it the join would last as long as the
  // process does.
  if (!ended()) ::kill(pid_, SIGKILL);
  reaper_.join();
}

bool SuiteProcess::wait_for_end(int ms) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->ended.wait_for(lock, std::chrono::milliseconds(ms), [this] { return state_->done; });
}

bool SuiteProcess::ended() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->done;
}

// Reads 0 until the process has ended, just as for a clean exit, so ask ended() first.
int SuiteProcess::wait_status() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->status;
}

// The log's path is fixed here, so the machine root must be set before this object is made.
StandInPrograms::StandInPrograms() : record_(qorv::winapi::machine_root() / "stand_in_calls.log") {}

std::filesystem::path StandInPrograms::linux_path(const std::string& windows_path) {
  return std::filesystem::path(qorv::winapi::to_linux_path(std::string_view(windows_path)));
}

void StandInPrograms::install_recording_program(const std::string& windows_path, int exit_code) {
  const auto path = linux_path(windows_path);
  std::string script = "#!/bin/sh\n";
  // A test's hold of a run it awaits, before the run records itself.
  script += "[ -z \"${QORV_TEST_STOP_AT_START:-}\" ] || kill -STOP $$\n";
  // One line for each run: the program's name, its arguments and its working folder behind an @,
  // separated by tabs. Running tool.exe with a and b in /tmp records tool.exe, a, b, @/tmp. The
  // braces send the whole line through a single appending redirection.
  script += "{ printf '%s' " + shell_quote(path.filename().string()) +
            "; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\t@%s\\n' \"$PWD\"; } >> " +
            shell_quote(record_.string()) + "\n";
  script += "exit " + std::to_string(exit_code) + "\n";
  write_executable(path, script);
}

std::vector<ProgramCall> StandInPrograms::calls() const { return read_program_calls(record_); }

// Returns what is recorded once the bound has passed too, so the result may hold fewer than count
// calls.
std::vector<ProgramCall> StandInPrograms::wait_for_calls(size_t count) const {
  eventually([&] { return calls().size() >= count; }, hung_bound(), std::chrono::milliseconds(10));
  return calls();
}

// done receives null when the status cannot be read, and must decide itself whether that ends the
// wait.
bool StandInPrograms::wait_for_service(SC_HANDLE service,
                                       const std::function<bool(const SERVICE_STATUS_PROCESS*)>& done) {
  return eventually(
      [&] {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        const bool read = QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                               sizeof(status), &needed);
        return done(read ? &status : nullptr);
      },
      hung_bound(), std::chrono::milliseconds(10));
}

bool StandInPrograms::stop_service(const std::wstring& name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS asked{};
  const auto stopped = [](const SERVICE_STATUS_PROCESS* status) {
    return status != nullptr && status->dwCurrentState == SERVICE_STOPPED;
  };
  // One that has stopped by itself refuses the control.
  const bool ended = service != nullptr && (ControlService(service, SERVICE_CONTROL_STOP, &asked) || GetLastError() == ERROR_SERVICE_NOT_ACTIVE) &&
                     wait_for_service(service, stopped);
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return ended;
}

void StandInPrograms::install_service_program(const std::string& windows_path, const ServiceBehaviour& b) {
  const auto path = linux_path(windows_path);
  // Writes milliseconds as decimal seconds for sleep, keeping the leading zeros of the fraction:
  // 1250 becomes 1.250 and 50 becomes 0.050.
  const std::string step = std::to_string(b.step_ms / 1000) + "." + std::to_string(b.step_ms % 1000 / 100) +
                           std::to_string(b.step_ms % 100 / 10) + std::to_string(b.step_ms % 10);
  const std::string hint = std::to_string(b.wait_hint_ms);
  std::string s = "#!/bin/sh\n";
  s += "root=" + shell_quote(qorv::winapi::machine_root().string()) + "\n";
  // Written under a name of its own and then renamed, so that a reader finds either the previous
  // report or the new one, whole. Without a status file named, it does nothing.
  s += "report() { [ -n \"$QORV_SERVICE_STATUS\" ] || return 0; printf '%s\\n' \"$*\" > \"$QORV_SERVICE_STATUS.$$\" && "
       "mv -f \"$QORV_SERVICE_STATUS.$$\" \"$QORV_SERVICE_STATUS\"; }\n";
  // State 3 is stop pending and 1 is stopped. With two check points it reports 3 1, then 3 2, each
  // followed by the hint, and then stopped.
  s += "stopping() { i=1; while [ $i -le " + std::to_string(b.stop_check_points) + " ] && [ -d \"$root\" ]; do report 3 $i " + hint +
       "; sleep " + step + "; i=$((i+1)); done; report 1 0 0 0 0; exit 0; }\n";
  // Set before the start reports, so a TERM during start also leads to stopping. The shell runs
  // the trap only after its current sleep returns.
  s += "trap stopping TERM\n";
  s += "{ printf '%s' " + shell_quote(path.filename().string()) +
       "; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\t@%s\\n' \"$PWD\"; } >> " +
       shell_quote(record_.string()) + "\n";
  s += "i=1; while [ $i -le " + std::to_string(b.start_check_points) + " ] && [ -d \"$root\" ]; do report 2 $i " + hint + "; sleep " +
       step + "; i=$((i+1)); done\n";
  if (!b.start_gate.empty())
    s += "while [ ! -e " + shell_quote(b.start_gate.string()) + " ] && [ -d \"$root\" ]; do sleep 0.01; done\n";
  if (b.fail_with) s += "report 1 0 0 " + std::to_string(*b.fail_with) + " 0; exit 1\n";
  s += "report 4 0 0\n";
  // Ends by itself once the test's machine root is gone.
  s += "while [ -d \"$root\" ]; do sleep 0.1; done\n";
  write_executable(path, s);
}

std::filesystem::path StandInPrograms::install_suite_process_program(const std::string& windows_path) {
  const auto path = linux_path(windows_path);
  create_folders(path.parent_path());
  std::filesystem::copy_file(qorv::build::stand_in_process, path, std::filesystem::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::unique_ptr<SuiteProcess> StandInPrograms::start_suite_process(const std::string& windows_path,
                                                                   const std::string& event_name,
                                                                   bool honour_shutdown) {
  const auto path = install_suite_process_program(windows_path);
  const std::string ready = path.string() + ".ready";
  // A ready file left by an earlier run would end the wait below before the new process is ready.
  std::filesystem::remove(ready);
  std::vector<std::string> argv = {path.string(), event_name, honour_shutdown ? "honour" : "ignore", ready};
  const pid_t pid = spawn_awaited("StandInPrograms: " + path.string(), argv);
  // Owned from here on, so either throw below also kills and reaps the process.
  auto process = std::make_unique<SuiteProcess>(pid);
  const auto bound = hung_bound();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!std::filesystem::exists(ready)) {
    if (process->ended())
      throw std::runtime_error("StandInPrograms: " + path.string() + " ended before it was ready (wait status " +
                               std::to_string(process->wait_status()) + ")");
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("StandInPrograms: " + path.string() + " hangs: not ready within " +
                               std::to_string(bound.count() / 1000) + " s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return process;
}

}  // namespace qorv::test
