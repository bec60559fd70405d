/*
 * Closes the owned descriptor on destruction or replacement; a negative value means none, and
 * resetting to the same number keeps it open.
 */
#include "filesystem/descriptor.h"

#include <unistd.h>

namespace qorv::filesystem {

descriptor::~descriptor() { reset(); }

descriptor& descriptor::operator=(descriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void descriptor::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace qorv::filesystem
