// Stopping the suite's processes before a restart: stand-in processes that honour their shutdown
// event, ignore it, or are not to be stopped at all, with a short poll period and kill grace.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "depot_fixture.h"
#include "installer/installer.h"
#include "test_support/command.h"
#include "test_support/eventually.h"
#include "test_support/fake_updater_service.h"
#include "test_support/https_test_server.h"
#include "test_support/launched_child.h"
#include "test_support/log_capture.h"
#include "test_support/other_user.h"
#include "test_support/own_processes.h"
#include "test_support/stand_in_programs.h"
#include "test_support/temp_machine_root.h"
#include "test_support/waiting_program.h"
#include "qorv_util/paths.h"
#include "qorv_util/platform_win.h"

extern char** environ;

namespace qorv::installer {
namespace {

using protocol::installer::ProcessIdentifier;

// Process names of this test process's own, so that parallel tests never meet each other's.
std::string unique(const std::string& role) { return "qt" + std::to_string(::getpid()) + role; }

long count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

bool killed(const qorv::test::SuiteProcess& process) {
  return WIFSIGNALED(process.wait_status()) && WTERMSIG(process.wait_status()) == SIGKILL;
}

class ProcessStop : public ::testing::Test {
 protected:
  installer_options options(bool b2b = false) {
    installer_options o;
    o.process_poll_period = std::chrono::milliseconds(100);
    o.kill_grace = std::chrono::milliseconds(300);
    if (b2b) o.b2b = true;
    return o;
  }
  void record(const std::vector<std::pair<std::string, ProcessIdentifier::Type>>& identifiers) {
    protocol::installer::Installation installation;
    for (const auto& [name, type] : identifiers) {
      auto* id = installation.mutable_process_control_ex()->add_process_identifiers();
      id->set_process_name(name);
      id->set_type(type);
    }
    installer::save_installation(installation, paths::get_installation_json_path());
  }
  std::unique_ptr<qorv::test::SuiteProcess> start(const std::string& name, bool honour) {
    return programs_.start_suite_process("C:\\Program Files\\Qorv Test\\" + name + ".exe",
                                         "Global\\" + name + "_shutdown", honour);
  }

  qorv::test::TempMachineRoot root_;
  qorv::test::StandInPrograms programs_;
};

TEST_F(ProcessStop, HonouringProcessesEndIgnoringOnesAreKilledAtTheBudgetDontKillOnesStay) {
  const std::string honour = unique("h"), ignore = unique("i"), keep = unique("k");
  auto honouring = start(honour, true);
  auto ignoring = start(ignore, false);
  const std::string unset = unique("u");
  auto kept = start(keep, true);  // would end if it were asked to
  auto unset_kept = start(unset, true);
  record({{honour, ProcessIdentifier::KILL_USING_QORV_UTIL},
          {ignore, ProcessIdentifier::KILL_USING_QORV_UTIL},
          {keep, ProcessIdentifier::DONT_KILL},
          {unset, ProcessIdentifier::INVALID_TYPE}});
  installer inst(std::make_shared<test::fixed_depository>(), options());
  qorv::test::LogCapture log;
  const auto begin = std::chrono::steady_clock::now();
  inst.stop_and_kill_processes(1000);
  const auto took = std::chrono::steady_clock::now() - begin;

  ASSERT_TRUE(honouring->wait_for_end(qorv::test::hung_ms()));
  EXPECT_TRUE(WIFEXITED(honouring->wait_status()) && WEXITSTATUS(honouring->wait_status()) == 0);
  ASSERT_TRUE(ignoring->wait_for_end(qorv::test::hung_ms()));
  EXPECT_TRUE(killed(*ignoring));
  EXPECT_FALSE(kept->wait_for_end(300));
  EXPECT_FALSE(unset_kept->wait_for_end(300));  // an identifier without a type says nothing of stopping
  // The kill came only once the budget had passed (ten polls of 100 ms).
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::seconds(20));

  const auto lines = log.lines();
  EXPECT_EQ(count(lines, "[info] Shutting down and locking " + honour + "\n"), 1);
  EXPECT_EQ(count(lines, "[info] Shutting down and locking " + ignore + "\n"), 1);
  EXPECT_EQ(count(lines, "[info] Leaving " + keep + " running: it is not to be stopped\n"), 1);
  EXPECT_EQ(count(lines, "[info] Leaving " + unset + " running: it is not to be stopped\n"), 1);
  // Polled at 0, 100, ..., 1000 ms before the kill.
  const auto kill = std::find(lines.begin(), lines.end(), "[info] Killing process:  " + ignore + ".exe\n");
  ASSERT_NE(kill, lines.end());
  EXPECT_EQ(std::count(lines.begin(), kill, "[info] Process is not shut down yet:  " + ignore + ".exe\n"), 11);
  EXPECT_EQ(count(lines, "[info] Killing process:  " + ignore + ".exe\n"), 1);
  EXPECT_EQ(count(lines, "[info] Killing process:  " + honour + ".exe\n"), 0);
  EXPECT_EQ(count(lines, "[info] Process is not shut down yet:  " + keep + ".exe\n"), 0);
  EXPECT_EQ(count(lines, "[info] Giving up on process:  " + ignore + ".exe\n"), 0);
}

TEST_F(ProcessStop, AProcessThatOutlivesTheKillIsGivenUpAfterTheGrace) {
  // A child of this test that has ended but is not yet reaped still shows under its name and
  // cannot be killed: it stands for a process the installer may not terminate.
  const std::string name = "qz" + std::to_string(::getpid() % 10000000) + ".exe";  // within the 15 bytes of a name
  const auto path = programs_.install_suite_process_program("C:\\Program Files\\Qorv Test\\" + name);
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};  // wrong usage: ends at once
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // ended, left unreaped
  record({{name.substr(0, name.size() - 4), ProcessIdentifier::KILL_USING_QORV_UTIL}});
  installer inst(std::make_shared<test::fixed_depository>(), options());
  qorv::test::LogCapture log;
  inst.stop_and_kill_processes(500);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto lines = log.lines();
  // Polls at 0, 100, ..., 800 ms: the kill at 500, the give-up at 500 + 300.
  EXPECT_EQ(count(lines, "[info] Process is not shut down yet:  " + name + "\n"), 9);
  EXPECT_EQ(count(lines, "[info] Killing process:  " + name + "\n"), 1);
  EXPECT_EQ(count(lines, "[info] Giving up on process:  " + name + "\n"), 1);
  EXPECT_EQ(lines.back(), "[info] Giving up on process:  " + name + "\n");
}

// The front end goes by the name the system fixes, and it is looked for and killed by that name
// wherever it runs: the tests that name it see only their own processes.

TEST_F(ProcessStop, TheOlderListIsConvertedAndSaved) {
  QORV_TEST_WITH_OWN_PROCESSES();
  protocol::installer::Installation installation;
  installation.mutable_process_control()->add_identifiers("vazududeruzaz");
  installation.mutable_process_control()->add_identifiers("vazududeruzaz_agent");
  installation.mutable_process_control()->set_lockdown_name("lock");
  installer::save_installation(installation, paths::get_installation_json_path());
  installer inst(std::make_shared<test::fixed_depository>(), options());
  qorv::test::LogCapture log;
  const auto begin = std::chrono::steady_clock::now();
  inst.stop_and_kill_processes(15000);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));  // nothing ran: no waiting

  const auto saved = installer::load_installation(paths::get_installation_json_path());
  EXPECT_FALSE(saved.has_process_control());
  ASSERT_EQ(saved.process_control_ex().process_identifiers_size(), 2);
  EXPECT_EQ(saved.process_control_ex().process_identifiers(0).process_name(), "vazududeruzaz");
  EXPECT_EQ(saved.process_control_ex().process_identifiers(0).type(), ProcessIdentifier::KILL_USING_PROCESS_NAME);
  EXPECT_EQ(saved.process_control_ex().process_identifiers(1).process_name(), "vazududeruzaz_agent");
  EXPECT_EQ(saved.process_control_ex().process_identifiers(1).type(), ProcessIdentifier::KILL_USING_QORV_UTIL);
  EXPECT_EQ(count(log.lines(), "[info] Cannot shutdown frontend: " + paths::get_main_executable_path() + " not found.\n"), 1);
}

TEST_F(ProcessStop, TheFrontEndIsTerminatedByItsFileName) {
  QORV_TEST_WITH_OWN_PROCESSES();
  const std::string main = paths::get_main_executable_path();
  auto front_end = programs_.start_suite_process(main, "Global\\" + unique("f") + "_shutdown", false);
  record({{"vazududeruzaz", ProcessIdentifier::KILL_USING_PROCESS_NAME}});
  installer inst(std::make_shared<test::fixed_depository>(), options());
  inst.stop_and_kill_processes(15000);
  ASSERT_TRUE(front_end->wait_for_end(qorv::test::hung_ms()));
  EXPECT_TRUE(killed(*front_end));
}

TEST_F(ProcessStop, InABusinessDeploymentTheInstallerProcessIsLeftAlone) {
  auto own_installer = start("vazududeruzaz_installer", true);
  record({{"vazududeruzaz_installer", ProcessIdentifier::KILL_USING_QORV_UTIL}});
  installer inst(std::make_shared<test::fixed_depository>(), options(true));
  qorv::test::LogCapture log;
  inst.stop_and_kill_processes(0);
  EXPECT_FALSE(own_installer->wait_for_end(300));
  const auto lines = log.lines();
  EXPECT_EQ(count(lines, "[info] Prevents shutting down Installer process since it is b2b\n"), 1);
  EXPECT_EQ(count(lines, "[info] Prevents killing Installer process since it is b2b\n"), 1);
}


// Each wait of the test support on a process it starts (that it listens, that it is ready, that it
// wrote its mark, that it ended, that it runs under its name, that a run started detached recorded
// itself, that a service stopped, that a launcher's child shows), with that process stopped before
// it could say so (QORV_TEST_STOP_AT_START; the service once it runs) for longer than the wait's old
// bound, then continued: each wait succeeds all the same. The holds overlap.
TEST(AwaitedStarts, EachHoldsWhenTheProcessItAwaitsIsStoppedPastItsOldBound) {
  qorv::test::TempMachineRoot root;
  qorv::test::StandInPrograms programs;
  // Written before anything starts: a process forked meanwhile would keep a script open for
  // writing, and its run would then fail (ETXTBSY).
  const char* const detached = "C:\\Program Files\\Qorv Test\\detached.exe";
  programs.install_recording_program(detached);
  programs.install_service_program("C:\\Program Files\\Qorv Test\\held_svc.exe", {});
  const std::filesystem::path waiting = root.path() / "waiting";
  qorv::test::write_waiting_script(waiting);
  // A launcher of a background child that lives while this test does.
  const std::filesystem::path launcher = root.drive_c("Qorv Held/launcher.exe");
  qorv::test::write_file(launcher.string(), "#!/bin/sh\n\"$(dirname \"$0\")/held_child.exe\" &\nwait\n");
  qorv::test::write_file(root.drive_c("Qorv Held/held_child.exe").string(),
                         "#!/bin/sh\nwhile kill -0 " + std::to_string(::getpid()) + " 2>/dev/null; do sleep 0.1; done\n");
  for (const auto& script : {launcher, root.drive_c("Qorv Held/held_child.exe")})
    std::filesystem::permissions(script, std::filesystem::perms(0755));
  // Marks of the second user: in a folder she may write.
  const std::filesystem::path marks = root.path() / "marks";
  std::filesystem::create_directory(marks);
  std::filesystem::permissions(marks, std::filesystem::perms::all);
  qorv::test::open_way_for_others(root.path(), marks);
  ::setenv("QORV_TEST_STOP_AT_START", "1", 1);
  struct Case {
    const char* what;
    std::chrono::seconds old_bound;
    std::function<bool()> start;
  };
  // The first three each alone until it is held: the stand-in's program is copied just before it
  // starts, and a process another thread forks meanwhile would keep the copy open for writing
  // (ETXTBSY); the service and the run started detached are started through a fork whose start is
  // told through a pipe, and a child another thread forks meanwhile (and holds) would keep that pipe
  // open.
  constexpr size_t kAlone = 3;
  std::vector<Case> cases = {
      {"a suite process stand-in", std::chrono::seconds(30), [&programs] {
         return !programs.start_suite_process("C:\\Program Files\\Qorv Test\\held.exe", "Global\\held_shutdown", true)
                     ->ended();
       }},
      {"a service's stop (stop_service)", std::chrono::seconds(30), [] {
         SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
         SC_HANDLE service = CreateServiceW(manager, L"QorvHeldSvc", L"Qorv Held Service", SERVICE_ALL_ACCESS,
                                            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                            L"\"C:\\Program Files\\Qorv Test\\held_svc.exe\"", nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
         SERVICE_STATUS_PROCESS status{};
         const auto running = [&] {
           DWORD needed = 0;
           return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                       sizeof status, &needed) &&
                  status.dwCurrentState == SERVICE_RUNNING;
         };
         // Stopped once it runs, so that the stop waits on it.
         const bool held = service != nullptr && StartServiceW(service, 0, nullptr) && qorv::test::eventually(running) &&
                           ::kill(static_cast<pid_t>(status.dwProcessId), SIGSTOP) == 0;
         const bool stopped = held && qorv::test::StandInPrograms::stop_service(L"QorvHeldSvc");
         if (service) CloseServiceHandle(service);
         CloseServiceHandle(manager);
         return stopped;
       }},
      {"a run started detached, by its record (wait_for_calls)", std::chrono::seconds(20), [&programs, detached] {
         // The service before it has recorded its own run.
         const size_t before = programs.calls().size();
         std::wstring line = L"\"" + util::platform::to_wstring(detached) + L"\" held";
         STARTUPINFOW startup{};
         startup.cb = sizeof startup;
         PROCESS_INFORMATION info{};
         if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                             &startup, &info))
           return false;
         CloseHandle(info.hThread);
         CloseHandle(info.hProcess);
         const auto calls = programs.wait_for_calls(before + 1);
         return calls.size() == before + 1 && calls.back().program == "detached.exe";
       }},
      {"the HTTPS test server", std::chrono::seconds(20), [] { return qorv::test::HttpsTestServer().https_port() > 0; }},
      {"the fake updater service", std::chrono::seconds(20), [] {
         qorv::test::FakeUpdaterService::Options options;
         options.pipe_name = "held_service";
         return qorv::test::FakeUpdaterService(options).pid() > 0;
       }},
      {"a forked child's end (wait_for_child)", std::chrono::seconds(60), [] {
         const pid_t child = ::fork();
         if (child == 0) {
           qorv::test::stop_if_held();
           ::_exit(7);
         }
         return child > 0 && qorv::test::wait_for_child(child) == 7;
       }},
      {"a waiting program's name (wait_until_named)", std::chrono::seconds(30), [waiting] {
         return qorv::test::WaitingProgram(waiting).wait_until_named("waiting");
       }},
      // Its old bound: 500 looks 10 ms apart.
      {"a launcher's background child (wait_for_launched_child)", std::chrono::seconds(5), [launcher] {
         const pid_t started = qorv::test::spawn_awaited("the launcher", {launcher.string()});
         const std::uint32_t child = qorv::test::wait_for_launched_child(static_cast<std::uint32_t>(started),
                                                                         L"held_child.exe");
         // The launcher waits on its child and ends with it.
         ::kill(child != 0 ? static_cast<pid_t>(child) : started, SIGKILL);
         return qorv::test::wait_for_child(started) != -2 && child != 0;
       }}};
  // The mark a forked child of the second user writes when her loop runs (wait_for_file).
  if (qorv::test::can_run_as_second_user())
    cases.push_back({"a forked child's ready file", std::chrono::seconds(20), [&marks] {
                       const auto mark = marks / "ready";
                       const pid_t user = qorv::test::start_as_other_user([mark] {
                         std::ofstream(mark).put('1');
                         return 0;
                       });
                       const bool ready = user > 0 && qorv::test::wait_for_file(mark);
                       return qorv::test::wait_for_other_user(user) == 0 && ready;
                     }});
  std::chrono::seconds hold(0);
  for (const auto& c : cases) hold = std::max(hold, c.old_bound + std::chrono::seconds(5));
  ASSERT_LT(hold, qorv::test::hung_bound());
  std::vector<std::future<bool>> starts;
  std::vector<pid_t> held;
  for (size_t i = 0; i < kAlone; ++i) {
    starts.push_back(std::async(std::launch::async, cases[i].start));
    while (held.size() <= i && starts[i].wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      held = qorv::test::stopped_children();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pace of the look, not a wait on a start
    }
  }
  for (size_t i = kAlone; i < cases.size(); ++i) starts.push_back(std::async(std::launch::async, cases[i].start));
  // Every start that stopped itself is held for longer than the longest old bound, then continued.
  for (const pid_t pid : qorv::test::hold_stopped_children(
           [&] {
             return std::all_of(starts.begin(), starts.end(), [](auto& f) {
               return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
             });
           },
           hold))
    if (std::find(held.begin(), held.end(), pid) == held.end()) held.push_back(pid);
  ::unsetenv("QORV_TEST_STOP_AT_START");
  EXPECT_EQ(held.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    try {
      EXPECT_TRUE(starts[i].get()) << cases[i].what;
    } catch (const std::exception& e) {
      ADD_FAILURE() << cases[i].what << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace qorv::installer
