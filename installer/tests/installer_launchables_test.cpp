// The launchable runner and library registration of the installer object, with stand-in programs
// at the mapped paths of the programs it starts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "depot_fixture.h"
#include "installer/launchable_rules.h"
#include "test_support/command.h"
#include "test_support/log_capture.h"
#include "test_support/second_user.h"
#include "test_support/stand_in_programs.h"
#include "qorv_util/feature_flags_loader.h"
#include "qorv_util/paths.h"

namespace qorv::installer::test {
namespace {

namespace fs = std::filesystem;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using protocol::installer::Installer;
using protocol::installer::Installer_Launchable;
using L = Installer_Launchable;

// The runner's steps, reachable from the tests.
class launch_installer : public test_installer {
 public:
  using test_installer::test_installer;
  using installer::_register_library;
  using installer::_run_depot_launchables;
  using installer::_run_regsrv;
};

const char* const kRegsvr32 = "C:\\Windows\\System32\\regsvr32.exe";
const char* const kMsiexec = "C:\\Windows\\System32\\msiexec.exe";

// A script at a Windows path that writes its process id to `pid_file` and then hangs. The file is
// put in place whole, so that it stands only once it holds the id.
void install_hanging_program(const std::string& windows_path, const fs::path& pid_file) {
  const fs::path file = qorv::test::StandInPrograms::linux_path(windows_path);
  const std::string part = qorv::test::shell_quote(pid_file.string() + ".part");
  qorv::test::write_file(file.string(), "#!/bin/sh\necho $$ > " + part + " && mv " + part + " " +
                                            qorv::test::shell_quote(pid_file.string()) + "\nexec sleep 60\n");
  ::chmod(file.c_str(), 0755);
}

// Waits for the hanging program to have written its process id (up to the hung bound).
bool wait_for_pid_file(const fs::path& pid_file) { return qorv::test::wait_for_file(pid_file); }

// Ends a hanging program the installer left running.
void end_hanging_program(const fs::path& pid_file) {
  if (!wait_for_pid_file(pid_file)) return;
  ::kill(std::stoi(qorv::test::read_file(pid_file.string())), SIGKILL);
}

// The recorded runs without the working folder the stand-ins add as their last argument ("@...").
std::vector<qorv::test::ProgramCall> without_folders(std::vector<qorv::test::ProgramCall> calls) {
  for (auto& call : calls) {
    if (!call.args.empty() && call.args.back().rfind("@", 0) == 0) call.args.pop_back();
  }
  return calls;
}

// The programs the log says were started, in order (the file name of each "Launching Detached").
std::vector<std::string> started_programs(const std::vector<std::string>& log) {
  std::vector<std::string> names;
  for (const auto& line : log) {
    const auto at = line.find("Launching Detached: ");
    if (at == std::string::npos) continue;
    const auto end = line.find(".exe", at);
    const auto begin = line.rfind('\\', end);
    names.push_back(line.substr(begin + 1, end + 4 - begin - 1));
  }
  return names;
}

L command_launchable(const std::string& executable, std::int32_t mask) {
  L launchable;
  launchable.mutable_command()->set_executable(executable);
  launchable.mutable_command()->set_is_system(true);  // the stand-ins carry no signature
  launchable.set_conditional_mask(static_cast<L::ConditionalMask>(mask));
  return launchable;
}

// The launchables as the runner takes them: resolved with `depot`'s folder and no map, as a relaunch
// resolves them.
std::vector<resolved_launchable> resolved(const std::vector<L>& launchables, const protocol::updates::Depot& depot) {
  Installer section;
  for (const L& one : launchables) *section.add_launchables() = one;
  return resolved_section(section, depot.local_folder(), {}).launchables();
}

class Launchables : public DepotTest {
 protected:
  qorv::test::StandInPrograms programs_;
};

TEST_F(Launchables, RunInOrderByTheirMasksNowAndDeferred) {
  for (const char* program : {"C:\\Tools\\a.exe", "C:\\Tools\\b.exe", "C:\\Tools\\c.exe", "C:\\Tools\\e.exe",
                              "C:\\Tools\\f.exe", "C:\\Tools\\g.exe", "C:\\Tools\\user.exe", "C:\\Tools\\z.exe", kMsiexec}) {
    programs_.install_recording_program(program);
  }
  Installer section;
  auto user_service = command_launchable("C:\\Tools\\user.exe", L::ANY_INSTALL);
  user_service.set_service("QorvUserSvc");
  user_service.set_as_console_user(true);  // a command, run after the others
  *section.add_launchables() = user_service;
  *section.add_launchables() = command_launchable("C:\\Tools\\a.exe", L::ANY_INSTALL);
  *section.add_launchables() = command_launchable("C:\\Tools\\b.exe", L::AUTO_UPDATE);
  auto msiexec = command_launchable(kMsiexec, L::MANUAL_INSTALL_UPDATE);
  msiexec.mutable_command()->add_arguments("/i");
  msiexec.mutable_command()->add_arguments("{depot}\\driver.msi");
  *section.add_launchables() = msiexec;
  *section.add_launchables() = command_launchable("C:\\Tools\\c.exe", L::UNCONDITIONAL);
  auto deferred = command_launchable("C:\\Tools\\e.exe", L::ANY_INSTALL);
  deferred.set_deferred(true);
  *section.add_launchables() = deferred;
  // Deferred ones run for this installation as a manual one too: what asks for automatic
  // installations only stays.
  auto deferred_manual = command_launchable("C:\\Tools\\f.exe", L::MANUAL_INSTALL_UPDATE);
  deferred_manual.set_deferred(true);
  *section.add_launchables() = deferred_manual;
  auto deferred_automatic = command_launchable("C:\\Tools\\g.exe", L::INSTALL_BIT | L::AUTO_BIT);
  deferred_automatic.set_deferred(true);
  *section.add_launchables() = deferred_automatic;
  *section.add_launchables() = command_launchable("C:\\Tools\\z.exe", L::DO_NOT_LAUNCH);
  const auto depot = make_depot("launch_depot", section, {{"driver.msi", "msi"}});
  launch_installer inst(depository_, installer_options{});

  // With the caller's run list: the msiexec run is handed back, everything else starts now, the
  // deferred launchable last.
  {
    qorv::test::LogCapture log;
    auto run_list = std::make_shared<deferred_run_list>();
    ASSERT_TRUE(inst.install_depot(depot, {}, {}, false, run_list));
    EXPECT_EQ(started_programs(log.lines()), (std::vector<std::string>{"a.exe", "c.exe", "user.exe", "e.exe", "f.exe"}));
    const auto calls = programs_.wait_for_calls(5);
    EXPECT_EQ(calls.size(), 5u);
    for (const auto& call : calls) EXPECT_NE(call.program, "msiexec.exe");
    ASSERT_EQ(run_list->size(), 1u);
    (*run_list)[0](false);  // runs and waits for msiexec
    const auto after = without_folders(programs_.calls());
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(after.back(), (qorv::test::ProgramCall{"msiexec.exe", {"/i", "C:\\depots\\launch_depot\\driver.msi"}}));
  }

  // A restart runs only what asks for restarts; a run list entry dropped runs nothing.
  {
    qorv::test::LogCapture log;
    auto run_list = std::make_shared<deferred_run_list>();
    std::vector<L> launchables(section.launchables().begin(), section.launchables().end());
    inst._run_depot_launchables(resolved(launchables, depot), depot, kOperationRestart, false, run_list);
    EXPECT_EQ(started_programs(log.lines()), (std::vector<std::string>{"c.exe"}));
    EXPECT_TRUE(run_list->empty());
  }
}

TEST_F(Launchables, WaitsHappenOutsideTheRecordLockAndEndAtTheTimeOut) {
  const fs::path pid_file = root_.path() / "msiexec.pid";
  install_hanging_program(kMsiexec, pid_file);
  Installer section;
  *section.add_launchables() = command_launchable(kMsiexec, L::ANY_INSTALL);
  const auto depot = make_depot("msi_depot", section, {});
  installer_options options;
  options.command_wait_timeout = 1500ms;
  launch_installer inst(depository_, options);

  const auto started = std::chrono::steady_clock::now();
  auto install = std::async(std::launch::async, [&] { return inst.install_depot(depot, {}, {}, false, nullptr); });
  // While the installer waits for msiexec, the record's readers are not held up.
  EXPECT_TRUE(wait_for_pid_file(pid_file));
  auto reboot = std::async(std::launch::async, [&] { return inst.is_reboot_needed(); });
  ASSERT_EQ(reboot.wait_for(qorv::test::hung_bound()), std::future_status::ready);
  EXPECT_NE(install.wait_for(0s), std::future_status::ready) << "the reader waited for the program's time-out";
  EXPECT_FALSE(reboot.get());
  EXPECT_EQ(install.wait_for(qorv::test::hung_bound()), std::future_status::ready);
  EXPECT_TRUE(install.get());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
  end_hanging_program(pid_file);
}

TEST_F(Launchables, MsiexecRunsWithoutTheInstallerRunFlagAreNeitherHandedBackNorWaitedFor) {
  const fs::path pid_file = root_.path() / "msiexec.pid";
  install_hanging_program(kMsiexec, pid_file);
  auto via_cmd = command_launchable("C:\\Windows\\System32\\cmd.exe", L::ANY_INSTALL);
  via_cmd.mutable_command()->add_arguments("/c");
  via_cmd.mutable_command()->add_arguments("C:\\WINDOWS\\system32\\MSIEXEC.EXE /i x.msi");
  std::vector<L> launchables = {command_launchable(kMsiexec, L::ANY_INSTALL), via_cmd};
  auto* flags = util::feature_flags::features::create();
  flags->set("rs_install_enabled", false);
  launch_installer inst(depository_, installer_options{});
  auto run_list = std::make_shared<deferred_run_list>();
  const auto started = std::chrono::steady_clock::now();
  const auto depot = make_depot("d", Installer(), {});
  inst._run_depot_launchables(resolved(launchables, depot), depot, kOperationInstall, false, run_list);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // the hanging msiexec is not waited for
  EXPECT_TRUE(run_list->empty());
  util::feature_flags::features::destroy();
  end_hanging_program(pid_file);

  // With the flag on (its default) both are msiexec runs handed back; one dropped runs nothing.
  inst._run_depot_launchables(resolved(launchables, depot), depot, kOperationInstall, false, run_list);
  ASSERT_EQ(run_list->size(), 2u);
  qorv::test::LogCapture log;
  (*run_list)[1](true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[info] Run Launchable cancelled."}));
}

TEST_F(Launchables, QuietSkipsOnlyTheAgentItself) {
  for (const char* program : {"C:\\Tools\\vazududeruzaz_agent.exe", "C:\\Tools\\Vazududeruzaz_Agent.exe"}) {
    programs_.install_recording_program(program);
  }
  std::vector<L> launchables = {command_launchable("C:\\Tools\\vazududeruzaz_agent.exe", L::ANY_INSTALL),
                                command_launchable("C:\\Tools\\Vazududeruzaz_Agent.exe", L::ANY_INSTALL)};
  installer_options options;
  options.quiet = true;
  launch_installer inst(depository_, options);
  qorv::test::LogCapture log;
  const auto depot = make_depot("d", Installer(), {});
  inst._run_depot_launchables(resolved(launchables, depot), depot, kOperationInstall, false, nullptr);
  EXPECT_EQ(started_programs(log.lines()), (std::vector<std::string>{"Vazududeruzaz_Agent.exe"}));
}

TEST_F(Launchables, RegistrationPassesThePathAsOneArgument) {
  launch_installer inst(depository_, installer_options{});
  EXPECT_FALSE(inst._run_regsrv("C:\\x.dll"));  // no regsvr32 on the machine

  programs_.install_recording_program(kRegsvr32, 3);
  // A non-zero exit code of regsvr32 still counts as a run.
  EXPECT_TRUE(inst._run_regsrv("C:\\Program Files\\Qorv Lib\\a b.dll"));
  // A library entry is registered at its destination folder joined with its source (the depot's
  // map holds the product paths, as an installation's does).
  Installer section;
  add_file(section, "bin\\lib.dll", "{backend_root}")->set_register_library(true);
  EXPECT_TRUE(inst._register_library(
      resolved_section(section, "C:\\depots\\d", paths::get_path_placeholders()).files().front()));
  EXPECT_EQ(without_folders(programs_.calls()),
            (std::vector<qorv::test::ProgramCall>{
                {"regsvr32.exe", {"/s", "C:\\Program Files\\Qorv Lib\\a b.dll"}},
                {"regsvr32.exe", {"/s", paths::get_install_folder() + "\\bin\\lib.dll"}}}));
}

// regsvr32 runs as root: one in a folder a second user may change is not started.
TEST_F(Launchables, RegistrationNeverStartsAProgramAnotherUserMayChange) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root for a second user";
  launch_installer inst(depository_, installer_options{});
  programs_.install_recording_program(kRegsvr32, 0);
  const fs::path system = qorv::test::StandInPrograms::linux_path(kRegsvr32).parent_path();
  ASSERT_EQ(::chown(system.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
  EXPECT_FALSE(inst._run_regsrv("C:\\x.dll"));
  ASSERT_EQ(::chown(system.c_str(), 0, 0), 0);
  fs::permissions(qorv::test::StandInPrograms::linux_path(kRegsvr32), fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(inst._run_regsrv("C:\\x.dll"));
  EXPECT_TRUE(programs_.calls().empty());
}

TEST_F(Launchables, InstalledLibrariesAreRegistered) {
  programs_.install_recording_program(kRegsvr32);
  Installer section;
  add_file(section, "lib\\codec.dll", "{backend_root}")->set_register_library(true);
  add_file(section, "lib\\plain.dll", "{backend_root}");
  // A destination naming the file: the library is registered where it was copied to.
  add_file(section, "lib\\named.dll", "{backend_root}\\filters\\renamed.dll")->set_register_library(true);
  launch_installer inst(depository_, installer_options{});
  ASSERT_TRUE(inst.install_depot(
      make_depot("codec", section, {{"lib/codec.dll", "MZ"}, {"lib/plain.dll", "MZ"}, {"lib/named.dll", "MZ"}}), {},
      {}, false, nullptr));
  const std::string installed = paths::get_install_folder() + "\\lib\\codec.dll";
  const std::string renamed = paths::get_install_folder() + "\\filters\\renamed.dll";
  EXPECT_EQ(without_folders(programs_.calls()),
            (std::vector<qorv::test::ProgramCall>{{"regsvr32.exe", {"/s", installed}}, {"regsvr32.exe", {"/s", renamed}}}));
  EXPECT_TRUE(fs::exists(host(installed)));
  EXPECT_TRUE(fs::exists(host(renamed)));
}

// A library is registered where the file step put it: its destination resolved with the depot's
// folder and map (a detected tag, "{depot}" before a placeholder of the map, a caller's
// placeholder) as the copy resolved it. A destination of product paths registers the path it
// always did, also for an entry of a group not asked for. One whose last placeholder has no value
// (a tag not found, "{depot}", which the map never holds) is not installed and registers nothing,
// nor does one that is not absolute.
TEST_F(Launchables, LibrariesAreRegisteredWhereTheFileStepPutThem) {
  programs_.install_recording_program(kRegsvr32);
  write(host("C:\\Hosts\\Paint\\paint.exe"), "exe");
  qorv::test::create_folders(host("C:\\Hosts\\Paint\\Plug-ins"));
  const std::string install = paths::get_install_folder();
  struct Case {
    const char* name;
    std::string destination;
    std::string registered;  // empty: none
    bool installed = true;   // the file the record gained is the one registered
    bool whole = true;       // `registered` is the whole path, else how it begins (a time follows)
    const char* group = "";
  };
  const Case cases[] = {
      {"detected tag", "{host_app}", "C:\\Hosts\\Paint\\Plug-ins\\lib\\hook.dll"},
      {"depot folder and time", "{depot}\\logs\\{install_curr_time}", "C:\\depots\\depot_folder_and_time\\logs\\",
       true, false},
      {"caller placeholder naming the file", "{plugin_path}\\hook.dll", "C:\\ProgramData\\Host\\hook.dll"},
      {"product path", "{backend_root}", install + "\\lib\\hook.dll"},
      {"product path naming the file", "{backend_root}\\filters\\renamed.dll", install + "\\filters\\renamed.dll"},
      {"group not asked for", "{backend_root}\\other", install + "\\other\\lib\\hook.dll", false, true, "other"},
      {"tag not found", "{missing_app}\\x", "", false},
      {"depot folder alone", "{depot}\\registered", "", false},
      // Never judged, as no file goes there; a relative path would be taken from regsvr32's folder.
      {"relative, group not asked for", "plugins", "", false, true, "other"},
  };
  launch_installer inst(depository_, installer_options{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installer section;
    auto* detection = section.add_detection();
    detection->set_tag("host_app");
    detection->set_file_path("C:\\Hosts\\Paint\\paint.exe");
    detection->set_path_append(".\\Plug-ins");
    auto* file = add_file(section, "lib\\hook.dll", c.destination);
    file->set_register_library(true);
    file->set_file_group(c.group);
    std::string name = c.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    const size_t calls_before = programs_.calls().size();
    const int files_before = inst.installation().files_size();
    ASSERT_TRUE(inst.install_depot(make_depot(name, section, {{"lib/hook.dll", "MZ"}}),
                                   {{"{plugin_path}", "C:\\ProgramData\\Host"}}, {"core"}, true, nullptr));
    std::vector<std::string> registered;  // regsvr32's arguments, one run after another
    const auto calls = without_folders(programs_.calls());
    for (size_t i = calls_before; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].program, "regsvr32.exe");
      registered.insert(registered.end(), calls[i].args.begin(), calls[i].args.end());
    }
    const auto record = inst.installation();
    ASSERT_EQ(record.files_size() - files_before, c.installed ? 1 : 0);
    if (c.installed) {
      const std::string installed = record.files(record.files_size() - 1).path();
      EXPECT_EQ(registered, (std::vector<std::string>{"/s", installed}));
      EXPECT_EQ(c.whole ? installed : installed.substr(0, c.registered.size()), c.registered);
      EXPECT_TRUE(fs::exists(host(installed)));
    } else if (c.registered.empty()) {
      EXPECT_TRUE(registered.empty());
    } else {
      EXPECT_EQ(registered, (std::vector<std::string>{"/s", c.registered}));
      EXPECT_FALSE(fs::exists(host(c.registered)));
    }
  }
}

TEST_F(Launchables, HungRegistrationIsLeftAfterTheTimeOut) {
  installer_options options;
  options.command_wait_timeout = 300ms;
  launch_installer inst(depository_, options);
  const fs::path pid_file = root_.path() / "regsvr32.pid";
  install_hanging_program(kRegsvr32, pid_file);
  qorv::test::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(inst._run_regsrv("C:\\a.dll"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  bool logged = false;
  for (const auto& line : log.lines()) logged = logged || line.find("did not end within 300 ms") != std::string::npos;
  EXPECT_TRUE(logged);
  end_hanging_program(pid_file);
}

}  // namespace
}  // namespace qorv::installer::test
