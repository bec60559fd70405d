// Waits, named mutexes and events.
#include "winapi/sync.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "security_descriptor_value.h"
#include "descriptors/descriptor.h"
#include "handle_table.h"
#include "named_objects.h"
#include "root_paths.h"
#include "sid.h"
#include "text.h"
#include "token_object.h"
#include "winapi/machine_root.h"
#include "winapi/security_descriptor.h"

namespace qorv::winapi::detail {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline from a time-out in milliseconds; INFINITE never passes.
struct Deadline {
  explicit Deadline(DWORD ms) : infinite(ms == INFINITE), at(Clock::now() + std::chrono::milliseconds(ms)) {}
  bool passed() const { return !infinite && Clock::now() >= at; }
  // Remaining time, capped so that callers re-check regularly.
  std::chrono::nanoseconds remaining(std::chrono::nanoseconds cap) const {
    if (infinite) return cap;
    auto left = at - Clock::now();
    if (left < std::chrono::nanoseconds(0)) return std::chrono::nanoseconds(0);
    return std::min<std::chrono::nanoseconds>(left, cap);
  }
  bool infinite;
  Clock::time_point at;
};

std::string encode_name(std::wstring_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : to_utf8(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // Keep file names within the file system's limit: a long name keeps its start and a hash.
  if (out.size() > 180) {
    std::uint64_t h = 1469598103934665603ull;
    for (char c : out) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char tail[20];
    std::snprintf(tail, sizeof(tail), "~%016llx", static_cast<unsigned long long>(h));
    out = out.substr(0, 160) + tail;
  }
  return out;
}

int futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected, std::chrono::nanoseconds timeout) {
  timespec ts{static_cast<time_t>(timeout.count() / 1000000000), static_cast<long>(timeout.count() % 1000000000)};
  return static_cast<int>(syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, expected, &ts,
                                  nullptr, 0));
}

void futex_wake_all(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Takes an exclusive flock on `fd` before the deadline; false when it passed first.
bool flock_until(int fd, const Deadline& deadline) {
  auto pause = std::chrono::microseconds(200);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (deadline.passed()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, deadline.remaining(pause)));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
  return true;
}

bool same_file(int fd, const std::string& path) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

DWORD open_error(int e) {
  return e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED : e == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// How long a Create or Open call waits while another process creates or opens an object of the
// same name: an honest one holds the guard for a few system calls.
constexpr DWORD kGuardWaitMs = 2000;

// Holds the creation guard of one name while an object is created or opened. The guard file has
// its object's mode, so only a uid that may open the object can hold the name up, and then for at
// most kGuardWaitMs. A creator replaces the file: who got the lock of a replaced one tries again.
class GuardLock {
 public:
  explicit GuardLock(const std::string& path) {
    const Deadline deadline(kGuardWaitMs);
    for (;;) {
      fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd_) {
        error_ = open_error(errno) == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
        return;
      }
      if (!flock_until(fd_.get(), deadline)) {
        error_ = ERROR_TIMEOUT;
        break;
      }
      if (same_file(fd_.get(), path)) return;
    }
    fd_.reset();
  }
  DWORD error() const { return error_; }

 private:
  // Closing it lets the next creator in.
  descriptors::descriptor fd_;
  DWORD error_ = ERROR_SUCCESS;
};

// The presence of a named object across processes: each process with a handle holds a shared lock
// on the object's file. Whoever gets an exclusive lock finds no other holder: the object is gone.
struct Presence {
  descriptors::descriptor fd;
  // Opens the file of a live object; false, with errno set, when there is none or nobody holds it.
  bool open_live(const std::string& path) {
    fd.reset(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    const bool nobody = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    ::flock(fd.get(), LOCK_SH);
    if (nobody) errno = ENOENT;
    return !nobody;
  }
};

// A new file at `temporary`, to be renamed into place once complete, with `mode` whatever the
// umask. Whatever a process kept open of an earlier object's files then stays with that object.
descriptors::descriptor fresh_file(const std::string& temporary, mode_t mode) {
  ::unlink(temporary.c_str());  // left by a creator that died; the guard keeps out living ones
  descriptors::descriptor fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd && ::fchmod(fd.get(), mode) != 0) {
    fd.reset();
    ::unlink(temporary.c_str());
  }
  return fd;
}

// ---- events ----

class Event : public KernelObject {
 public:
  ObjectKind kind() const override { return ObjectKind::event; }

  // Unnamed: the state word lives in this object.
  Event(bool manual, bool initial) : manual_(manual), word_(&local_word_) { local_word_.store(initial ? 1 : 0); }

  // Named: the state lives in the mapped file, shared with other processes.
  Event(descriptors::descriptor fd, void* mapping) : fd_(std::move(fd)), mapping_(mapping) {
    auto* words = static_cast<std::atomic<std::uint32_t>*>(mapping);
    word_ = &words[0];
    manual_ = words[1].load() != 0;
  }

  ~Event() override {
    if (mapping_) ::munmap(mapping_, kMapBytes);
  }

  static constexpr size_t kMapBytes = 8;

  void set() {
    word_->store(1);
    futex_wake_all(word_);
  }
  void reset() { word_->store(0); }

  DWORD wait(DWORD ms) override {
    Deadline deadline(ms);
    for (;;) {
      std::uint32_t v = word_->load();
      if (v == 1) {
        if (manual_) return WAIT_OBJECT_0;
        if (word_->compare_exchange_strong(v, 0)) return WAIT_OBJECT_0;
        continue;
      }
      if (deadline.passed()) return WAIT_TIMEOUT;
      futex_wait(word_, 0, deadline.remaining(std::chrono::milliseconds(500)));
    }
  }

  // Takes the signal without waiting (for waits on several objects).
  bool try_take() { return wait(0) == WAIT_OBJECT_0; }
  // Whether a successful wait takes the signal (automatic reset).
  bool consumes() const { return !manual_; }

 private:
  bool manual_ = false;
  std::atomic<std::uint32_t> local_word_{0};
  std::atomic<std::uint32_t>* word_;
  descriptors::descriptor fd_;
  void* mapping_ = nullptr;
};

// ---- mutexes ----

class Mutex : public KernelObject {
 public:
  ObjectKind kind() const override { return ObjectKind::mutex; }
  Mutex() = default;
  explicit Mutex(descriptors::descriptor owner_fd) : owner_fd_(std::move(owner_fd)) {}

  DWORD wait(DWORD ms) override {
    Deadline deadline(ms);
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    if (owner_ == me && count_ > 0) {
      ++count_;
      return WAIT_OBJECT_0;
    }
    // First among the threads of this process, then among processes.
    while (owner_ != std::thread::id()) {
      if (deadline.infinite) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, deadline.at) == std::cv_status::timeout && owner_ != std::thread::id()) {
        return WAIT_TIMEOUT;
      }
    }
    owner_ = me;
    count_ = 0;
    lock.unlock();
    bool abandoned = false;
    if (owner_fd_) {
      if (!flock_until(owner_fd_.get(), deadline)) {
        lock.lock();
        owner_ = std::thread::id();
        cv_.notify_one();
        return WAIT_TIMEOUT;
      }
      // The marker says "held" when the last owner died without releasing.
      char marker = '0';
      if (::pread(owner_fd_.get(), &marker, 1, 0) == 1 && marker == '1') abandoned = true;
      marker = '1';
      (void)!::pwrite(owner_fd_.get(), &marker, 1, 0);
    }
    lock.lock();
    count_ = 1;
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }

  bool release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ != std::this_thread::get_id() || count_ == 0) return false;
    if (--count_ > 0) return true;
    if (owner_fd_) {
      char marker = '0';
      (void)!::pwrite(owner_fd_.get(), &marker, 1, 0);
      ::flock(owner_fd_.get(), LOCK_UN);
    }
    owner_ = std::thread::id();
    cv_.notify_one();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread::id owner_;
  int count_ = 0;
  descriptors::descriptor owner_fd_;
};

// A named object of this process: the object and its presence among processes.
struct NamedEntry {
  std::weak_ptr<KernelObject> object;
};

// Where a named object's files live (without suffix): its descriptor is <base>.sd.
struct NamedObject {
  std::string base_;
};

template <typename T>
struct Holder : T, NamedObject {
  template <typename... Args>
  explicit Holder(std::shared_ptr<Presence> presence, std::string base, Args&&... args)
      : T(std::forward<Args>(args)...), NamedObject{std::move(base)}, presence_(std::move(presence)) {}
  std::shared_ptr<Presence> presence_;
};

// ---- descriptors ----

// The descriptor of the creator, kept beside the object (readable by whoever may open it); none
// removes one an older object of the name left. Called by the creator under the name's guard,
// before anyone else can open it.
bool keep_descriptor(const std::string& base, const std::optional<Descriptor>& descriptor, mode_t mode) {
  const std::string path = base + ".sd";
  if (!descriptor) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  const std::string temporary = path + ".new";
  descriptors::descriptor fd = fresh_file(temporary, mode & 0644);
  if (!fd) return false;
  const std::string bytes = to_self_relative(*descriptor);
  const bool written = ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  fd.reset();
  if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

// The kept descriptor, or nothing for an object created without one (no file). A file that is
// there but cannot be read, or holds no descriptor, throws: the object's rights are unknown, never
// none (which grants every right).
std::optional<Descriptor> kept_descriptor(const std::string& base) {
  // Far more than a descriptor holds (an access list is at most 64 KiB); never through a link,
  // never waiting on a FIFO.
  constexpr std::size_t kDescriptorLimit = 1 << 18;
  const std::filesystem::path file(base + ".sd");
  if (nothing_at(file)) return std::nullopt;
  std::optional<Descriptor> descriptor = read_stored_descriptor(read_root_file(file, kDescriptorLimit));
  if (!descriptor) throw std::runtime_error("a named object's descriptor is damaged");
  return descriptor;
}

constexpr DWORD kQueryState = 0x0001;  // MUTANT_QUERY_STATE, EVENT_QUERY_STATE

// The specific rights that the generic ones stand for, for a mutex or an event.
DWORD map_generic(DWORD mask, ObjectKind kind) {
  const DWORD modify = kind == ObjectKind::event ? EVENT_MODIFY_STATE : 0;
  const DWORD all = kind == ObjectKind::event ? EVENT_ALL_ACCESS : MUTEX_ALL_ACCESS;
  DWORD specific = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (mask & GENERIC_READ) specific |= READ_CONTROL | kQueryState;
  if (mask & GENERIC_WRITE) specific |= READ_CONTROL | modify;
  if (mask & GENERIC_EXECUTE) specific |= READ_CONTROL | SYNCHRONIZE;
  if (mask & GENERIC_ALL) specific |= all;
  return specific;
}

// Whether the calling thread's token is granted `wanted` by the object's kept descriptor: entries
// in order, a deny of any right still wanted refuses, the allows add up. No descriptor, or a null
// DACL, grants everything; one that cannot be read, nothing.
bool access_granted(const std::string& base, ObjectKind kind, DWORD wanted) {
  std::optional<Descriptor> descriptor;
  try {
    descriptor = kept_descriptor(base);
  } catch (const std::runtime_error&) {
    return false;  // rights that cannot be read grant none
  }
  if (!descriptor || !descriptor->dacl_present || descriptor->dacl_null) return true;
  wanted = map_generic(wanted, kind) & ~MAXIMUM_ALLOWED;
  const auto token = effective_token();
  std::vector<std::string> sids{sid_from_text(token->user_sid)};
  for (const auto& group : token->groups) sids.push_back(sid_from_text(group.sid));
  DWORD granted = 0;
  for (const auto& ace : descriptor->dacl) {
    if ((ace.flags & INHERIT_ONLY_ACE) || std::find(sids.begin(), sids.end(), ace.sid) == sids.end()) continue;
    const DWORD mask = map_generic(ace.mask, kind);
    if (ace.type == ACCESS_DENIED_ACE_TYPE && (mask & wanted & ~granted)) return false;
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE) granted |= mask & wanted;
  }
  return (granted & wanted) == wanted;
}

// The creator's descriptor from its attributes: nothing for none, false for one that is no valid
// descriptor.
bool descriptor_of(LPSECURITY_ATTRIBUTES attributes, std::optional<Descriptor>& descriptor) {
  descriptor.reset();
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return true;
  descriptor = read_descriptor(attributes->lpSecurityDescriptor);
  return descriptor.has_value();
}

std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}

// Named objects opened by this process, by (pid, path): a forked child never reuses its parent's.
std::map<std::pair<pid_t, std::string>, NamedEntry>& named_table() {
  static auto* table = new std::map<std::pair<pid_t, std::string>, NamedEntry>();
  return *table;
}

enum class OpenMode { create, open_existing };

// Whether the calling thread may make a new object in the Global namespace: the platform grants
// that (SeCreateGlobalPrivilege) to SYSTEM, the service accounts, services and Administrators, not
// to an ordinary user, who can only open what they made.
bool may_create_global() {
  const auto token = effective_token();
  if (token->user_sid == L"S-1-5-18" || token->user_sid == L"S-1-5-19" || token->user_sid == L"S-1-5-20") return true;
  return std::any_of(token->groups.begin(), token->groups.end(), [](const TokenGroup& group) {
    return group.sid == L"S-1-5-32-544" || group.sid == L"S-1-5-6";
  });
}

// Whether some process holds the object whose presence file is `path` (probed without creating it).
bool live(const std::string& path) {
  const descriptors::descriptor probe(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!probe) return errno == EACCES || errno == EPERM;  // not ours to open: somebody's object
  return ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0;
}

// The Linux mode of a named object's files: the owner's alone, unless its descriptor grants a broad
// group (Everyone, Users, Authenticated Users, Interactive) some right or has a null access list.
// Without a descriptor the platform's default one grants only the creator, SYSTEM and the
// administrators: the owner's alone as well.
mode_t object_mode(const std::optional<Descriptor>& descriptor, ObjectKind kind) {
  if (!descriptor || !descriptor->dacl_present) return 0600;
  if (descriptor->dacl_null) return 0666;
  DWORD allowed = 0, denied = 0;
  for (const auto& ace : descriptor->dacl) {
    if ((ace.flags & INHERIT_ONLY_ACE) || !is_broad_trustee(ace.sid)) continue;
    const DWORD mask = map_generic(ace.mask, kind);
    if (ace.type == ACCESS_DENIED_ACE_TYPE) denied |= mask & ~allowed;
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE) allowed |= mask & ~denied;
  }
  return allowed != 0 ? 0666 : 0600;
}

// The parts of a named object being made: files under temporary names, renamed into place when
// complete, so that what anyone kept open of an earlier object of the name stays with that one.
struct NewObject {
  std::string base;
  mode_t mode;
  std::vector<std::string> names;  // the presence file first
  descriptors::descriptor make(const std::string& name) {
    descriptors::descriptor fd = fresh_file(name + ".new", mode);
    if (fd) names.push_back(name);
    return fd;
  }
  // The presence file comes last, then the guard: a process that takes the new guard finds the
  // object complete.
  bool publish() {
    names.push_back(base + ".lock");
    if (!fresh_file(names.back() + ".new", mode)) return false;
    std::rotate(names.begin(), names.begin() + 1, names.end() - 1);
    for (const auto& name : names)
      if (::rename((name + ".new").c_str(), name.c_str()) != 0) return false;
    return true;
  }
  ~NewObject() {
    for (const auto& name : names) ::unlink((name + ".new").c_str());
  }
};

using MakeObject = std::function<std::shared_ptr<KernelObject>(std::shared_ptr<Presence>, NewObject*)>;

// Finds or makes the named object at `base`+`suffix`; `make` gets the new object's parts when it
// is new, nothing when it opens a live one. Sets `existed`.
std::shared_ptr<KernelObject> named_object(const std::string& base, const char* suffix, OpenMode mode,
                                           const std::optional<Descriptor>& descriptor, ObjectKind kind,
                                           bool& existed, DWORD& error, const MakeObject& make) {
  const std::string path = base + suffix;
  std::lock_guard<std::mutex> lock(table_mutex());
  auto key = std::make_pair(::getpid(), path);
  auto& table = named_table();
  if (auto it = table.find(key); it != table.end()) {
    if (auto object = it->second.object.lock()) {
      existed = true;
      return object;
    }
    table.erase(it);
  }
  // One lock for every kind of object of the name: a mutex and an event may not share it.
  GuardLock guard(base + ".lock");
  if (guard.error() != ERROR_SUCCESS) {
    error = guard.error();
    return nullptr;
  }
  const std::string other = base + (std::string(suffix) == ".mutex" ? ".event" : ".mutex");
  if (live(other)) {
    error = ERROR_INVALID_HANDLE;  // the name belongs to an object of another kind
    return nullptr;
  }
  auto presence = std::make_shared<Presence>();
  std::shared_ptr<KernelObject> object;
  if (presence->open_live(path)) {
    existed = true;
    object = make(presence, nullptr);
  } else if (errno != ENOENT) {
    error = open_error(errno);
    return nullptr;
  } else if (mode == OpenMode::open_existing) {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  } else if (base.find("/objects/global/") != std::string::npos && !may_create_global()) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  } else {
    existed = false;
    NewObject parts{base, object_mode(descriptor, kind), {}};
    if (!keep_descriptor(base, descriptor, parts.mode)) {
      error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    presence->fd = parts.make(path);
    if (!presence->fd || ::flock(presence->fd.get(), LOCK_SH) != 0) {
      error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    object = make(presence, &parts);
    if (object && !parts.publish()) object.reset();
  }
  if (!object) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  table[key] = NamedEntry{object};
  return object;
}

std::shared_ptr<KernelObject> make_named_event(const std::string& base, OpenMode mode, bool manual, bool initial,
                                               const std::optional<Descriptor>& descriptor, bool& existed,
                                               DWORD& error) {
  return named_object(base, ".event", mode, descriptor, ObjectKind::event, existed, error,
                      [&](std::shared_ptr<Presence> presence, NewObject* fresh) -> std::shared_ptr<KernelObject> {
                        // Never inherited by started programs.
                        descriptors::descriptor fd(::fcntl(presence->fd.get(), F_DUPFD_CLOEXEC, 0));
                        if (!fd || ::ftruncate(fd.get(), Event::kMapBytes) != 0) return nullptr;
                        void* mapping =
                            ::mmap(nullptr, Event::kMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
                        if (mapping == MAP_FAILED) return nullptr;
                        if (fresh) {
                          auto* words = static_cast<std::atomic<std::uint32_t>*>(mapping);
                          words[1].store(manual ? 1 : 0);
                          words[0].store(initial ? 1 : 0);
                        }
                        return std::make_shared<Holder<Event>>(presence, base, std::move(fd), mapping);
                      });
}

std::shared_ptr<KernelObject> make_named_mutex(const std::string& base, OpenMode mode,
                                               const std::optional<Descriptor>& descriptor, bool& existed,
                                               DWORD& error) {
  return named_object(base, ".mutex", mode, descriptor, ObjectKind::mutex, existed, error,
                      [&](std::shared_ptr<Presence> presence, NewObject* fresh) -> std::shared_ptr<KernelObject> {
                        // A new object's owner file is new: whatever an old one left behind is void.
                        const std::string owner = base + ".mutex.owner";
                        descriptors::descriptor fd =
                            fresh ? fresh->make(owner)
                                  : descriptors::descriptor(::open(owner.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
                        if (!fd) return nullptr;
                        return std::make_shared<Holder<Mutex>>(presence, base, std::move(fd));
                      });
}

HANDLE finish_create(const std::shared_ptr<KernelObject>& object, bool existed, DWORD error, DWORD access,
                     LPSECURITY_ATTRIBUTES attributes) {
  if (!object) {
    SetLastError(error);
    return nullptr;
  }
  DWORD flags = (attributes && attributes->bInheritHandle) ? HANDLE_FLAG_INHERIT : 0;
  HANDLE handle = HandleTable::instance().insert(object, access, flags);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// The object file of `name` and the descriptor of `attributes`; false, with the error set, when
// either is refused.
bool name_and_descriptor(LPSECURITY_ATTRIBUTES attributes, const wchar_t* name, std::string& base,
                         std::optional<Descriptor>& descriptor) {
  const DWORD error = named_object_path(name, base);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return false;
  }
  if (!descriptor_of(attributes, descriptor)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  return true;
}

HANDLE create_mutex(LPSECURITY_ATTRIBUTES attributes, const wchar_t* name, bool initial_owner, DWORD access) {
  std::shared_ptr<KernelObject> object;
  bool existed = false;
  DWORD error = ERROR_SUCCESS;
  if (name == nullptr || *name == L'\0') {
    object = std::make_shared<Mutex>();
  } else {
    std::string base;
    std::optional<Descriptor> descriptor;
    if (!name_and_descriptor(attributes, name, base, descriptor)) return nullptr;
    object = make_named_mutex(base, OpenMode::create, descriptor, existed, error);
    if (object && existed && !access_granted(base, ObjectKind::mutex, access)) {
      object.reset();
      error = ERROR_ACCESS_DENIED;
    }
  }
  if (object && initial_owner && !existed) object->wait(0);
  return finish_create(object, existed, error, access, attributes);
}

HANDLE create_event(LPSECURITY_ATTRIBUTES attributes, const wchar_t* name, bool manual, bool initial, DWORD access) {
  std::shared_ptr<KernelObject> object;
  bool existed = false;
  DWORD error = ERROR_SUCCESS;
  if (name == nullptr || *name == L'\0') {
    object = std::make_shared<Event>(manual, initial);
  } else {
    std::string base;
    std::optional<Descriptor> descriptor;
    if (!name_and_descriptor(attributes, name, base, descriptor)) return nullptr;
    object = make_named_event(base, OpenMode::create, manual, initial, descriptor, existed, error);
    if (object && existed && !access_granted(base, ObjectKind::event, access)) {
      object.reset();
      error = ERROR_ACCESS_DENIED;
    }
  }
  return finish_create(object, existed, error, access, attributes);
}

}  // namespace

DWORD named_object_path(const wchar_t* name, std::string& path) {
  if (name == nullptr || *name == L'\0') return ERROR_INVALID_PARAMETER;
  std::wstring_view text(name);
  if (text.size() > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  std::string folder;
  if (text.substr(0, 7) == L"Global\\") {
    folder = "objects/global";
    text.remove_prefix(7);
  } else {
    if (text.substr(0, 6) == L"Local\\") text.remove_prefix(6);
    folder = "objects/session_" + std::to_string(current_machine_info()->process_session);
  }
  // Past the namespace an object name holds no backslash.
  if (text.empty() || text.find(L'\\') != std::wstring_view::npos) return ERROR_PATH_NOT_FOUND;
  path = (shared_folder(folder) / encode_name(text)).string();
  return ERROR_SUCCESS;
}

}  // namespace qorv::winapi::detail

using namespace qorv::winapi::detail;

namespace {
template <typename F>
auto guarded(F&& body, decltype(body()) on_error) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);  // no usable machine root
    return on_error;
  }
}
// Opens an existing named object; a name that no live object has fails with ERROR_FILE_NOT_FOUND.
template <typename Make>
HANDLE open_named(LPCWSTR name, DWORD access, BOOL inherit, Make make) {
  return guarded(
      [&]() -> HANDLE {
        std::string base;
        if (DWORD error = named_object_path(name, base); error != ERROR_SUCCESS) {
          SetLastError(error);
          return nullptr;
        }
        bool existed = false;
        DWORD error = ERROR_SUCCESS;
        auto object = make(base, existed, error);
        if (object && !access_granted(base, object->kind(), access)) {
          object.reset();
          error = ERROR_ACCESS_DENIED;
        }
        if (!object) {
          SetLastError(error);
          return nullptr;
        }
        SetLastError(ERROR_SUCCESS);
        return HandleTable::instance().insert(object, access, inherit ? HANDLE_FLAG_INHERIT : 0);
      },
      HANDLE{});
}

}  // namespace

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name) {
  return guarded([&] { return create_mutex(attributes, name, initial_owner != FALSE, MUTEX_ALL_ACCESS); }, HANDLE{});
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCSTR name) {
  if (name == nullptr) return CreateMutexW(attributes, initial_owner, nullptr);
  std::wstring wide = from_utf8(name);
  return CreateMutexW(attributes, initial_owner, wide.c_str());
}

HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access) {
  return guarded([&] { return create_mutex(attributes, name, (flags & CREATE_MUTEX_INITIAL_OWNER) != 0, access); },
                 HANDLE{});
}

HANDLE WINAPI OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name) {
  return open_named(name, access, inherit, [](const std::string& base, bool& existed, DWORD& error) {
    return make_named_mutex(base, OpenMode::open_existing, std::nullopt, existed, error);
  });
}

BOOL WINAPI ReleaseMutex(HANDLE mutex) {
  auto object = handle_object<Mutex>(mutex);
  if (!object) return FALSE;
  if (!object->release()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  return guarded([&] { return create_event(attributes, name, manual_reset != FALSE, initial_state != FALSE, EVENT_ALL_ACCESS); },
                 HANDLE{});
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  if (name == nullptr) return CreateEventW(attributes, manual_reset, initial_state, nullptr);
  std::wstring wide = from_utf8(name);
  return CreateEventW(attributes, manual_reset, initial_state, wide.c_str());
}

HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access) {
  return guarded([&] {
    return create_event(attributes, name, (flags & CREATE_EVENT_MANUAL_RESET) != 0,
                        (flags & CREATE_EVENT_INITIAL_SET) != 0, access);
  }, HANDLE{});
}

HANDLE WINAPI OpenEventW(DWORD access, BOOL inherit, LPCWSTR name) {
  return open_named(name, access, inherit, [](const std::string& base, bool& existed, DWORD& error) {
    return make_named_event(base, OpenMode::open_existing, false, false, std::nullopt, existed, error);
  });
}

HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
  if (name == nullptr) return OpenEventW(access, inherit, nullptr);
  std::wstring wide = from_utf8(name);
  return OpenEventW(access, inherit, wide.c_str());
}

HANDLE WINAPI OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) {
  if (name == nullptr) return OpenMutexW(access, inherit, nullptr);
  std::wstring wide = from_utf8(name);
  return OpenMutexW(access, inherit, wide.c_str());
}

DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID* owner,
                             PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (type != SE_KERNEL_OBJECT || descriptor == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD access = 0;
  auto object = HandleTable::instance().get(handle, &access);
  if (!object) return ERROR_INVALID_HANDLE;
  if (!(access & READ_CONTROL)) return ERROR_ACCESS_DENIED;
  const auto* named = dynamic_cast<const NamedObject*>(object.get());
  if (named == nullptr) return ERROR_NOT_SUPPORTED;
  return guarded([&] {
    return hand_out_descriptor(kept_descriptor(named->base_).value_or(Descriptor{}), information, owner, group, dacl,
                               sacl, descriptor);
  }, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

BOOL WINAPI SetEvent(HANDLE event) {
  auto object = handle_object<Event>(event);
  if (!object) return FALSE;
  object->set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE event) {
  auto object = handle_object<Event>(event);
  if (!object) return FALSE;
  object->reset();
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto object = HandleTable::instance().get(handle);
  if (!object && handle != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (!object) {
    // The current process never ends while it waits on itself.
    if (milliseconds == INFINITE) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    Sleep(milliseconds);
    return WAIT_TIMEOUT;
  }
  return object->wait(milliseconds);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
  return WaitForSingleObject(handle, milliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<KernelObject>> objects;
  for (DWORD i = 0; i < count; ++i) {
    auto object = HandleTable::instance().get(handles[i]);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(object));
  }
  Deadline deadline(milliseconds);
  if (wait_all) {
    // Each in turn within the one deadline. A wait that fails gives back what the earlier ones
    // took: the caller gets none of the objects, as the platform answers, and must not be left
    // owning a mutex or holding a signal that it does not know it has.
    for (size_t taken = 0; taken < objects.size(); ++taken) {
      DWORD ms = deadline.infinite ? INFINITE
                                   : static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            deadline.remaining(std::chrono::hours(24 * 40)))
                                                            .count());
      DWORD r = objects[taken]->wait(ms);
      if (r == WAIT_TIMEOUT || r == WAIT_FAILED) {
        for (size_t i = 0; i < taken; ++i) {
          if (auto* mutex = dynamic_cast<Mutex*>(objects[i].get())) {
            mutex->release();
          } else if (auto* event = dynamic_cast<Event*>(objects[i].get()); event && event->consumes()) {
            event->set();
          }
        }
        return r;
      }
    }
    return WAIT_OBJECT_0;
  }
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    for (DWORD i = 0; i < count; ++i) {
      DWORD r = objects[i]->wait(0);
      if (r == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
      if (r == WAIT_ABANDONED) return WAIT_ABANDONED_0 + i;
      if (r == WAIT_FAILED) return r;
    }
    if (deadline.passed()) return WAIT_TIMEOUT;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, deadline.remaining(pause)));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

void WINAPI Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

ULONGLONG WINAPI GetTickCount64() {
  return static_cast<ULONGLONG>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

DWORD WINAPI GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
