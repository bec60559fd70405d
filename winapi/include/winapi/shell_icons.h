#pragma once
// Icons the shell hands out (shlobj.h, shellapi.h): the icons of an executable's or DLL's icon
// resources (RT_GROUP_ICON and its RT_ICON images, read from the PE file, winapi/pe_resources.h)
// or of an .ico file, and the stock application icon.
//
// As everywhere in this layer's GDI, images are never resized: an extraction at N pixels gives
// the image of the group nearest N (larger before smaller, then more colours).

#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/gdi.h"

// `icon_size`: the large size in the low word, the small size in the high word (0: 32 and 16).
// `index` >= 0: the index-th icon group of the file (an .ico file has one); < 0: the group whose
// resource id is -index. S_OK with the asked icons made (the caller destroys them), S_FALSE when
// the file has no such icon, E_FAIL when the file cannot be read or is no PE image or icon file.
HRESULT WINAPI SHDefExtractIconW(LPCWSTR icon_file, int index, UINT flags, HICON* large, HICON* small,
                                 UINT icon_size);

using SHSTOCKICONID = int;
inline constexpr SHSTOCKICONID SIID_APPLICATION = 2;
inline constexpr UINT SHGSI_ICONLOCATION = 0x0;
inline constexpr UINT SHGSI_ICON = 0x100;
inline constexpr UINT SHGSI_LARGEICON = 0x0;
inline constexpr UINT SHGSI_SMALLICON = 0x1;

struct SHSTOCKICONINFO {
  DWORD cbSize;
  HICON hIcon;
  int iSysImageIndex;
  int iIcon;
  WCHAR szPath[MAX_PATH];
};

// Only SIID_APPLICATION (else E_INVALIDARG): a drawn window, 32 pixels (16 with SHGSI_SMALLICON),
// as a new icon when SHGSI_ICON is set; its location is "C:\Windows\System32\imageres.dll", -15.
HRESULT WINAPI SHGetStockIconInfo(SHSTOCKICONID id, UINT flags, SHSTOCKICONINFO* info);
