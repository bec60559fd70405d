// The sizes a zip archive's central directory declares for an entry.
#include "storage/zip_entry_size.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "filesystem/operations.h"
#include "filesystem/path.h"

namespace qorv::pipeline {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr uint64_t kMaxComment = 0xffff;
// A directory beyond this is not one we read for a single small entry.
constexpr uint64_t kMaxDirectory = 64ull * 1024 * 1024;

uint32_t le16(const unsigned char* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }

bool read_at(std::FILE* f, uint64_t offset, std::vector<unsigned char>& out) {
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return out.empty() || std::fread(out.data(), 1, out.size(), f) == out.size();
}

}  // namespace

std::optional<uint64_t> declared_zip_entry_size(const std::string& archive_path, const std::string& name) {
  const qorv::filesystem::c_stream file = qorv::filesystem::open_file(qorv::filesystem::path(archive_path), "rb");
  if (!file) return std::nullopt;
  if (fseeko(file.get(), 0, SEEK_END) != 0) return std::nullopt;
  const off_t end = ftello(file.get());
  if (end < static_cast<off_t>(kEndSize)) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(end);

  const uint64_t tail_size = std::min<uint64_t>(size, kEndSize + kMaxComment);
  std::vector<unsigned char> tail(tail_size);
  if (!read_at(file.get(), size - tail_size, tail)) return std::nullopt;
  // The last end record whose comment reaches exactly to the end of the file.
  std::optional<std::size_t> record;
  for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    if (le32(&tail[i]) == kEndSignature && i + kEndSize + le16(&tail[i + 20]) == tail_size) {
      record = i;
      break;
    }
  }
  if (!record) return std::nullopt;
  const unsigned char* eocd = &tail[*record];
  const uint64_t entries = le16(eocd + 10);
  const uint64_t directory_size = le32(eocd + 12);
  const uint64_t directory_offset = le32(eocd + 16);
  if (directory_size > kMaxDirectory || directory_offset + directory_size > size) return std::nullopt;

  std::vector<unsigned char> directory(directory_size);
  if (!read_at(file.get(), directory_offset, directory)) return std::nullopt;
  std::optional<uint64_t> largest;
  std::size_t at = 0;
  for (uint64_t n = 0; n < entries; ++n) {
    if (directory.size() - at < kCentralSize || le32(&directory[at]) != kCentralSignature) return std::nullopt;
    const unsigned char* header = &directory[at];
    const uint64_t declared = le32(header + 24);
    const std::size_t name_length = le16(header + 28);
    const std::size_t variable = name_length + le16(header + 30) + le16(header + 32);
    if (directory.size() - at - kCentralSize < variable) return std::nullopt;
    const std::string entry_name(reinterpret_cast<const char*>(header + kCentralSize), name_length);
    if (entry_name == name) {
      // 0xffffffff defers to a ZIP64 record: treat it as the largest size there is.
      const uint64_t effective = declared == 0xffffffffu ? UINT64_MAX : declared;
      largest = std::max(largest.value_or(0), effective);
    }
    at += kCentralSize + variable;
  }
  return largest;
}

}  // namespace qorv::pipeline
