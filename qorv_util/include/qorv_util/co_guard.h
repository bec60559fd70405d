#pragma once
// COM and shell helpers of the util library: a scoped COM initialisation, shell links carrying an
// application user model id, known-folder paths and the bytes of a memory stream. Everything runs
// on the calling thread; nothing is shared between threads.

#include <knownfolders.h>
#include <windows.h>

#include <cstddef>
#include <string>

#include "utils/object_oriented/util_non_copyable.h"

namespace qorv::util::platform {

// COM initialised for the calling thread for the life of the object; uninitialised only when the
// initialisation succeeded (S_FALSE included). A thread in another apartment model stays as it is.
//
//   co_guard guard("get_installed_applications");
//   ... COM calls ...
class co_guard {
 public:
  explicit co_guard(std::string name);
  ~co_guard();
  co_guard(const co_guard&) = delete;
  co_guard& operator=(const co_guard&) = delete;

  bool initialized = false;
  std::string name;
};

// A global memory handle locked for the life of the object; unlocked on destruction whether or
// not the lock succeeded.
struct GlobalMemoryLocker : public qorv::util::non_copyable {
  explicit GlobalMemoryLocker(HGLOBAL memory);
  virtual ~GlobalMemoryLocker();

  std::size_t size = 0;  // the allocation's size, which may exceed what a stream on it holds
  void* data = nullptr;
  bool locked = false;
  HGLOBAL handle = nullptr;
};

// Saves a shell link at `link` (UTF-8) to the executable `target` (UTF-8), working in the
// target's folder, with the application user model id `app_id` (UTF-8). True when saved; a
// failing step is logged with its result and nothing is written.
bool make_link(const std::string& target, const std::string& link, const std::string& app_id);

// The folder's path as UTF-8 with `\` separators; empty (after a warning) when the system has no
// such folder. `token` null: the calling user.
std::string get_known_folder_path(REFKNOWNFOLDERID id, HANDLE token = nullptr);

// The content of a stream made by CreateStreamOnHGlobal: as many bytes as the stream holds, not
// the size of the memory under it. False (after an error line) when the memory cannot be reached.
bool istream_to_bytes(IStream* stream, std::string& bytes);

}  // namespace qorv::util::platform
