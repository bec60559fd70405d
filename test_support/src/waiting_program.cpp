/*
 * Starts a program whose standard input is a pipe that nobody writes to, so one that reads a line
 * stays alive until the test lets go. Closing writer_ gives it end of file; the destructor closes
 * it and then kills and reaps what is left. A test can end the program with end_unreaped, look at
 * it as a zombie, and collect it with reap.
 */
#include "test_support/waiting_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "test_support/command.h"
#include "test_support/eventually.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"

extern char** environ;

namespace qorv::test {

void write_waiting_script(const std::filesystem::path& path) {
  create_folders(path.parent_path());
  write_file(path.string(), "#!/bin/sh\nread line\n");
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

WaitingProgram::WaitingProgram(const std::filesystem::path& program, const std::string& root,
                               const std::filesystem::path& folder, bool other_user) {
  std::vector<std::string> environment;
  // The inherited machine root is left out, so an empty root starts the program with none set.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).rfind("QORV_MACHINE_ROOT=", 0) != 0) environment.emplace_back(*e);
  if (!root.empty()) environment.push_back("QORV_MACHINE_ROOT=" + root);
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, which must not grow from here on, or they
  // would dangle.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  int input[2];
  // Close-on-exec keeps both pipe ends out of the new program. Only the copy that dup2 makes as
  // descriptor 0 survives, so the program holds no writer that would keep its own input open.
  if (::pipe2(input, O_CLOEXEC) != 0) return;
  writer_ = input[1];
  if (other_user) {
    pid_ = start_as_second_user([&] {
      if ((!folder.empty() && ::chdir(folder.c_str()) != 0) || ::dup2(input[0], 0) != 0) return 126;
      ::execve(path.c_str(), argv, envp.data());
      return 127;
    });
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    try {
      pid_ = spawn_awaited(path, {path}, &actions, envp.data());
    } catch (const std::runtime_error&) {
      // A failed start is kept as -1, which the methods below answer with false or -1.
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ::close(input[0]);
}

WaitingProgram::~WaitingProgram() {
  if (writer_ >= 0) ::close(writer_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool WaitingProgram::wait_until_named(const std::string& name) const {
  if (pid_ <= 0) return false;
  // The kernel names the process before it lays out the new program's arguments: until then its
  // command line reads empty, and an image read from a script's arguments finds only the interpreter.
  // An ended one has none any more.
  const std::string proc = "/proc/" + std::to_string(pid_) + "/";
  return eventually([&] {
    std::ifstream comm(proc + "comm");
    std::string named;
    if (!std::getline(comm, named) || named != name) return false;
    std::ifstream cmdline(proc + "cmdline");
    if (cmdline.get() != std::ifstream::traits_type::eof()) return true;
    std::ifstream stat(proc + "stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself contain one, so the last closes it: in 12 (a) b) Z the
    // state is Z, a zombie.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && line.compare(close, 3, ") Z") == 0;
  });
}

bool WaitingProgram::end_unreaped() {
  if (pid_ <= 0) return false;
  ::close(writer_);
  writer_ = -1;
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the zombie, so its pid stays taken until reap or the
  // destructor collects it.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
}

int WaitingProgram::reap() {
  int status = -1;
  if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;  // gone: its number may now be another's
  return status;
}

}  // namespace qorv::test
