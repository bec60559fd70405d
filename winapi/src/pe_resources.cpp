// Resources of a PE image read from its bytes.
#include "winapi/pe_resources.h"

#include <algorithm>
#include <cstring>

namespace qorv::winapi::pe {
namespace {

// Lists the resources of a PE image held in memory and decodes a version resource into a tree of
// blocks. Headers are read first to get the section table and the resource directory's address;
// map_rva then turns image addresses into file offsets, and TreeReader walks the directory levels
// and emits one entry per data leaf. Reads go through Bytes, whose u16 and u32 do not check, so
// has() or an equivalent range test must come first. A malformed structure gives nullopt for the
// whole result, while an image without resources gives an empty list. Returned data are views into
// the caller's bytes.
constexpr std::size_t kMaxResources = 65536;
constexpr int kMaxVersionDepth = 8;

// Bounds-checked little-endian reads; a read past the end fails the whole parse.
class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
  bool has(std::size_t offset, std::size_t count) const {
    // Subtracting instead of adding keeps a huge offset or count from wrapping around. An offset
    // equal to the size passes when count is 0.
    return offset <= bytes_.size() && count <= bytes_.size() - offset;
  }
  std::uint16_t u16(std::size_t offset) const {
    // Reading through unsigned char prevents sign extension: the bytes 4D 5A must give 0x5A4D, and
    // a byte of 0x80 or more must not fill the high bits.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + offset);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
  std::uint32_t u32(std::size_t offset) const {
    return static_cast<std::uint32_t>(u16(offset)) | (static_cast<std::uint32_t>(u16(offset + 2)) << 16);
  }
  std::string_view view(std::size_t offset, std::size_t count) const { return bytes_.substr(offset, count); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

struct Section {
  std::uint32_t virtual_address = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
};

struct Image {
  std::vector<Section> sections;
  std::uint32_t resource_rva = 0;
  std::uint32_t resource_size = 0;
};

std::optional<Image> read_headers(const Bytes& b) {
  if (!b.has(0, 0x40) || b.u16(0) != 0x5A4D) return std::nullopt;  // "MZ"
  const std::size_t pe = b.u32(0x3C);
  // The 24 bytes are the 4-byte signature and the 20-byte file header, which hold the section
  // count and the optional header's size read next.
  if (!b.has(pe, 24) || b.u32(pe) != 0x00004550) return std::nullopt;  // "PE\0\0"
  const std::size_t section_count = b.u16(pe + 6);
  const std::size_t optional_size = b.u16(pe + 20);
  const std::size_t optional = pe + 24;
  if (!b.has(optional, optional_size) || optional_size < 2) return std::nullopt;
  const std::uint16_t magic = b.u16(optional);
  std::size_t directories;
  if (magic == 0x10B) directories = 96;        // PE32
  else if (magic == 0x20B) directories = 112;  // PE32+
  else return std::nullopt;
  if (optional_size < directories) return std::nullopt;
  Image image;
  // The directory count sits in the 4 bytes just before the directories, at 92 for PE32 and 108
  // for PE32+, so the size test above already covers it.
  const std::uint32_t directory_count = b.u32(optional + directories - 4);
  // The resource table is the third data directory.
  if (directory_count > 2 && optional_size >= directories + 3 * 8) {
    // Entries take 8 bytes, so the third starts at 16: address, then size. When it is absent both
    // fields stay 0, which list_resources reports as an empty list and not as a failure.
    image.resource_rva = b.u32(optional + directories + 16);
    image.resource_size = b.u32(optional + directories + 20);
  }
  const std::size_t table = optional + optional_size;
  if (!b.has(table, section_count * 40)) return std::nullopt;
  for (std::size_t i = 0; i < section_count; ++i) {
    const std::size_t s = table + i * 40;
    // The braces follow the field order of Section, not the file's: the virtual size is stored
    // before the virtual address, hence 12 before 8.
    image.sections.push_back({b.u32(s + 12), b.u32(s + 8), b.u32(s + 16), b.u32(s + 20)});
  }
  return image;
}

// The file offset of an RVA and how many bytes of its section's file data follow it.
std::optional<std::pair<std::size_t, std::size_t>> map_rva(const Image& image, const Bytes& b, std::uint32_t rva) {
  for (const auto& s : image.sections) {
    // Either size may be the larger, so the section claims the greater extent. The sum is done in
    // 64 bits because address plus extent can pass 32 bits.
    const std::uint64_t extent = std::max(s.virtual_size, s.raw_size);
    if (rva < s.virtual_address || rva >= std::uint64_t{s.virtual_address} + extent) continue;
    const std::uint32_t into = rva - s.virtual_address;
    if (into >= s.raw_size || !b.has(s.raw_offset, 0)) return std::nullopt;  // not backed by the file
    const std::size_t offset = std::size_t{s.raw_offset} + into;
    if (offset > b.size()) return std::nullopt;
    // With a section at 0x1000, raw offset 0x400 and raw size 0x200, RVA 0x1010 gives offset 0x410
    // and at most 0x1F0 bytes, fewer when the file ends earlier.
    const std::size_t left = std::min<std::size_t>(s.raw_size - into, b.size() - offset);
    return std::make_pair(offset, left);
  }
  return std::nullopt;
}

// Walks the fixed levels type, name or id, and language. Offsets inside the tree are relative to
// base_ and checked against length_. The image and bytes are held by reference and must outlive
// the reader.
class TreeReader {
 public:
  TreeReader(const Image& image, const Bytes& b, std::size_t base, std::size_t length)
      : image_(image), b_(b), base_(base), length_(length) {}

  bool read(std::vector<Resource>& out) { return directory(0, 0, Resource{}, out); }

 private:
  bool in_tree(std::size_t offset, std::size_t count) const {
    return offset <= length_ && count <= length_ - offset;
  }

  bool name_at(std::uint32_t offset, std::u16string& name) const {
    if (!in_tree(offset, 2)) return false;
    // The name is a character count followed by that many 16-bit units without a terminator, so a
    // count of 3 needs 2 + 6 bytes.
    const std::size_t chars = b_.u16(base_ + offset);
    if (!in_tree(offset + 2, chars * 2)) return false;
    name.clear();
    for (std::size_t i = 0; i < chars; ++i) name.push_back(static_cast<char16_t>(b_.u16(base_ + offset + 2 + i * 2)));
    return true;
  }

  // Partial is passed by value: each level fills in its own fields and hands a copy down, so
  // siblings never see a deeper level's values. On failure out may hold entries already found,
  // which list_resources discards.
  bool directory(std::uint32_t offset, int level, Resource partial, std::vector<Resource>& out) {
    if (!in_tree(offset, 16)) return false;
    // Named and numbered entries are counted separately but stored in one run, so the loop covers
    // the sum.
    const std::size_t entries = std::size_t{b_.u16(base_ + offset + 12)} + b_.u16(base_ + offset + 14);
    if (!in_tree(offset + 16, entries * 8)) return false;
    for (std::size_t i = 0; i < entries; ++i) {
      const std::size_t entry = base_ + offset + 16 + i * 8;
      const std::uint32_t name = b_.u32(entry);
      const std::uint32_t target = b_.u32(entry + 4);
      // The high bit marks a name offset, and the other 31 bits locate the string in the tree.
      // Without it the value is the numeric id itself.
      const bool named = (name & 0x80000000u) != 0;
      std::u16string text;
      if (named && !name_at(name & 0x7FFFFFFFu, text)) return false;
      const std::uint32_t id = named ? 0 : name;
      if (level == 0) {
        partial.type = id, partial.type_named = named, partial.type_name = text;
      } else if (level == 1) {
        partial.id = id, partial.id_named = named, partial.name = text;
      } else {
        partial.language = id;
      }
      const bool subdirectory = (target & 0x80000000u) != 0;
      // The first two levels must lead to a subdirectory and the third to data. This bounds the
      // recursion even if an offset points back at an earlier directory.
      if (level < 2) {
        if (!subdirectory || !directory(target & 0x7FFFFFFFu, level + 1, partial, out)) return false;
        continue;
      }
      if (subdirectory || !in_tree(target, 16)) return false;
      // Unlike the other offsets here, the data address is an RVA of the image, so it goes through
      // map_rva and may lie in another section.
      const std::uint32_t data_rva = b_.u32(base_ + target);
      const std::uint32_t data_size = b_.u32(base_ + target + 4);
      const auto mapped = map_rva(image_, b_, data_rva);
      if (!mapped || data_size > mapped->second) return false;
      if (out.size() >= kMaxResources) return false;
      partial.data = b_.view(mapped->first, data_size);
      out.push_back(partial);
    }
    return true;
  }

  const Image& image_;
  const Bytes& b_;
  std::size_t base_;
  std::size_t length_;
};

// Rounds up to a multiple of 4: 10 becomes 12, and 12 stays 12.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

std::optional<VersionBlock> parse_block(const Bytes& b, std::size_t offset, std::size_t end, int depth) {
  if (depth > kMaxVersionDepth || !b.has(offset, 6) || offset + 6 > end) return std::nullopt;
  const std::size_t length = b.u16(offset);
  const std::size_t value_length = b.u16(offset + 2);
  const std::uint16_t type = b.u16(offset + 4);
  // A block holds at least its 6-byte header and may not outgrow its parent. The subtraction
  // cannot wrap, since offset + 6 was checked against end.
  if (length < 6 || length > end - offset) return std::nullopt;
  const std::size_t block_end = offset + length;
  VersionBlock block;
  block.text = type == 1;
  std::size_t p = offset + 6;
  for (;; p += 2) {
    if (p + 2 > block_end) return std::nullopt;  // the key must end inside its block
    const std::uint16_t c = b.u16(p);
    if (c == 0) break;
    block.key.push_back(static_cast<char16_t>(c));
  }
  p = align4(p + 2);
  // Padding after the key can step past the end of a block without a value; clamping keeps the
  // subtraction below from wrapping.
  const std::size_t value_start = std::min(p, block_end);
  // Text lengths count characters; writers disagree on whether the terminator is counted, so the
  // text runs to its terminator or the end of the block, whichever comes first.
  std::size_t value_bytes = block.text ? value_length * 2 : value_length;
  value_bytes = std::min(value_bytes, block_end - value_start);
  block.value_offset = value_start;
  if (block.text) {
    std::size_t chars = 0;
    while ((chars + 1) * 2 <= value_bytes && b.u16(value_start + chars * 2) != 0) ++chars;
    block.value_bytes = chars * 2;
  } else {
    block.value_bytes = value_bytes;
  }
  // Children begin after the clamped declared value length, not after the shortened text, so
  // characters behind an early terminator are skipped rather than parsed as a block.
  for (std::size_t child = align4(value_start + value_bytes); child + 6 <= block_end;) {
    const std::size_t child_length = b.u16(child);
    if (child_length == 0) break;  // padding at the end of a block
    auto parsed = parse_block(b, child, block_end, depth + 1);
    if (!parsed) return std::nullopt;
    block.children.push_back(std::move(*parsed));
    // A parsed child is at least 6 bytes long, so this always moves forward.
    child = align4(child + child_length);
  }
  return block;
}

}  // namespace

std::optional<std::vector<Resource>> list_resources(std::string_view bytes) {
  const Bytes b(bytes);
  const auto image = read_headers(b);
  if (!image) return std::nullopt;
  std::vector<Resource> out;
  if (image->resource_rva == 0 || image->resource_size == 0) return out;
  const auto mapped = map_rva(*image, b, image->resource_rva);
  if (!mapped) return std::nullopt;
  // The tree may use the whole rest of its section: some linkers give a short directory size.
  TreeReader reader(*image, b, mapped->first, mapped->second);
  if (!reader.read(out)) return std::nullopt;
  return out;
}

// Names are compared by number only, and the first match wins, whatever its language.
std::optional<std::string_view> find_resource(const std::vector<Resource>& resources, std::uint32_t type,
                                              std::uint32_t id) {
  for (const auto& r : resources)
    if (!r.type_named && r.type == type && !r.id_named && r.id == id) return r.data;
  return std::nullopt;
}

std::optional<std::string_view> version_resource(std::string_view image) {
  const auto resources = list_resources(image);
  if (!resources) return std::nullopt;
  // Id 1 is preferred; otherwise the first version resource of another id or name serves. The view
  // outlives the local list because it points into the image.
  if (auto one = find_resource(*resources, kResourceVersion, 1)) return one;
  for (const auto& r : *resources)
    if (!r.type_named && r.type == kResourceVersion) return r.data;
  return std::nullopt;
}

std::optional<VersionBlock> parse_version_info(std::string_view resource) {
  const Bytes b(resource);
  if (!b.has(0, 6)) return std::nullopt;
  // The outer length may claim less than the resource holds; never more.
  const std::size_t length = b.u16(0);
  if (length > resource.size()) return std::nullopt;
  // A length below 6, including 0, is refused by parse_block. Offsets in the resulting blocks
  // count from the start of the resource.
  return parse_block(b, 0, length, 0);
}

}  // namespace qorv::winapi::pe
