// Version resources of executables and DLLs.
#include "winapi/version_resource.h"

#include <cstring>
#include <cwctype>
#include <vector>

#include "whole_file_mapping.h"
#include "winapi/pe_resources.h"

namespace qorv::winapi {
namespace {

// Block layout: header, the resource's bytes, a table of texts, the texts as WCHAR strings.
constexpr std::uint32_t kMagic = 0x52455651;  // "QVER"
// Four 32-bit fields: the magic, the resource's size in bytes, the offset of the text table and
// the number of its entries.
constexpr std::size_t kHeader = 16;

// Ties a text value in the resource to its wide copy in the block. Entries are copied in and out
// as raw bytes, so the layout must be the same for the code that builds a block and the code that
// queries it.
struct TextEntry {
  std::uint32_t value_offset;  // in the resource
  std::uint32_t wide_offset;   // in the block
  std::uint32_t chars;         // without the terminator
};

// Rounds up to a multiple of four: 13 becomes 16, and 16 stays 16.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Both helpers go through memcpy, so the offset or pointer need not be aligned for a 32-bit
// access.
void put32(std::string& out, std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); }
std::uint32_t get32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Walks the tree depth first, a parent before its children, and appends one element to each list
// per text block. The lists must stay parallel: version_info_block pairs entries[i] with texts[i].
void collect_texts(const pe::VersionBlock& block, std::string_view resource, std::vector<TextEntry>& entries,
                   std::vector<std::wstring>& texts) {
  if (block.text) {
    std::wstring text;
    // The bound asks for two whole bytes, so an odd last byte of the value is ignored.
    for (std::size_t i = 0; i + 2 <= block.value_bytes; i += 2) {
      const auto* p = reinterpret_cast<const unsigned char*>(resource.data() + block.value_offset + i);
      text.push_back(static_cast<wchar_t>(p[0] | (p[1] << 8)));
    }
    // Pairs of surrogates become one character; a lone one is kept as it is.
    std::wstring joined;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const wchar_t c = text[i];
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        joined.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
        ++i;
      } else {
        joined.push_back(c);
      }
    }
    // The zero is a placeholder: the place in the block is known only when all texts are
    // collected, and version_info_block fills it in. The count is taken after joining, so a
    // surrogate pair counts once.
    entries.push_back({static_cast<std::uint32_t>(block.value_offset), 0, static_cast<std::uint32_t>(joined.size())});
    texts.push_back(std::move(joined));
  }
  for (const auto& child : block.children) collect_texts(child, resource, entries, texts);
}

bool keys_equal(const std::u16string& key, std::wstring_view wanted) {
  if (key.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (std::towupper(static_cast<wint_t>(key[i])) != std::towupper(static_cast<wint_t>(wanted[i]))) return false;
  return true;
}

// The block's resource bytes, or nothing when the block is none of ours.
std::string_view resource_of(const unsigned char* block) {
  if (get32(block) != kMagic) return {};
  return {reinterpret_cast<const char*>(block + kHeader), get32(block + 4)};
}

// Returns the finished block, or an empty string with the last error set; both file calls below
// rely on that pairing.
std::string block_of_file(LPCWSTR file) {
  DWORD error = ERROR_SUCCESS;
  // The resource found below is a view into this mapping, which must live until version_info_block
  // has copied the bytes.
  detail::MappedFile mapped(file, error);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return {};
  }
  const auto resources = pe::list_resources(mapped.bytes());
  if (!resources) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return {};
  }
  // Resource number 1 is preferred; without it, the first version resource in listing order is
  // taken.
  std::optional<std::string_view> resource = pe::find_resource(*resources, pe::kResourceVersion, 1);
  if (!resource) {
    for (const auto& r : *resources)
      if (!r.type_named && r.type == pe::kResourceVersion) {
        resource = r.data;
        break;
      }
  }
  if (!resource) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return {};
  }
  std::string block = version_info_block(*resource);
  if (block.empty()) SetLastError(ERROR_INVALID_DATA);
  return block;
}

}  // namespace

// Works in two passes, because the texts' offsets depend on the table's size: it first collects
// and places the texts, then allocates the block once and copies everything in. A resource that
// cannot be parsed gives an empty string.
std::string version_info_block(std::string_view resource) {
  const auto tree = pe::parse_version_info(resource);
  if (!tree) return {};
  std::vector<TextEntry> entries;
  std::vector<std::wstring> texts;
  collect_texts(*tree, resource, entries, texts);
  // The padding keeps the table on a multiple of four: a resource of 50 bytes takes 52, so its
  // table starts at 68.
  const std::size_t table = kHeader + align4(resource.size());
  std::size_t wide = table + entries.size() * sizeof(TextEntry);
  // With the table at 68 and two texts of 3 and 0 characters, the texts start at 68 + 24 = 92.
  // Four-byte characters put the second at 92 + 16 = 108 and the block's end at 112.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].wide_offset = static_cast<std::uint32_t>(wide);
    wide += (texts[i].size() + 1) * sizeof(WCHAR);
  }
  // The zero fill supplies each text's terminator and the padding after the resource, neither of
  // which is written below.
  std::string out(wide, '\0');
  put32(out, 0, kMagic);
  put32(out, 4, static_cast<std::uint32_t>(resource.size()));
  put32(out, 8, static_cast<std::uint32_t>(table));
  put32(out, 12, static_cast<std::uint32_t>(entries.size()));
  std::memcpy(out.data() + kHeader, resource.data(), resource.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(out.data() + table + i * sizeof(TextEntry), &entries[i], sizeof(TextEntry));
    std::memcpy(out.data() + entries[i].wide_offset, texts[i].data(), texts[i].size() * sizeof(WCHAR));
  }
  return out;
}

}  // namespace qorv::winapi

// Builds the whole block just to measure it, so the size is the one GetFileVersionInfoW needs for
// the same file. Zero means failure, with the last error set.
DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle) {
  if (handle != nullptr) *handle = 0;
  const std::string block = qorv::winapi::block_of_file(file);
  return static_cast<DWORD>(block.size());
}

// Reads the file afresh rather than reusing the size call's work; if the file has grown in
// between, the size check refuses the old buffer.
BOOL WINAPI GetFileVersionInfoW(LPCWSTR file, DWORD, DWORD bytes, LPVOID data) {
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string block = qorv::winapi::block_of_file(file);
  if (block.empty()) return FALSE;
  if (bytes < block.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(data, block.data(), block.size());
  return TRUE;
}

// Parses the resource kept in the block again, walks the tree along the path and returns a pointer
// into the caller's block. Nothing is allocated, so the result lasts as long as that block.
BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length) {
  using namespace qorv::winapi;
  // The outputs are cleared before any check, so a failed query leaves null and zero in whichever
  // of them were given.
  if (buffer != nullptr) *buffer = nullptr;
  if (length != nullptr) *length = 0;
  if (block == nullptr || sub_block == nullptr || buffer == nullptr || length == nullptr) return FALSE;
  const auto* base = static_cast<const unsigned char*>(block);
  const std::string_view resource = resource_of(base);
  if (resource.empty()) return FALSE;
  const auto tree = pe::parse_version_info(resource);
  if (!tree) return FALSE;
  const pe::VersionBlock* node = &*tree;
  std::wstring_view path(sub_block);
  bool root = true;
  // Takes one key per round. "\StringFileInfo\040904B0\FileVersion" starts with an empty key,
  // which is skipped, and then descends three levels; "\" alone has only empty keys and stays at
  // the root.
  while (!path.empty()) {
    const std::size_t cut = path.find(L'\\');
    const std::wstring_view key = path.substr(0, cut);
    path = cut == std::wstring_view::npos ? std::wstring_view() : path.substr(cut + 1);
    if (key.empty()) continue;
    root = false;
    const pe::VersionBlock* next = nullptr;
    for (const auto& child : node->children)
      if (keys_equal(child.key, key)) {
        next = &child;
        break;
      }
    if (next == nullptr) return FALSE;
    node = next;
  }
  // A binary value is handed out straight from the resource copy, its length in bytes. A root
  // without a value counts as not found, while a deeper block without one succeeds with length
  // zero.
  if (!node->text) {
    if (root && node->value_bytes == 0) return FALSE;
    *buffer = const_cast<unsigned char*>(base + kHeader + node->value_offset);
    *length = static_cast<UINT>(node->value_bytes);
    return TRUE;
  }
  const std::uint32_t table = get32(base + 8);
  const std::uint32_t count = get32(base + 12);
  for (std::uint32_t i = 0; i < count; ++i) {
    TextEntry entry;
    std::memcpy(&entry, base + table + i * sizeof(TextEntry), sizeof(entry));
    // The value's offset in the resource links the parsed node to its wide copy. The length
    // reported for a text counts the terminator, so "1.0" gives 4, but an empty text gives 0.
    if (entry.value_offset != node->value_offset) continue;
    *buffer = const_cast<unsigned char*>(base + entry.wide_offset);
    *length = entry.chars == 0 ? 0 : entry.chars + 1;
    return TRUE;
  }
  return FALSE;
}
