#pragma once
// What callers above the file layer do with a file they already hold open: give it a second name,
// copy a stretch of one C stream into another in the kernel; and reading a small file that only
// root or this process's user can have written and named. Mapping one read-only: mapped_file.h. Each acts on the
// opened file, so whatever the name points to by the time of the call does not matter.

#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

#include "filesystem/path.h"

namespace qorv::filesystem {

// Gives the regular file `source` (opened without following a link there) the name `name` as
// well: a link made under a temporary name ("<name>.XXXXXX", as an interrupted copy would leave)
// and renamed into place once the file's data is on disk. False, with nothing left behind, when
// the file is no regular file or cannot be linked there (another file system, a file system
// without links).
bool link_opened_file(const path& source, const path& name);

enum class owned_file {
  absent,     // no such file (or a file where a folder was expected on the way)
  untrusted,  // not a regular file, a link, a file with another name, owned by another user, writable
              // by group or others, larger than the bound, or in a folder someone else may change
  failed,     // could not be opened or read
  read        // `text` holds the file
};

// Reads the file `p` into `text` when nobody but root or this process's effective user can have
// written it or put it at its name: its folder (every element from the drive's root down opened
// without following a link) and the file itself (not followed either) are owned by root or that
// user and writable by nobody else, and the file has no second name (none at all: replaced by a
// rename since it was opened, the file it was). At most `limit` bytes: a larger
// file is refused unread. The checks are made on what was opened, so the file read is the file
// checked; the open does not block, so a FIFO or a device is refused instead of hanging. `why` gets
// a short reason (never the file's bytes) unless the answer is read or absent.
owned_file read_owned_file(const path& p, std::uint64_t limit, std::string& text, std::string& why);

enum class range_copy {
  copied,       // all `n` bytes copied
  unsupported,  // nothing copied: these files cannot be copied in the kernel; copy them yourself
  failed,       // `ec` holds the error of the flush or the copy; some bytes may have been copied
  failed_seek,  // `ec` holds the error of taking or setting `in`'s position
  short_source  // the source ended before `n` bytes
};

// Copies `n` bytes from `in`'s position to `out`'s in the kernel, without passing through this
// process. `out`'s buffered bytes are flushed first; `in` is left just past what was copied.
range_copy copy_range(std::FILE* in, std::FILE* out, std::uint64_t n, std::error_code& ec) noexcept;

}  // namespace qorv::filesystem
