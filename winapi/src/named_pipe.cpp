// Named pipes over Unix domain sockets, and the peer-process queries of a pipe.

#include "winapi/named_pipe.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "descriptors/descriptor.h"
#include "handle_table.h"
#include "open_without_waiting.h"
#include "process_object.h"
#include "root_paths.h"
#include "text.h"
#include "winapi/machine_root.h"
#include "winapi/path_mapping.h"
#include "winapi/process.h"

using namespace qorv::winapi::detail;
using qorv::descriptors::descriptor;

namespace {

constexpr const char* kPipesFolder = "objects/pipes";
// Pipe names up to this many bytes name their socket file as they are; longer ones are hashed.
// Fixed, so that a socket's name never depends on the machine root: the fake updater service
// names its socket by the same rule.
constexpr size_t kPlainNameMax = 80;
constexpr DWORD kErrorGenFailure = 31;  // ERROR_GEN_FAILURE

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string fold_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string sha256_hex(const std::string& text, size_t digits) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  out.resize(digits);
  return out;
}

// The socket of one connected pipe end.
class PipeEnd : public Stream {
 public:
  explicit PipeEnd(descriptor fd) : Stream(std::move(fd), ObjectKind::pipe) {}
};

// The socket file's name inside the pipes folder.
std::string socket_leaf(const std::string& name) {
  const std::string folded = fold_ascii(name);
  const bool plain = !folded.empty() && folded != "." && folded != ".." && folded.find('/') == std::string::npos &&
                     folded.find('\0') == std::string::npos && folded.size() <= kPlainNameMax;
  return plain ? folded : "h-" + sha256_hex(folded, 40);
}

// A socket address holds 107 bytes of path, a machine root may be longer: the socket is reached
// through the descriptor of its folder, "/proc/self/fd/N/<leaf>", which is short for any folder.
sockaddr_un address_in_folder(int folder, const std::string& leaf) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + leaf;
  if (path.size() >= sizeof(address.sun_path)) throw std::length_error("socket name too long: " + leaf);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// True when the socket `leaf` of the opened pipes folder may be trusted as a pipe server: a
// socket (not a link), owned by root or by this process's user.
DWORD check_server_socket(int folder, const std::string& leaf) {
  struct stat st {};
  if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  if (!S_ISSOCK(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

HANDLE open_pipe(const std::string& name, DWORD flags, DWORD access) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  // The pipes folder is opened once and everything after acts on it: the socket checked is the
  // one connected to, whatever is renamed meanwhile.
  descriptor folder;
  try {
    folder.reset(::open(shared_folder(kPipesFolder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);  // no usable machine root
    return INVALID_HANDLE_VALUE;
  }
  if (!folder) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::string leaf = socket_leaf(name);
  if (DWORD error = check_server_socket(folder.get(), leaf); error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return INVALID_HANDLE_VALUE;
  }
  const sockaddr_un address = address_in_folder(folder.get(), leaf);
  int rc;
  while ((rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address))) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    switch (err) {
      case ENOENT:
      case ECONNREFUSED:  // a socket file left behind by a server that is gone
        SetLastError(ERROR_FILE_NOT_FOUND);
        break;
      case EAGAIN:
        SetLastError(ERROR_PIPE_BUSY);
        break;
      case EACCES:
      case EPERM:
        SetLastError(ERROR_ACCESS_DENIED);
        break;
      default:
        SetLastError(kErrorGenFailure);
    }
    return INVALID_HANDLE_VALUE;
  }
  // The file was checked before the connect; whoever listens on it now must pass the same test,
  // so a socket swapped in between, or one served by another user's process, is refused.
  ucred peer{};
  socklen_t peer_size = sizeof(peer);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 ||
      (peer.uid != 0 && peer.uid != ::geteuid())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Without FILE_FLAG_OVERLAPPED the handle does blocking transfers as the platform's would.
  if ((flags & FILE_FLAG_OVERLAPPED) == 0) {
    int fl = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return HandleTable::instance().insert(std::make_shared<PipeEnd>(std::move(fd)), access, 0);
}

HANDLE open_file(LPCSTR file_name, DWORD access, DWORD creation) {
  if ((access & ~(GENERIC_READ | SYNCHRONIZE)) != 0 || creation != OPEN_EXISTING) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  std::string path;
  try {
    path = qorv::winapi::to_linux_path(std::string_view(file_name));
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  descriptor fd = qorv::winapi::detail::open_without_waiting(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return HandleTable::instance().insert(std::make_shared<Stream>(std::move(fd), ObjectKind::file), access, 0);
}

std::shared_ptr<Stream> pipe_of(HANDLE pipe) {
  auto stream = std::dynamic_pointer_cast<PipeEnd>(HandleTable::instance().get(pipe));
  if (!stream) SetLastError(ERROR_INVALID_HANDLE);
  return stream;
}

pid_t pid_of_process_handle(HANDLE process) {
  if (process == INVALID_HANDLE_VALUE) return ::getpid();
  if (auto object = std::dynamic_pointer_cast<Process>(HandleTable::instance().get(process)))
    return object->state()->pid;
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}

// Seconds since 1970 at which the system booted ("btime" of /proc/stat).
bool boot_time(long long& seconds) {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") return static_cast<bool>(in >> seconds);
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return false;
}

void put_filetime(LPFILETIME out, unsigned long long value) {
  if (out == nullptr) return;
  out->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFull);
  out->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

}  // namespace

namespace qorv::winapi {

std::string pipe_name_of_path(const std::string& path) {
  if (path.size() < 9) return {};
  if (!is_separator(path[0]) || !is_separator(path[1]) || path[2] != '.' || !is_separator(path[3])) return {};
  if (fold_ascii(path.substr(4, 4)) != "pipe" || !is_separator(path[8])) return {};
  return path.substr(9);
}

std::string pipe_socket_path(const std::string& name) {
  return detail::shared_folder(kPipesFolder).string() + "/" + socket_leaf(name);
}

int bind_socket_file(int fd, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  const descriptor folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return errno;
  sockaddr_un address;
  try {
    address = address_in_folder(folder.get(), leaf);
  } catch (const std::length_error&) {
    return ENAMETOOLONG;
  }
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
}

int pipe_descriptor(HANDLE pipe) {
  auto stream = pipe_of(pipe);
  return stream ? stream->fd() : -1;
}

}  // namespace qorv::winapi

HANDLE WINAPI CreateFileA(LPCSTR file_name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD creation, DWORD flags,
                          HANDLE) {
  if (file_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string path(file_name);
  const bool is_device =
      path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) && path[2] == '.' && is_separator(path[3]);
  if (is_device) {
    if (path.size() < 9 || fold_ascii(path.substr(4, 4)) != "pipe" || !is_separator(path[8])) {
      SetLastError(ERROR_FILE_NOT_FOUND);  // no other devices here
      return INVALID_HANDLE_VALUE;
    }
    if (creation != OPEN_EXISTING) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    return open_pipe(path.substr(9), flags, access);
  }
  return open_file(file_name, access, creation);
}

BOOL WINAPI WaitNamedPipeA(LPCSTR name, DWORD timeout_ms) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string pipe = qorv::winapi::pipe_name_of_path(name);
  if (pipe.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  std::string path;
  try {
    path = qorv::winapi::pipe_socket_path(pipe);
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  const auto wait = std::chrono::milliseconds(timeout_ms == NMPWAIT_USE_DEFAULT_WAIT ? 50 : timeout_ms);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    SetLastError(ERROR_FILE_NOT_FOUND);  // no server has created the pipe
    return FALSE;
  }
  // A socket cannot tell whether its server would take one more connection without making one,
  // so the wait gives the server a moment (10 ms, at most the time-out) to drain its backlog.
  std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, std::chrono::milliseconds(10)));
  return TRUE;
}

BOOL WINAPI GetNamedPipeServerProcessId(HANDLE pipe, PULONG server_process_id) {
  auto stream = pipe_of(pipe);
  if (!stream) return FALSE;
  if (server_process_id == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(stream->fd(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *server_process_id = static_cast<ULONG>(credentials.pid);
  return TRUE;
}

BOOL WINAPI GetNamedPipeClientProcessId(HANDLE pipe, PULONG client_process_id) {
  // Only client ends are opened here, so the client is this process.
  if (!pipe_of(pipe)) return FALSE;
  if (client_process_id == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *client_process_id = static_cast<ULONG>(::getpid());
  return TRUE;
}

BOOL WINAPI GetProcessTimes(HANDLE process, LPFILETIME creation, LPFILETIME exit, LPFILETIME kernel, LPFILETIME user) {
  const pid_t pid = pid_of_process_handle(process);
  if (pid <= 0) return FALSE;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) {
    SetLastError(ERROR_INVALID_PARAMETER);  // the process is gone
    return FALSE;
  }
  // Fields after the command name, which ends at the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0, start = 0;
  for (int index = 3; fields >> field; ++index) {  // field 3 is the state
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
    if (index == 22) {
      start = std::stoull(field);
      break;
    }
  }
  long long boot = 0;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot_time(boot) || ticks <= 0) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  constexpr unsigned long long kEpochDelta = 116444736000000000ull;  // 1601 to 1970 in 100 ns
  const unsigned long long per_tick = 10000000ull / static_cast<unsigned long long>(ticks);
  put_filetime(creation, kEpochDelta + static_cast<unsigned long long>(boot) * 10000000ull + start * per_tick);
  put_filetime(exit, 0);
  put_filetime(kernel, stime * per_tick);
  put_filetime(user, utime * per_tick);
  return TRUE;
}

BOOL WINAPI QueryFullProcessImageNameA(HANDLE process, DWORD flags, LPSTR name, PDWORD size) {
  if (name == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring wide(32768, L'\0');
  DWORD wide_size = static_cast<DWORD>(wide.size());
  if (!QueryFullProcessImageNameW(process, flags, wide.data(), &wide_size)) return FALSE;
  wide.resize(wide_size);
  const std::string narrow = to_utf8(wide);
  if (narrow.size() >= *size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(name, narrow.c_str(), narrow.size() + 1);
  *size = static_cast<DWORD>(narrow.size());
  return TRUE;
}
