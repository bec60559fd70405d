// Bitmaps and icons as far as the code base uses them.
#include "winapi/gdi.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "gdi_objects.h"
#include "winapi/path_mapping.h"

namespace qorv::winapi::gdi {
namespace {

// Keeps bitmaps and icons in process memory behind handles, with one mutex-guarded table owning
// every object. Creating calls build a value and add it to the table. Reading calls copy the
// object out under the lock and work on the copy, so no lock is held while pixels are processed.
// Loading an icon from a file reads it whole, parses its directory, picks the entry nearest the
// wanted width and decodes that entry to 32-bit pixels, from which a colour bitmap and a mask are
// made. Failing calls mostly leave their reason in the last error.
struct Icon {
  bool is_icon = true;
  DWORD hotspot_x = 0;
  DWORD hotspot_y = 0;
  // Absent for a monochrome icon, whose mask then carries two images stacked in one bitmap of
  // double height.
  std::optional<Bitmap> color;
  Bitmap mask;
};

using Object = std::variant<Bitmap, Icon>;

// Handles are the addresses of the objects; the table tells live handles from stale ones.
struct Table {
  std::mutex mutex;
  // Each object has its own allocation, so its address, and with it the handle, stays the same
  // when the map rehashes.
  std::unordered_map<void*, std::unique_ptr<Object>> objects;
};

Table& table() {
  static Table* instance = new Table;  // used until process exit, also by static destructors
  return *instance;
}

void* add(Object object) {
  auto owned = std::make_unique<Object>(std::move(object));
  // Taken before the move into the table, which leaves `owned` empty.
  void* handle = owned.get();
  std::lock_guard lock(table().mutex);
  table().objects.emplace(handle, std::move(owned));
  return handle;
}

// The lookup compares the handle as a plain key and follows only the pointer the table owns, so a
// stale or null handle gives nothing instead of a bad read. A live handle of the other type is
// refused too. The copy stays valid if another thread deletes the object meanwhile.
template <typename T>
std::optional<T> copy_of(void* handle) {
  std::lock_guard lock(table().mutex);
  auto it = table().objects.find(handle);
  if (it == table().objects.end() || !std::holds_alternative<T>(*it->second)) return std::nullopt;
  return std::get<T>(*it->second);
}

template <typename T>
bool remove(void* handle) {
  std::lock_guard lock(table().mutex);
  auto it = table().objects.find(handle);
  if (it == table().objects.end() || !std::holds_alternative<T>(*it->second)) return false;
  table().objects.erase(it);
  return true;
}

std::uint32_t le32(const std::uint8_t* p) {
  // The top byte is widened to unsigned first: as a promoted int, a value of 0x80 or more shifted
  // by 24 would not fit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

Bitmap bitmap_from_pixels(const Pixels& pixels) {
  Bitmap bitmap;
  bitmap.width = pixels.width;
  bitmap.height = pixels.height;
  bitmap.bits_per_pixel = 32;
  bitmap.stride = pixels.width * 4;
  // Pixels and 32-bit bitmaps share row order, byte order and stride, so the bytes carry over
  // unchanged.
  bitmap.rows = pixels.bgra;
  return bitmap;
}

// Set bits where the pixel is fully transparent, as an AND mask has them.
Bitmap mask_from_alpha(const Pixels& pixels) {
  Bitmap mask;
  mask.width = pixels.width;
  mask.height = pixels.height;
  mask.bits_per_pixel = 1;
  // One bit a pixel, padded to 2 bytes: a width of 10 gives 2 bytes a row, and its pixel x = 9 is
  // bit 0x40 of the second byte.
  mask.stride = bitmap_stride(pixels.width, 1);
  mask.rows.assign(static_cast<std::size_t>(mask.stride) * mask.height, 0);
  for (int y = 0; y < pixels.height; ++y)
    for (int x = 0; x < pixels.width; ++x)
      if (pixels.bgra[(static_cast<std::size_t>(y) * pixels.width + x) * 4 + 3] == 0)
        mask.rows[static_cast<std::size_t>(y) * mask.stride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
  return mask;
}

// One icon image (PNG, or a DIB with its AND mask) as pixels whose alpha holds the transparency.
std::optional<Pixels> decode_icon_image(std::string_view bytes) {
  if (is_png(bytes)) return decode_png(bytes, nullptr, 1024);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (bytes.size() < 40) return std::nullopt;
  const std::uint32_t header_size = le32(p);
  const auto width = static_cast<std::int32_t>(le32(p + 4));
  // The header's height counts the colour rows and the AND mask rows together, so a 32-pixel image
  // states 64. An odd or negative value is refused below.
  const auto double_height = static_cast<std::int32_t>(le32(p + 8));
  const std::uint16_t bpp = le16(p + 14);
  const std::uint32_t compression = le32(p + 16);
  const std::uint32_t colors_used = le32(p + 32);
  if (header_size < 40 || header_size > bytes.size() || compression != 0) return std::nullopt;
  // Icon images are small; the bound keeps hostile sizes from taking memory.
  if (width <= 0 || width > 1024 || double_height <= 0 || double_height % 2 != 0 || double_height / 2 > 1024)
    return std::nullopt;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return std::nullopt;
  const int height = double_height / 2;
  std::size_t palette_entries = 0;
  if (bpp <= 8) {
    // Zero means a full palette, such as 16 entries at 4 bits.
    palette_entries = colors_used != 0 ? colors_used : (1u << bpp);
    if (palette_entries > (1u << bpp)) return std::nullopt;
  }
  const std::size_t palette_at = header_size;
  const std::size_t xor_at = palette_at + palette_entries * 4;
  // Rows here are padded to 4 bytes, unlike the 2 bytes of `bitmap_stride`: 5 pixels of 24 bits
  // take 15 bytes and occupy 16.
  const std::size_t xor_stride = ((static_cast<std::size_t>(width) * bpp + 31) / 32) * 4;
  const std::size_t and_at = xor_at + xor_stride * height;
  const std::size_t and_stride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
  // An image that ends before its whole mask is still accepted, and its pixels become opaque. One
  // that ends within the palette or colour rows is refused, which keeps the reads below inside
  // `bytes`.
  const bool has_mask = and_at + and_stride * height <= bytes.size();
  if (and_at > bytes.size()) return std::nullopt;

  Pixels pixels;
  pixels.width = width;
  pixels.height = height;
  pixels.bgra.assign(static_cast<std::size_t>(width) * height * 4, 0);
  bool any_alpha = false;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = p + xor_at + xor_stride * (height - 1 - y);  // rows are bottom-up
    for (int x = 0; x < width; ++x) {
      std::uint8_t* out = &pixels.bgra[(static_cast<std::size_t>(y) * width + x) * 4];
      if (bpp == 32) {
        std::memcpy(out, row + x * 4, 4);
        any_alpha |= out[3] != 0;
      } else if (bpp == 24) {
        std::memcpy(out, row + x * 3, 3);
      } else {
        const std::size_t bit = static_cast<std::size_t>(x) * bpp;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12, so it is
        // byte 1 shifted by 0, the low half.
        const unsigned index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // A palette may be shorter than the depth allows; a larger index would take pixel data for
        // a colour.
        if (index >= palette_entries) return std::nullopt;
        std::memcpy(out, p + palette_at + index * 4, 3);
      }
    }
  }
  // A 32-bit image whose alpha is zero throughout would be wholly invisible, so it is treated as
  // having no alpha and takes its transparency from the mask, like the lower depths.
  if (bpp == 32 && any_alpha) return pixels;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = has_mask ? p + and_at + and_stride * (height - 1 - y) : nullptr;
    for (int x = 0; x < width; ++x) {
      const bool transparent = row != nullptr && ((row[x / 8] >> (7 - x % 8)) & 1);
      pixels.bgra[(static_cast<std::size_t>(y) * width + x) * 4 + 3] = transparent ? 0 : 255;
    }
  }
  return pixels;
}

HICON icon_from_pixels(const Pixels& pixels) {
  Icon icon;
  icon.hotspot_x = static_cast<DWORD>(pixels.width / 2);
  icon.hotspot_y = static_cast<DWORD>(pixels.height / 2);
  icon.color = bitmap_from_pixels(pixels);
  icon.mask = mask_from_alpha(pixels);
  return static_cast<HICON>(add(std::move(icon)));
}

struct IcoEntry {
  int width = 0;
  int bits = 0;
  std::string_view image;
};

// Reads the 6-byte header and the 16-byte entries after it. The images are views into `file`, so
// its bytes must outlive the result. One entry out of range rejects the whole file, and a
// successful result is never empty.
std::optional<std::vector<IcoEntry>> parse_ico(std::string_view file) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(file.data());
  if (file.size() < 6 || le16(p) != 0 || le16(p + 2) != 1) return std::nullopt;
  const std::size_t count = le16(p + 4);
  if (count == 0 || 6 + count * 16 > file.size()) return std::nullopt;
  std::vector<IcoEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = p + 6 + i * 16;
    const std::uint32_t size = le32(e + 8);
    const std::uint32_t offset = le32(e + 12);
    // Subtracting avoids adding two 32-bit values, whose sum could wrap round and pass the check.
    if (offset > file.size() || size > file.size() - offset || size == 0) return std::nullopt;
    IcoEntry entry;
    // The width is a single byte, so 256 is stored as 0.
    entry.width = e[0] == 0 ? 256 : e[0];
    entry.bits = le16(e + 6);
    entry.image = file.substr(offset, size);
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace

std::optional<std::string> read_image_file(const wchar_t* windows_path) {
  constexpr std::uintmax_t kMaxFile = 64u << 20;
  try {
    std::ifstream in(qorv::winapi::to_linux_path(std::wstring_view(windows_path)), std::ios::binary | std::ios::ate);
    if (!in) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return std::nullopt;
    }
    // The stream was opened at its end, so the position is the size. A failed `tellg` gives -1,
    // which becomes a huge unsigned value and is refused by the limit below.
    const auto size = static_cast<std::uintmax_t>(in.tellg());
    if (size > kMaxFile) {
      SetLastError(ERROR_INVALID_DATA);
      return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) {
      SetLastError(ERROR_READ_FAULT);
      return std::nullopt;
    }
    return bytes;
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
}

std::size_t nearest_icon_entry(const std::vector<std::pair<int, int>>& width_and_bits, int cx) {
  std::size_t best = 0;
  if (cx <= 0) return best;
  auto rank = [cx](const std::pair<int, int>& e) {
    // A missing pixel costs twice an extra one. For `cx` 32, a width of 48 ranks 16 and a width of
    // 20 ranks 24, so 48 wins; a width of 28 ranks 8 and beats both. Equal distances go to the
    // greater depth, then to the earlier entry.
    const int distance = e.first >= cx ? e.first - cx : 2 * (cx - e.first);  // larger first
    return std::make_pair(distance, -e.second);
  };
  for (std::size_t i = 1; i < width_and_bits.size(); ++i)
    if (rank(width_and_bits[i]) < rank(width_and_bits[best])) best = i;
  return best;
}

// Rounds the bits up to whole 16-bit words: 3 pixels of 24 bits are 72 bits, hence 5 words or 10
// bytes.
int bitmap_stride(int width, int bits_per_pixel) { return ((width * bits_per_pixel + 15) / 16) * 2; }

std::optional<Bitmap> bitmap_of(HBITMAP handle) { return copy_of<Bitmap>(handle); }

}  // namespace qorv::winapi::gdi

using namespace qorv::winapi::gdi;

HBITMAP WINAPI CreateBitmap(int width, int height, UINT planes, UINT bits_per_pixel, const void* bits) {
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || planes != 1 ||
      (bits_per_pixel != 1 && bits_per_pixel != 24 && bits_per_pixel != 32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Bitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.bits_per_pixel = static_cast<int>(bits_per_pixel);
  bitmap.stride = bitmap_stride(width, bitmap.bits_per_pixel);
  bitmap.rows.assign(static_cast<std::size_t>(bitmap.stride) * height, 0);
  // The caller's buffer must hold stride times height bytes, with rows padded to 2 bytes. Without
  // a buffer the bitmap stays zeroed.
  if (bits != nullptr) std::memcpy(bitmap.rows.data(), bits, bitmap.rows.size());
  return static_cast<HBITMAP>(add(std::move(bitmap)));
}

int WINAPI GetObjectW(HGDIOBJ object, int size, LPVOID buffer) {
  auto bitmap = copy_of<Bitmap>(object);
  if (!bitmap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // A null buffer asks for the size needed, whatever `size` says.
  if (buffer == nullptr) return sizeof(BITMAP);
  if (size < static_cast<int>(sizeof(BITMAP))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  BITMAP info{0, bitmap->width, bitmap->height, bitmap->stride, 1, static_cast<WORD>(bitmap->bits_per_pixel), nullptr};
  std::memcpy(buffer, &info, sizeof(info));
  return sizeof(BITMAP);
}

// Copies at most the bitmap's own bytes and returns how many. Failure returns 0 and leaves the
// last error untouched.
LONG WINAPI GetBitmapBits(HBITMAP handle, LONG bytes, LPVOID bits) {
  auto bitmap = copy_of<Bitmap>(handle);
  if (!bitmap || bytes < 0 || bits == nullptr) return 0;
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(bytes), bitmap->rows.size());
  std::memcpy(bits, bitmap->rows.data(), n);
  return static_cast<LONG>(n);
}

BOOL WINAPI DeleteObject(HGDIOBJ object) {
  if (object == nullptr || !remove<Bitmap>(object)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HICON WINAPI CreateIconIndirect(PICONINFO info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto mask = copy_of<Bitmap>(info->hbmMask);
  std::optional<Bitmap> color;
  if (info->hbmColor != nullptr) {
    color = copy_of<Bitmap>(info->hbmColor);
    // Dropping the mask lets the one check below refuse a bad handle of either kind.
    if (!color) mask.reset();
  }
  if (!mask) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Icon icon;
  icon.is_icon = info->fIcon != FALSE;
  const int width = color ? color->width : mask->width;
  // With no colour bitmap the mask holds both halves, so a mask 64 rows high makes an icon of 32.
  const int height = color ? color->height : mask->height / 2;
  icon.hotspot_x = icon.is_icon ? static_cast<DWORD>(width / 2) : info->xHotspot;
  icon.hotspot_y = icon.is_icon ? static_cast<DWORD>(height / 2) : info->yHotspot;
  icon.color = std::move(color);
  // The icon keeps copies, so the caller still owns both bitmaps and may delete them at once.
  icon.mask = std::move(*mask);
  return static_cast<HICON>(add(std::move(icon)));
}

BOOL WINAPI GetIconInfo(HICON handle, PICONINFO info) {
  auto icon = copy_of<Icon>(handle);
  if (!icon || info == nullptr) {
    SetLastError(icon ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  info->fIcon = icon->is_icon ? TRUE : FALSE;
  info->xHotspot = icon->hotspot_x;
  info->yHotspot = icon->hotspot_y;
  // Each call adds new bitmaps to the table, which the caller must release with `DeleteObject`;
  // destroying the icon does not remove them.
  info->hbmMask = static_cast<HBITMAP>(add(icon->mask));
  info->hbmColor = icon->color ? static_cast<HBITMAP>(add(*icon->color)) : nullptr;
  return TRUE;
}

BOOL WINAPI DestroyIcon(HICON icon) {
  if (icon == nullptr || !remove<Icon>(icon)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// The unnamed parameters have no effect: the result is always an icon, in the image's own size,
// never scaled to a requested one.
HICON WINAPI CreateIconFromResourceEx(const BYTE* bits, DWORD size, BOOL, DWORD, int, int, UINT) {
  if (bits == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto pixels = decode_icon_image(std::string_view(reinterpret_cast<const char*>(bits), size));
  if (!pixels) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  return icon_from_pixels(*pixels);
}

HANDLE WINAPI LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int, UINT flags) {
  if (instance != nullptr || name == nullptr || type != IMAGE_ICON || !(flags & LR_LOADFROMFILE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto read = read_image_file(name);
  if (!read) return nullptr;  // the reason is set
  // The entries parsed below point into this string, so it has to live until the icon is made.
  const std::string& file = *read;
  auto entries = parse_ico(file);
  if (!entries) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  std::vector<std::pair<int, int>> sizes;
  for (const auto& entry : *entries) sizes.emplace_back(entry.width, entry.bits);
  const IcoEntry* best = &(*entries)[nearest_icon_entry(sizes, cx)];
  HICON icon = CreateIconFromResourceEx(reinterpret_cast<const BYTE*>(best->image.data()),
                                        static_cast<DWORD>(best->image.size()), TRUE, 0x00030000, cx, cx, 0);
  return icon;
}

// Counts this process's table whatever process handle is given: bitmaps as GDI objects, icons as
// user objects, and 0 for other flags. Bitmaps held inside an icon are not counted.
DWORD WINAPI GetGuiResources(HANDLE, DWORD flags) {
  std::lock_guard lock(table().mutex);
  DWORD count = 0;
  for (const auto& [handle, object] : table().objects)
    if ((flags == GR_GDIOBJECTS && std::holds_alternative<Bitmap>(*object)) ||
        (flags == GR_USEROBJECTS && std::holds_alternative<Icon>(*object)))
      ++count;
  return count;
}
