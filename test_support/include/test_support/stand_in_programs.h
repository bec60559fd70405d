#pragma once
// Stand-ins for the programs the installer starts or stops, put at their mapped paths under the
// current machine root (QORV_MACHINE_ROOT, e.g. a TempMachineRoot the test holds):
// - recording programs (msiexec.exe, regsvr32.exe, any command): scripts that append their name
//   and arguments to a record file and exit with a chosen code (under QORV_TEST_STOP_AT_START they
//   first stop themselves, as spawn_awaited's starts do: command.h);
// - a service program: a script that reports its state to the service control manager stand-in
//   (start-pending with growing check points, then running; stop-pending on a stop, then stopped)
//   and ends by itself once its machine root is gone;
// - a suite process: a copy of a small program that creates its shutdown event and either ends
//   when it is signalled (honours) or keeps running until killed (ignores).
// One object per test, used on the test's thread.
//
//   qorv::test::TempMachineRoot root;
//   qorv::test::StandInPrograms programs;
//   programs.install_recording_program("C:\\Windows\\System32\\msiexec.exe", 0);
//   auto agent = programs.start_suite_process("C:\\Q\\qt_agent.exe", "Global\\qt_agent_shutdown", true);

#include <sys/types.h>
#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/plugin_machine.h"

namespace qorv::test {

struct ServiceBehaviour {
  int start_check_points = 0;  // start-pending reports (check points 1..n) before running
  int stop_check_points = 0;   // stop-pending reports after a stop control before stopped
  int step_ms = 100;           // time between two reports
  int wait_hint_ms = 3000;     // the wait hint of the pending reports
  // When set, the service stops during its start, reporting this Win32 exit code.
  std::optional<int> fail_with = std::nullopt;
  // When set, the service stays start-pending after its check points until this file exists, so a
  // test sees the pending state whatever the load.
  std::filesystem::path start_gate{};
};

// A running suite process; killed (and reaped) with the object unless it has ended.
class SuiteProcess {
 public:
  explicit SuiteProcess(pid_t pid);
  ~SuiteProcess();
  SuiteProcess(const SuiteProcess&) = delete;
  SuiteProcess& operator=(const SuiteProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Waits up to `ms` for the end; true when it has ended.
  bool wait_for_end(int ms);
  bool ended() const;
  // The wait status (as waitpid gives it) once ended.
  int wait_status() const;

 private:
  struct State;
  pid_t pid_;
  std::shared_ptr<State> state_;
  std::thread reaper_;
};

class StandInPrograms {
 public:
  // Where the system's installer and library registration programs are.
  static constexpr const char* kMsiexec = "C:\\Windows\\System32\\msiexec.exe";
  static constexpr const char* kRegsvr32 = "C:\\Windows\\System32\\regsvr32.exe";

  StandInPrograms();

  // The Linux path of a Windows path of the current machine root.
  static std::filesystem::path linux_path(const std::string& windows_path);

  // A script at `windows_path` that records its runs (name, arguments, then "@" and the folder it
  // ran in) and exits with `exit_code`.
  void install_recording_program(const std::string& windows_path, int exit_code = 0);
  void install_msiexec(int exit_code = 0) { install_recording_program(kMsiexec, exit_code); }
  void install_regsvr32(int exit_code = 0) { install_recording_program(kRegsvr32, exit_code); }
  // Every recorded run, in order.
  std::vector<ProgramCall> calls() const;
  // Every recorded run once `count` are recorded (runs started detached record on their own time);
  // fewer only when a hung run kept them past hung_bound().
  std::vector<ProgramCall> wait_for_calls(size_t count) const;

  // A service program at `windows_path`.
  void install_service_program(const std::string& windows_path, const ServiceBehaviour& behaviour);
  // Reads the status of `service` (null once it cannot be read: the service is gone) until `done`
  // holds for it; false only when a hung service kept it from that past hung_bound(). The service
  // program reports on its own time.
  static bool wait_for_service(SC_HANDLE service, const std::function<bool(const SERVICE_STATUS_PROCESS*)>& done);
  // Asks the service `name` to stop and waits until it reports stopped: false when it cannot be
  // asked, or only a hung service kept it past hung_bound().
  static bool stop_service(const std::wstring& name);

  // Copies the suite process program to `windows_path`; its Linux path.
  std::filesystem::path install_suite_process_program(const std::string& windows_path);
  // Starts the suite process program at `windows_path` (copied there first) and returns once it
  // holds its shutdown event `event_name`.
  std::unique_ptr<SuiteProcess> start_suite_process(const std::string& windows_path, const std::string& event_name,
                                                    bool honour_shutdown);

 private:
  std::filesystem::path record_;
};

}  // namespace qorv::test
