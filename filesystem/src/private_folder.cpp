// A privileged writer's own folder and its files, reached only through the opened folder.
#include "filesystem/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include "filesystem/operations.h"
#include "filesystem/read_stream.h"
#include "filesystem/temporary_file.h"
#include "native.h"
#include "winapi/machine_root.h"
#include "winapi/path_mapping.h"

namespace qorv::filesystem {
namespace {

using detail::from_errno;
using detail::owned_and_unshared;
using detail::win32_error;

constexpr std::size_t kReplacementDigits = 12;
constexpr int kErrorTimeout = 1460;

// Runs `body`, turning a failed allocation into the platform's out-of-memory error.
template <typename Body>
auto guarded(std::error_code& ec, Body body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return decltype(body())();
  }
}

// The error of a failed open of `name` in `folder`: a link there is the reparse-point error.
std::error_code open_error(int folder, const std::string& name, int err) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return win32_error(kErrorReparsePointEncountered);
  return from_errno(err, name);
}

bool write_all(int fd, std::string_view data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The entry `name` of `folder` itself, found as a path element is; false when there is none.
bool stat_entry(int folder, const std::string& name, struct stat& st, std::error_code& ec) {
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOENT) {
    ec = from_errno(errno, name);
    return false;
  }
  bool found = false;
  const std::string spelt = winapi::name_in_folder(folder, name, &found);
  return found && ::fstatat(folder, spelt.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool detail::no_second_name(std::uint64_t link_count) noexcept { return link_count <= 1; }

bool is_single_name(const std::string& name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

namespace {
// A member of folder_handle acts on single names of its folder only: anything else is refused with
// 123 (invalid name) before it acts.
bool refused(std::error_code& ec, std::initializer_list<const std::string*> names) noexcept {
  if (std::all_of(names.begin(), names.end(), [](const std::string* name) { return is_single_name(*name); }))
    return false;
  ec = win32_error(detail::kErrorInvalidName);
  return true;
}
}  // namespace

bool detail::owned_and_unshared(const struct stat& st) noexcept {
  const bool owned = st.st_uid == ::geteuid() || st.st_uid == 0;
  return owned && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool is_private_folder(int folder) noexcept {
  struct stat st {};
  return ::fstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && owned_and_unshared(st);
}

folder_handle open_private_folder(const path& p, bool& made, std::error_code& ec) noexcept {
  made = false;
  return guarded(ec, [&] {
    folder_handle parent = open_folder_no_follow(p.parent_path(), ec);
    if (!parent) return folder_handle();
    const std::string name = p.filename().string();
    folder_handle folder = create_folder_at(parent.get(), name, perms::owner_all | perms::group_read | perms::group_exec |
                                                                    perms::others_read | perms::others_exec,
                                            made, ec);
    if (!folder) return folder_handle();
    if (!is_private_folder(folder.get())) {
      ec = win32_error(detail::kErrorAccessDenied);
      return folder_handle();
    }
    ec.clear();
    return folder;
  });
}

folder_handle open_settled_folder(const path& p, std::error_code& ec) noexcept {
  return guarded(ec, [&] {
    const folder_handle parent = open_folder_no_follow(p.parent_path(), ec);
    folder_handle folder = parent ? parent.open_folder(p.filename().string(), ec) : folder_handle();
    if (!folder) return folder_handle();
    struct stat above {};
    const bool settled = ::fstat(parent.get(), &above) == 0 &&
                         (owned_and_unshared(above) ||
                          ((above.st_uid == 0 || above.st_uid == ::geteuid()) && (above.st_mode & S_ISVTX) != 0));
    if (!settled || !is_private_folder(folder.get())) {
      ec = win32_error(detail::kErrorAccessDenied);
      return folder_handle();
    }
    ec.clear();
    return folder;
  });
}

bool same_folder(const folder_handle& a, const folder_handle& b) noexcept {
  struct stat first {};
  struct stat second {};
  return ::fstat(a.get(), &first) == 0 && ::fstat(b.get(), &second) == 0 && S_ISDIR(first.st_mode) &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

folder_handle take_private_folder(const path& p, const std::string& mark, bool& made, std::string& aside,
                                  std::error_code& ec) noexcept {
  made = false;
  aside.clear();
  return guarded(ec, [&] {
    const folder_handle parent = open_folder_no_follow(p.parent_path(), ec);
    if (!parent) return folder_handle();
    return take_private_folder_at(parent.get(), p.filename().string(), mark, made, aside, ec);
  });
}

namespace {

constexpr perms kPrivateFolderPerms =
    perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;

// The entry at `name` of `folder` is a folder that could hold a private folder's contents: one
// root's or this user's and nobody else's to change.
bool is_private_entry(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         owned_and_unshared(st);
}

// The takes of one uid are made one at a time, under a lock no other uid can open or plant: the
// file "<machine root>/.take-<uid>.lock", 0600, in a folder only the root's owner writes. Another
// taker's new folder stands at the name only while its take holds the lock, so no taker opens it
// there and hands it out just before it is given back to a random name. A lock on anything in the
// shared parent would be one she could take and hold.
class take_lock {
 public:
  // Held on return unless `ec` says why not: the wait for another taker of this uid passed
  // kTakeLockWait (1460, a stuck process of this uid: the take is refused, nothing at the name is
  // touched), or the lock file could not be opened or is not this uid's own regular file (its
  // error, or 5). A uid other than root that may not write the machine root (a user's program on
  // root's machine) orders the takes of its own process only: its folders are trusted by nobody
  // but itself, and root's takers move them aside.
  explicit take_lock(std::error_code& ec);
  ~take_lock();
  take_lock(const take_lock&) = delete;
  take_lock& operator=(const take_lock&) = delete;

 private:
  descriptor fd_;
  bool local_ = false;
};

// The in-process order of such a uid's takes. Not a std::timed_mutex: its timed lock
// (pthread_mutex_clocklock) is unseen by the thread sanitizer built here, which then reports
// every unlock as one of an unlocked mutex.
class local_takes {
 public:
  static local_takes& instance() {
    static local_takes takes;
    return takes;
  }
  bool enter(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!free_.wait_until(lock, deadline, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
};

take_lock::take_lock(std::error_code& ec) {
  const auto deadline = std::chrono::steady_clock::now() + kTakeLockWait;
  std::string root;
  try {
    root = winapi::machine_root().string();
  } catch (const std::exception&) {
    ec = win32_error(detail::kErrorPathNotFound);
    return;
  }
  const descriptor folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    ec = from_errno(errno, root);
    return;
  }
  const std::string name = ".take-" + std::to_string(::geteuid()) + ".lock";
  fd_.reset(::openat(folder.get(), name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  const int err = errno;
  if (!fd_ && (err == EACCES || err == EPERM) && ::geteuid() != 0) {
    local_ = local_takes::instance().enter(deadline);
    ec = local_ ? std::error_code() : win32_error(kErrorTimeout);
    return;
  }
  if (!fd_) {
    ec = err == ELOOP ? win32_error(kErrorReparsePointEncountered) : from_errno(err, name);
    return;
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    fd_.reset();
    ec = win32_error(detail::kErrorAccessDenied);
    return;
  }
  auto pause = std::chrono::microseconds(100);
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int failed = errno;
    const auto now = std::chrono::steady_clock::now();
    if ((failed != EWOULDBLOCK && failed != EINTR) || now >= deadline) {
      ec = failed == EWOULDBLOCK || failed == EINTR ? win32_error(kErrorTimeout) : from_errno(failed, name);
      fd_.reset();
      return;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
  ec.clear();
}

take_lock::~take_lock() {
  // Unlocked before the close: a child forked meanwhile holds a copy of the descriptor.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
  if (local_) local_takes::instance().leave();
}

}  // namespace

void (*detail::take_before_rename)(int parent, const std::string& name) = nullptr;

folder_handle take_private_folder_at(int parent, const std::string& name, const std::string& mark, bool& made,
                                     std::string& aside, std::error_code& ec, int* attempts) noexcept {
  made = false;
  aside.clear();
  if (attempts != nullptr) *attempts = 0;
  if (!is_single_name(name)) {
    ec = win32_error(detail::kErrorInvalidName);
    return folder_handle();
  }
  return guarded(ec, [&] {
    const take_lock lock(ec);
    if (ec) return folder_handle();
    // A user may make, remove and make again her entry at the name as fast as she likes: what
    // stands there is never judged and then replaced in two steps she could come between. The
    // product's folder is made under a fresh random name first, and takes the name in one rename:
    // swapped with whatever stands there (which keeps the random name, aside), or put at the free
    // name without replacing anything. Each attempt she can undo only by changing the name between
    // two of this process's calls, in the way each of them does not expect.
    std::string fresh;
    folder_handle made_folder;
    const auto drop_fresh = [&] {
      if (made_folder) ::unlinkat(parent, fresh.c_str(), AT_REMOVEDIR);
    };
    // Which of the two renames an attempt tries first is a coin she cannot see: whatever stands
    // at the name when it runs, one of the two takes it, so she turns an attempt back at most half
    // the time however she times her loop (a fixed order loses every attempt to a loop that keeps
    // step with it, as the folder's lock makes hers do under load).
    static_assert(kTakeAttempts <= 32, "one coin per attempt");
    const std::uint32_t coins = static_cast<std::uint32_t>(std::stoul(unique_path("%%%%%%%%").string(), nullptr, 16));
    // 1 when the fresh folder took the name, 0 when what stands there changed first, -1 on an error.
    const auto swap_in = [&]() -> int {
      if (::renameat2(parent, fresh.c_str(), parent, name.c_str(), RENAME_EXCHANGE) == 0) return 1;
      return errno == ENOENT ? 0 : -1;
    };
    const auto put_in = [&]() -> int {
      if (::renameat2(parent, fresh.c_str(), parent, name.c_str(), RENAME_NOREPLACE) == 0) return 1;
      return errno == EEXIST ? 0 : -1;
    };
    for (int attempt = 1; attempt <= kTakeAttempts; ++attempt) {
      if (attempts != nullptr) *attempts = attempt;
      bool is_new = false;
      folder_handle there = create_folder_at(parent, name, kPrivateFolderPerms, is_new, ec);
      if (there && is_private_folder(there.get())) {
        drop_fresh();
        made = is_new;
        ec.clear();
        return there;
      }
      if (!made_folder) {
        for (int tries = 0; tries < 10 && !made_folder; ++tries) {
          fresh = name + mark + unique_path("%%%%%%%%%%%%").string();
          bool fresh_new = false;
          made_folder = create_folder_at(parent, fresh, kPrivateFolderPerms, fresh_new, ec);
          if (made_folder && !fresh_new) made_folder = folder_handle();  // not ours to use
          if (!made_folder && ec && ec.value() != detail::kErrorAlreadyExists &&
              ec.value() != detail::kErrorFileExists && ec.value() != kErrorReparsePointEncountered)
            return folder_handle();
        }
        if (!made_folder || !is_private_folder(made_folder.get())) {
          drop_fresh();
          ec = win32_error(detail::kErrorAccessDenied);
          return folder_handle();
        }
      }
      if (detail::take_before_rename != nullptr) detail::take_before_rename(parent, name);
      const bool swap_first = ((coins >> (attempt - 1)) & 1u) != 0;
      int swapped = swap_first ? swap_in() : 0;
      int put = swapped == 0 ? put_in() : 0;
      if (!swap_first && put == 0) swapped = swap_in();
      if (swapped < 0 || put < 0) {
        const int err = errno;
        drop_fresh();
        ec = from_errno(err, name);
        return folder_handle();
      }
      if (swapped == 1) {
        // A privileged process that is no taker (one that made the folder by its name) may have
        // put its own there since it was looked at: that one is given back and used.
        if (is_private_entry(parent, fresh) &&
            ::renameat2(parent, fresh.c_str(), parent, name.c_str(), RENAME_EXCHANGE) == 0)
          continue;
        aside = fresh;
      }
      if (swapped == 1 || put == 1) {
        made = true;
        ec.clear();
        return made_folder;
      }
    }
    drop_fresh();
    ec = win32_error(detail::kErrorAccessDenied);
    return folder_handle();
  });
}

std::string move_aside_at(int folder, const std::string& name, const std::string& mark, std::error_code& ec) noexcept {
  return guarded(ec, [&] {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const std::string aside = name + mark + unique_path("%%%%%%%%%%%%").string();
      if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0) {
        ec.clear();
        return aside;
      }
      if (errno != EEXIST) break;
    }
    ec = from_errno(errno, name);
    return std::string();
  });
}

bool file_handle::append(std::string_view data, bool sync, std::error_code& ec) noexcept {
  if (!fd_) {
    ec = win32_error(detail::kErrorInvalidParameter);
    return false;
  }
  errno = 0;
  if (!write_all(fd_.get(), data) || (sync && ::fdatasync(fd_.get()) != 0)) {
    ec = from_errno(errno != 0 ? errno : EIO, std::string());
    return false;
  }
  ec.clear();
  return true;
}

bool file_handle::sync(std::error_code& ec) noexcept { return append({}, true, ec); }

std::uint64_t file_handle::size() const noexcept {
  struct stat st {};
  return fd_ && ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

char file_handle::last_byte() const noexcept {
  const std::uint64_t length = size();
  char byte = 0;
  if (length == 0 || ::pread(fd_.get(), &byte, 1, static_cast<off_t>(length - 1)) != 1) return 0;
  return byte;
}

c_stream file_handle::into_stream(const char* mode) && noexcept {
  if (!fd_) return c_stream();
  c_stream stream(::fdopen(fd_.get(), mode));
  if (stream) fd_.release();  // the stream's from here
  fd_.reset();
  return stream;
}

bool file_handle::open_stream(read_stream& stream) const {
  if (!fd_) return false;
  // The open file's own entry in /proc names it whatever its name points to by now; the stream
  // gets a descriptor of its own to the same file (its own offset), close-on-exec as every
  // descriptor of the layer: a std::ifstream would open it without.
  descriptor fd(::open(("/proc/self/fd/" + std::to_string(fd_.get())).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  stream.attach(std::move(fd));
  return true;
}

file_handle open_append_at(int folder, const std::string& name, std::error_code& ec) noexcept {
  return guarded(ec, [&] {
    // Read and write: the caller looks at the last byte of what an earlier run left.
    const int fd =
        ::openat(folder, name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      ec = open_error(folder, name, errno);
      return file_handle();
    }
    file_handle file{descriptor(fd)};
    // Checked on what was opened: a second name (a hard link made elsewhere) would let the lines
    // be read or changed there.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      ec = win32_error(detail::kErrorAccessDenied);
      return file_handle();
    }
    ec.clear();
    return file;
  });
}

std::string read_file_at(int folder, const std::string& name, std::uint64_t limit, bool& whole,
                         std::error_code& ec, read_rules rules) noexcept {
  whole = true;
  return guarded(ec, [&] {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      ec = open_error(folder, name, errno);
      return std::string();
    }
    const descriptor file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (rules.only_private && (!detail::no_second_name(st.st_nlink) || !owned_and_unshared(st)))) {
      ec = win32_error(detail::kErrorAccessDenied);
      return std::string();
    }
    // Already past the bound: refused by its size, unread (reading up to the bound to learn that
    // takes seconds on a slow disk).
    if (rules.whole_only && static_cast<std::uint64_t>(st.st_size) > limit) {
      whole = false;
      ec.clear();
      return std::string();
    }
    // The size is where the read starts, never where it stops: a file that grew since (or one whose
    // size says nothing, as /proc's) is read on to its end or the limit, never cut at its old size
    // and taken as whole.
    std::string data;
    data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(st.st_size))));
    std::size_t done = 0;
    for (;;) {
      if (done == data.size()) {
        if (done >= limit) break;
        data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::max<std::uint64_t>(done * 2, 4096))));
      }
      const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ec = from_errno(errno, name);
        return std::string();
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    data.resize(done);
    // One byte more than the limit tells whether there was more (the file may have grown).
    char more = 0;
    whole = done < limit || ::read(fd, &more, 1) <= 0;
    ec.clear();
    if (rules.whole_only && !whole) return std::string();
    return data;
  });
}

void detail::replace_in_folder(int folder, const std::string& name, const std::string& data, unsigned mode,
                               std::error_code& ec) {
  temporary_file temp = make_temporary_at(folder, name, mode, ec);
  if (temp && temp.file().append(data, false, ec)) temp.keep(ec);
}

void replace_file_at(int folder, const std::string& name, const std::string& data, std::error_code& ec) noexcept {
  guarded(ec, [&] {
    detail::replace_in_folder(folder, name, data, 0600, ec);
    return 0;
  });
}

bool is_replacement_name(const std::string& name, const std::string& candidate) noexcept {
  return candidate.size() == name.size() + 1 + kReplacementDigits && is_temporary_name(name, candidate);
}

bool remove_file_at(int folder, const std::string& name, std::error_code& ec) noexcept {
  return guarded(ec, [&] {
    if (::unlinkat(folder, name.c_str(), 0) == 0) {
      ec.clear();
      return true;
    }
    const int err = errno;
    if (err == ENOENT) {
      ec.clear();
      return false;
    }
    ec = err == EISDIR ? win32_error(detail::kErrorAccessDenied) : from_errno(err, name);
    return false;
  });
}

file_type entry_type_at(int folder, const std::string& name, std::error_code& ec) noexcept {
  const entry_info info = entry_info_at(folder, name, ec);
  return ec ? file_type::none : info.type;
}

entry_info entry_info_at(int folder, const std::string& name, std::error_code& ec) noexcept {
  return guarded(ec, [&] {
    entry_info info;
    struct stat st {};
    ec.clear();
    if (!stat_entry(folder, name, st, ec)) return info;
    info.type = detail::type_of_mode(st.st_mode);
    info.private_file = S_ISREG(st.st_mode) && detail::no_second_name(st.st_nlink) && owned_and_unshared(st);
    info.last_written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return info;
  });
}

std::vector<std::string> names_in(int folder, std::error_code& ec) noexcept {
  return guarded(ec, [&] {
    std::vector<std::string> names;
    const detail::folder_listing listing(descriptor(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!listing) {
      ec = from_errno(errno, ".");
      return names;
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) break;
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
    ec = errno != 0 ? from_errno(errno, ".") : std::error_code();
    return names;
  });
}

std::string path_through(int folder, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

bool sync_folder(int folder, std::error_code& ec) noexcept {
  const descriptor fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) {
    ec = from_errno(errno, ".");
    return false;
  }
  ec.clear();
  return true;
}

}  // namespace qorv::filesystem

namespace qorv::filesystem {

folder_handle folder_handle::open_folder(const std::string& name, std::error_code& ec) const noexcept {
  if (refused(ec, {&name})) return folder_handle();
  return open_folder_at(get(), name, ec);
}

folder_handle folder_handle::create_folder(const std::string& name, perms prms, bool& made,
                                           std::error_code& ec) const noexcept {
  if (refused(ec, {&name})) return folder_handle();
  return create_folder_at(get(), name, prms, made, ec);
}

std::string folder_handle::read_file(const std::string& name, std::uint64_t limit, bool& whole, std::error_code& ec,
                                     read_rules rules) const noexcept {
  if (refused(ec, {&name})) return std::string();
  return read_file_at(get(), name, limit, whole, ec, rules);
}

std::string folder_handle::read_private_file(const std::string& name, std::uint64_t limit, bool& whole,
                                             std::error_code& ec) const noexcept {
  if (refused(ec, {&name})) return std::string();
  return read_file_at(get(), name, limit, whole, ec, {.only_private = true});
}

void folder_handle::replace_file(const std::string& name, const std::string& data, std::error_code& ec) const noexcept {
  // The name is judged once, by the temporary file that replaces it (123 for anything but a single name).
  replace_file_at(get(), name, data, ec);
}

bool folder_handle::remove_file(const std::string& name, std::error_code& ec) const noexcept {
  if (refused(ec, {&name})) return false;
  return remove_file_at(get(), name, ec);
}

std::uintmax_t folder_handle::remove_all(const std::string& name, std::error_code& ec) const noexcept {
  if (refused(ec, {&name})) return static_cast<std::uintmax_t>(-1);
  return detail::remove_all_at(get(), name, ec);
}

file_type folder_handle::entry_type(const std::string& name, std::error_code& ec) const noexcept {
  if (refused(ec, {&name})) return file_type::none;
  return entry_type_at(get(), name, ec);
}

std::vector<std::string> folder_handle::names(std::error_code& ec) const noexcept { return names_in(get(), ec); }

std::string folder_handle::rename(const std::string& from_name, const folder_handle& to_folder,
                                  const std::string& to_name, std::error_code& ec) const noexcept {
  if (refused(ec, {&from_name, &to_name})) return std::string();
  return rename_at(get(), from_name, to_folder.get(), to_name, ec);
}

}  // namespace qorv::filesystem

namespace qorv::filesystem {

std::chrono::system_clock::time_point folder_handle::last_write_time(const std::string& name,
                                                                     std::error_code& ec) const noexcept {
  if (refused(ec, {&name})) return {};
  struct stat st {};
  if (::fstatat(get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ec = detail::from_errno(errno, name);
    return {};
  }
  ec.clear();
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void folder_handle::last_write_time(const std::string& name, std::chrono::system_clock::time_point t,
                                    std::error_code& ec) const noexcept {
  if (refused(ec, {&name})) return;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(since / 1000000000);
  times[1].tv_nsec = static_cast<long>(since % 1000000000);
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000;
    --times[1].tv_sec;
  }
  if (::utimensat(get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    ec = detail::from_errno(errno, name);
    return;
  }
  ec.clear();
}

}  // namespace qorv::filesystem

namespace qorv::filesystem {

file_handle folder_handle::create_file(const std::string& name, perms prms, std::error_code& ec) const noexcept {
  if (refused(ec, {&name})) return {};
  descriptor fd(::openat(get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    ec = detail::from_errno(errno, name);
    return {};
  }
  // The bits are set on the file just made, free of the umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(prms) & 0777) != 0) {
    ec = detail::from_errno(errno, name);
    fd.reset();
    ::unlinkat(get(), name.c_str(), 0);
    return {};
  }
  ec.clear();
  return file_handle(std::move(fd));
}

file_handle folder_handle::open_file(const std::string& name, std::error_code& ec) const noexcept {
  if (refused(ec, {&name})) return {};
  descriptor fd(::openat(get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    ec = open_error(get(), name, errno);
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ec = detail::win32_error(detail::kErrorAccessDenied);
    return {};
  }
  // Reads block again, as a regular file's do anyway.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  ec.clear();
  return file_handle(std::move(fd));
}

bool folder_handle::link_file(const path& source, const std::string& name, std::error_code& ec) const noexcept {
  if (refused(ec, {&name})) return false;
  std::string from;
  try {
    from = detail::to_linux(source);
  } catch (const std::exception&) {
    ec = detail::win32_error(detail::kErrorInvalidName);
    return false;
  }
  // A source that is no regular file of its own name is not linked; the caller copies what the
  // name gives, or fails on it.
  ec.clear();
  return link_opened(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), name, ec);
}

bool folder_handle::link_file(const folder_handle& from_folder, const std::string& from_name, const std::string& name,
                              std::error_code& ec) const noexcept {
  if (!is_single_name(name) || !is_single_name(from_name)) {
    ec = detail::win32_error(detail::kErrorInvalidName);
    return false;
  }
  ec.clear();
  return link_opened(::openat(from_folder.get(), from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
                     name, ec);
}

bool folder_handle::link_opened(int fd, const std::string& name, std::error_code& ec) const noexcept {
  if (fd < 0) return false;
  const descriptor opened(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fsync(fd) != 0) return false;
  // The opened file itself is linked, whatever its name points to by now; linkat never replaces.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    ec.clear();
    return true;
  }
  const int err = errno;
  if (err == EXDEV || err == EPERM || err == EMLINK) {
    ec.clear();
    return false;
  }
  ec = detail::from_errno(err, name);
  return false;
}

}  // namespace qorv::filesystem

namespace qorv::filesystem {

entry_info folder_handle::info(const std::string& name, std::error_code& ec) const noexcept {
  if (refused(ec, {&name})) return entry_info();
  return entry_info_at(get(), name, ec);
}

bool folder_handle::is_private() const noexcept { return is_private_folder(get()); }

file_handle folder_handle::open_append(const std::string& name, std::error_code& ec) const noexcept {
  if (refused(ec, {&name})) return file_handle();
  return open_append_at(get(), name, ec);
}

std::string folder_handle::move_aside(const std::string& name, const std::string& mark,
                                      std::error_code& ec) const noexcept {
  if (refused(ec, {&name})) return std::string();
  return move_aside_at(get(), name, mark, ec);
}

folder_handle folder_handle::make_fresh_folder(const std::string& name, perms prms, std::error_code& ec) const noexcept {
  if (refused(ec, {&name})) return folder_handle();
  return make_fresh_folder_at(get(), name, prms, ec);
}

void folder_handle::copy_file(const std::string& from_name, const folder_handle& to, const std::string& to_name,
                              perms add, std::error_code& ec) const noexcept {
  if (refused(ec, {&from_name, &to_name})) return;
  copy_file_at(get(), from_name, to.get(), to_name, add, ec);
}

bool folder_handle::copy_file_new(const std::string& from_name, const folder_handle& to, const std::string& to_name,
                                  perms add, std::error_code& ec) const noexcept {
  if (refused(ec, {&from_name, &to_name})) return false;
  return copy_file_new_at(get(), from_name, to.get(), to_name, add, ec);
}

bool folder_handle::copy_file_in_place(const std::string& from_name, const folder_handle& to, const std::string& to_name,
                                       perms add, std::error_code& ec) const noexcept {
  if (refused(ec, {&from_name, &to_name})) return false;
  return copy_file_in_place_at(get(), from_name, to.get(), to_name, add, ec);
}

bool folder_handle::copy_file_in_new_folder(const std::string& from_name, const folder_handle& to,
                                            const std::string& to_name, perms add, std::error_code& ec) const noexcept {
  if (refused(ec, {&from_name, &to_name})) return false;
  return copy_file_in_new_folder_at(get(), from_name, to.get(), to_name, add, ec);
}

void folder_handle::copy_symlink(const std::string& from_name, const folder_handle& to, const std::string& to_name,
                                 std::error_code& ec) const noexcept {
  if (refused(ec, {&from_name, &to_name})) return;
  copy_symlink_at(get(), from_name, to.get(), to_name, ec);
}

bool folder_handle::sync(std::error_code& ec) const noexcept { return sync_folder(get(), ec); }

}  // namespace qorv::filesystem
