#pragma once
// Mapping a file that a stream already holds open. Stands alone (no other part of the file layer),
// so that a small program may compile it in by itself.

#include <cstdint>
#include <istream>
#include <memory>

namespace qorv::filesystem {

// A regular file held open by a file stream (std::ifstream, std::fstream), mapped read-only:
// reads come from the page cache, and the pages are the file's (shared, reclaimable). Touching a
// page past the file's current end faults, so callers read only below current_size() taken again.
// Not thread-safe; the stream must outlive the mapping.
class mapped_file {
 public:
  // Null when `in` is no file stream of a non-empty regular file, or it cannot be mapped.
  static std::unique_ptr<mapped_file> map(std::istream& in);
  ~mapped_file();
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;

  const std::uint8_t* data() const noexcept { return bytes_; }
  // The length mapped, which the file had when mapped.
  std::uint64_t mapped_size() const noexcept { return mapped_; }
  // The file's length now, never above mapped_size(); false when it cannot be told.
  bool current_size(std::uint64_t& size) const noexcept;
  // Asks for [from, to) to be read ahead (from rounded down to a page).
  void will_need(std::uint64_t from, std::uint64_t to) const noexcept;

 private:
  mapped_file(int fd, const std::uint8_t* bytes, std::uint64_t mapped) : fd_(fd), bytes_(bytes), mapped_(mapped) {}
  int fd_;
  const std::uint8_t* bytes_;
  std::uint64_t mapped_;
};

}  // namespace qorv::filesystem
