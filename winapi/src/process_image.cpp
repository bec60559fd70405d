// The executable of a running process, from /proc.
#include "process_image.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "descriptors/descriptor.h"
#include "machine_processes.h"
#include "winapi/errors.h"

namespace qorv::winapi::detail {
namespace {

// What a /proc file of the process holds (a command line is at most a few pages).
std::string read_all_at(int proc, const char* name) {
  std::string bytes;
  return read_small_file_at(proc, name, 1u << 20, bytes) ? bytes : std::string();
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

DWORD linux_image_path(pid_t pid, std::string& path) {
  const descriptors::descriptor proc(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return errno == ENOENT ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED;
  return linux_image_path_at(proc.get(), path);
}

DWORD linux_image_path_at(int proc, std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlinkat(proc, "exe", buffer, sizeof(buffer) - 1);
  if (n < 0) {
    // A reaped process's files can no longer be opened; a hidden or an unreaped one's still can.
    if (!descriptors::descriptor(::openat(proc, "stat", O_RDONLY | O_CLOEXEC))) return ERROR_INVALID_PARAMETER;
    return ERROR_ACCESS_DENIED;
  }
  std::string exe(buffer, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  path = exe;
  // A script started through "#!" runs its interpreter, with the script as the next argument; the
  // kernel names the process after the script. That name is the evidence: the argument is never
  // looked up, as it may lead through folders another user writes (any process's is read here).
  std::string comm = read_all_at(proc, "comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (comm.empty() || base_name(exe).rfind(comm, 0) == 0) return ERROR_SUCCESS;
  std::string cmdline = read_all_at(proc, "cmdline");
  std::vector<std::string> args;
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 1; i < args.size() && i <= 2; ++i) {
    if (!args[i].empty() && args[i][0] == '/' && base_name(args[i]).rfind(comm, 0) == 0) {
      path = args[i];
      break;
    }
  }
  return ERROR_SUCCESS;
}

std::int64_t process_owner_uid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      std::int64_t uid = -1;
      fields >> uid;
      return uid;
    }
  }
  return -1;
}

}  // namespace qorv::winapi::detail
