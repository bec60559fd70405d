#pragma once
// Which processes of the Linux host are one machine root's. Many roots run on one host at once
// (each test, demo and user has its own), and each is a machine of its own: a snapshot of one
// lists only its processes, so a program of another root with the same name is never found.
//
// A process is the root's that its environment names in QORV_MACHINE_ROOT (the first entry, as
// getenv reads it) by the path this process gives the root or by the root's real path (made
// absolute against that process's working folder; never looked up). One whose environment names no root is the
// root's whose drive folder holds its image (a "#!" script's own file): the stand-in programs find
// their root by their own place. One that has ended and is not yet reaped (its environment and
// image gone) goes with its parent. One whose environment cannot be read (another user's, to a
// process that is not root) is no root's. This process is the root's it uses now.
//
// Made by one snapshot for the root of the moment and used on that thread only.
//
//   MachineProcesses machine(machine_root());
//   if (machine.holds(proc_folder, pid, stat, read ? &environment : nullptr)) ... list it
//
// Most of a host's processes are no root's, and their environment (or image) says so: a snapshot
// asks rules_out first and reads the stat line only of the processes it does not rule out.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorv::winapi::detail {

// The fields of a /proc/<pid>/stat line a snapshot keeps.
struct ProcessStat {
  pid_t parent = 0;
  char state = '?';
  std::uint32_t threads = 0;
  std::string comm;  // the kernel's name of the process (at most 15 bytes of its program's name)
};

// Parses a stat line. The name may hold any byte, spaces and ')' among them: it ends at the last
// ')'. False for a line that is not whole.
bool parse_stat_line(std::string_view line, ProcessStat& stat);

// QORV_MACHINE_ROOT's value in a process environment (entries each ended by a NUL, the last
// perhaps not), as getenv gives it: the first entry of that name. nullopt when there is none or
// it is empty (the process then takes its root from elsewhere).
std::optional<std::string> machine_root_in_environment(std::string_view environment);

// The bytes of `name` in the folder `folder`, at most `cap` of them; false when it cannot be read
// or holds more.
bool read_small_file_at(int folder, const char* name, std::size_t cap, std::string& bytes);

// The environment of the process whose /proc folder is `proc`, as holds reads it; false when it
// cannot be read (another user's, to a process that is not root) or is past the bound.
bool read_environment_at(int proc, std::string& environment);

class MachineProcesses {
 public:
  // `root`: the machine root whose processes are wanted, as this process names it.
  explicit MachineProcesses(const std::filesystem::path& root);

  // Whether process `pid` is the root's. `proc` is its /proc folder, opened (it stays the process
  // it was opened for even if the id is taken again meanwhile); `stat` its stat line's fields;
  // `environment` its environment as read_environment_at read it, null when it could not be read.
  bool holds(int proc, pid_t pid, const ProcessStat& stat, const std::string* environment);

  // True when process `pid` is running and no root's by `environment`, its environment as read: the
  // answer holds would give, without its stat line. False for this process and for an empty
  // environment (a kernel thread's, or an ended process's where it reads at all), which holds judges.
  bool rules_out(int proc, pid_t pid, const std::string& environment);

 private:
  // The judgement of a running process by its environment, or its image when that names no root.
  bool holds_running(int proc, const std::string& environment);

  bool holds_parent(pid_t parent, int depth);
  bool is_root(int proc, const std::string& value) const;
  bool below_a_drive(const std::string& image) const;

  std::vector<std::string> spellings_;  // the root made absolute, and its real path when it differs:
                                        // the kernel names images by the latter
  std::map<pid_t, bool> parents_;       // parents of ended processes, judged once
  pid_t self_;                          // this process, asked once
};

}  // namespace qorv::winapi::detail
