// The machine root: the one folder under which Windows's machine-wide state lives.
#include "winapi/machine_root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "descriptors/descriptor.h"
#include "held_folders.h"
#include "root_paths.h"
#include "text.h"
#include "user_database.h"
#include "winapi/security_descriptor.h"

namespace qorv::winapi {
namespace {

using nlohmann::json;
using detail::from_utf8;
using detail::to_utf8;

std::string linux_user_name() {
  if (auto entry = detail::user_entry(getuid()); entry && !entry->name.empty()) return entry->name;
  if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') return user;
  return "user";
}

// Identity numbers of the defaults derive from the root's path, so a file that leaves them out
// reads the same every time and two roots differ.
std::uint32_t derived_u32(const std::string& seed, std::uint32_t salt) {
  std::uint32_t h = 2166136261u ^ salt;
  for (unsigned char c : seed) h = (h ^ c) * 16777619u;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h;
}

std::wstring wstr(const json& j, const char* key, const std::wstring& fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fallback;
  return from_utf8(it->get<std::string>());
}

template <typename T>
T num(const json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return fallback;
  return it->get<T>();
}

bool flag(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

json to_json(const MachineInfo& info) {
  json users = json::array();
  for (const auto& u : info.users) {
    users.push_back({{"name", to_utf8(u.name)},
                     {"domain", to_utf8(u.domain)},
                     {"sid", to_utf8(u.sid)},
                     {"uid", u.uid},
                     {"profile", to_utf8(u.profile)}});
  }
  return json{{"computer_name", to_utf8(info.computer_name)},
              {"os", {{"major", info.os_major},
                      {"minor", info.os_minor},
                      {"build", info.os_build},
                      {"ubr", info.os_ubr},
                      {"product_name", to_utf8(info.os_product_name)}}},
              {"volume_serial", info.volume_serial},
              {"region", {{"geo_name", to_utf8(info.region)}, {"geo_id", info.geo_id}}},
              {"users", users},
              {"console_session", {{"id", info.console_session}, {"user", to_utf8(info.console_user)}}},
              {"process", {{"user", to_utf8(info.process_user)},
                           {"session", info.process_session},
                           {"elevated", info.elevated},
                           {"service", info.service}}}};
}

MachineInfo from_json(const json& j, const MachineInfo& d) {
  if (!j.is_object()) throw std::runtime_error("machine.json: not a JSON object");
  MachineInfo info = d;
  info.computer_name = wstr(j, "computer_name", d.computer_name);
  if (auto os = j.find("os"); os != j.end() && os->is_object()) {
    info.os_major = num(*os, "major", d.os_major);
    info.os_minor = num(*os, "minor", d.os_minor);
    info.os_build = num(*os, "build", d.os_build);
    info.os_ubr = num(*os, "ubr", d.os_ubr);
    info.os_product_name = wstr(*os, "product_name", d.os_product_name);
  }
  info.volume_serial = num(j, "volume_serial", d.volume_serial);
  if (auto r = j.find("region"); r != j.end() && r->is_object()) {
    info.region = wstr(*r, "geo_name", d.region);
    info.geo_id = num(*r, "geo_id", d.geo_id);
  }
  if (auto us = j.find("users"); us != j.end() && us->is_array()) {
    info.users.clear();
    for (const auto& u : *us) {
      if (!u.is_object()) continue;
      MachineUser user;
      user.name = wstr(u, "name", L"");
      user.domain = wstr(u, "domain", info.computer_name);
      user.sid = wstr(u, "sid", L"");
      user.uid = num<std::int64_t>(u, "uid", -1);
      user.profile = wstr(u, "profile", user.name.empty() ? L"" : L"C:\\Users\\" + user.name);
      if (user.name.empty() || user.sid.empty()) continue;
      info.users.push_back(std::move(user));
    }
  }
  if (auto c = j.find("console_session"); c != j.end() && c->is_object()) {
    info.console_session = num(*c, "id", d.console_session);
    info.console_user = wstr(*c, "user", d.console_user);
  }
  if (auto p = j.find("process"); p != j.end() && p->is_object()) {
    info.process_user = wstr(*p, "user", d.process_user);
    info.process_session = num(*p, "session", d.process_session);
    info.elevated = flag(*p, "elevated", d.elevated);
    info.service = flag(*p, "service", d.service);
  }
  return info;
}

// Writes the whole text to a temporary beside `target` and renames it into place. On any failure
// (a full disk, for one) the temporary is removed and the error says why.
void write_atomically(const std::filesystem::path& target, const std::string& text) {
  std::filesystem::path tmp = target;
  tmp += ".tmp." + std::to_string(getpid());
  descriptors::descriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(errno));
  int error = 0;
  for (size_t done = 0; done < text.size() && error == 0;) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n == 0) error = EIO;
    else if (errno != EINTR) error = errno;
  }
  if (!fd.close() && error == 0) error = errno;
  if (error == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(error));
  }
}

// Serialises first-use creation between processes, so two of them never write different defaults.
class RootLock {
 public:
  explicit RootLock(const std::filesystem::path& root)
      : fd_(::open((root / ".machine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_) ::flock(fd_.get(), LOCK_EX);
  }

 private:
  // Closing it lets the next process in.
  descriptors::descriptor fd_;
};

}  // namespace

namespace {

constexpr const char* kRootBelowHome = ".local/state/qorv/machine";

// The variable that names the root now and its value, without building the path.
struct RootSource {
  bool from_home = false;
  const char* value = nullptr;  // null: neither variable is set
};

RootSource root_source() {
  if (const char* env = std::getenv("QORV_MACHINE_ROOT"); env != nullptr && *env != '\0') return {false, env};
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return {true, home};
  return {};
}

std::filesystem::path root_from_environment() {
  const RootSource source = root_source();
  if (source.value == nullptr) throw std::runtime_error("no machine root: neither QORV_MACHINE_ROOT nor HOME is set");
  if (source.from_home) return std::filesystem::path(source.value) / kRootBelowHome;
  return source.value;
}

// Creates and removes a file in `folder`: permission bits alone do not tell, since root ignores them
// while a read-only mount or an immutable folder still refuses it.
int probe_write(const std::filesystem::path& folder) {
  std::string name = (folder / ".write-probe-XXXXXX").string();
  if (!descriptors::descriptor(::mkstemp(name.data()))) return errno;
  ::unlink(name.c_str());
  return 0;
}

}  // namespace

namespace detail {

std::filesystem::path program_data_folder(const std::filesystem::path& root) {
  const std::filesystem::path drive = root / "drive_c";
  const std::filesystem::path folder = drive / "ProgramData";
  // Drive C: and its ProgramData always exist on the platform.
  ::mkdir(drive.c_str(), 0755);
  descriptors::descriptor fd(::open(drive.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return folder;
  ::mkdirat(fd.get(), "ProgramData", 0755);
  fd = descriptors::descriptor(::openat(fd.get(), "ProgramData", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return folder;
  // Its access list lets every user make a folder there and gives each maker alone the rights on
  // what she made: in mode bits, open to all and sticky. Only the folder's owner can set them.
  struct stat st {};
  const bool set = ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() &&
                   (st.st_mode & 07777) != kProgramDataMode && ::fchmod(fd.get(), kProgramDataMode) == 0;
  fd.reset();
  if (set) descriptor_copy_follows_folder(folder.string());
  return folder;
}

}  // namespace detail

std::filesystem::path machine_root() {
  std::filesystem::path root = root_from_environment();
  // Every call of the stand-in asks for the root; the folder is checked (and made) once per value.
  static std::mutex mutex;
  static std::string checked;
  {
    std::lock_guard lock(mutex);
    if (checked == root.native()) return root;
  }
  // The root is the anchor every held walk starts from, made by its path: the folders above it are
  // its owner's choice (the variable names them), not the machine's.
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (!std::filesystem::is_directory(root, ec))
    throw std::runtime_error("machine root is not a folder: " + root.string());
  detail::program_data_folder(root);
  std::lock_guard lock(mutex);
  checked = root.native();
  return root;
}

namespace detail {

std::shared_ptr<const RootPaths> current_root_paths() {
  // Asked on every registry call: while the variable holds the value seen last, its paths are
  // reused without building or checking anything again.
  static std::mutex mutex;
  static bool cached_from_home = false;
  static std::string cached_value;
  static std::shared_ptr<const RootPaths> cached;
  const RootSource source = root_source();
  if (source.value != nullptr) {
    std::lock_guard lock(mutex);
    if (cached && cached_from_home == source.from_home && cached_value == source.value) return cached;
  }
  auto paths = std::make_shared<RootPaths>();
  paths->root = machine_root();
  paths->machine_json = (paths->root / "machine.json").string();
  paths->registry_db = (paths->root / "registry.db").string();
  std::lock_guard lock(mutex);
  cached_from_home = source.from_home;
  cached_value = source.value;
  cached = std::move(paths);
  return cached;
}

std::filesystem::path shared_folder(const std::string& relative) {
  std::filesystem::path folder = machine_root();
  for (const auto& part : std::filesystem::path(relative)) {
    folder /= part;
    // A umask that lets the group write (0002) must not reach these folders, nor one that hides
    // them from the users whose objects they hold.
    if (::mkdir(folder.c_str(), 0755) != 0) continue;
    if (const descriptors::descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); fd)
      ::fchmod(fd.get(), 0755);
  }
  return folder;
}

}  // namespace detail

std::string machine_root_problem() {
  std::filesystem::path root;
  try {
    root = root_from_environment();
  } catch (const std::exception& e) {
    return std::string(e.what()) + ": set QORV_MACHINE_ROOT to a folder";
  }
  const std::string fix = "; set QORV_MACHINE_ROOT to another folder, or ";
  // Linux takes paths of at most 4095 bytes; below the root come a drive folder and a Windows path
  // of up to 260 characters (up to 3 bytes each), so a longer root fails somewhere deep in a run.
  constexpr size_t kRootBytesMax = 4095 - 16 - 260 * 3;
  if (root.native().size() > kRootBytesMax)
    return "the machine root path is " + std::to_string(root.native().size()) + " bytes long, paths below it " +
           "would pass Linux's limit of 4095; set QORV_MACHINE_ROOT to a folder of at most " +
           std::to_string(kRootBytesMax) + " bytes";
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return "cannot create the machine root " + root.string() + " (" + ec.message() + ")" + fix +
                   "create it yourself";
  } else if (!S_ISDIR(st.st_mode)) {
    return "the machine root " + root.string() + " is not a folder" + fix + "move that file away";
  }
  // The folders every run writes in, where they exist already.
  for (const char* sub : {"", "objects", "drive_c", "trust"}) {
    const std::filesystem::path folder = *sub ? root / sub : root;
    if (*sub && ::stat(folder.c_str(), &st) != 0) continue;
    if (const int error = probe_write(folder); error != 0)
      return "the machine root " + root.string() + " is not writable (" + folder.string() + ": " +
             std::generic_category().message(error) + ")" + fix + "make it writable";
  }
  const std::filesystem::path registry = root / "registry.db";
  if (::stat(registry.c_str(), &st) == 0) {
    if (!descriptors::descriptor(::open(registry.c_str(), O_RDWR | O_CLOEXEC)))
      return "the machine root's registry " + registry.string() + " is not writable (" +
             std::generic_category().message(errno) + ")" + fix + "make it writable";
  }
  return {};
}

std::filesystem::path machine_path(const std::string& relative, bool create) {
  std::filesystem::path p = machine_root() / relative;
  // Below the shared ProgramData another user may have made a name on the way first.
  if (create) detail::make_machine_folder(p, detail::NotOurs::move_aside);
  return p;
}

const MachineUser* MachineInfo::find_user_by_name(std::wstring_view name) const {
  if (name.empty()) return nullptr;
  for (const auto& u : users)
    if (detail::iequals(u.name, name)) return &u;
  return nullptr;
}

const MachineUser* MachineInfo::find_user_by_sid(std::wstring_view sid) const {
  for (const auto& u : users)
    if (detail::iequals(u.sid, sid)) return &u;
  return nullptr;
}

const MachineUser* MachineInfo::find_user_by_uid(std::int64_t uid) const {
  if (uid < 0) return nullptr;
  for (const auto& u : users)
    if (u.uid == uid) return &u;
  return nullptr;
}

MachineInfo default_machine_info() {
  const std::string seed = machine_root().string();
  auto derive = [&seed](std::uint32_t salt) { return derived_u32(seed, salt); };
  MachineInfo info;
  info.computer_name = L"QORV-PC";
  info.os_product_name = L"Windows 10 Pro";
  info.volume_serial = derive(1);
  info.region = L"US";
  info.geo_id = 244;
  MachineUser system{L"SYSTEM", L"NT AUTHORITY", L"S-1-5-18", -1,
                     L"C:\\Windows\\system32\\config\\systemprofile"};
  const std::wstring name = from_utf8(linux_user_name());
  std::wstring sid = L"S-1-5-21-" + std::to_wstring(derive(2) & 0x7FFFFFFF) + L"-" +
                     std::to_wstring(derive(3) & 0x7FFFFFFF) + L"-" +
                     std::to_wstring(derive(4) & 0x7FFFFFFF) + L"-1001";
  MachineUser user{name, info.computer_name, sid, static_cast<std::int64_t>(getuid()),
                   L"C:\\Users\\" + name};
  if (getuid() == 0) system.uid = 0;
  info.users = {system, user};
  info.console_session = 1;
  info.console_user = name;
  info.process_user = name;
  info.process_session = 1;
  info.elevated = true;
  info.service = false;
  return info;
}

namespace {

// Far more than any machine's description holds: a larger file is refused, not read into memory.
constexpr size_t kMachineJsonLimit = 1 << 20;

}  // namespace

namespace detail {

bool nothing_at(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
}

std::string read_root_file(const std::filesystem::path& file, std::size_t limit) {
  descriptors::descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
  std::string text;
  std::string why;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) why = "not a regular file";
  char buffer[8192];
  while (why.empty()) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
    if (n == 0) break;
    if (n < 0 && errno != EINTR) why = std::strerror(errno);
    if (text.size() > limit) why = "larger than " + std::to_string(limit) + " bytes";
  }
  fd.reset();
  if (!why.empty()) throw std::runtime_error("cannot read " + file.string() + ": " + why);
  return text;
}

}  // namespace detail

std::string machine_json_text() { return detail::read_root_file(machine_root() / "machine.json", kMachineJsonLimit); }

MachineInfo load_machine_info() {
  const std::filesystem::path root = machine_root();
  const std::filesystem::path file = root / "machine.json";
  if (detail::nothing_at(file)) {
    RootLock lock(root);
    if (detail::nothing_at(file)) {
      MachineInfo info = default_machine_info();
      write_atomically(file, to_json(info).dump(2) + "\n");
      return info;
    }
  }
  json j = json::parse(detail::read_root_file(file, kMachineJsonLimit), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) throw std::runtime_error("machine.json is not valid JSON: " + file.string());
  MachineInfo defaults = default_machine_info();
  return from_json(j, defaults);
}

void save_machine_info(const MachineInfo& info) {
  const std::filesystem::path root = machine_root();
  RootLock lock(root);
  write_atomically(root / "machine.json", to_json(info).dump(2) + "\n");
}

namespace {

// What tells that machine.json changed: another file put in its place, or the same one written.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileStamp& other) const {
    return dev == other.dev && ino == other.ino && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
           mtime.tv_nsec == other.mtime.tv_nsec;
  }
};

std::optional<FileStamp> stamp_of(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

}  // namespace

std::shared_ptr<const MachineInfo> current_machine_info() {
  static std::mutex mutex;
  static std::shared_ptr<const MachineInfo> cached;
  // Held so that the root's object, compared by address, is never another root's.
  static std::shared_ptr<const detail::RootPaths> cached_root;
  static std::optional<FileStamp> cached_stamp;
  std::shared_ptr<const detail::RootPaths> root = detail::current_root_paths();
  std::optional<FileStamp> stamp = stamp_of(root->machine_json);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (cached && stamp && root == cached_root && stamp == cached_stamp) return cached;
  }
  auto info = std::make_shared<const MachineInfo>(load_machine_info());
  if (!stamp) stamp = stamp_of(root->machine_json);  // written with the defaults just now
  std::lock_guard<std::mutex> lock(mutex);
  cached = info;
  cached_root = std::move(root);
  cached_stamp = stamp;
  return info;
}

}  // namespace qorv::winapi
