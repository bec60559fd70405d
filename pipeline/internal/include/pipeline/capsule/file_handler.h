#pragma once
// The bottom and the end of a transform chain: a reader that fills its buffer from a file on
// request and a writer that appends to a file. Each owns one C stream, closed when it goes, but a
// writer into the file layer's temporary file, whose stream the temporary owns. One thread at a
// time.

#include <cstdint>
#include <cstdio>
#include <string>

#include "filesystem/no_follow.h"
#include "filesystem/path.h"
#include "filesystem/private_folder.h"
#include "filesystem/temporary_file.h"
#include "pipeline/capsule/buffered_stream.h"

namespace qorv::pipeline {

class file_handler {
 public:
  file_handler(const qorv::filesystem::path& path, const char* mode);  // io_exception on failure
  // Takes the opened `file` over (closed with the object, also on failure).
  file_handler(qorv::filesystem::file_handle file, const char* mode);
  // Uses `stream`, which somebody else owns and closes (nullptr: io_exception).
  explicit file_handler(std::FILE* stream);
  virtual ~file_handler();
  file_handler(const file_handler&) = delete;
  file_handler& operator=(const file_handler&) = delete;

 protected:
  // Closes the stream when it is this object's (true when the close succeeded or it is not).
  bool close_owned() noexcept { return owned_.close(); }

  std::FILE* file_ = nullptr;  // owned_'s, or a stream somebody else owns

 private:
  qorv::filesystem::c_stream owned_;
};

class file_reader : public file_handler, public buffered_stream {
 public:
  // Opens the file for binary reading with an n-byte buffer; io_exception "Failed to open file".
  file_reader(const qorv::filesystem::path& path, std::size_t n);
  // Reads the opened `file`, which the reader takes over.
  file_reader(qorv::filesystem::file_handle file, std::size_t n);

  // Fills the buffer with the next n bytes or fewer. False only once end of file was seen by an
  // earlier read; a read that reaches the end still returns true (with what it got, maybe nothing).
  bool read(std::uint32_t n);
  // 4 bytes as a little-endian length; io_exception "Failed to read_size" when fewer are left.
  std::uint32_t read_size();
  // Skips n bytes without keeping them; io_exception "Failed to read_size" past the end.
  void skip(std::uint64_t n);
  // Bytes from the current position to the end of the file.
  std::uint64_t remaining();

  // True once after each read(), then false until the next read().
  bool next() override;

 private:
  friend class file_writer;

  bool eof_ = false;
  bool fresh_ = false;
};

class file_writer : public file_handler {
 public:
  // Creates or truncates the file; io_exception "Failed to open file".
  explicit file_writer(const qorv::filesystem::path& path);
  // Writes to the opened `file`, which the writer takes over.
  explicit file_writer(qorv::filesystem::file_handle file);
  // Writes through the stream of `temp`, which stays the temporary's to keep or discard after
  // close(); `temp` must outlive the writer.
  explicit file_writer(qorv::filesystem::temporary_file& temp);
  // Appends every byte; io_exception "Write error:<errno>" on a short write.
  void write(const std::uint8_t* data, std::size_t size);
  // Flushes and closes (a temporary's stream: flushes only), reporting a failed flush as a write
  // error; the destructor then does nothing.
  void close();
  // Appends the next n bytes of `in` inside the kernel, where both files allow it, and leaves `in`
  // after them. False, with nothing read or written, when the files do not allow it; io_exception
  // when the copy fails on the way ("Read error:<errno>", "Write error:<errno>"), capsule_exception
  // when the input ends first.
  bool copy_from(file_reader& in, std::uint64_t n);
};

}  // namespace qorv::pipeline
