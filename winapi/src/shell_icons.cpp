// Icons the shell hands out.
#include "winapi/shell_icons.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "gdi_objects.h"
#include "whole_file_mapping.h"
#include "winapi/pe_resources.h"

namespace qorv::winapi {
namespace {

// Hands out icons, taken from a file on disk or drawn in memory. SHDefExtractIconW checks its
// arguments, clears the outputs and unpacks the two sizes before extract maps the file and tells
// an .ico from an executable image. For an image the path runs from the resource list through
// icon_groups, which picks the group, to icon_of_group, which picks the picture nearest in size.
// The large and small icons succeed or fail together. SHGetStockIconInfo shares none of this: it
// draws its one icon as pixels and passes them on as a PNG. The caller owns the icons it gets and
// destroys them.
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

struct GroupEntry {
  int width;
  int bits;
  std::uint32_t id;
};

// GRPICONDIR: reserved 0, type 1, count, then 14-byte entries ending in the RT_ICON id.
std::optional<std::vector<GroupEntry>> parse_group(std::string_view group) {
  if (group.size() < 6 || le16(group, 0) != 0 || le16(group, 2) != 1) return std::nullopt;
  const std::size_t count = le16(group, 4);
  // A zero count is refused so that icon_of_group has an entry to choose. The size test covers the
  // whole table before the loop reads it: two entries need 6 + 2 * 14 = 34 bytes.
  if (count == 0 || group.size() < 6 + count * 14) return std::nullopt;
  std::vector<GroupEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + i * 14;
    const int width = static_cast<unsigned char>(group[e]);
    // The width is a single byte, which cannot hold 256, so the format stores that width as 0.
    entries.push_back({width == 0 ? 256 : width, le16(group, e + 6), le16(group, e + 12)});
  }
  return entries;
}

HICON icon_of_group(const std::vector<pe::Resource>& resources, std::string_view group, int size) {
  const auto entries = parse_group(group);
  if (!entries) return nullptr;
  std::vector<std::pair<int, int>> sizes;
  for (const auto& e : *entries) sizes.emplace_back(e.width, e.bits);
  // The sizes list has the same order as the entries, so the index found in one is valid in the
  // other.
  const GroupEntry& chosen = (*entries)[gdi::nearest_icon_entry(sizes, size)];
  const auto image = pe::find_resource(resources, pe::kResourceIcon, chosen.id);
  if (!image) return nullptr;
  return CreateIconFromResourceEx(reinterpret_cast<const BYTE*>(image->data()), static_cast<DWORD>(image->size()),
                                  TRUE, 0x00030000, size, size, 0);
}

// The icon groups of an image in resource order, one per name (the first language of each).
std::vector<const pe::Resource*> icon_groups(const std::vector<pe::Resource>& resources) {
  // The pointers refer into the caller's resources, which must stay alive and unchanged while the
  // result is used.
  std::vector<const pe::Resource*> groups;
  for (const auto& r : resources) {
    if (r.type_named || r.type != pe::kResourceGroupIcon) continue;
    // Only the last group kept is compared, so this relies on the languages of one name standing
    // next to each other in the list.
    if (!groups.empty() && groups.back()->id_named == r.id_named && groups.back()->id == r.id &&
        groups.back()->name == r.name)
      continue;
    groups.push_back(&r);
  }
  return groups;
}

// S_FALSE means that the index names no icon, E_FAIL that the file or an icon could not be read.
// Those early returns leave the outputs untouched, so the caller must have cleared them.
HRESULT extract(LPCWSTR file, int index, HICON* large, HICON* small, int large_size, int small_size) {
  DWORD error = ERROR_SUCCESS;
  detail::MappedFile mapped(file, error);
  if (error != ERROR_SUCCESS) return E_FAIL;
  const std::string_view bytes = mapped.bytes();
  // The length is tested first because le16 does not check bounds.
  if (bytes.size() >= 6 && le16(bytes, 0) == 0 && le16(bytes, 2) == 1) {  // an .ico file
    if (index != 0 && index != -1) return S_FALSE;
    if (large != nullptr)
      *large = static_cast<HICON>(LoadImageW(nullptr, file, IMAGE_ICON, large_size, large_size, LR_LOADFROMFILE));
    if (small != nullptr)
      *small = static_cast<HICON>(LoadImageW(nullptr, file, IMAGE_ICON, small_size, small_size, LR_LOADFROMFILE));
  } else {
    const auto resources = pe::list_resources(bytes);
    if (!resources) return E_FAIL;
    const auto groups = icon_groups(*resources);
    const pe::Resource* group = nullptr;
    if (index >= 0 && static_cast<std::size_t>(index) < groups.size()) group = groups[index];
    // A negative index is a group id, not a position: -15 selects the unnamed group with id 15.
    // Widening before the negation keeps the smallest int from overflowing.
    for (const auto* g : groups)
      if (index < 0 && !g->id_named && g->id == static_cast<std::uint32_t>(-static_cast<long long>(index))) group = g;
    if (group == nullptr) return S_FALSE;
    if (large != nullptr) *large = icon_of_group(*resources, group->data, large_size);
    if (small != nullptr) *small = icon_of_group(*resources, group->data, small_size);
  }
  // One missing icon fails the call, and the other is destroyed here so that it does not leak
  // behind the error code.
  if ((large != nullptr && *large == nullptr) || (small != nullptr && *small == nullptr)) {
    if (large != nullptr && *large != nullptr) DestroyIcon(*large);
    if (small != nullptr && *small != nullptr) DestroyIcon(*small);
    if (large != nullptr) *large = nullptr;
    if (small != nullptr) *small = nullptr;
    return E_FAIL;
  }
  return S_OK;
}

// A plain window: grey frame, blue title bar, white body, transparent around it.
HICON draw_application_icon(int size) {
  gdi::Pixels pixels;
  pixels.width = pixels.height = size;
  pixels.bgra.assign(static_cast<std::size_t>(size) * size * 4, 0);
  // For size 32 this gives columns 2 to 29 and rows 4 to 27, with the title bar reaching down to
  // row 8.
  const int left = size / 16, right = size - 1 - size / 16, top = size / 8, bottom = size - 1 - size / 8;
  const int title = top + std::max(2, size / 8);
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) {
      std::uint8_t* p = &pixels.bgra[(static_cast<std::size_t>(y) * size + x) * 4];
      const bool frame = x == left || x == right || y == top || y == bottom;
      if (frame) p[0] = p[1] = p[2] = 0x40;
      else if (y <= title) p[0] = 0x9A, p[1] = 0x57, p[2] = 0x2B;
      else p[0] = p[1] = p[2] = 0xFF;
      p[3] = 0xFF;
    }
  }
  const auto png = gdi::encode_png(pixels, true);
  if (!png) return nullptr;
  return CreateIconFromResourceEx(reinterpret_cast<const BYTE*>(png->data()), static_cast<DWORD>(png->size()), TRUE,
                                  0x00030000, size, size, 0);
}

}  // namespace
}  // namespace qorv::winapi

HRESULT WINAPI SHDefExtractIconW(LPCWSTR icon_file, int index, UINT, HICON* large, HICON* small, UINT icon_size) {
  if (icon_file == nullptr || (large == nullptr && small == nullptr)) return E_INVALIDARG;
  if (large != nullptr) *large = nullptr;
  if (small != nullptr) *small = nullptr;
  // The low word is the large size and the high word the small one: 0x00100020 asks for 32 and 16.
  // A zero half takes its default.
  int large_size = static_cast<int>(icon_size & 0xFFFF);
  int small_size = static_cast<int>(icon_size >> 16);
  if (large_size == 0) large_size = 32;
  if (small_size == 0) small_size = 16;
  return qorv::winapi::extract(icon_file, index, large, small, large_size, small_size);
}

HRESULT WINAPI SHGetStockIconInfo(SHSTOCKICONID id, UINT flags, SHSTOCKICONINFO* info) {
  if (info == nullptr || info->cbSize != sizeof(SHSTOCKICONINFO) || id != SIID_APPLICATION) return E_INVALIDARG;
  info->hIcon = nullptr;
  info->iSysImageIndex = 0;
  info->iIcon = -15;
  const wchar_t* location = L"C:\\Windows\\System32\\imageres.dll";
  // wcsncpy writes no terminator when the text fills the space, so the last slot is set
  // separately.
  std::wcsncpy(info->szPath, location, MAX_PATH - 1);
  info->szPath[MAX_PATH - 1] = L'\0';
  if (flags & SHGSI_ICON) {
    info->hIcon = qorv::winapi::draw_application_icon((flags & SHGSI_SMALLICON) ? 16 : 32);
    if (info->hIcon == nullptr) return E_OUTOFMEMORY;
  }
  return S_OK;
}
