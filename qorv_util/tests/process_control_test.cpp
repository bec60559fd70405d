/*
 * Checks the named events behind process control: shutdown, lockdown and the local instance event.
 * A control is created for a base name, and its effects are observed from outside through a
 * spawned child process, through handles opened by name, or through captured log lines. Since
 * named events are shared across the machine, each test starts with its own temporary machine
 * root. Order matters throughout: log capture begins before the control it observes, and the
 * switch to a standard user comes after the events are made.
 */
#include "qorv_util/process_control_win.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "test_support/build_paths.h"
#include "test_support/kernel_object_security.h"
#include "test_support/temp_machine_root.h"

// POSIX leaves this declaration to the program. Passing it on gives the child the same environment
// as the test.
extern char** environ;

namespace qorv::util {
namespace {

// Compares the whole line, so the level tag and the trailing newline must match too.
bool logged_line(const util_test::LogCapture& log, const std::string& line) {
  for (const auto& l : log.lines())
    if (l == line) return true;
  return false;
}

// Runs the event child; with `ready`, waits for its "ready" line before returning.
pid_t run_child(const std::string& event, const char* mode, bool ready) {
  int from_child[2];
  EXPECT_EQ(::pipe(from_child), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  // argv needs writable char pointers, so the strings are copied into locals that outlive the
  // spawn call.
  std::string program = qorv::build::event_child, name = event, arg = mode;
  char* argv[] = {program.data(), name.data(), arg.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  // Once the parent's write end is closed below, the child holds the only one. If it dies early,
  // the read ends with end-of-file instead of blocking forever.
  posix_spawn_file_actions_destroy(&actions);
  ::close(from_child[1]);
  if (ready) {
    char text[6];
    EXPECT_EQ(::read(from_child[0], text, 6), 6);
  }
  ::close(from_child[0]);
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which matches neither of the exit codes the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessControlTest, ShutdownReachesAnotherProcess) {
  qorv::test::TempMachineRoot root;
  // The waiter runs before the control exists, so the event name is the only link between the two.
  const pid_t waiter = run_child("Global\\AmbitAgent_shutdown", "wait", true);
  auto control = process_control::create("AmbitAgent");
  EXPECT_TRUE(control->signal_shutdown());
  EXPECT_EQ(exit_code(waiter), 0);
}

TEST(ProcessControlTest, LockdownHoldsWhileTheObjectLives) {
  qorv::test::TempMachineRoot root;
  util_test::LogCapture log;
  auto first = process_control::create("AmbitAgent");
  EXPECT_TRUE(logged_line(log, "[info] The lockdown event is not signaled.\n"));
  EXPECT_TRUE(logged_line(log, "[info] The local instance event was never created. We're the first rodeo in town.\n"));
  EXPECT_TRUE(first->signal_lockdown());
  // The second control reads the state when it is created. It finds both the lockdown signalled
  // and the instance event present because the first control is still alive.
  auto second = process_control::create("AmbitAgent");
  EXPECT_TRUE(logged_line(log, "[info] The lockdown event is signaled - we're under lockdown!\n"));
  EXPECT_TRUE(logged_line(log, "[info] The local instance event already exists. We're not the first rodeo.\n"));
  EXPECT_EQ(exit_code(run_child("Global\\AmbitAgent_lockdown", "lockdown", false)), 0);  // seen by another process
  // A named event lasts until its last handle closes, so both controls must go; either one left
  // alive would keep the lockdown in force.
  second.reset();
  first.reset();
  // Every handle closed with the objects: the lockdown is over.
  EXPECT_EQ(exit_code(run_child("Global\\AmbitAgent_lockdown", "lockdown", false)), 1);
}

TEST(ProcessControlTest, ShutdownSignalledTwiceWakesOneWaiterOnce) {
  qorv::test::TempMachineRoot root;
  auto control = process_control::create("Twice");
  EXPECT_TRUE(control->signal_shutdown());
  EXPECT_TRUE(control->signal_shutdown());
  // The event exists already, so this call opens it and its reset and initial state arguments are
  // ignored.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"Global\\Twice_shutdown");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // The first wait consumed the signal. Setting an event that is already set does not count up, so
  // two signals leave just one wake-up.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(event);
}

// SYSTEM and Administrators may do anything with the events, everyone else only wait on them: a
// user's process cannot signal a shutdown or lockdown of the suite.
TEST(ProcessControlTest, EventsLetEveryoneWaitAndOnlyAdministratorsSignal) {
  qorv::test::TempMachineRoot root;
  auto control = process_control::create("Guarded");
  for (const wchar_t* name : {L"Global\\Guarded_lockdown", L"Local\\Guarded_activate", L"Global\\Guarded_shutdown"}) {
    // READ_CONTROL is the right to read the security descriptor, which the comparison below needs.
    HANDLE event = OpenEventW(READ_CONTROL, FALSE, name);
    ASSERT_NE(event, nullptr) << GetLastError();
    EXPECT_EQ(qorv::test::kernel_object_dacl(event), L"D:(A;;0x1f0003;;;SY)(A;;0x1f0003;;;BA)(A;;0x100000;;;WD)");
    CloseHandle(event);
  }
  qorv::test::become_standard_user();
  // The same event refuses the right to signal but grants the right to wait, so the refusal comes
  // from the requested access and not from a missing name.
  EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\Guarded_shutdown"), nullptr);
  HANDLE wait = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\Guarded_shutdown");
  EXPECT_NE(wait, nullptr);
  CloseHandle(wait);
}

// Events that exist already are opened with the rights the control uses, wait and signal, not all
// access: a descriptor that grants just those lets a standard user's control in.
TEST(ProcessControlTest, OpensExistingEventsWithTheRightsItUses) {
  qorv::test::TempMachineRoot root;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // 0x100002 is SYNCHRONIZE (0x100000) plus EVENT_MODIFY_STATE (0x2). A control asking for full
  // access would be turned away.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;0x100002;;;WD)", SDDL_REVISION_1,
                                                                   &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  // These handles keep the events alive until the control opens them. The order of the names
  // matters: made[2] below is the shutdown event.
  std::vector<HANDLE> made;
  for (const wchar_t* name : {L"Global\\Peer_lockdown", L"Local\\Peer_activate", L"Global\\Peer_shutdown"})
    made.push_back(CreateEventW(&sa, FALSE, FALSE, name));
  LocalFree(sd);
  qorv::test::become_standard_user();
  util_test::LogCapture log;
  auto control = process_control::create("Peer");
  EXPECT_FALSE(logged_line(log, "[error] Failed to create lockdown event...\n"));
  EXPECT_TRUE(logged_line(log, "[info] The local instance event already exists. We're not the first rodeo.\n"));
  EXPECT_TRUE(control->signal_shutdown());
  // The wait uses the handle made by the test, which proves that the control signalled this event
  // and not another of its own.
  EXPECT_EQ(WaitForSingleObject(made[2], 0), WAIT_OBJECT_0);
  for (HANDLE h : made) CloseHandle(h);
}

TEST(ProcessControlTest, NameTooLongForTheLockdownEvent) {
  qorv::test::TempMachineRoot root;
  util_test::LogCapture log;
  // 400 characters exceed the MAX_PATH limit (260) on event names. Creation still returns an
  // object, but the failure is logged, no lockdown state is reported, and both signal calls return
  // false.
  auto control = process_control::create(std::string(400, 'n'));
  ASSERT_NE(control, nullptr);
  EXPECT_TRUE(logged_line(log, "[error] Failed to create lockdown event...\n"));
  EXPECT_FALSE(logged_line(log, "[info] The lockdown event is not signaled.\n"));
  EXPECT_FALSE(control->signal_lockdown());
  EXPECT_FALSE(control->signal_shutdown());
}

}  // namespace
}  // namespace qorv::util
