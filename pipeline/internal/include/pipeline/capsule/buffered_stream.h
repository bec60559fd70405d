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
#include <memory>
#include <new>
#include <vector>

namespace qorv::pipeline {

// Grows without filling: each stage writes every byte of its block (read, decrypted, decoded into
// it) before anyone reads it, so a zero fill on growing would be a second pass over the block.
template <typename T>
struct unfilled_allocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = unfilled_allocator<U>;
  };
  unfilled_allocator() = default;
  template <typename U>
  unfilled_allocator(const unfilled_allocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using block_bytes = std::vector<std::uint8_t, unfilled_allocator<std::uint8_t>>;

class buffered_stream {
 public:
  // Blocks of up to `n` bytes. Room is made as blocks need it, starting from at most kFirstRoom: a
  // chain made for a small file touches no more memory than its bytes (a megabyte per stage cost
  // more than the whole of a small file's decompression).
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
  block_bytes& buffer() noexcept { return buffer_; }

 protected:
  block_bytes buffer_;
};

}  // namespace qorv::pipeline
