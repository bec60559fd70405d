// A folder looked into often is read once into an index of its names by upper-case form; an
// inotify watch on the folder reports every later create, remove and rename, by this process or
// any other, before the call that made it returns, so the index is brought up to date by reading
// the pending events rather than the folder. The folder's change time cannot serve: it has the
// granularity of the kernel's clock tick, so a folder filled quickly looks unchanged.
// A folder's first few look-ups read it for their one name each and keep no watch: a process that
// looks into a folder only a few times (the utility's start-up, a search up the folder tree) then
// holds no inotify instance, whose release at exit waits for the kernel to retire its watches (up
// to 20 ms seen).
#include "folder_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "descriptors/descriptor.h"
#include "descriptors/folder_listing.h"
#include "text.h"

namespace qorv::winapi::detail {
namespace {

// Folders indexed at once (each holds one inotify watch); the least recently used goes first.
constexpr std::size_t kMaxFolders = 512;
// A folder's first look-ups read it for their one name each; the one that reaches this count
// indexes it. Start-up looks into no folder this often.
constexpr unsigned kLooksBeforeIndex = 8;
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

using folder_id = std::pair<dev_t, ino_t>;

struct folder {
  int wd = -1;
  // Upper-case form -> spellings on disk. Hashed: a folder of 100,000 names is looked up once for
  // each name made in it, and an ordered tree made that grow faster than the folder.
  std::unordered_map<std::wstring, std::set<std::string>> names;
  std::list<folder_id>::iterator recent;
};

void add_name(folder& f, const std::string& name) { f.names[upcase(from_utf8(name))].insert(name); }

void remove_name(folder& f, const std::string& name) {
  const auto it = f.names.find(upcase(from_utf8(name)));
  if (it == f.names.end()) return;
  it->second.erase(name);
  if (it->second.empty()) f.names.erase(it);
}

// Reads the folder: every name into `into`, or else until the entry of `name` is found (the
// spelling `exact`, when given and there, over any other).
std::string scan(descriptors::descriptor dir_fd, const std::wstring& name, folder* into, const std::string& exact = {}) {
  const descriptors::folder_listing dir(std::move(dir_fd));
  if (!dir) return {};
  std::string found;
  while (dirent* e = ::readdir(dir.get())) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (into != nullptr) {
      add_name(*into, entry);
    } else if (!exact.empty() && entry == exact) {
      found = entry;
      break;
    } else if (found.empty() && iequals(from_utf8(entry), name)) {
      found = entry;
      if (exact.empty()) break;
    }
  }
  return found;
}

class folder_indexes {
 public:
  std::string find(const std::string& path, const std::wstring& name, bool& opened) {
    const char* const folder_path = path.empty() ? "." : path.c_str();
    struct stat st;
    opened = ::stat(folder_path, &st) == 0;
    if (!opened) return {};
    return find(st, name, AT_FDCWD, folder_path, {});
  }

  // The same for an opened folder; the exact spelling `exact` is preferred when it is there.
  std::string find_at(int folder_fd, const std::wstring& name, const std::string& exact) {
    struct stat st;
    if (::fstat(folder_fd, &st) != 0) return {};
    return find(st, name, folder_fd, ".", exact);
  }

 // A fork waits until no look-up is under way; the child then starts over with its own event
  // queue, as the parent's queue (shared through the inherited descriptor) is the parent's to read.
  void before_fork() { mutex_.lock(); }
  void after_fork_in_parent() { mutex_.unlock(); }
  void after_fork_in_child() {
    inotify_.reset();
    tried_ = false;
    folders_.clear();
    by_watch_.clear();
    recent_.clear();
    looks_.clear();
    looks_order_.clear();
    mutex_.unlock();
  }

 private:
  // `where` is `folder_path` taken from `base` (a descriptor or AT_FDCWD), the folder `st` describes.
  std::string find(const struct stat& st, const std::wstring& name, int base, const char* where,
                   const std::string& exact) {
    std::unique_lock<std::mutex> lock(mutex_);
    const folder_id id{st.st_dev, st.st_ino};
    if (inotify_) drain();
    auto it = folders_.find(id);
    if (it == folders_.end() && !worth_indexing(id)) {
      lock.unlock();
      return scan_for(base, where, name, exact);
    }
    if (it != folders_.end() || ready()) {
      if (it == folders_.end()) it = index(base, where);
      if (it != folders_.end()) {
        recent_.splice(recent_.begin(), recent_, it->second.recent);
        const auto match = it->second.names.find(upcase(name));
        if (match == it->second.names.end()) return {};
        return !exact.empty() && match->second.count(exact) != 0 ? exact : *match->second.begin();
      }
    }
    lock.unlock();  // no index to be had: read the folder for this name alone
    return scan_for(base, where, name, exact);
  }

  static std::string scan_for(int base, const char* where, const std::wstring& name, const std::string& exact) {
    descriptors::descriptor dir_fd(::openat(base, where, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir_fd ? scan(std::move(dir_fd), name, nullptr, exact) : std::string();
  }

  // Counts a look-up into a folder that has no index; true when the folder has been looked into
  // often enough to be worth one. Bounded like the indexes: the oldest folder counted goes first.
  bool worth_indexing(const folder_id& id) {
    if (const auto it = looks_.find(id); it != looks_.end()) {
      if (++it->second < kLooksBeforeIndex) return false;
      looks_.erase(it);
      return true;
    }
    if (looks_order_.size() >= kMaxFolders) {
      looks_.erase(looks_order_.front());
      looks_order_.pop_front();
    }
    looks_.emplace(id, 1);
    looks_order_.push_back(id);
    return kLooksBeforeIndex <= 1;
  }

  bool ready() {
    if (!inotify_ && !tried_) {
      tried_ = true;
      inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    }
    return static_cast<bool>(inotify_);
  }

  // Watches the opened folder itself (not whatever its path names by now), then reads it; events
  // that arrive during the read are applied after it, so each name ends as its last change left it.
  std::map<folder_id, folder>::iterator index(int base, const char* path) {
    descriptors::descriptor dir_fd(::openat(base, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!dir_fd) return folders_.end();
    const std::string self = "/proc/self/fd/" + std::to_string(dir_fd.get());
    const int wd = ::fstat(dir_fd.get(), &st) == 0 ? ::inotify_add_watch(inotify_.get(), self.c_str(), kWatchMask) : -1;
    if (wd < 0) return folders_.end();
    const folder_id id{st.st_dev, st.st_ino};
    if (const auto known = folders_.find(id); known != folders_.end()) return known;  // renamed in meanwhile
    if (folders_.size() >= kMaxFolders) forget(recent_.back(), true);
    folder& f = folders_[id];
    f.wd = wd;
    recent_.push_front(id);
    f.recent = recent_.begin();
    by_watch_[wd] = id;
    scan(std::move(dir_fd), {}, &f);
    drain();
    return folders_.find(id);
  }

  void forget(const folder_id& id, bool remove_watch) {
    const auto it = folders_.find(id);
    if (it == folders_.end()) return;
    by_watch_.erase(it->second.wd);
    if (remove_watch) ::inotify_rm_watch(inotify_.get(), it->second.wd);
    recent_.erase(it->second.recent);
    folders_.erase(it);
  }

  void drain() {
    alignas(struct inotify_event) char buffer[16384];
    constexpr ssize_t kLargestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
    for (;;) {
      const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        return;  // EAGAIN: nothing pending
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        apply(*event);
      }
      // A read stops short only when the queue ran out (or the next event did not fit).
      if (got + kLargestEvent <= static_cast<ssize_t>(sizeof buffer)) return;
    }
  }

  void apply(const struct inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {  // events were lost: every index is suspect
      while (!recent_.empty()) forget(recent_.back(), true);
      return;
    }
    const auto owner = by_watch_.find(event.wd);
    if (owner == by_watch_.end()) return;
    const folder_id id = owner->second;
    if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
      forget(id, (event.mask & IN_IGNORED) == 0);
      return;
    }
    if (event.len == 0) return;
    folder& f = folders_[id];
    const std::string name(event.name);  // NUL-padded by the kernel
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) add_name(f, name);
    if (event.mask & (IN_DELETE | IN_MOVED_FROM)) remove_name(f, name);
  }

  std::mutex mutex_;
  bool tried_ = false;
  descriptors::descriptor inotify_;
  std::map<folder_id, folder> folders_;
  std::unordered_map<int, folder_id> by_watch_;
  std::list<folder_id> recent_;
  std::map<folder_id, unsigned> looks_;  // look-ups into folders not indexed (yet)
  std::deque<folder_id> looks_order_;     // may also name folders since indexed: only a bound
};

folder_indexes* make_indexes() {
  // Another thread's fork may run the handlers as soon as they are registered. The C library's own
  // lock orders the index's making before them, but ThreadSanitizer cannot see that lock: the
  // atomic states the order.
  static std::atomic<folder_indexes*> made{nullptr};
  made.store(new folder_indexes(), std::memory_order_release);  // never destroyed: look-ups may run during exit
  ::pthread_atfork([] { made.load(std::memory_order_acquire)->before_fork(); },
                   [] { made.load(std::memory_order_acquire)->after_fork_in_parent(); },
                   [] { made.load(std::memory_order_acquire)->after_fork_in_child(); });
  return made.load(std::memory_order_relaxed);
}

folder_indexes& indexes() {
  static folder_indexes* const made = make_indexes();
  return *made;
}

}  // namespace

std::string find_case_insensitive(const std::string& folder, const std::wstring& name, bool* opened) {
  bool there = false;
  std::string found = indexes().find(folder, name, there);
  if (opened != nullptr) *opened = there;
  return found;
}

std::string find_case_insensitive_at(int folder_fd, const std::wstring& name, const std::string& exact) {
  return indexes().find_at(folder_fd, name, exact);
}

}  // namespace qorv::winapi::detail
