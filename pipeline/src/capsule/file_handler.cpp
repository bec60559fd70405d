#include "pipeline/capsule/file_handler.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "filesystem/operations.h"
#include "pipeline/capsule/capsule_exceptions.h"

namespace qorv::pipeline {

file_handler::file_handler(const qorv::filesystem::path& path, const char* mode)
    : file_(qorv::filesystem::open_file(path, mode)) {
  if (file_ == nullptr) throw io_exception("Failed to open file");
}

file_handler::~file_handler() {
  if (file_ != nullptr) std::fclose(file_);
}

file_reader::file_reader(const qorv::filesystem::path& path, std::size_t n)
    : file_handler(path, "rb"), buffered_stream(n) {}

bool file_reader::read(std::uint32_t n) {
  if (eof_) {
    fresh_ = false;
    return false;
  }
  // The buffer grows with what arrives (doubling), so a short file fills no more than it holds.
  std::size_t got = 0;
  bool short_read = false;
  while (got < n && !short_read) {
    const std::size_t room = std::min<std::size_t>(n - got, std::max({got, buffer_.capacity(), kFirstRoom}));
    buffer_.resize(got + room);
    const std::size_t read = std::fread(buffer_.data() + got, 1, room, file_);
    got += read;
    short_read = read < room;
  }
  buffer_.resize(got);
  if (std::ferror(file_)) throw io_exception("Read error:" + std::to_string(errno));
  if (short_read) eof_ = std::feof(file_) != 0;
  fresh_ = true;
  return true;
}

std::uint32_t file_reader::read_size() {
  std::uint8_t bytes[4];
  const std::size_t got = std::fread(bytes, 1, 4, file_);
  if (std::ferror(file_)) throw io_exception("Read error:" + std::to_string(errno));
  if (got < 4) throw io_exception("Failed to read_size");
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint64_t file_reader::remaining() {
  const long here = std::ftell(file_);
  if (here < 0 || std::fseek(file_, 0, SEEK_END) != 0) throw io_exception("Read error:" + std::to_string(errno));
  const long end = std::ftell(file_);
  if (end < 0 || std::fseek(file_, here, SEEK_SET) != 0) throw io_exception("Read error:" + std::to_string(errno));
  return end > here ? static_cast<std::uint64_t>(end - here) : 0;
}

void file_reader::skip(std::uint64_t n) {
  if (n > remaining()) throw io_exception("Failed to read_size");
  if (std::fseek(file_, static_cast<long>(n), SEEK_CUR) != 0) throw io_exception("Read error:" + std::to_string(errno));
}

bool file_reader::next() {
  const bool was_fresh = fresh_;
  fresh_ = false;
  return was_fresh;
}

file_writer::file_writer(const qorv::filesystem::path& path) : file_handler(path, "wb") {}

void file_writer::write(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  if (file_ == nullptr) throw io_exception("Write error:" + std::to_string(EBADF));
  const std::size_t put = std::fwrite(data, 1, size, file_);
  if (put != size || std::ferror(file_)) throw io_exception("Write error:" + std::to_string(errno));
}

void file_writer::close() {
  if (file_ == nullptr) return;
  std::FILE* f = file_;
  file_ = nullptr;
  const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
  const int err = errno;
  const bool closed = std::fclose(f) == 0;
  if (!flushed || !closed) throw io_exception("Write error:" + std::to_string(flushed ? errno : err));
}

bool file_writer::copy_from(file_reader& in, std::uint64_t n) {
  if (file_ == nullptr) throw io_exception("Write error:" + std::to_string(EBADF));
  // Both C streams give way to their descriptors: the writer's pending bytes go out first, and the
  // reader's position is where its next byte would come from.
  if (std::fflush(file_) != 0) throw io_exception("Write error:" + std::to_string(errno));
  const long start = std::ftell(in.file_);
  if (start < 0) throw io_exception("Read error:" + std::to_string(errno));
  off_t from = static_cast<off_t>(start);
  std::uint64_t left = n;
  while (left != 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
    const ssize_t copied = ::copy_file_range(fileno(in.file_), &from, fileno(file_), nullptr, chunk, 0);
    if (copied < 0) {
      const int err = errno;
      // Nothing copied yet: these say the files cannot be copied this way, not that they failed.
      if (left == n && (err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF))
        return false;
      throw io_exception("Write error:" + std::to_string(err));
    }
    if (copied == 0) throw capsule_exception("Block length runs past the end of the capsule");
    left -= static_cast<std::uint64_t>(copied);
  }
  if (std::fseek(in.file_, static_cast<long>(from), SEEK_SET) != 0) throw io_exception("Read error:" + std::to_string(errno));
  in.fresh_ = false;
  return true;
}

}  // namespace qorv::pipeline
