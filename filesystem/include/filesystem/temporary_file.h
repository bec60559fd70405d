#pragma once
// The layer's one temporary file: a new file beside its target in an opened folder, named
// "<target>.<12 hex digits>" and made exclusively (so never through a link or onto anything at
// the name), filled through its handle and then kept (its data synced and the file renamed onto
// the target in one step: whatever stood there, a link included, is replaced, never written
// through) or discarded (removed; also when the object goes without being kept). A process killed
// in between leaves the temporary behind: is_temporary_name recognises it and
// remove_left_over_temporaries removes it once nobody has written to it for an hour.
//
//   temporary_file temp = temporary_file::make(folder, "entry", perms(0644), ec);
//   if (temp && temp.file().append(text, false, ec)) temp.keep(ec);
//
// A writer that wants a C stream (buffered writes, kernel copies between streams) writes through
// stream() instead of file(): the temporary owns that stream and still keeps or discards the file.
//
// A writer that must note the temporary's name before it exists (a journal a kill leaves) draws it
// with draw_name and makes the temporary at that name, as a copy of an existing file:
//
//   const std::string name = temporary_file::draw_name("app.dll");   // journalled first
//   temporary_file copy = temporary_file::copy_of(depot, "app.dll", false, folder, "app.dll", name,
//                                                 perms::owner_write, ec);
//   if (copy) copy.keep(ec);

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "filesystem/file_status.h"
#include "filesystem/no_follow.h"

namespace qorv::filesystem {

class temporary_file {
 public:
  temporary_file() = default;
  // A new temporary of `target` (a single name, else 123) in `folder`, with exactly the bits
  // `prms` whatever the umask. The folder must stay open while this object lives.
  static temporary_file make(const folder_handle& folder, const std::string& target, perms prms,
                             std::error_code& ec) noexcept;
  // A fresh name for a temporary of `target`: "<target>.<12 hex digits>", the target cut short
  // (at the start of a character) where the whole would pass the 255 bytes a name may hold. (make
  // never cuts: a target past 242 bytes gets no temporary from it, 206.)
  static std::string draw_name(const std::string& target);
  // The temporary `name` (one draw_name gave for `target`, else 123) made exclusively (80 when
  // anything stands there, a link included) as a copy of the entry `from_name` of `from_folder`:
  // with `link`, that link itself (copy_symlink_at); else that regular file (never a link to one),
  // its holes kept, its read, write and execute bits and `add` (copy_file_at). Its data is not
  // synced; keep() renames it onto the target looked up as a path element is (an entry spelt in
  // another case is the one replaced).
  static temporary_file copy_of(const folder_handle& from_folder, const std::string& from_name, bool link,
                                const folder_handle& folder, const std::string& target, const std::string& name,
                                perms add, std::error_code& ec) noexcept;
  ~temporary_file() { discard(); }
  temporary_file(temporary_file&& other) noexcept;
  temporary_file& operator=(temporary_file&& other) noexcept;

  explicit operator bool() const noexcept { return file_ || copied_; }
  // The temporary's own name in the folder.
  const std::string& name() const noexcept { return name_; }
  // The file, open for writing.
  file_handle& file() noexcept { return file_; }
  // Syncs the data and renames the temporary onto the target; false with `ec` set (the temporary
  // then removed, the target as it was) on failure, a stream's failed write or flush included.
  bool keep(std::error_code& ec) noexcept;
  // Closes and removes the temporary; nothing when it was kept or never made.
  void discard() noexcept;

  // Writing through a C stream. The file turned into a binary stream for writing, which this
  // temporary owns (file() is then empty): keep() flushes, syncs and closes it before the rename,
  // discard() closes it. The same stream on every call; nullptr when none can be made (the
  // temporary is then discarded). A caller never closes it.
  std::FILE* stream() noexcept;

 private:
  temporary_file(int folder, std::string target, std::string name, file_handle file)
      : folder_(folder), target_(std::move(target)), name_(std::move(name)), file_(std::move(file)) {}
  friend temporary_file make_temporary_at(int folder, const std::string& target, unsigned mode, std::error_code& ec);

  int folder_ = -1;  // not owned
  std::string target_;
  std::string name_;
  file_handle file_;
  // stream(): the file as a stream, owned here.
  c_stream stream_;
  // copy_of: made whole by copying, with no handle held.
  bool copied_ = false;
  // Flushes, syncs and closes the stream; false with `ec` set when any of it fails.
  bool close_stream(std::error_code& ec) noexcept;
};

// Whether `candidate` is a temporary of `target`: "<target>.<12 hex digits>" (temporary_file and
// every replace_file form; the target cut short as draw_name cuts it) or "<target>.<6 letters or digits>" (write_file in operations.h,
// link_opened_file, and the saves of earlier builds).
bool is_temporary_name(const std::string& target, const std::string& candidate) noexcept;

// A temporary that nobody has written to for this long is left over: a live writer does not pause.
inline constexpr std::chrono::hours kTemporaryLeftOverAfter{1};

// Removes from `folder` the regular files that are temporaries (is_temporary_name) of a target
// `is_target` accepts and were last written kTemporaryLeftOverAfter or more before `now`; another
// process sharing the folder may be writing a younger one. The names removed; `ec` gets the
// first failure (listing or removing), the rest still tried.
std::vector<std::string> remove_left_over_temporaries(const folder_handle& folder,
                                                      const std::function<bool(const std::string&)>& is_target,
                                                      std::chrono::system_clock::time_point now, std::error_code& ec);

}  // namespace qorv::filesystem
