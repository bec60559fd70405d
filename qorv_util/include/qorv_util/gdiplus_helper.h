#pragma once
// Icons and image files as the bytes of a PNG file, so that application icons can travel as plain
// bytes. Each call starts COM and GDI+ for itself and shuts them down again; any thread may call.

#include <gdiplus.h>

#include <memory>
#include <string>

namespace qorv::util::gdiplus_helper {

// The image file (PNG or .ico) as a PNG. False (after an error line) when it cannot be read or
// converted; `png` is written only on success.
bool get_png_from_file_path(const std::wstring& path, std::string& png);

// The icon's colour bitmap as a 32-bit ARGB PNG of its size, its alpha kept. The caller keeps the
// icon. False (after an error line) on any failure; `png` is written only on success.
bool get_png_from_hicon(HICON icon, std::string& png);

// The image of a file, or null (after an error line). An image whose file could not be read is
// not null but fails when saved.
std::unique_ptr<Gdiplus::Image> load_image(const std::wstring& path);

}  // namespace qorv::util::gdiplus_helper
