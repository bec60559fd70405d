// The bottom and the end of a transform chain: the file read and the file written.
#include "pipeline/capsule/file_handler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>


#include "filesystem/open_files.h"
#include "filesystem/operations.h"
#include "pipeline/capsule/capsule_exceptions.h"

namespace qorv::pipeline {

// Wraps a C stream as either end of a transform chain. Both ends keep the stream in file_; owned_
// holds it too when the handler opened it, and opening fails with io_exception. The reader fills
// buffer_ by read() and offers it to the next stage once through next(), while read_size(),
// remaining() and skip() work on the same file position without touching the buffer. The writer
// must be closed explicitly for a failed flush to be reported, and copy_from() moves bytes
// straight from a reader's stream, bypassing its buffer.
file_handler::file_handler(const qorv::filesystem::path& path, const char* mode)
    : owned_(qorv::filesystem::open_file(path, mode)) {
  file_ = owned_.get();
  if (file_ == nullptr) throw io_exception("Failed to open file");
}

file_handler::file_handler(qorv::filesystem::file_handle file, const char* mode)
    : owned_(std::move(file).into_stream(mode)) {
  file_ = owned_.get();
  if (file_ == nullptr) throw io_exception("Failed to open file");
}

// Leaves owned_ unset: the stream stays its giver's and must outlive this handler.
file_handler::file_handler(std::FILE* stream) : file_(stream) {
  if (file_ == nullptr) throw io_exception("Failed to open file");
}

file_handler::~file_handler() = default;

file_reader::file_reader(const qorv::filesystem::path& path, std::size_t n)
    : file_handler(path, "rb"), buffered_stream(n) {}

file_reader::file_reader(qorv::filesystem::file_handle file, std::size_t n)
    : file_handler(std::move(file), "rb"), buffered_stream(n) {}

// Returns true even when no bytes arrived. A read that ends exactly at the end of the file leaves
// eof_ false, so the following one yields an empty buffer and only the one after that returns
// false. Callers that need exactly n bytes must compare size().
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
  // Little-endian whatever the host: bytes 01 02 00 00 give 1 + 2 * 256 = 513.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Measures by seeking to the end and back, so the stream must be seekable; the position is
// restored on success.
std::uint64_t file_reader::remaining() {
  const long here = std::ftell(file_);
  if (here < 0 || std::fseek(file_, 0, SEEK_END) != 0) throw io_exception("Read error:" + std::to_string(errno));
  const long end = std::ftell(file_);
  if (end < 0 || std::fseek(file_, here, SEEK_SET) != 0) throw io_exception("Read error:" + std::to_string(errno));
  return end > here ? static_cast<std::uint64_t>(end - here) : 0;
}

void file_reader::skip(std::uint64_t n) {
  // Seeking past the end of a file succeeds, so the bound is checked here. It also keeps the cast
  // to long in range.
  if (n > remaining()) throw io_exception("Failed to read_size");
  if (std::fseek(file_, static_cast<long>(n), SEEK_CUR) != 0) throw io_exception("Read error:" + std::to_string(errno));
}

bool file_reader::next() {
  // Reading the flag clears it, so a `while (next())` loop sees each filled buffer once.
  const bool was_fresh = fresh_;
  fresh_ = false;
  return was_fresh;
}

file_writer::file_writer(const qorv::filesystem::path& path) : file_handler(path, "wb") {}

file_writer::file_writer(qorv::filesystem::file_handle file) : file_handler(std::move(file), "wb") {}

file_writer::file_writer(qorv::filesystem::temporary_file& temp) : file_handler(temp.stream()) {}

void file_writer::write(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  if (file_ == nullptr) throw io_exception("Write error:" + std::to_string(EBADF));
  const std::size_t put = std::fwrite(data, 1, size, file_);
  if (put != size || std::ferror(file_)) throw io_exception("Write error:" + std::to_string(errno));
}

void file_writer::close() {
  if (file_ == nullptr) return;
  std::FILE* f = file_;
  // Cleared first, so a second close() does nothing and a later non-empty write() throws.
  file_ = nullptr;
  const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
  // Saved because closing may change errno before the flush failure is reported.
  const int err = errno;
  const bool closed = close_owned();
  if (!flushed || !closed) throw io_exception("Write error:" + std::to_string(flushed ? errno : err));
}

bool file_writer::copy_from(file_reader& in, std::uint64_t n) {
  if (file_ == nullptr) throw io_exception("Write error:" + std::to_string(EBADF));
  std::error_code ec;
  switch (qorv::filesystem::copy_range(in.file_, file_, n, ec)) {
    case qorv::filesystem::range_copy::copied:
      break;
    case qorv::filesystem::range_copy::unsupported:
      // Not an error: the caller then has to move the bytes through the buffer itself.
      return false;
    case qorv::filesystem::range_copy::short_source:
      throw capsule_exception("Block length runs past the end of the capsule");
    case qorv::filesystem::range_copy::failed:
      throw io_exception("Write error:" + std::to_string(ec.value()));
    case qorv::filesystem::range_copy::failed_seek:
      throw io_exception("Read error:" + std::to_string(ec.value()));
  }
  // The stream has moved past whatever buffer_ holds, so next() must not offer it.
  in.fresh_ = false;
  return true;
}

}  // namespace qorv::pipeline
