// The executable of a running process, from /proc.
#include "process_image.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "winapi/errors.h"

namespace qorv::winapi::detail {
namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

DWORD linux_image_path(pid_t pid, std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char buffer[PATH_MAX];
  ssize_t n = ::readlink((proc + "/exe").c_str(), buffer, sizeof(buffer) - 1);
  if (n < 0) {
    if (errno == ENOENT && ::access(proc.c_str(), F_OK) != 0) return ERROR_INVALID_PARAMETER;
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
  std::string comm = read_all(proc + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (comm.empty() || base_name(exe).rfind(comm, 0) == 0) return ERROR_SUCCESS;
  std::string cmdline = read_all(proc + "/cmdline");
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
