#pragma once
// A whole file mapped read-only for the life of the object, so that readers of large executables
// look only at the pages they need.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "descriptors/descriptor.h"
#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/path_mapping.h"

namespace qorv::winapi::detail {

class MappedFile {
 public:
  // `error` receives the platform's error for a file that cannot be mapped (an empty file maps
  // to no bytes and no error).
  MappedFile(LPCWSTR windows_path, DWORD& error) {
    error = ERROR_SUCCESS;
    std::string path;
    try {
      if (windows_path != nullptr && *windows_path != L'\0') path = to_linux_path(std::wstring_view(windows_path));
    } catch (const std::exception&) {
      path.clear();
    }
    if (path.empty()) {
      error = ERROR_FILE_NOT_FOUND;
      return;
    }
    // Not blocking: a FIFO planted at the name must not hold the caller before the type is judged.
    const descriptors::descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
      error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
      return;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      error = ERROR_ACCESS_DENIED;  // a folder, as the platform answers opening one
    } else if (st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
      if (p == MAP_FAILED) {
        error = ERROR_NOT_ENOUGH_MEMORY;
      } else {
        data_ = p;
        size_ = static_cast<size_t>(st.st_size);
      }
    }
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace qorv::winapi::detail
