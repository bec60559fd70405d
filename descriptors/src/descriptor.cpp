// The one place in the tree that closes descriptors, C streams and folder listings.
#include "descriptors/descriptor.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "descriptors/folder_listing.h"

namespace qorv::descriptors {

descriptor::~descriptor() { reset(); }

descriptor& descriptor::operator=(descriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void descriptor::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

bool descriptor::close() noexcept {
  if (fd_ < 0) return true;
  // Linux frees the number whatever close answers (EINTR included): never closed twice.
  return ::close(release()) == 0;
}

c_stream::~c_stream() { close(); }

c_stream& c_stream::operator=(c_stream&& other) noexcept {
  if (this != &other) {
    close();
    file_ = other.file_;
    other.file_ = nullptr;
  }
  return *this;
}

bool c_stream::close() noexcept {
  if (file_ == nullptr) return true;
  std::FILE* const file = file_;
  file_ = nullptr;
  return std::fclose(file) == 0;
}

folder_listing::folder_listing(descriptor folder) noexcept : dir_(folder ? ::fdopendir(folder.get()) : nullptr) {
  if (dir_ != nullptr) {
    folder.release();  // the listing's from here
  } else {
    const int err = errno;
    folder.reset();
    errno = err;
  }
}

folder_listing::~folder_listing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

folder_listing& folder_listing::operator=(folder_listing&& other) noexcept {
  if (this != &other) {
    // What was held closes with `gone`.
    const folder_listing gone(std::exchange(dir_, std::exchange(other.dir_, nullptr)));
  }
  return *this;
}

}  // namespace qorv::descriptors
