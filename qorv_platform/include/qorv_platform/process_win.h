#pragma once
// One program to run: executable, arguments, working folder, extra environment and, optionally,
// pipes for its standard streams. Started from this process (spawn) or, from a service, in the
// active console session as that session's user (spawnFromSystemAsCurrentUser); then waited for.
// A Process is used by one thread at a time and launched at most once. A privileged process
// starts only a checked program (checked_program.h): then the opened file that was checked is
// what runs, never whatever its path names at the start.
//
//   auto process = std::make_shared<Process>("C:\\Tools\\setup.exe");
//   process->addArgument("/s");
//   if (process->spawn(false, {}) && process->wait()) code = process->exitCode();

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <windows.h>

#include "qorv_platform/checked_program.h"

namespace qorv::platform {

// An anonymous pipe carrying one standard stream (0 input, 1 output, 2 error). End 0 reads,
// end 1 writes. Both ends close with the channel.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  static std::shared_ptr<Channel> create(std::uint8_t stream) { return std::make_shared<Channel>(stream); }
  explicit Channel(std::uint8_t stream);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  HANDLE handle(std::uint8_t end) const { return ends_[end & 1]; }
  bool isOpen(std::uint8_t end) const { return ends_[end & 1] != INVALID_HANDLE_VALUE; }
  // True when the end was open and is closed now.
  bool close(std::uint8_t end);
  std::uint8_t stream() const { return stream_; }

 private:
  HANDLE ends_[2] = {INVALID_HANDLE_VALUE, nullptr};
  std::uint8_t stream_;
};

class Process : public std::enable_shared_from_this<Process> {
 public:
  using Environment = std::unordered_map<std::string, std::string>;

  explicit Process(std::string executable);
  // The checked program: its path is the executable shown, its opened file what starts.
  explicit Process(std::shared_ptr<const checked_program> program);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void addArgument(std::string&& argument) { arguments_.push_back(std::move(argument)); }
  void addArgument(const std::string& argument) { arguments_.push_back(argument); }
  void setExecutable(std::string&& executable) {
    executable_ = std::move(executable);
    program_.reset();
  }
  // The checked program to start in place of the executable named so far.
  void setProgram(std::shared_ptr<const checked_program> program) {
    executable_ = program ? program->path() : std::string();
    program_ = std::move(program);
  }
  const std::string& executable() const { return executable_; }
  // Extra variables for the child; they win over inherited ones of the same name.
  void setEnvironmentVariable(const std::string& name, const std::string& value) { environment_[name] = value; }

  // The quoted executable, then each argument quoted by the platform's command-line rules, so
  // that the child's splitter gives back exactly the arguments added.
  std::string buildCommandLine() const;
  // `streams`: the standard streams (0, 1, 2) that get a pipe; the parent keeps its ends in
  // channel(stream).
  bool spawn(bool detached, const std::vector<std::uint8_t>& streams);
  // From a service: in the active console session, as the user logged on there, with that
  // user's environment. False (and a log line) when nobody is logged on.
  bool spawnFromSystemAsCurrentUser(bool detached);
  // Waits without limit; false (exit code -1) when the wait fails or nothing was launched.
  bool wait();
  // Waits at most `milliseconds` (INFINITE: without limit); false (exit code -1) when the program
  // has not ended by then, the wait fails or nothing was launched.
  bool waitFor(DWORD milliseconds);
  std::int32_t exitCode() const { return exit_code_; }
  std::shared_ptr<Channel> channel(std::uint8_t stream) const { return channels_[stream % 3]; }

  // The block for a launch: the token's environment (or, without a token and with variables of
  // its own, this process's), overlaid by the Process's own variables. "" when there is nothing
  // to pass (the child inherits this process's environment).
  std::wstring buildEnvironment(HANDLE token);
  static Environment getEnvironmentVariables();
  // Entries of a NUL-separated block whose names start with `prefix`; a name seen twice keeps its
  // first value; hidden ("=C:=...") and malformed entries are skipped.
  static Environment parseEnvironment(const wchar_t* block, const std::string& prefix);

 private:
  Environment environment_;
  std::vector<std::string> arguments_;
  std::string working_directory_;  // empty: the child starts in the caller's folder
  std::string executable_;
  std::shared_ptr<const checked_program> program_;
  std::shared_ptr<Channel> channels_[3];
  PROCESS_INFORMATION info_{};
  std::int32_t exit_code_ = -1;
};

}  // namespace qorv::platform
