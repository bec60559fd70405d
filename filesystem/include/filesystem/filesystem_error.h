#pragma once
// The file-system layer's exception: a message, the error code (a platform error number in the
// system category) and up to two paths.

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

// The text of a code for a log line: the platform's own message for its error numbers (the
// system category; "error <n>" for one without a text), else the category's; no line end.
std::string error_text(const std::error_code& code);

}  // namespace qorv::filesystem
