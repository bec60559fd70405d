#include "filesystem/filesystem_error.h"

#include <windows.h>

namespace qorv::filesystem {

filesystem_error::filesystem_error(const std::string& message, const path& path1, const path& path2,
                                   std::error_code code)
    : std::runtime_error(message), code_(code), path1_(path1), path2_(path2) {}

filesystem_error::filesystem_error(const std::string& message, const path& path1, std::error_code code)
    : std::runtime_error(message), code_(code), path1_(path1) {}

filesystem_error::~filesystem_error() = default;

const char* filesystem_error::what() const noexcept { return std::runtime_error::what(); }

std::string error_text(const std::error_code& code) {
  if (code.category() != std::system_category()) return code.message();
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code.value()), 0, text, sizeof(text), nullptr);
  if (length == 0) return "error " + std::to_string(code.value());
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  return std::string(text, length);
}

}  // namespace qorv::filesystem
