#pragma once
// GDI+ as far as the code base uses it: start-up, bitmaps from GDI bitmaps and from memory rows,
// locking rows in a pixel format, images from PNG and .ico files, and the one image encoder, PNG
// (written with libpng). The flat calls carry the work; the few classes over them hold a native
// object and its last status, as the platform's classes do.
//
// Pixels are kept as the platform keeps them: 32-bit formats as B, G, R, A (or unused) bytes,
// 24-bit as B, G, R, rows padded to 4 bytes. A GDI bitmap of 32 bits comes in as 32bppRGB with
// its fourth bytes kept; locking it as 32bppARGB sets every alpha to 255, as converting from a
// format without alpha does.

#include "winapi/base.h"
#include "winapi/com.h"
#include "winapi/gdi.h"

namespace Gdiplus {

enum Status {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
};
using GpStatus = Status;

using PixelFormat = INT;
inline constexpr PixelFormat PixelFormat1bppIndexed = 0x00030101;
inline constexpr PixelFormat PixelFormat24bppRGB = 0x00021808;
inline constexpr PixelFormat PixelFormat32bppRGB = 0x00022009;
inline constexpr PixelFormat PixelFormat32bppARGB = 0x0026200A;

inline constexpr UINT ImageLockModeRead = 0x0001;
inline constexpr UINT ImageLockModeWrite = 0x0002;

struct GdiplusStartupInput {
  UINT GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};
struct GdiplusStartupOutput {
  void* NotificationHook;
  void* NotificationUnhook;
};

// Version 1 only (else UnsupportedGdiplusVersion); every start-up is ended by one shut-down.
Status WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output);
void WINAPI GdiplusShutdown(ULONG_PTR token);

struct Rect {
  INT X;
  INT Y;
  INT Width;
  INT Height;
};
using GpRect = Rect;

struct BitmapData {
  UINT Width;
  UINT Height;
  INT Stride;
  INT PixelFormat;  // a PixelFormat value
  void* Scan0;
  UINT_PTR Reserved;
};

struct ImageCodecInfo {
  CLSID Clsid;
  GUID FormatID;
  const WCHAR* CodecName;
  const WCHAR* DllName;
  const WCHAR* FormatDescription;
  const WCHAR* FilenameExtension;
  const WCHAR* MimeType;
  DWORD Flags;
  DWORD Version;
  DWORD SigCount;
  DWORD SigSize;
  const BYTE* SigPattern;
  const BYTE* SigMask;
};

struct EncoderParameters;

struct GpImage;
struct GpBitmap;

Status WINAPI GdipGetImageEncodersSize(UINT* count, UINT* size);
// Fills `size` bytes at `encoders`: the array, then the texts it points at.
Status WINAPI GdipGetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders);

// PNG and .ico files (the largest .ico entry); FileNotFound, UnknownImageFormat, ValueOverflow
// (a file over 64 MiB). Images larger than 4096 pixels a side are refused.
Status WINAPI GdipLoadImageFromFile(const WCHAR* file, GpImage** image);
Status WINAPI GdipDisposeImage(GpImage* image);
Status WINAPI GdipGetImageWidth(GpImage* image, UINT* width);
Status WINAPI GdipGetImageHeight(GpImage* image, UINT* height);
Status WINAPI GdipGetImagePixelFormat(GpImage* image, PixelFormat* format);
// Only the PNG encoder: 32-bit ARGB images as RGBA, others as RGB. ObjectBusy while locked.
Status WINAPI GdipSaveImageToStream(GpImage* image, IStream* stream, const CLSID* encoder, const EncoderParameters* params);

// A copy of a GDI bitmap of 1, 24 or 32 bits (1 bit comes in as 32bppRGB black and white).
Status WINAPI GdipCreateBitmapFromHBITMAP(HBITMAP bitmap, HPALETTE palette, GpBitmap** result);
// Over the caller's rows (`scan0`, which must outlive the bitmap; the stride a positive multiple
// of 4) or, with `scan0` null, over zeroed rows of its own. 24bppRGB, 32bppRGB, 32bppARGB.
Status WINAPI GdipCreateBitmapFromScan0(INT width, INT height, INT stride, PixelFormat format, BYTE* scan0, GpBitmap** result);
// Rows of the rectangle in `format` (24bppRGB, 32bppRGB or 32bppARGB), valid until the unlock.
// One lock at a time (WrongState).
Status WINAPI GdipBitmapLockBits(GpBitmap* bitmap, const GpRect* rect, UINT flags, PixelFormat format, BitmapData* data);
Status WINAPI GdipBitmapUnlockBits(GpBitmap* bitmap, BitmapData* data);

// The classes: a native object and the status of the last call.
class Image {
 public:
  // Never null: a file that cannot be read gives an image without a native object, whose calls
  // fail (InvalidParameter).
  static Image* FromFile(const WCHAR* file, BOOL use_embedded_color_management = FALSE) {
    (void)use_embedded_color_management;
    GpImage* native = nullptr;
    const Status status = GdipLoadImageFromFile(file, &native);
    return new Image(native, status);
  }
  virtual ~Image() {
    if (native_ != nullptr) GdipDisposeImage(native_);
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  Status Save(IStream* stream, const CLSID* encoder, const EncoderParameters* params = nullptr) {
    return last_ = native_ == nullptr ? InvalidParameter : GdipSaveImageToStream(native_, stream, encoder, params);
  }
  UINT GetWidth() {
    UINT width = 0;
    last_ = native_ == nullptr ? InvalidParameter : GdipGetImageWidth(native_, &width);
    return width;
  }
  UINT GetHeight() {
    UINT height = 0;
    last_ = native_ == nullptr ? InvalidParameter : GdipGetImageHeight(native_, &height);
    return height;
  }
  PixelFormat GetPixelFormat() {
    PixelFormat format = 0;
    last_ = native_ == nullptr ? InvalidParameter : GdipGetImagePixelFormat(native_, &format);
    return format;
  }
  Status GetLastStatus() {
    const Status last = last_;
    last_ = Ok;
    return last;
  }
  GpImage* native() const { return native_; }

 protected:
  Image(GpImage* native, Status status) : native_(native), last_(status) {}
  void set_status(Status status) { last_ = status; }

  GpImage* native_;
  Status last_;
};

class Bitmap : public Image {
 public:
  Bitmap(HBITMAP bitmap, HPALETTE palette) : Image(nullptr, Ok) {
    GpBitmap* native = nullptr;
    last_ = GdipCreateBitmapFromHBITMAP(bitmap, palette, &native);
    native_ = reinterpret_cast<GpImage*>(native);
  }
  Bitmap(INT width, INT height, INT stride, PixelFormat format, BYTE* scan0) : Image(nullptr, Ok) {
    GpBitmap* native = nullptr;
    last_ = GdipCreateBitmapFromScan0(width, height, stride, format, scan0, &native);
    native_ = reinterpret_cast<GpImage*>(native);
  }
  Status LockBits(const Rect* rect, UINT flags, PixelFormat format, BitmapData* data) {
    return last_ = native_ == nullptr ? InvalidParameter
                                      : GdipBitmapLockBits(reinterpret_cast<GpBitmap*>(native_), rect, flags, format, data);
  }
  Status UnlockBits(BitmapData* data) {
    return last_ = native_ == nullptr ? InvalidParameter
                                      : GdipBitmapUnlockBits(reinterpret_cast<GpBitmap*>(native_), data);
  }
};

}  // namespace Gdiplus
