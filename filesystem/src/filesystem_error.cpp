// The file-system layer's exception.
#include "filesystem/filesystem_error.h"

#include <windows.h>

namespace qorv::filesystem {

// The message is stored as given: error_message in native.cpp has already put the error text and
// paths into it, so what() needs no formatting.
filesystem_error::filesystem_error(const std::string& message, const path& path1, const path& path2,
                                   std::error_code code)
    : std::runtime_error(message), code_(code), path1_(path1), path2_(path2) {}

filesystem_error::filesystem_error(const std::string& message, const path& path1, std::error_code code)
    : std::runtime_error(message), code_(code), path1_(path1) {}

filesystem_error::~filesystem_error() = default;

const char* filesystem_error::what() const noexcept { return std::runtime_error::what(); }

namespace {

// Gives platform error numbers their text and their portable meaning, so callers can compare a
// code with std::errc values.
class PlatformCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }

  std::string message(int code) const override {
    char text[512];
    // System texts may hold placeholders such as %1; no arguments are passed here, so inserts must
    // be ignored.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code), 0, text, sizeof(text), nullptr);
    // Zero means no text was produced, for an unknown number or one whose text overflows the
    // buffer; code 99999 would then read "error 99999".
    if (length == 0) return "error " + std::to_string(code);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    return std::string(text, length);
  }

  // Comparing an error_code with a std::errc value comes through here. Codes 2 and 3 both equal
  // no_such_file_or_directory, so code that must tell a missing file from a missing folder has to
  // look at value().
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<DWORD>(code)) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return std::errc::no_such_file_or_directory;
      case ERROR_ACCESS_DENIED:
        return std::errc::permission_denied;
      case ERROR_TOO_MANY_OPEN_FILES:
        return std::errc::too_many_files_open;
      case ERROR_INVALID_HANDLE:
        return std::errc::bad_file_descriptor;
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
        return std::errc::not_enough_memory;
      case ERROR_NOT_SAME_DEVICE:
        return std::errc::cross_device_link;
      case ERROR_SHARING_VIOLATION:
      case ERROR_BUSY:
        return std::errc::device_or_resource_busy;
      case ERROR_NOT_SUPPORTED:
        return std::errc::not_supported;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      case ERROR_INVALID_PARAMETER:
        return std::errc::invalid_argument;
      case ERROR_BROKEN_PIPE:
        return std::errc::broken_pipe;
      case 112:  // disk full
        return std::errc::no_space_on_device;
      case ERROR_DIR_NOT_EMPTY:
        return std::errc::directory_not_empty;
      case ERROR_FILENAME_EXCED_RANGE:
        return std::errc::filename_too_long;
      case WAIT_TIMEOUT:
      case ERROR_TIMEOUT:
        return std::errc::timed_out;
      case ERROR_OPERATION_ABORTED:
        return std::errc::operation_canceled;
      case 223:  // file too large
        return std::errc::file_too_large;
      case 1117:  // I/O device error
        return std::errc::io_error;
      default:
        // An unlisted number stays in this category and so equals no std::errc value.
        return {code, *this};
    }
  }
};

}  // namespace

const std::error_category& platform_category() noexcept {
  // Categories compare by address, so every code must refer to this single instance; is_absent
  // relies on that.
  static const PlatformCategory category;
  return category;
}

std::string error_text(const std::error_code& code) { return code.message(); }

}  // namespace qorv::filesystem
