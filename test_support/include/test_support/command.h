#pragma once
// Runs independent checker programs (iconv, unzip, openssl, python3 ...) from tests.

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qorv::test {

struct CommandResult {
  int exit_code = -1;   // exit status, or -1 when the program could not be run or was killed
  std::string out;      // standard output
};

// Runs argv[0] found on PATH, never through a shell. `input` is written to its standard input.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {});

// True when the program is on PATH.
bool have_program(const std::string& name);

// Writes `data` to `path`, making its missing folders as create_folders does; a file it makes is
// 0644 and one that was there keeps its mode, whatever the test's umask.
void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);

// The longest a test waits for an event of a process or thread it started (that a server listens,
// that a program is ready): the test's own limit less the time to say what hung. Only a hung or
// dead process takes that long; one slowed by load takes whatever it takes and the test passes.
std::chrono::milliseconds hung_bound();
// The same in milliseconds, for the waits that take an int.
inline int hung_ms() { return static_cast<int>(hung_bound().count()); }

// Starts argv[0] (a path) as posix_spawn does, for a test that then waits for it to be ready.
// Under QORV_TEST_STOP_AT_START the process stops itself before it runs its program, so that a
// test can hold it stopped for as long as it likes (stopped_children) and then continue it.
// Its environment is `envp`, this process's when null. Throws std::runtime_error naming `what`
// when it cannot be started.
pid_t spawn_awaited(const std::string& what, const std::vector<std::string>& argv,
                    const posix_spawn_file_actions_t* actions = nullptr, char* const* envp = nullptr);

// The processes this process started that are stopped now (by SIGSTOP or by spawn_awaited).
std::vector<pid_t> stopped_children();

// Called first in a forked child that a test waits for: under QORV_TEST_STOP_AT_START the child
// leads a group of its own and stops itself, as spawn_awaited's starts do; otherwise nothing.
void stop_if_held();

// Waits until `file` exists, the mark a process writes once it is ready: false only when none came
// within hung_bound().
bool wait_for_file(const std::filesystem::path& file);

// Waits up to `bound` for the child `pid` to end and reaps it: its exit code, -1 when a signal
// ended it, -2 when it still ran at the bound (it is then killed and reaped).
int wait_for_child(pid_t pid, std::chrono::milliseconds bound = hung_bound());

// Until `done`, holds each child of this process seen stopped (stopped_children) for `hold` from
// when it was first seen, then continues it: the processes awaited, slowed past a wait's old bound.
// Those still held when `done` holds are continued then. The children held.
std::vector<pid_t> hold_stopped_children(const std::function<bool()>& done, std::chrono::milliseconds hold);

}  // namespace qorv::test
