#pragma once
// The one owner of an open descriptor in the file layer: it closes what it holds when it goes or is
// given another. The opened folder (folder_handle) and the opened file (file_handle) each hold
// one; nothing else in the layer closes a descriptor, and none is handed out for a caller to close.

namespace qorv::filesystem {

class descriptor {
 public:
  descriptor() = default;
  // Takes `fd` over (a negative one: nothing).
  explicit descriptor(int fd) noexcept : fd_(fd) {}
  ~descriptor();
  descriptor(descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  descriptor& operator=(descriptor&& other) noexcept;
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes what is held and takes `fd` over.
  void reset(int fd = -1) noexcept;
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace qorv::filesystem
