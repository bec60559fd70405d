// A binary input stream over a file the layer opened.
#include "filesystem/read_stream.h"

#include <unistd.h>

#include <cerrno>
#include <ios>
#include <utility>

namespace qorv::filesystem {

void read_stream::attach(descriptor fd) noexcept {
  buffer_.take(std::move(fd));
  clear();
}

void read_stream::buffer::take(descriptor file) noexcept {
  fd = std::move(file);
  setg(data.data(), data.data(), data.data());
}

read_stream::buffer::int_type read_stream::buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!fd) return traits_type::eof();
  ssize_t got = 0;
  do {
    got = ::read(fd.get(), data.data(), data.size());
  } while (got < 0 && errno == EINTR);
  // A failed read is an error, never the end of the file: the stream sets badbit.
  if (got < 0) throw std::ios_base::failure("read error");
  if (got == 0) return traits_type::eof();
  setg(data.data(), data.data(), data.data() + got);
  return traits_type::to_int_type(*gptr());
}

}  // namespace qorv::filesystem
