// The layer's one temporary file: made beside its target, filled, then renamed onto it or removed.
#include "filesystem/temporary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string_view>
#include <utility>

#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "native.h"

namespace qorv::filesystem {
namespace {

// Shared by the code that draws names and the code that recognises them, so a change here also
// stops files already on disk under the old length from matching.
constexpr std::size_t kDigits = 12;
// No name is drawn with this length here. It serves only to recognise names, and those may use
// letters of either case.
constexpr std::size_t kEarlierDigits = 6;
// The bytes a name may hold on the file systems we write to.
constexpr std::size_t kNameMax = 255;

bool is_hex_digit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_letter_or_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "<target>.<digits>" with `digits` characters that `allowed` accepts.
bool has_suffix(std::string_view target, const std::string& candidate, std::size_t digits, bool (*allowed)(unsigned char)) {
  // The length is compared first, which keeps the index and the iterator below in range. With
  // target "a.txt" and 12 digits, only an 18-byte candidate gets past it.
  return candidate.size() == target.size() + 1 + digits && candidate.compare(0, target.size(), target) == 0 &&
         candidate[target.size()] == '.' &&
         std::all_of(candidate.begin() + static_cast<std::ptrdiff_t>(target.size() + 1), candidate.end(),
                     [&](char c) { return allowed(static_cast<unsigned char>(c)); });
}

// What of `target` a drawn name keeps: all of it, or as much as leaves room for the digits, cut
// where a character starts so that the name stays whole characters.
std::string_view kept_of(const std::string& target) {
  // 255 - 1 - 12 leaves 242, so a target of up to 242 bytes is kept whole.
  if (target.size() + 1 + kDigits <= kNameMax) return target;
  // The target is longer than 242 bytes here, so target[cut] exists. Bytes of the form 10xxxxxx
  // continue a UTF-8 character: if a three-byte character starts at 241, cut steps back from 242
  // to 241.
  std::size_t cut = kNameMax - 1 - kDigits;
  while (cut > 0 && (static_cast<unsigned char>(target[cut]) & 0xC0) == 0x80) --cut;
  // The view points into `target`, which has to outlive it.
  return std::string_view(target).substr(0, cut);
}

bool is_drawn_name(const std::string& target, const std::string& candidate) noexcept {
  return has_suffix(kept_of(target), candidate, kDigits, is_hex_digit);
}

}  // namespace

// Gives a name only and creates nothing. Whether the name is free shows when copy_of makes the
// copy.
std::string temporary_file::draw_name(const std::string& target) {
  return std::string(kept_of(target)) + "." + unique_path(std::string(kDigits, '%')).string();
}

temporary_file make_temporary_at(int folder, const std::string& target, unsigned mode, std::error_code& ec) {
  if (!is_single_name(target)) {
    ec = detail::win32_error(detail::kErrorInvalidName);
    return {};
  }
  std::string name;
  descriptor fd;
  // Only a name already taken leads to another draw; any other error ends the loop at once.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    // The whole target: a target too long to have a temporary beside it gets none (its writer
    // reports the name too long, as it always has).
    name = target + "." + unique_path(std::string(kDigits, '%')).string();
    // O_EXCL makes the call fail on an existing entry, a link included, so a file that is opened
    // is one made here. It stays private to its owner until fchmod sets the requested bits.
    fd.reset(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    // errno still comes from the last openat; after 100 taken names that is EEXIST.
    ec = detail::from_errno(errno, name);
    return {};
  }
  // The bits are set on the file just made, free of the umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode) & 07777) != 0) {
    // Read errno before the close and the unlink, either of which may overwrite it.
    ec = detail::from_errno(errno, name);
    fd.reset();
    ::unlinkat(folder, name.c_str(), 0);
    return {};
  }
  ec.clear();
  return temporary_file(folder, target, name, file_handle(std::move(fd)));
}

temporary_file temporary_file::make(const folder_handle& folder, const std::string& target, perms prms,
                                    std::error_code& ec) noexcept {
  try {
    return make_temporary_at(folder.get(), target, static_cast<unsigned>(prms), ec);
  } catch (const std::bad_alloc&) {
    ec = detail::win32_error(detail::kErrorNotEnoughMemory);
    return {};
  }
}

// The caller supplies `name`, which must have the form draw_name gives for the same target. `add`
// applies to file copies and is ignored for links.
temporary_file temporary_file::copy_of(const folder_handle& from_folder, const std::string& from_name, bool link,
                                       const folder_handle& folder, const std::string& target, const std::string& name,
                                       perms add, std::error_code& ec) noexcept {
  try {
    if (!is_single_name(target) || !is_single_name(from_name) || !is_drawn_name(target, name)) {
      ec = detail::win32_error(detail::kErrorInvalidName);
      return {};
    }
    // Both copies make `name` exclusively and remove what they made when they fail.
    if (link) {
      copy_symlink_at(from_folder.get(), from_name, folder.get(), name, ec);
    } else {
      copy_file_at(from_folder.get(), from_name, folder.get(), name, add, ec);
    }
    if (ec) return {};
    temporary_file copy(folder.get(), target, name, file_handle());
    // The copy has no open file or stream, so this flag is what tells keep that there is something
    // to rename.
    copy.copied_ = true;
    return copy;
  } catch (const std::bad_alloc&) {
    ec = detail::win32_error(detail::kErrorNotEnoughMemory);
    return {};
  }
}

temporary_file::temporary_file(temporary_file&& other) noexcept
    : folder_(other.folder_),
      target_(std::move(other.target_)),
      name_(std::move(other.name_)),
      file_(std::move(other.file_)),
      stream_(std::move(other.stream_)),
      copied_(std::exchange(other.copied_, false)) {
  // A moved-from string may still hold its text. Left there, it would let a discard of `other`
  // unlink the file that now belongs to this object.
  other.name_.clear();
}

temporary_file& temporary_file::operator=(temporary_file&& other) noexcept {
  if (this != &other) {
    // Our own unfinished file goes first, since its name is about to be overwritten. The
    // self-assignment test matters for the same reason: without it the file would delete itself.
    discard();
    folder_ = other.folder_;
    target_ = std::move(other.target_);
    name_ = std::move(other.name_);
    file_ = std::move(other.file_);
    stream_ = std::move(other.stream_);
    copied_ = std::exchange(other.copied_, false);
    other.name_.clear();
  }
  return *this;
}

// A call with nothing to keep fails and changes nothing. Every later failure discards the
// temporary, so keep cannot be retried on it.
bool temporary_file::keep(std::error_code& ec) noexcept {
  if (name_.empty() || (!file_ && !stream_ && !copied_)) {
    ec = detail::win32_error(detail::kErrorInvalidParameter);
    return false;
  }
  if (copied_) {
    rename_at(folder_, name_, folder_, target_, ec);
    if (ec) {
      discard();
      return false;
    }
    copied_ = false;
    name_.clear();
    return true;
  }
  // The data is synced before the rename, so that the target's name is not moved onto content
  // still waiting to be written. Once stream() has been called, the stream holds the file and
  // file_ no longer does.
  if (stream_ ? !close_stream(ec) : !file_.sync(ec)) {
    discard();
    return false;
  }
  file_ = {};
  if (::renameat(folder_, name_.c_str(), folder_, target_.c_str()) != 0) {
    // errno is taken before discard, whose calls may change it.
    ec = detail::from_errno(errno, target_);
    discard();
    return false;
  }
  name_.clear();
  ec.clear();
  return true;
}

// May be called repeatedly: an empty name means there is nothing to unlink. A failed unlink is not
// reported.
void temporary_file::discard() noexcept {
  file_ = {};
  copied_ = false;
  stream_ = {};
  if (name_.empty()) return;
  ::unlinkat(folder_, name_.c_str(), 0);
  name_.clear();
}

// The first call moves the open file into a stream and later calls return that same one. The
// object keeps ownership, so callers must not close it. If the conversion fails, the temporary is
// removed.
std::FILE* temporary_file::stream() noexcept {
  if (!stream_ && file_) {
    stream_ = std::move(file_).into_stream("wb");
    if (!stream_) discard();
  }
  return stream_.get();
}

bool temporary_file::close_stream(std::error_code& ec) noexcept {
  c_stream stream = std::move(stream_);
  const bool written =
      std::fflush(stream.get()) == 0 && std::ferror(stream.get()) == 0 && ::fsync(::fileno(stream.get())) == 0;
  // Saved now because closing may overwrite it.
  const int err = errno;
  const bool closed = stream.close();
  if (written && closed) return true;
  // The first failure is the one reported. ferror sets no errno, so EIO replaces a zero that would
  // otherwise read as success.
  ec = detail::from_errno(written ? errno : (err != 0 ? err : EIO), name_);
  return false;
}

// For target "a.txt", "a.txt.Ab3xYz" matches through the six-character form, which needs the whole
// target in front.
bool is_temporary_name(const std::string& target, const std::string& candidate) noexcept {
  return is_drawn_name(target, candidate) ||
         has_suffix(target, candidate, kEarlierDigits, is_letter_or_digit);
}

std::vector<std::string> remove_left_over_temporaries(const folder_handle& folder,
                                                      const std::function<bool(const std::string&)>& is_target,
                                                      std::chrono::system_clock::time_point now, std::error_code& ec) {
  std::vector<std::string> removed;
  const std::vector<std::string> names = folder.names(ec);
  for (const std::string& name : names) {
    bool temporary = false;
    // The target is unknown, so both lengths are tried. "a.txt.0123456789ab" yields "a.txt" with
    // 12; with 6 it yields "a.txt.01234", which is not followed by a dot and fails.
    for (const std::size_t digits : {kDigits, kEarlierDigits}) {
      // Leaves at least one byte for the target and keeps the subtraction below from wrapping.
      if (name.size() <= digits + 1) continue;
      const std::string target = name.substr(0, name.size() - digits - 1);
      // An empty `is_target` matches nothing, so nothing is removed.
      temporary = temporary || (is_temporary_name(target, name) && is_target && is_target(target));
    }
    if (!temporary) continue;
    std::error_code look;
    const entry_info info = folder.info(name, look);
    // A recent file may still be in use by its writer. An entry that cannot be looked at is
    // skipped without setting `ec`.
    if (look || info.type != file_type::regular || now - info.last_written < kTemporaryLeftOverAfter) continue;
    if (folder.remove_file(name, look)) {
      removed.push_back(name);
    } else if (look && !ec) {
      // Only the first error is kept, a listing error included, and the loop goes on. The returned
      // names are therefore valid even when `ec` is set.
      ec = look;
    }
  }
  return removed;
}

}  // namespace qorv::filesystem
