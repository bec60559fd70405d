// Removing an empty folder without following a link on the way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "filesystem/no_follow.h"
#include "native.h"

namespace qorv::filesystem {

bool remove_empty_directory_no_follow(const path& p, std::error_code& ec) noexcept {
  try {
    std::string name;
    const descriptor opened = detail::open_parent_no_follow(p, name, ec);
    const int parent = opened.get();
    if (!opened) {
      if (detail::is_absent(ec)) ec.clear();
      return false;
    }
    bool removed = false;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        ec.clear();
      } else {
        ec = detail::from_errno(errno, detail::to_linux(p));
      }
    } else if (S_ISLNK(st.st_mode)) {
      ec = detail::win32_error(kErrorReparsePointEncountered);
    } else if (!S_ISDIR(st.st_mode)) {
      ec = detail::win32_error(detail::kErrorDirectory);
      // A link swapped in after the look is not followed: the removal then fails on it.
    } else if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) {
      removed = true;
      ec.clear();
    } else {
      const int err = errno;
      ec = err == EEXIST || err == ENOTEMPTY ? detail::win32_error(detail::kErrorDirNotEmpty)
                                              : detail::from_errno(err, detail::to_linux(p));
    }
    return removed;
  } catch (const std::bad_alloc&) {
    ec = detail::win32_error(detail::kErrorNotEnoughMemory);
    return false;
  }
}

}  // namespace qorv::filesystem
