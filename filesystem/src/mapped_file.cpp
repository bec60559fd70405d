// Mapping a file that a stream already holds open.
#include "filesystem/mapped_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

namespace qorv::filesystem {

namespace {

#if defined(__GLIBCXX__)
// libstdc++ keeps a file stream's descriptor in std::filebuf's protected `_M_file`; a class derived
// from it may name the member, and the member pointer then applies to any std::filebuf.
struct filebuf_descriptor : std::filebuf {
  static int of(std::filebuf& buffer) { return (buffer.*&filebuf_descriptor::_M_file).fd(); }
};
#endif

// The descriptor a file stream reads, or -1.
int descriptor_of(std::istream& in) {
#if defined(__GLIBCXX__)
  if (auto* file = dynamic_cast<std::filebuf*>(in.rdbuf())) return filebuf_descriptor::of(*file);
#endif
  static_cast<void>(in);
  return -1;
}

}  // namespace

std::unique_ptr<mapped_file> mapped_file::map(std::istream& in) {
  const int fd = descriptor_of(in);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length > SIZE_MAX) return nullptr;
  void* at = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  return std::unique_ptr<mapped_file>(new mapped_file(fd, static_cast<const std::uint8_t*>(at), length));
}

mapped_file::~mapped_file() { ::munmap(const_cast<std::uint8_t*>(bytes_), static_cast<std::size_t>(mapped_)); }

bool mapped_file::current_size(std::uint64_t& size) const noexcept {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  size = std::min(mapped_, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)));
  return true;
}

void mapped_file::will_need(std::uint64_t from, std::uint64_t to) const noexcept {
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  from = from / page * page;
  if (from < to)
    ::madvise(const_cast<std::uint8_t*>(bytes_) + from, static_cast<std::size_t>(to - from), MADV_WILLNEED);
}

}  // namespace qorv::filesystem
