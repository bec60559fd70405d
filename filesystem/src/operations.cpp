// File operations on qorv::filesystem::path.
#include "filesystem/operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "native.h"

namespace qorv::filesystem {
namespace {

namespace stdfs = std::filesystem;
using detail::from_errno;
using detail::from_linux;
using detail::to_linux;
using detail::win32_error;

// stat/lstat with the error as a platform number.
bool stat_path(const std::string& linux_path, struct stat& st, bool follow, std::error_code& ec) {
  // With follow set, the item a link points at is described; without it, the link itself. On
  // failure st is not to be read, so callers test the result first.
  const int rc = follow ? ::stat(linux_path.c_str(), &st) : ::lstat(linux_path.c_str(), &st);
  if (rc == 0) {
    ec.clear();
    return true;
  }
  ec = from_errno(errno, linux_path);
  return false;
}

// ENOTDIR counts as absent beside ENOENT, because a path that runs through a plain file, such as
// a.txt/b, cannot name anything either.
bool errno_is_absent(int err) { return err == ENOENT || err == ENOTDIR; }

// Answers a query whose throwing form throws only when the status cannot be determined.
template <typename Query>
bool query_or_throw(const char* operation, const path& p, bool follow, Query query) {
  // The lookup is made here rather than through stat_path because the raw errno decides the
  // outcome: an absent item is a plain false, while a failure such as EACCES leaves the answer
  // unknown and throws.
  const std::string lp = to_linux(p);
  struct stat st {};
  const int rc = follow ? ::stat(lp.c_str(), &st) : ::lstat(lp.c_str(), &st);
  if (rc != 0) {
    // Copied at once, since building strings or error objects may overwrite errno.
    const int err = errno;
    if (errno_is_absent(err)) return false;
    detail::throw_error(operation, p, from_errno(err, lp));
  }
  return query(st);
}

// Unlike query_or_throw, an absent item leaves its error in ec here, because stat_path stores
// every failure. A caller that gets false has to look at ec to tell "not of that kind" from "could
// not look". Running out of memory becomes an error code too, as the function is noexcept.
template <typename Query>
bool query_with_code(const path& p, bool follow, std::error_code& ec, Query query) noexcept {
  try {
    struct stat st {};
    if (!stat_path(to_linux(p), st, follow, ec)) return false;
    return query(st);
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return false;
  }
}

// Sub-millisecond parts of the distance from now are dropped, as the platform's clock
// conversion does.
std::chrono::nanoseconds truncate_to_ms(std::chrono::nanoseconds d) {
  // duration_cast cuts toward zero, so times before and after now both lose their fraction: 1.9999
  // ms becomes 1 ms and -1.9999 ms becomes -1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Keeps the mode letters that fopen is to see and appends the close-on-exec letter. "rt,ccs=UTF-8"
// comes out as "re": the r is kept, the t is dropped and the comma ends the loop.
std::string sanitize_mode(const std::string& mode) {
  std::string out;
  for (char c : mode) {
    if (c == ',') break;  // ",ccs=..." encoding requests have no meaning here
    if (c == 'r' || c == 'w' || c == 'a' || c == '+' || c == 'b' || c == 'x') out.push_back(c);
  }
  out.push_back('e');  // never leak the descriptor into programs we start
  return out;
}

// Fills n bytes or returns false. getrandom may deliver fewer bytes than asked for or be
// interrupted by a signal, so the loop advances by what it got and asks for the rest. After a
// failure part of the buffer may already be filled.
bool random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Writes `produce`'s bytes to a new file beside `target` and puts it in place with one rename,
// so that readers see the old content or the new one, never a part.
template <typename Producer>
bool write_replacing(const path& p, Producer produce) {
  std::error_code ec;
  // The parent folder has to exist first, because both the temporary file and the final name live
  // in it.
  create_directories(p.parent_path(), ec);
  if (ec) return false;
  const std::string target = to_linux(p);
  // For a link exists_now below is false, so the name is treated as new: the read-only and folder
  // checks do not apply, and the mode comes from the umask instead of from the item the link
  // points at.
  struct stat existing {};
  // A link at the name is replaced, as every whole-file writer of the layer does: only a regular
  // file of the name's own is written in place or lends its bits.
  const bool exists_now = ::lstat(target.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode);
  // Fallback that opens the existing file itself. Mode "w" empties it before the first new byte
  // arrives, so readers can see a partial file on this route; in return it needs no right to add
  // names to the folder.
  auto write_in_place = [&] {
    c_stream f(std::fopen(target.c_str(), "wbe"));
    if (!f) return false;
    const bool ok = produce(f.get());
    // close stands on the left so that it runs, and its result is asked for, even when produce has
    // failed.
    return f.close() && ok;
  };
  // A read-only file (no owner-write bit) cannot be opened for writing on the platform, not even
  // by an administrator; replacing it through a new file would get round that.
  if (exists_now && S_ISREG(existing.st_mode) && (existing.st_mode & S_IWUSR) == 0) return false;
  // A file cannot be renamed over a folder, so this is refused before a temporary file is made.
  if (exists_now && S_ISDIR(existing.st_mode)) return false;
  // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
  // replaces the six X with a unique ending and writes the name back into temp, which the later
  // rename and unlink rely on.
  std::string temp = target + ".XXXXXX";
  descriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    // A writable file in a folder we may not add to: only an in-place write is possible.
    if (exists_now && S_ISREG(existing.st_mode) && (errno == EACCES || errno == EPERM)) return write_in_place();
    return false;
  }
  // mkostemp creates its file with mode 0600, so the final mode has to be worked out here. A
  // replaced file passes on its bits, set-id and sticky bits included; a new file gets what a
  // plain fopen would give it: with umask 022, 0666 becomes 0644.
  mode_t mode = 0;
  if (exists_now) {
    mode = existing.st_mode & 07777;
  } else {
    mode = 0666 & ~detail::process_umask();
  }
  // fdopen takes over the descriptor only when it succeeds. Until then fd owns it, so the failure
  // branch closes it through fd and then removes the temporary file.
  c_stream f(::fdopen(fd.get(), "wb"));
  if (!f) {
    fd.reset();
    ::unlink(temp.c_str());
    return false;
  }
  // Without this release both the stream and fd would close the same descriptor. The bare number
  // is kept for fchmod and fsync, which have to come before the stream is closed.
  const int written = fd.release();  // the stream's from here
  // If the mode cannot be set, produce is not called at all.
  bool ok = ::fchmod(written, mode) == 0 && produce(f.get());
  // From here the call stands left of ok, so flush, sync and close run even after an earlier
  // failure, while one failure keeps ok false. The order matters: fflush hands the stream's buffer
  // to the kernel, and fsync can push only what the kernel already has.
  ok = std::fflush(f.get()) == 0 && ok;
  ok = ::fsync(written) == 0 && ok;
  ok = f.close() && ok;
  // The target is touched only after the new file has been written and closed without error. In
  // all other cases the temporary file is removed and the old content stays.
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

// Queries -------------------------------------------------------------------------------------

bool exists(const path& p) {
  std::error_code ec;
  // The overload with a code clears ec for an absent path, so this throws just when existence
  // could not be determined.
  const bool result = exists(p, ec);
  if (ec) detail::throw_error("exists", p, ec);
  return result;
}

// stat follows links, so a link whose target is gone does not exist by this measure. Absence is an
// answer and clears ec; any other failure also returns false, but with ec set.
bool exists(const path& p, std::error_code& ec) noexcept {
  try {
    const std::string lp = to_linux(p);
    struct stat st {};
    if (::stat(lp.c_str(), &st) == 0) {
      ec.clear();
      return true;
    }
    const int err = errno;
    if (errno_is_absent(err)) ec.clear();
    else ec = from_errno(err, lp);
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
  }
  return false;
}

// Links are followed, so a link to a folder counts as a folder.
bool is_directory(const path& p) {
  return query_or_throw("status", p, true, [](const struct stat& st) { return S_ISDIR(st.st_mode); });
}
bool is_directory(const path& p, std::error_code& ec) noexcept {
  return query_with_code(p, true, ec, [](const struct stat& st) { return S_ISDIR(st.st_mode); });
}
bool is_regular_file(const path& p) {
  return query_or_throw("status", p, true, [](const struct stat& st) { return S_ISREG(st.st_mode); });
}
bool is_regular_file(const path& p, std::error_code& ec) noexcept {
  return query_with_code(p, true, ec, [](const struct stat& st) { return S_ISREG(st.st_mode); });
}
// follow is false so that the link itself is examined. After following it, the mode would be the
// target's and S_ISLNK could not hold.
bool is_symlink(const path& p) {
  return query_or_throw("symlink_status", p, false, [](const struct stat& st) { return S_ISLNK(st.st_mode); });
}
bool is_symlink(const path& p, std::error_code& ec) noexcept {
  return query_with_code(p, false, ec, [](const struct stat& st) { return S_ISLNK(st.st_mode); });
}

// A file is empty at zero bytes, a folder when it lists nothing besides "." and "..", so reading
// stops at the first other name. A link is judged by its target.
bool is_empty(const path& p, std::error_code& ec) noexcept {
  try {
    const std::string lp = to_linux(p);
    struct stat st {};
    if (!stat_path(lp, st, true, ec)) return false;
    if (!S_ISDIR(st.st_mode)) return st.st_size == 0;
    const detail::folder_listing listing(::opendir(lp.c_str()));
    if (!listing) {
      ec = from_errno(errno, lp);
      return false;
    }
    bool empty = true;
    while (dirent* e = ::readdir(listing.get())) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        empty = false;
        break;
      }
    }
    return empty;
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return false;
  }
}

// f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
// bytes give 4096000. The count is widened before multiplying so that the product is formed in the
// result type. A failure returns the largest value with ec set.
std::uintmax_t available_space(const path& p, std::error_code& ec) noexcept {
  try {
    const std::string lp = to_linux(p);
    struct statvfs vfs {};
    if (::statvfs(lp.c_str(), &vfs) != 0) {
      ec = from_errno(errno, lp);
      return static_cast<std::uintmax_t>(-1);
    }
    ec.clear();
    return static_cast<std::uintmax_t>(vfs.f_bavail) * vfs.f_frsize;
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return static_cast<std::uintmax_t>(-1);
  }
}

// Failures return -1 converted to the unsigned type, its largest value, which keeps them apart
// from the 0 of an empty file. The size is that of a link's target.
std::uintmax_t file_size(const path& p, std::error_code& ec) noexcept {
  try {
    const std::string lp = to_linux(p);
    struct stat st {};
    if (!stat_path(lp, st, true, ec)) return static_cast<std::uintmax_t>(-1);
    if (S_ISDIR(st.st_mode)) {  // a folder has no size to read, as when opening it as a file
      ec = win32_error(detail::kErrorAccessDenied);
      return static_cast<std::uintmax_t>(-1);
    }
    return static_cast<std::uintmax_t>(st.st_size);
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return static_cast<std::uintmax_t>(-1);
  }
}

std::uintmax_t file_size(const path& p) {
  std::error_code ec;
  const std::uintmax_t size = file_size(p, ec);
  if (ec) detail::throw_error("file_size", p, ec);
  return size;
}

file_status status(const path& p) {
  // The link test comes first because stat would look through the link. A link whose target is
  // gone is therefore reported as a reparse point, not as not_found.
  if (is_reparse_point(p)) return file_status(file_type::reparse_point, perms::unknown);
  const std::string lp = to_linux(p);
  struct stat st {};
  if (::stat(lp.c_str(), &st) != 0) {
    const int err = errno;
    if (errno_is_absent(err)) return file_status(file_type::not_found, perms::unknown);
    throw stdfs::filesystem_error("status", stdfs::path(p.string()), from_errno(err, lp));
  }
  // The mask strips the file type bits: st_mode 0100644 leaves 0644.
  return file_status(detail::type_of_mode(st.st_mode), static_cast<perms>(st.st_mode & 07777));
}

// There is no way to report an error here, so any failure, an absent path or lack of memory
// included, reads as "not a link".
bool is_reparse_point(const path& p) noexcept {
  try {
    struct stat st {};
    return ::lstat(to_linux(p).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  } catch (...) {
    return false;
  }
}

// Looks at the owner-write bit alone. It tells what the mode declares, not whether this process
// could write: 0644 gives true and 0444 false, whoever asks.
bool is_writable(const std::string& narrow_path) {
  const path p(narrow_path);
  const std::string lp = to_linux(p);
  struct stat st {};
  if (::stat(lp.c_str(), &st) != 0) {
    const int err = errno;
    if (errno_is_absent(err)) return true;  // nothing there: unknown permissions count as writable
    throw stdfs::filesystem_error("status", stdfs::path(narrow_path), from_errno(err, lp));
  }
  return (st.st_mode & S_IWUSR) != 0;
}

// Time stamps ---------------------------------------------------------------------------------

file_time last_write_time(const path& p) {
  const std::string lp = to_linux(p);
  struct stat st {};
  std::error_code ec;
  if (!stat_path(lp, st, true, ec)) detail::throw_error("last_write_time", p, ec);
  using namespace std::chrono;
  // The file's time is turned into a distance from now, cut to milliseconds and added to a second
  // reading of the clock. A file written 2.3456789 s ago gives d = -2.345 s. Since the clock moves
  // between the readings, two calls on an unchanged file can differ slightly; do not test results
  // for equality.
  const auto ft = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
  const auto now1 = system_clock::now().time_since_epoch();
  const auto d = truncate_to_ms(duration_cast<nanoseconds>(ft) - duration_cast<nanoseconds>(now1));
  const auto now2 = system_clock::now();
  return now2 + duration_cast<system_clock::duration>(d);
}

void last_write_time(const path& p, file_time t, std::error_code& ec) noexcept {
  try {
    using namespace std::chrono;
    // The same round trip as in the getter: distance from now, cut to milliseconds, then back to
    // time since the epoch with a fresh clock reading.
    const auto d = truncate_to_ms(duration_cast<nanoseconds>(t - system_clock::now()));
    const auto when = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()) + d;
    const std::string lp = to_linux(p);
    timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time alone, so only the write time changes.
    times[0].tv_nsec = UTIME_OMIT;
    // floor rounds toward minus infinity, which keeps the nanoseconds within the 0 to 999999999
    // that utimensat accepts. A time of -0.25 s becomes -1 s plus 750000000 ns; cutting toward
    // zero would leave a negative remainder.
    const auto secs = floor<seconds>(when);
    times[1].tv_sec = static_cast<time_t>(secs.count());
    times[1].tv_nsec = static_cast<long>((when - secs).count());
    if (::utimensat(AT_FDCWD, lp.c_str(), times, 0) != 0) {
      ec = from_errno(errno, lp);
      return;
    }
    ec.clear();
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
  }
}

// Creation, removal, renaming -----------------------------------------------------------------

bool create_directories(const path& p, std::error_code& ec) noexcept {
  try {
    if (p.empty()) {
      ec = win32_error(detail::kErrorPathNotFound);
      return false;
    }
    const std::string lp = to_linux(p);
    std::error_code sec;
    const bool created = stdfs::create_directories(lp, sec);
    ec = detail::from_std(sec, lp);
    struct stat st {};
    if (ec && ::stat(lp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      ec = win32_error(detail::kErrorAlreadyExists);  // a file of that name is in the way
    }
    return created && !ec;
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return false;
  }
}

bool create_directories(const path& p) {
  std::error_code ec;
  const bool created = create_directories(p, ec);
  if (ec) detail::throw_error("create_directories", p, ec);
  return created;
}

// Removes a single item. Thanks to lstat a link is taken as itself, so the link goes and its
// target stays. rmdir accepts just empty folders. An absent path is no error: false with ec clear.
bool remove(const path& p, std::error_code& ec) noexcept {
  try {
    const std::string lp = to_linux(p);
    struct stat st {};
    if (::lstat(lp.c_str(), &st) != 0) {
      const int err = errno;
      if (errno_is_absent(err)) {
        ec.clear();
        return false;
      }
      ec = from_errno(err, lp);
      return false;
    }
    const int rc = S_ISDIR(st.st_mode) ? ::rmdir(lp.c_str()) : ::unlink(lp.c_str());
    if (rc != 0) {
      const int err = errno;
      if (errno_is_absent(err)) {  // gone in between: nothing was removed by us
        ec.clear();
        return false;
      }
      // POSIX lets rmdir report a folder with content as EEXIST or ENOTEMPTY, so both are brought
      // to one code.
      ec = from_errno(err == EEXIST ? ENOTEMPTY : err, lp);
      return false;
    }
    ec.clear();
    return true;
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return false;
  }
}

bool remove(const path& p) {
  std::error_code ec;
  const bool removed = remove(p, ec);
  if (ec) detail::throw_error("remove", p, ec);
  return removed;
}

void rename(const path& from, const path& to, std::error_code& ec) noexcept {
  try {
    const std::string lf = to_linux(from);
    const std::string lt = to_linux(to);
    if (::rename(lf.c_str(), lt.c_str()) == 0) {
      ec.clear();
      return;
    }
    int err = errno;
    if (err == EXDEV) {
      // Another volume: files are copied and the source removed; folders cannot move this way.
      struct stat st {};
      // lstat keeps links out of this branch; for them, as for folders, EXDEV stays the result.
      if (::lstat(lf.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::error_code sec;
        // The source is removed only after the copy has succeeded. If the unlink then fails, both
        // files exist and its errno is reported. Unlike a plain rename this is not one step, so
        // others can see the destination half written.
        stdfs::copy_file(lf, lt, stdfs::copy_options::overwrite_existing, sec);
        if (!sec && ::unlink(lf.c_str()) == 0) {
          ec.clear();
          return;
        }
        err = sec ? sec.value() : errno;
      }
    }
    // ENOENT is reported with the source path, other errors with the destination.
    ec = from_errno(err, err == ENOENT ? lf : lt);
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
  }
}

void rename(const path& from, const path& to) {
  std::error_code ec;
  rename(from, to, ec);
  if (ec) detail::throw_error("rename", from, to, ec);
}

void create_symlink(const path& target, const path& link, std::error_code& ec) noexcept {
  try {
    // Stored text: `\` separators, one separator between elements after the root.
    const std::wstring& t = target.wstring();
    // The root name is copied untouched, since collapsing its separators would turn "\\server"
    // into "\server". After it each run of separators becomes one backslash: "C:\\a//b" is stored
    // as "C:\a\b".
    const std::size_t root = target.root_name().wstring().size();
    std::wstring text = t.substr(0, root);
    bool last_sep = false;
    for (std::size_t i = root; i < t.size(); ++i) {
      const bool sep = t[i] == L'\\' || t[i] == L'/';
      if (sep && last_sep) continue;
      text.push_back(sep ? L'\\' : t[i]);
      last_sep = sep;
    }
    std::string linux_target;
    // A rooted target has to be translated to a Linux path. A relative one just gets forward
    // slashes, so that it still counts from the folder of the link. The target need not exist.
    if (target.has_root_name() || target.has_root_directory()) {
      linux_target = to_linux(path(text));
    } else {
      linux_target = path(text).generic_string();
    }
    const std::string ll = to_linux(link);
    if (::symlink(linux_target.c_str(), ll.c_str()) != 0) {
      ec = from_errno(errno, ll);
      return;
    }
    ec.clear();
  } catch (const std::bad_alloc&) {
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
}

path read_symlink(const path& p, std::error_code& ec) noexcept {
  try {
    const std::string lp = to_linux(p);
    // readlink adds no terminating zero, so the text is built from the returned length n.
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(lp.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) {
      const int err = errno;
      // EINVAL is how readlink says that the item exists but is no link.
      ec = err == EINVAL ? win32_error(detail::kErrorNotAReparsePoint) : from_errno(err, lp);
      return path();
    }
    const std::string text(buf.data(), static_cast<std::size_t>(n));
    ec.clear();
    if (!text.empty() && text[0] == '/') return from_linux(text);
    path relative(text);
    return relative.make_preferred();
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return path();
  }
}

bool copy_file(const path& from, const path& to, copy_options options, std::error_code& ec) noexcept {
  try {
    // The flags are carried over one by one, so the two option types need not share numeric
    // values.
    stdfs::copy_options std_options = stdfs::copy_options::none;
    if ((options & copy_options::skip_existing) != copy_options::none) std_options |= stdfs::copy_options::skip_existing;
    if ((options & copy_options::overwrite_existing) != copy_options::none)
      std_options |= stdfs::copy_options::overwrite_existing;
    if ((options & copy_options::update_existing) != copy_options::none)
      std_options |= stdfs::copy_options::update_existing;
    const std::string lf = to_linux(from);
    const std::string lt = to_linux(to);
    struct stat st {};
    if (::stat(lf.c_str(), &st) != 0) {
      ec = from_errno(errno, lf);
      return false;
    }
    // Links are followed, so a link to a folder is refused as well.
    if (S_ISDIR(st.st_mode)) {
      ec = win32_error(detail::kErrorAccessDenied);
      return false;
    }
    std::error_code sec;
    // False with ec clear means that the options told the copy to leave an existing destination
    // alone.
    const bool copied = stdfs::copy_file(lf, lt, std_options, sec);
    if (sec) {
      // An existing destination is "file exists" for a copy.
      ec = sec.value() == EEXIST ? win32_error(detail::kErrorFileExists) : detail::from_std(sec, lt);
      return false;
    }
    ec.clear();
    return copied;
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return false;
  }
}

void permissions(const path& p, perms prms, std::error_code& ec) noexcept {
  permissions(p, prms, perm_options::replace, ec);
}

void permissions(const path& p, perms prms, perm_options opts, std::error_code& ec) noexcept {
  try {
    if (prms == perms::unknown) {  // nothing known to apply
      ec.clear();
      return;
    }
    const std::string lp = to_linux(p);
    // With nofollow no element of the path is followed (no_follow.h); without it the folders on
    // the way are, but never a link at the path itself: the mode change is on the name's own item.
    descriptor opened;
    std::string name = lp;
    if ((opts & perm_options::nofollow) != static_cast<perm_options>(0)) {
      opened = detail::open_parent_no_follow(p, name, ec);
      if (!opened) return;
    }
    // The calls below work on the pair of folder and name. AT_FDCWD makes them resolve name as an
    // ordinary path.
    const int folder = opened ? opened.get() : AT_FDCWD;
    struct stat st {};
    int rc = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    // A link is left as it is and the call still succeeds.
    if (rc == 0 && !S_ISLNK(st.st_mode)) {
      const mode_t bits = static_cast<mode_t>(prms) & 07777;
      mode_t mode = bits;
      // With old mode 0644, removing 0222 gives 0444 and adding 0111 gives 0755; with neither flag
      // the new bits replace the old. If both flags are set, remove wins.
      if ((opts & perm_options::remove) != static_cast<perm_options>(0)) {
        mode = (st.st_mode & 07777) & ~bits;
      } else if ((opts & perm_options::add) != static_cast<perm_options>(0)) {
        mode = (st.st_mode & 07777) | bits;
      }
      rc = ::fchmodat(folder, name.c_str(), mode, AT_SYMLINK_NOFOLLOW);
      // Swapped for a link since the look: a link has no permissions of its own here.
      if (rc != 0 && errno == EOPNOTSUPP) rc = 0;
    }
    const int err = errno;
    if (rc != 0) {
      ec = from_errno(err, lp);
      return;
    }
    ec.clear();
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
  }
}

// Canonical forms -----------------------------------------------------------------------------

path canonical(const path& p, std::error_code& ec) noexcept {
  try {
    const std::string lp = to_linux(p);
    // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
    // deleter. It fails when an element of the path does not exist; weakly_canonical is the form
    // for such paths.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(lp.c_str(), nullptr), &std::free);
    if (!resolved) {
      ec = from_errno(errno, lp);
      return path();
    }
    ec.clear();
    return from_linux(resolved.get());
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return path();
  }
}

path canonical(const path& p) {
  std::error_code ec;
  path result = canonical(p, ec);
  if (ec) detail::throw_error("canonical", p, ec);
  return result;
}

path current_path() {
  // With a null buffer and size 0 the C library allocates as much as the name needs, and the
  // caller has to free it.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) detail::throw_error("current_path", path(), from_errno(errno, std::string()));
  return from_linux(cwd.get());
}

path absolute(const path& p) {
  if (p.is_absolute()) return p;
  const path cwd = current_path();
  // With the current folder "C:\w", "C:x" becomes "C:\w\x". For another drive its root is used, so
  // "D:x" becomes "D:\x".
  if (p.has_root_name()) {  // "C:x": relative to the current folder of that drive
    if (p.root_name() == cwd.root_name()) return cwd / p.relative_path();
    path result = p.root_name();
    result += path(L"\\");
    return result / p.relative_path();
  }
  if (p.has_root_directory()) {  // "\x": the root of the current drive
    // The join keeps the root name of the left side and takes the rest from p: "C:" and "\x" give
    // "C:\x".
    path result = cwd.root_name();
    return result / p;
  }
  return p.empty() ? cwd : cwd / p;
}

path canonical(const path& p, const path& base) {
  path absolute_path;
  if (p.is_absolute()) {
    absolute_path = p;
  } else {
    path base_abs;
    if (base.is_absolute()) {
      base_abs = base;
    } else {
      // An error from resolving the base is thrown again under the operation name "absolute" and
      // with base as its path, so it is not mistaken for a problem with p.
      try {
        base_abs = absolute(base);
      } catch (const filesystem_error& e) {
        detail::throw_error("absolute", base, e.code());
      }
    }
    if (p.empty()) {
      absolute_path = base_abs;
    } else {
      // A path with a root directory but no root name lands under the base folder.
      absolute_path = p.has_root_name() ? p.root_name() : base_abs.root_name();
      // The parts are put together by hand because the join operator would drop the base folder.
      // With base "C:\b", "\x\y" gives "C:\b\x\y" and "D:x" gives "D:\b\x".
      absolute_path += base_abs.root_directory();
      absolute_path /= base_abs.relative_path();
      if (p.has_relative_path()) absolute_path /= p.relative_path();
    }
  }
  std::error_code ec;
  path result = canonical(absolute_path, ec);
  if (ec) detail::throw_error("canonical", absolute_path, ec);
  return result;
}

path weakly_canonical(const path& p, std::error_code& ec) noexcept {
  try {
    ec.clear();
    // The longest leading part that exists.
    path head;
    // Grows head one element at a time for as long as it exists. The head is then resolved on
    // disk, and the remaining elements are appended as text and tidied without looking at the
    // disk.
    auto it = p.begin();
    const auto end = p.end();
    for (; it != end; ++it) {
      path next = head;
      next /= *it;
      std::error_code sec;
      const bool there = exists(next, sec);
      // If existence cannot be determined, the split point is unknown, so the call fails instead
      // of taking the element for missing.
      if (sec) {
        ec = sec;
        return path();
      }
      if (!there) break;
      head = std::move(next);
    }
    path result;
    if (!head.empty()) {
      result = canonical(head, ec);
      if (ec) return path();
    }
    // The iterator still stands on the first missing element, so the rest is appended from there.
    for (; it != end; ++it) result /= *it;
    return result.lexically_normal();
  } catch (const std::bad_alloc&) {
    ec = win32_error(detail::kErrorNotEnoughMemory);
    return path();
  }
}

path weakly_canonical(const path& p) {
  std::error_code ec;
  path result = weakly_canonical(p, ec);
  if (ec) detail::throw_error("weakly_canonical", p, ec);
  return result;
}

path temp_directory_path() {
  std::error_code sec;
  const stdfs::path tmp = stdfs::temp_directory_path(sec);
  if (!sec) return weakly_canonical(from_linux(tmp.string()));

  // The system names a folder that is not there (or not a folder): make it. The folder is the one
  // the standard lookup looked at (its error does not carry it here).
  static const char* const kMessage = "Unable to resolve or create temp directory";
  std::string folder = "/tmp";
  // The first variable that is set decides, even when its value is empty; the empty value is then
  // turned into an exception below.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = std::getenv(name)) {
      folder = value;
      break;
    }
  }
  const path folder_path = folder.empty() ? path() : from_linux(folder);
  if (folder.empty()) throw filesystem_error(kMessage, folder_path, detail::from_std(sec, folder));
  struct stat st {};
  // Something is there that the standard lookup did not accept. The stat itself succeeded, so
  // there is no system error to pass on and the code stays empty.
  if (::stat(folder.c_str(), &st) == 0) throw filesystem_error(kMessage, folder_path, std::error_code());
  if (!errno_is_absent(errno)) throw filesystem_error(kMessage, folder_path, from_errno(errno, folder));
  std::error_code cec;
  stdfs::create_directories(folder, cec);
  if (cec) throw filesystem_error(kMessage, folder_path, detail::from_std(cec, folder));
  // A second look confirms that the folder can be reached before its path is handed out.
  if (::stat(folder.c_str(), &st) != 0) {
    const int err = errno;
    throw filesystem_error(kMessage, folder_path, errno_is_absent(err) ? std::error_code() : from_errno(err, folder));
  }
  return folder_path;
}

// Names and whole files -----------------------------------------------------------------------

path unique_path(const std::string& model) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = model;
  // One random byte is drawn per '%', and its low four bits pick the digit: 0xA7 gives '7'.
  // "%%%%-%%%%" thus holds eight digits, or 32 random bits. Whether the name is already taken is
  // not tested.
  std::vector<unsigned char> noise;
  for (char c : text) {
    if (c == '%') noise.push_back(0);
  }
  if (!noise.empty() && !random_bytes(noise.data(), noise.size())) {
    // getrandom cannot fail for a small request once the pool is ready; if it ever does, a name
    // must still come back, so fall back to the standard random device.
    std::random_device rd;
    for (auto& b : noise) b = static_cast<unsigned char>(rd());
  }
  std::size_t k = 0;
  for (char& c : text) {
    if (c == '%') c = kHex[noise[k++] & 0x0F];
  }
  return path(text);
}

// nullopt means that the file could not be read; an empty file gives an empty string.
std::optional<std::string> read_file(const path& p) {
  const c_stream stream = open_file(p, "rb");
  std::FILE* const f = stream.get();
  if (f == nullptr) return std::nullopt;
  std::string data;
  struct stat st {};
  // On Linux a folder can be opened for reading and fails only at the first read, so it is turned
  // away here.
  if (::fstat(::fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  // Read to the end rather than trusting a size taken up front: the size may be 64-bit, change
  // under us, or be unknown (pipes, /proc).
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    // A short count means end of file or an error, and ferror below tells which.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f) != 0) return std::nullopt;
  return data;
}

bool write_file(const path& p, const std::string& data) {
  return write_replacing(p, [&](std::FILE* f) {
    return data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
  });
}

bool write_file(const path& p, std::istream& in) {
  return write_replacing(p, [&](std::FILE* f) {
    std::vector<char> buf(0x20000);
    bool ok = true;
    // The last read usually comes up short and sets the fail state, yet gcount still tells how
    // many bytes arrived. 200000 bytes are written as blocks of 131072 and 68928.
    while (in.good() && ok) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const std::size_t n = static_cast<std::size_t>(in.gcount());
      if (n > 0) ok = std::fwrite(buf.data(), 1, n, f) == n;
    }
    // Demanding eof makes a source that broke off halfway count as a failure, so write_replacing
    // does not rename the partial copy into place.
    return ok && in.eof();
  });
}

// A failed open and a lack of memory both give an empty stream, so callers have to test it before
// use.
c_stream open_file(const path& p, const std::string& mode) {
  try {
    const std::string lp = to_linux(p);
    return c_stream(std::fopen(lp.c_str(), sanitize_mode(mode).c_str()));
  } catch (const std::bad_alloc&) {
    return c_stream();
  }
}

}  // namespace qorv::filesystem
