#pragma once
// The GDI objects behind HBITMAP and HICON, and the PNG codec that GDI+ and icon entries share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winapi/gdi.h"

namespace qorv::winapi::gdi {

// Top-down rows padded to 2 bytes; 32-bit pixels are B, G, R, A bytes, 24-bit B, G, R, 1-bit
// most significant bit first.
struct Bitmap {
  int width = 0;
  int height = 0;
  int bits_per_pixel = 0;
  int stride = 0;
  std::vector<std::uint8_t> rows;
};

int bitmap_stride(int width, int bits_per_pixel);
// A copy of the bitmap behind the handle; nothing for an unknown handle.
std::optional<Bitmap> bitmap_of(HBITMAP handle);

// 8-bit B, G, R, A pixels, top-down, 4 * width bytes a row, not premultiplied.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;
};

// A PNG file decoded; nothing (with the reason) when it is no PNG libpng can read or a side is
// longer than `max_side` (at most 4096).
std::optional<Pixels> decode_png(std::string_view bytes, std::string* error = nullptr, unsigned max_side = 4096);
// The whole file at a Windows path; nothing when it cannot be read or holds more than 64 MiB.
std::optional<std::string> read_image_file(const wchar_t* windows_path);
bool is_png(std::string_view bytes);
// A PNG of 8-bit channels: RGBA when `alpha`, else RGB (the fourth byte ignored).
std::optional<std::string> encode_png(const Pixels& pixels, bool alpha);

// Of icon images of these widths and colour depths, the index of the one a load at `cx` pixels
// takes: the nearest width (larger before smaller), then more colours; `cx` 0: the first.
std::size_t nearest_icon_entry(const std::vector<std::pair<int, int>>& width_and_bits, int cx);

}  // namespace qorv::winapi::gdi
