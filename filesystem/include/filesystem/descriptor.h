#pragma once
// The owners of what the file layer opens: `descriptor` (an open descriptor) and `c_stream` (a C
// stream over one). Each closes what it holds when it goes or is given another, and nothing else
// in the layer closes a descriptor or a stream (the layer's folder listings have their owner beside
// these, in its sources). The opened folder (folder_handle) and the opened file (file_handle) each
// hold a descriptor; a stream the layer hands out (file_handle::into_stream, open_file) is a
// c_stream, so no caller closes one by hand either.

#include <cstdio>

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

}  // namespace qorv::filesystem
