// Which processes of the host are one machine root's.
#include "machine_processes.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <charconv>

#include "descriptors/descriptor.h"
#include "process_image.h"

namespace qorv::winapi::detail {
namespace {

constexpr std::string_view kRootVariable = "QORV_MACHINE_ROOT=";
// An environment is at most a few pages; past this one the variable is not looked for, and the
// process is taken for no root's rather than read without end.
constexpr std::size_t kEnvironmentCap = 1u << 20;
// Ended processes whose parent has ended too are few; the walk up stops here all the same.
constexpr int kParentDepth = 8;

// The path made absolute against `base` and lexically normal, without a trailing separator.
std::string normal(const std::string& path, const std::string& base) {
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::path(base) / p;
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

template <typename T>
bool number(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool parse_stat_line(std::string_view line, ProcessStat& stat) {
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open || close + 1 >= line.size() ||
      line[close + 1] != ' ')
    return false;
  // After the name: state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice num_threads ...
  std::vector<std::string_view> fields;
  for (std::size_t start = close + 2; start < line.size();) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  if (fields.size() < 18 || fields[0].size() != 1 || !std::isalpha(static_cast<unsigned char>(fields[0][0]))) return false;
  ProcessStat parsed;
  parsed.state = fields[0][0];
  std::string_view threads = fields[17];
  while (!threads.empty() && threads.back() == '\n') threads.remove_suffix(1);
  if (!number(fields[1], parsed.parent) || !number(threads, parsed.threads)) return false;
  parsed.comm = std::string(line.substr(open + 1, close - open - 1));
  stat = std::move(parsed);
  return true;
}

std::optional<std::string> machine_root_in_environment(std::string_view environment) {
  for (std::size_t start = 0; start < environment.size();) {
    std::size_t end = environment.find('\0', start);
    if (end == std::string_view::npos) end = environment.size();
    const std::string_view entry = environment.substr(start, end - start);
    if (entry.substr(0, kRootVariable.size()) == kRootVariable) {
      const std::string_view value = entry.substr(kRootVariable.size());
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool read_small_file_at(int folder, const char* name, std::size_t cap, std::string& bytes) {
  const descriptors::descriptor fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > cap) return false;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  bytes = std::move(text);
  return true;
}

bool read_environment_at(int proc, std::string& environment) {
  return read_small_file_at(proc, "environ", kEnvironmentCap, environment);
}

MachineProcesses::MachineProcesses(const std::filesystem::path& root) : self_(::getpid()) {
  std::string cwd = "/";
  if (char* here = ::getcwd(nullptr, 0)) {
    cwd = here;
    ::free(here);
  }
  spellings_.push_back(normal(root.string(), cwd));
  if (char* real = ::realpath(spellings_.front().c_str(), nullptr)) {
    if (spellings_.front() != real) spellings_.push_back(real);
    ::free(real);
  }
}

bool MachineProcesses::holds(int proc, pid_t pid, const ProcessStat& stat, const std::string* environment) {
  if (pid == self_) return true;
  // Its environment and image are gone: it is the one its parent must still reap.
  if (stat.state == 'Z') return holds_parent(stat.parent, 0);
  return environment != nullptr && holds_running(proc, *environment);
}

bool MachineProcesses::rules_out(int proc, pid_t pid, const std::string& environment) {
  // An ended process has no environment left (it reads empty, or not at all) and goes with its
  // parent: only its stat line tells it from a running one.
  if (pid == self_ || environment.empty()) return false;
  return !holds_running(proc, environment);
}

bool MachineProcesses::holds_running(int proc, const std::string& environment) {
  if (auto named = machine_root_in_environment(environment)) return is_root(proc, *named);
  std::string image;
  return linux_image_path_at(proc, image) == ERROR_SUCCESS && below_a_drive(image);
}

bool MachineProcesses::holds_parent(pid_t parent, int depth) {
  if (parent <= 0 || depth >= kParentDepth) return false;
  if (auto known = parents_.find(parent); known != parents_.end()) return known->second;
  bool holds_it = false;
  const descriptors::descriptor proc(
      ::open(("/proc/" + std::to_string(parent)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string line;
  ProcessStat stat;
  std::string environment;
  if (proc && read_small_file_at(proc.get(), "stat", 4096, line) && parse_stat_line(line, stat))
    holds_it = stat.state == 'Z' ? holds_parent(stat.parent, depth + 1)
                                 : holds(proc.get(), parent, stat,
                                         read_environment_at(proc.get(), environment) ? &environment : nullptr);
  parents_[parent] = holds_it;
  return holds_it;
}

bool MachineProcesses::is_root(int proc, const std::string& value) const {
  // Compared as text, never looked up: the path is the other process's, and may lead through
  // folders another user writes. A relative root stands below that process's working folder.
  std::string cwd = "/";
  if (value.front() != '/') {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlinkat(proc, "cwd", buffer, sizeof(buffer));
    if (n <= 0) return false;
    cwd.assign(buffer, static_cast<std::size_t>(n));
  }
  const std::string named = normal(value, cwd);
  return std::find(spellings_.begin(), spellings_.end(), named) != spellings_.end();
}

bool MachineProcesses::below_a_drive(const std::string& image) const {
  const std::string path = normal(image, "/");
  for (const std::string& spelling : spellings_) {
    const std::string drives = (spelling == "/" ? "" : spelling) + "/drive_";
    // "<root>/drive_<letter>/..."
    if (path.size() > drives.size() + 2 && path.compare(0, drives.size(), drives) == 0 &&
        path[drives.size()] >= 'a' && path[drives.size()] <= 'z' && path[drives.size() + 1] == '/')
      return true;
  }
  return false;
}

}  // namespace qorv::winapi::detail
