#pragma once
// The file-system layer's exception: a message, the error code (a platform error number in the
// stand-in's category, qorv::winapi::win32_category()) and up to two paths.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

#include "filesystem/path.h"

namespace qorv::filesystem {

class filesystem_error : public std::runtime_error {
 public:
  filesystem_error(const std::string& message, const path& path1, const path& path2, std::error_code code);
  filesystem_error(const std::string& message, const path& path1, std::error_code code);
  filesystem_error(const filesystem_error& other) = default;
  ~filesystem_error() override;

  // The message given at construction, unchanged.
  const char* what() const noexcept override;

  const std::error_code& code() const noexcept { return code_; }
  const path& path1() const noexcept { return path1_; }
  const path& path2() const noexcept { return path2_; }

 private:
  std::error_code code_;
  path path1_;
  path path2_;
};

// The platform's error numbers (GetLastError's) as error codes: the category the platform's own
// standard library gives as std::system_category(), which here words Linux's numbers instead (112,
// disk full, would read "Host is down"). message() is the platform's text, without the line end
// ("error <n>" for a number without a text here); the common numbers compare equal to their
// std::errc conditions (2 and 3 to no_such_file_or_directory, 5 to permission_denied, 112 to
// no_space_on_device, ...) as they do there. Every error code the file layer makes uses it, and so
// does product code that makes one from a platform number.
const std::error_category& platform_category() noexcept;
inline std::error_code platform_error(int code) noexcept { return {code, platform_category()}; }
inline std::error_code platform_error(std::uint32_t code) noexcept { return platform_error(static_cast<int>(code)); }

// The text of a code for a log line: its category's message, which for the platform's error
// numbers is the platform's own text ("error <n>" for one without a text); no line end.
std::string error_text(const std::error_code& code);

}  // namespace qorv::filesystem
