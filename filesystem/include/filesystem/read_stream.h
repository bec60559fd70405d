#pragma once
// A binary input stream over a file the layer opened, for readers that want the standard stream
// calls (read, getline, istreambuf_iterator) on a file held by a file_handle:
//
//   fs::read_stream in;
//   if (file.open_stream(in)) std::getline(in, line);
//
// Unlike a std::ifstream it owns a descriptor opened close-on-exec, so a program started while it
// is open never inherits it. A read error sets badbit (or, through an istreambuf_iterator, throws
// std::ios_base::failure, as a file stream's buffer does). One owner, one thread at a time.

#include <array>
#include <istream>
#include <streambuf>

#include "descriptors/descriptor.h"

namespace qorv::filesystem {

// The tree's owners, by the names the file layer's callers use.
using descriptors::descriptor;

class read_stream : public std::istream {
 public:
  read_stream() : std::istream(nullptr) { rdbuf(&buffer_); }
  read_stream(const read_stream&) = delete;
  read_stream& operator=(const read_stream&) = delete;

  bool is_open() const noexcept { return static_cast<bool>(buffer_.fd); }

 private:
  friend class file_handle;
  // Takes `fd` (read from its current offset); the stream's state is cleared.
  void attach(descriptor fd) noexcept;

  struct buffer : std::streambuf {
    descriptor fd;
    std::array<char, 1 << 16> data{};
    // Takes `file` with nothing of the last one's read ahead.
    void take(descriptor file) noexcept;
    int_type underflow() override;
  };
  buffer buffer_;
};

}  // namespace qorv::filesystem
