#pragma once
// Bitmaps and icons as far as the code base uses them (wingdi.h, winuser.h): device-independent
// bitmaps of 1, 24 or 32 bits per pixel, icons made of a colour and a mask bitmap, icons read from
// .ico files and icon resources.
//
// Icons read from .ico data carry a 32-bit colour bitmap whose fourth byte is the alpha: the
// entry's own alpha for 32-bit entries, else opaque where the AND mask is clear and transparent
// where it is set. Entries are never resized: a load picks the entry nearest the asked size.

#include "winapi/base.h"
#include "winapi/errors.h"

struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HICON__;
using HICON = HICON__*;
struct HPALETTE__;
using HPALETTE = HPALETTE__*;
using HGDIOBJ = void*;

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
};

struct ICONINFO {
  BOOL fIcon;
  DWORD xHotspot;
  DWORD yHotspot;
  HBITMAP hbmMask;
  HBITMAP hbmColor;
};
using PICONINFO = ICONINFO*;

// A bitmap of `bits_per_pixel` 1, 24 or 32 (planes 1) from top-down rows each padded to 2 bytes,
// as the platform lays out device-dependent bitmaps; `bits` null gives a black bitmap.
HBITMAP WINAPI CreateBitmap(int width, int height, UINT planes, UINT bits_per_pixel, const void* bits);
// Size and layout of a bitmap (BITMAP, bmBits null). The bytes written, 0 for an unknown object.
int WINAPI GetObjectW(HGDIOBJ object, int size, LPVOID buffer);
// Copies `bytes` of the bitmap's rows (top-down, rows padded to 2 bytes). The bytes copied.
LONG WINAPI GetBitmapBits(HBITMAP bitmap, LONG bytes, LPVOID bits);
BOOL WINAPI DeleteObject(HGDIOBJ object);

// An icon of copies of the info's bitmaps (mask required; no colour bitmap: a monochrome icon
// whose mask holds both halves). The caller keeps its own bitmaps.
HICON WINAPI CreateIconIndirect(PICONINFO info);
// New copies of the icon's bitmaps, which the caller deletes with DeleteObject.
BOOL WINAPI GetIconInfo(HICON icon, PICONINFO info);
BOOL WINAPI DestroyIcon(HICON icon);

// One icon image as a resource or .ico entry holds it: a PNG file, or a BITMAPINFOHEADER with
// palette, colour rows and AND mask (1, 4, 8, 24 or 32 bits per pixel, uncompressed), at most
// 1024 pixels a side.
HICON WINAPI CreateIconFromResourceEx(const BYTE* bits, DWORD size, BOOL icon, DWORD version, int cx, int cy, UINT flags);

inline constexpr UINT IMAGE_BITMAP = 0;
inline constexpr UINT IMAGE_ICON = 1;
inline constexpr UINT LR_DEFAULTCOLOR = 0x0000;
inline constexpr UINT LR_LOADFROMFILE = 0x0010;
inline constexpr UINT LR_DEFAULTSIZE = 0x0040;
// Only icons from files: IMAGE_ICON with LR_LOADFROMFILE. The entry whose width is nearest `cx`
// (larger before smaller, then more colours); `cx` 0: the first entry. ERROR_FILE_NOT_FOUND,
// ERROR_INVALID_DATA (not icon data, or a file over 64 MiB) or ERROR_INVALID_PARAMETER (another
// kind of load).
HANDLE WINAPI LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);

// Live objects of this process: GR_GDIOBJECTS counts bitmaps, GR_USEROBJECTS icons.
inline constexpr DWORD GR_GDIOBJECTS = 0;
inline constexpr DWORD GR_USEROBJECTS = 1;
DWORD WINAPI GetGuiResources(HANDLE process, DWORD flags);
