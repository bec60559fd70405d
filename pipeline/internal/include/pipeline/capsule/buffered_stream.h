#pragma once
// qorv::pipeline::buffered_stream: one stage of a pull-driven chain (file -> decrypt -> xz). The
// consumer calls next(); on true it reads data()..data()+size() (possibly empty) until its next
// call, which may replace them. False means the stage has nothing more.
//
// Usage:
//   auto head = std::make_shared<decompression_transfo>("xz", reader);
//   while (reader->read(piece)) { while (head->next()) sink(head->data(), head->size()); }
//   head->end_of_input();
//   while (head->next()) sink(head->data(), head->size());
//
// Stages are shared objects holding their upstream alive; a chain is used by one thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qorv::pipeline {

class buffered_stream {
 public:
  // Blocks of up to `n` bytes. Room is made as blocks need it, starting from at most kFirstRoom: a
  // chain made for a small file touches no more memory than its bytes (a zero-filled megabyte per
  // stage cost more than the whole of a small file's decompression).
  explicit buffered_stream(std::size_t n) { buffer_.reserve(std::min(n, kFirstRoom)); }
  static constexpr std::size_t kFirstRoom = 64 * 1024;
  virtual ~buffered_stream() = default;
  buffered_stream(const buffered_stream&) = delete;
  buffered_stream& operator=(const buffered_stream&) = delete;

  // True when a new block (maybe empty) is in the buffer; false when nothing more is available.
  virtual bool next() = 0;
  // The consumer has handed the chain every byte of the block: stages that hold state (the xz
  // decoder) may now finish and must fail if their data stops short. Drain with next() afterwards.
  virtual void end_of_input() {}

  const std::uint8_t* data() const noexcept { return buffer_.data(); }
  std::size_t size() const noexcept { return buffer_.size(); }
  std::vector<std::uint8_t>& buffer() noexcept { return buffer_; }

 protected:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace qorv::pipeline
