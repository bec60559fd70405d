// GDI+ as far as the code base uses it: images, bitmaps and the PNG encoder.
#include "winapi/gdiplus_imaging.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "gdi_objects.h"

namespace Gdiplus {

// Implements the flat GDI+ image calls over pixel rows held in memory as B, G, R and, in the
// 32-bit formats, a fourth byte. Loading a file, copying an HBITMAP or wrapping a caller's memory
// yields a GpBitmap whose scan0 points at its rows, and the PNG save and the lock calls reach
// pixels through that pointer, the stride and the format. A lock copies a rectangle into a
// separate buffer, converted to the requested format, and the unlock writes it back if the lock
// was for writing. Between the two calls the image counts as locked, and neither a second lock nor
// a save is accepted.
struct GpImage {
  virtual ~GpImage() = default;
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat32bppARGB;
  int stride = 0;
  // Sized once in new_bitmap and not resized afterwards, because scan0 points into it. Copying a
  // GpImage would copy that pointer too and leave the copy on the first image's rows.
  std::vector<BYTE> own;      // the rows when the image holds them itself
  BYTE* scan0 = nullptr;      // the rows: own.data() or the caller's memory
  bool locked = false;
  // The buffer handed out as BitmapData::Scan0. It must not be reallocated before the unlock,
  // since the caller holds a pointer into it.
  std::vector<BYTE> lock_rows;
  PixelFormat lock_format = 0;
  Rect lock_rect{};
  bool lock_writes = false;
};

// Every image made here is a GpBitmap, even one returned through a GpImage pointer. The base's
// virtual destructor is what lets GdipDisposeImage delete it through that pointer.
struct GpBitmap : GpImage {};

}  // namespace Gdiplus

using namespace Gdiplus;

namespace {

// {557CF406-1A04-11D3-9A73-0000F81EF32E}
constexpr CLSID kPngEncoder = {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
// {B96B3CAF-0728-11D3-9D7B-0000F81EF32E}
constexpr GUID kPngFormat = {0xB96B3CAF, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
const BYTE kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// All bits set, so every bit of the signature counts in a match.
const BYTE kPngSignatureMask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Holds pointers to string literals, which live as long as the program. The names copied into an
// ImageCodecInfo therefore stay readable whatever becomes of this struct.
struct EncoderText {
  const wchar_t* codec = L"Built-in PNG Codec";
  const wchar_t* format = L"PNG";
  const wchar_t* extension = L"*.PNG";
  const wchar_t* mime = L"image/png";
};

// Startups not yet matched by a shutdown. The image calls do not consult it.
std::atomic<int> g_startups{0};

// Zero marks a format not handled here. The create and lock calls use that as their format check,
// so a new format has to be added here and in read_pixel and write_pixel together.
int bytes_per_pixel(PixelFormat format) {
  switch (format) {
    case PixelFormat24bppRGB: return 3;
    case PixelFormat32bppRGB:
    case PixelFormat32bppARGB: return 4;
    default: return 0;
  }
}

// Rounds a row up to a multiple of 4 bytes. Three pixels of 24 bits take 9 bytes, and (9 + 3) / 4
// * 4 gives 12; five pixels of 32 bits take 20 and stay at 20.
int padded_stride(int width, PixelFormat format) { return ((width * bytes_per_pixel(format)) + 3) / 4 * 4; }

// The rows start as zeros, which is transparent black in 32bppARGB and opaque black when read from
// the formats without alpha. Sizes are not checked here, so callers pass ones they have already
// accepted.
GpBitmap* new_bitmap(int width, int height, PixelFormat format) {
  auto* bitmap = new GpBitmap;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->format = format;
  bitmap->stride = padded_stride(width, format);
  bitmap->own.assign(static_cast<std::size_t>(bitmap->stride) * height, 0);
  bitmap->scan0 = bitmap->own.data();
  return bitmap;
}

// The byte count comes from the source, so pixels.bgra must hold no more than width * height * 4
// bytes, packed without padding.
GpBitmap* bitmap_from_pixels(const qorv::winapi::gdi::Pixels& pixels) {
  GpBitmap* bitmap = new_bitmap(pixels.width, pixels.height, PixelFormat32bppARGB);
  std::memcpy(bitmap->scan0, pixels.bgra.data(), pixels.bgra.size());  // stride = 4 * width
  return bitmap;
}

// One pixel as B, G, R, A; formats without alpha read as opaque.
void read_pixel(const GpImage& image, int x, int y, BYTE out[4]) {
  // Rows advance by the stride and not by the width, because they may end in padding. In a 24-bit
  // image with stride 12, pixel (2, 1) starts at 12 + 2 * 3 = 18.
  const BYTE* p = image.scan0 + static_cast<std::size_t>(y) * image.stride + static_cast<std::size_t>(x) * bytes_per_pixel(image.format);
  out[0] = p[0];
  out[1] = p[1];
  out[2] = p[2];
  out[3] = image.format == PixelFormat32bppARGB ? p[3] : 255;
}

// A 24-bit target drops the fourth byte; both 32-bit formats store it as given.
void write_pixel(BYTE* p, PixelFormat format, const BYTE bgra[4]) {
  std::memcpy(p, bgra, format == PixelFormat24bppRGB ? 3 : 4);
}

}  // namespace

namespace Gdiplus {

Status WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output) {
  if (token == nullptr || input == nullptr) return InvalidParameter;
  if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
  // With the background thread suppressed, the platform returns its notification hooks through the
  // output, so the argument is mandatory in that case.
  if (input->SuppressBackgroundThread && output == nullptr) return InvalidParameter;
  if (output != nullptr) std::memset(output, 0, sizeof(*output));
  *token = static_cast<ULONG_PTR>(++g_startups);
  return Ok;
}

// The token is not compared with the one handed out. A call with no startup outstanding changes
// nothing.
void WINAPI GdiplusShutdown(ULONG_PTR) {
  if (g_startups > 0) --g_startups;
}

// The size covers the codec entry and the EncoderText placed behind it. GdipGetImageEncoders
// checks against the same sum, so the two have to change together.
Status WINAPI GdipGetImageEncodersSize(UINT* count, UINT* size) {
  if (count == nullptr || size == nullptr) return InvalidParameter;
  *count = 1;
  *size = sizeof(ImageCodecInfo) + sizeof(EncoderText);
  return Ok;
}

// The count must be exactly 1, while a larger buffer is accepted. ImageCodecInfo holds pointers
// itself, so its size keeps the EncoderText behind it aligned as long as the buffer is.
Status WINAPI GdipGetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders) {
  if (encoders == nullptr || count != 1 || size < sizeof(ImageCodecInfo) + sizeof(EncoderText)) return InvalidParameter;
  // The texts live in the caller's buffer behind the array, as the platform lays them out.
  auto* text = new (reinterpret_cast<BYTE*>(encoders) + sizeof(ImageCodecInfo)) EncoderText;
  ImageCodecInfo& png = encoders[0];
  png.Clsid = kPngEncoder;
  png.FormatID = kPngFormat;
  png.CodecName = text->codec;
  png.DllName = nullptr;
  png.FormatDescription = text->format;
  png.FilenameExtension = text->extension;
  png.MimeType = text->mime;
  png.Flags = 0x00010007;  // encoder, decoder, supports bitmaps, built in
  png.Version = 1;
  png.SigCount = 1;
  png.SigSize = 8;
  png.SigPattern = kPngSignature;
  png.SigMask = kPngSignatureMask;
  return Ok;
}

Status WINAPI GdipLoadImageFromFile(const WCHAR* file, GpImage** image) {
  if (file == nullptr || image == nullptr) return InvalidParameter;
  *image = nullptr;
  auto read = qorv::winapi::gdi::read_image_file(file);
  // The last error has to be read before another call changes it. Only ERROR_INVALID_DATA is told
  // apart; any other read failure comes back as FileNotFound.
  if (!read) return GetLastError() == ERROR_INVALID_DATA ? ValueOverflow : FileNotFound;
  const std::string& bytes = *read;
  // The contents decide the format, not the file name's extension.
  if (qorv::winapi::gdi::is_png(bytes)) {
    auto pixels = qorv::winapi::gdi::decode_png(bytes);
    if (!pixels) return UnknownImageFormat;
    *image = bitmap_from_pixels(*pixels);
    return Ok;
  }
  // An .ico file: its largest entry.
  HICON icon = static_cast<HICON>(LoadImageW(nullptr, file, IMAGE_ICON, 4096, 4096, LR_LOADFROMFILE));
  if (icon == nullptr) return UnknownImageFormat;
  ICONINFO info{};
  const BOOL got = GetIconInfo(icon, &info);
  // GetIconInfo hands out bitmaps of its own, so the icon can go before the result is checked.
  // Those two bitmaps are then this function's to delete.
  DestroyIcon(icon);
  if (!got) return UnknownImageFormat;
  // Looked up before the deletes below, while the handle is still open.
  auto color = qorv::winapi::gdi::bitmap_of(info.hbmColor);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  // bitmap_from_pixels copies four bytes per pixel, so rows of any other depth do not fit it.
  if (!color || color->bits_per_pixel != 32) return UnknownImageFormat;
  *image = bitmap_from_pixels({color->width, color->height, color->rows});
  return Ok;
}

// Frees the rows the image owns and the buffer of a lock still open. Memory passed to
// GdipCreateBitmapFromScan0 is left alone, since scan0 is a plain pointer.
Status WINAPI GdipDisposeImage(GpImage* image) {
  if (image == nullptr) return InvalidParameter;
  delete image;
  return Ok;
}

Status WINAPI GdipGetImageWidth(GpImage* image, UINT* width) {
  if (image == nullptr || width == nullptr) return InvalidParameter;
  *width = static_cast<UINT>(image->width);
  return Ok;
}

Status WINAPI GdipGetImageHeight(GpImage* image, UINT* height) {
  if (image == nullptr || height == nullptr) return InvalidParameter;
  *height = static_cast<UINT>(image->height);
  return Ok;
}

// Images loaded from a file report 32bppARGB, those made from an HBITMAP 24bppRGB or 32bppRGB, and
// those from GdipCreateBitmapFromScan0 the format the caller gave.
Status WINAPI GdipGetImagePixelFormat(GpImage* image, PixelFormat* format) {
  if (image == nullptr || format == nullptr) return InvalidParameter;
  *format = image->format;
  return Ok;
}

Status WINAPI GdipSaveImageToStream(GpImage* image, IStream* stream, const CLSID* encoder, const EncoderParameters*) {
  if (image == nullptr || stream == nullptr || encoder == nullptr) return InvalidParameter;
  if (!(*encoder == kPngEncoder)) return FileNotFound;  // no such encoder
  // A writer's changes sit in lock_rows until the unlock, so a save now would miss them.
  if (image->locked) return ObjectBusy;
  qorv::winapi::gdi::Pixels pixels;
  pixels.width = image->width;
  pixels.height = image->height;
  // The encoder's input is packed at four bytes per pixel whatever the image's stride or format;
  // read_pixel does the widening.
  pixels.bgra.resize(static_cast<std::size_t>(image->width) * image->height * 4);
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x)
      read_pixel(*image, x, y, &pixels.bgra[(static_cast<std::size_t>(y) * image->width + x) * 4]);
  // Alpha is passed on only for 32bppARGB; for the other formats read_pixel has filled it with
  // 255.
  auto png = qorv::winapi::gdi::encode_png(pixels, image->format == PixelFormat32bppARGB);
  if (!png) return GenericError;
  ULONG written = 0;
  // A short write counts as a failure too, and what was written by then stays in the stream.
  if (FAILED(stream->Write(png->data(), static_cast<ULONG>(png->size()), &written)) || written != png->size())
    return Win32Error;
  return Ok;
}

// Copies the pixels, so the new bitmap does not depend on the handle afterwards. The palette is
// ignored.
Status WINAPI GdipCreateBitmapFromHBITMAP(HBITMAP handle, HPALETTE, GpBitmap** result) {
  if (result == nullptr) return InvalidParameter;
  *result = nullptr;
  auto source = qorv::winapi::gdi::bitmap_of(handle);
  if (!source) return InvalidParameter;
  // A 24-bit source keeps its layout; a monochrome one is widened to 32 bits.
  const PixelFormat format = source->bits_per_pixel == 24 ? PixelFormat24bppRGB : PixelFormat32bppRGB;
  GpBitmap* bitmap = new_bitmap(source->width, source->height, format);
  // Row by row, because source and target may pad their rows differently.
  for (int y = 0; y < source->height; ++y) {
    const BYTE* in = source->rows.data() + static_cast<std::size_t>(y) * source->stride;
    BYTE* out = bitmap->scan0 + static_cast<std::size_t>(y) * bitmap->stride;
    if (source->bits_per_pixel == 1) {
      for (int x = 0; x < source->width; ++x) {
        // The leftmost pixel is the top bit of its byte. Pixel 10 lies in byte 1 and is shifted
        // down by 7 - 2 = 5.
        const BYTE v = ((in[x / 8] >> (7 - x % 8)) & 1) ? 255 : 0;
        out[x * 4] = out[x * 4 + 1] = out[x * 4 + 2] = v;
      }
    } else {
      std::memcpy(out, in, static_cast<std::size_t>(source->width) * (source->bits_per_pixel / 8));
    }
  }
  *result = bitmap;
  return Ok;
}

Status WINAPI GdipCreateBitmapFromScan0(INT width, INT height, INT stride, PixelFormat format, BYTE* scan0, GpBitmap** result) {
  if (result == nullptr) return InvalidParameter;
  *result = nullptr;
  // The limit keeps the row arithmetic well inside an int: 16384 pixels of 4 bytes make a stride
  // of 65536.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || bytes_per_pixel(format) == 0)
    return InvalidParameter;
  // Without caller memory the stride argument is ignored and the image owns zeroed rows.
  if (scan0 == nullptr) {
    *result = new_bitmap(width, height, format);
    return Ok;
  }
  // Three 24-bit pixels need 9 bytes, so 12 is the smallest stride accepted for them.
  if (stride <= 0 || stride % 4 != 0 || stride < width * bytes_per_pixel(format)) return InvalidParameter;
  auto* bitmap = new GpBitmap;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->format = format;
  bitmap->stride = stride;
  // The caller's memory is used in place: it must outlive the image, and an unlock after writing
  // changes it directly.
  bitmap->scan0 = scan0;
  *result = bitmap;
  return Ok;
}

Status WINAPI GdipBitmapLockBits(GpBitmap* bitmap, const GpRect* rect, UINT flags, PixelFormat format, BitmapData* data) {
  if (bitmap == nullptr || data == nullptr || bytes_per_pixel(format) == 0) return InvalidParameter;
  if (bitmap->locked) return WrongState;
  const Rect whole{0, 0, bitmap->width, bitmap->height};
  const Rect r = rect != nullptr ? *rect : whole;
  if (r.X < 0 || r.Y < 0 || r.Width <= 0 || r.Height <= 0 || r.X + r.Width > bitmap->width ||
      r.Y + r.Height > bitmap->height)
    return InvalidParameter;
  // Computed for the rectangle, not the image, so it usually differs from bitmap->stride. Callers
  // have to step by data->Stride.
  const int stride = padded_stride(r.Width, format);
  bitmap->lock_rows.assign(static_cast<std::size_t>(stride) * r.Height, 0);
  // The pixels are copied in even for a write-only lock. The unlock writes the whole rectangle
  // back, and pixels the caller never touched would otherwise turn to zeros.
  for (int y = 0; y < r.Height; ++y) {
    BYTE* out = bitmap->lock_rows.data() + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < r.Width; ++x) {
      BYTE pixel[4];
      if (format == bitmap->format) {
        // The same format hands the bytes over as they are (a 32bppRGB fourth byte included).
        const int n = bytes_per_pixel(format);
        std::memcpy(out + x * n,
                    bitmap->scan0 + static_cast<std::size_t>(r.Y + y) * bitmap->stride + static_cast<std::size_t>(r.X + x) * n, n);
        continue;
      }
      read_pixel(*bitmap, r.X + x, r.Y + y, pixel);
      write_pixel(out + x * bytes_per_pixel(format), format, pixel);
    }
  }
  // Recorded only once the copy is complete, so a refused call leaves the image unlocked.
  bitmap->locked = true;
  bitmap->lock_format = format;
  bitmap->lock_rect = r;
  bitmap->lock_writes = (flags & ImageLockModeWrite) != 0;
  data->Width = static_cast<UINT>(r.Width);
  data->Height = static_cast<UINT>(r.Height);
  data->Stride = stride;
  data->PixelFormat = format;
  data->Scan0 = bitmap->lock_rows.data();
  data->Reserved = 0;
  return Ok;
}

// Pass the BitmapData the lock filled in: the row step is read back from it, while the rectangle
// and format come from the image.
Status WINAPI GdipBitmapUnlockBits(GpBitmap* bitmap, BitmapData* data) {
  if (bitmap == nullptr || data == nullptr) return InvalidParameter;
  if (!bitmap->locked) return WrongState;
  // After a read-only lock, changes made to the buffer are dropped.
  if (bitmap->lock_writes) {
    const Rect& r = bitmap->lock_rect;
    const int n = bytes_per_pixel(bitmap->lock_format);
    for (int y = 0; y < r.Height; ++y)
      for (int x = 0; x < r.Width; ++x) {
        const BYTE* in = bitmap->lock_rows.data() + static_cast<std::size_t>(y) * data->Stride + static_cast<std::size_t>(x) * n;
        // A 24-bit lock carries no alpha, so writing it back to a 32bppARGB image makes the whole
        // rectangle opaque.
        BYTE pixel[4] = {in[0], in[1], in[2], static_cast<BYTE>(n == 4 ? in[3] : 255)};
        write_pixel(bitmap->scan0 + static_cast<std::size_t>(r.Y + y) * bitmap->stride +
                        static_cast<std::size_t>(r.X + x) * bytes_per_pixel(bitmap->format),
                    bitmap->format, pixel);
      }
  }
  // The rows handed out are gone with the lock.
  std::vector<BYTE>().swap(bitmap->lock_rows);
  bitmap->locked = false;
  data->Scan0 = nullptr;
  return Ok;
}

}  // namespace Gdiplus
