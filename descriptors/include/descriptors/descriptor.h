#pragma once
// The owners of an open descriptor (`descriptor`) and of a C stream (`c_stream`). Each closes what
// it holds when it goes or is given another, and nothing else in the tree closes a descriptor or a
// stream (folder listings have their owner in folder_listing.h). A descriptor that must outlive its
// owner (handed to another process, or to a stream or listing that takes it over) leaves by release().

#include <cstdio>

namespace qorv::descriptors {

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
  // Closes now, for a caller that reports a failed close (a write's last error can show only
  // there): true when nothing was held or the close succeeded, else false with errno set. The
  // object holds nothing after, either way.
  bool close() noexcept;
  // Gives the descriptor up without closing it (to the one owner that takes it over next).
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A C stream, and the descriptor under it, owned: closed when the object goes or is given another.
// A writer that keeps what it wrote asks close(), whose answer says whether the last buffered bytes
// reached the file; one that gives the file up lets the object go.
//
//   c_stream out = std::move(created).into_stream("wb");
//   if (!out || std::fwrite(data, 1, n, out.get()) != n || !out.close()) ... the write failed
class c_stream {
 public:
  c_stream() = default;
  // Takes `file` over (null: nothing).
  explicit c_stream(std::FILE* file) noexcept : file_(file) {}
  ~c_stream();
  c_stream(c_stream&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
  c_stream& operator=(c_stream&& other) noexcept;
  c_stream(const c_stream&) = delete;
  c_stream& operator=(const c_stream&) = delete;

  std::FILE* get() const noexcept { return file_; }
  explicit operator bool() const noexcept { return file_ != nullptr; }
  // Closes the stream now: true when nothing was held or the close succeeded (buffered bytes
  // written); the object holds nothing after, either way.
  bool close() noexcept;

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace qorv::descriptors
