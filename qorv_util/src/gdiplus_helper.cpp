// Icons and image files as the bytes of a PNG file.
#include "qorv_util/gdiplus_helper.h"

#include <cstring>
#include <new>
#include <vector>

#include "qorv_util/co_guard.h"
#include "utils/log.h"

namespace qorv::util::gdiplus_helper {
namespace {

// COM for the call: kept as the thread had it when it already has another apartment.
class com_scope {
 public:
  explicit com_scope(const char* failure) {
    const HRESULT hr = CoInitialize(nullptr);
    changed_mode_ = hr == RPC_E_CHANGED_MODE;
    ok_ = SUCCEEDED(hr) || changed_mode_;
    if (!ok_) QORV_LOG_ERROR("%s", failure);
  }
  ~com_scope() {
    if (ok_ && !changed_mode_) CoUninitialize();
  }
  com_scope(const com_scope&) = delete;
  com_scope& operator=(const com_scope&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool changed_mode_ = false;
};

class gdiplus_scope {
 public:
  gdiplus_scope() {
    Gdiplus::GdiplusStartupInput input;
    ok_ = Gdiplus::GdiplusStartup(&token_, &input, nullptr) == Gdiplus::Ok;
    if (!ok_) QORV_LOG_ERROR("Cannot start GdiPlus!\n");
  }
  ~gdiplus_scope() {
    if (ok_) Gdiplus::GdiplusShutdown(token_);
  }
  gdiplus_scope(const gdiplus_scope&) = delete;
  gdiplus_scope& operator=(const gdiplus_scope&) = delete;
  bool ok() const { return ok_; }

 private:
  ULONG_PTR token_ = 0;
  bool ok_ = false;
};

// The PNG encoder's class id, looked up by its MIME type at every call.
bool png_encoder(CLSID& clsid) {
  UINT count = 0, size = 0;
  bool found = false;
  if (Gdiplus::GdipGetImageEncodersSize(&count, &size) == Gdiplus::Ok && size != 0) {
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]);
    auto* encoders = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buffer.get());
    if (encoders != nullptr && Gdiplus::GdipGetImageEncoders(count, size, encoders) == Gdiplus::Ok) {
      for (UINT i = 0; i < count && !found; ++i) {
        if (encoders[i].MimeType != nullptr && std::wcscmp(encoders[i].MimeType, L"image/png") == 0) {
          clsid = encoders[i].Clsid;
          found = true;
        }
      }
    }
  }
  if (!found) QORV_LOG_ERROR("Something went wrong while getting image/png clsid!\n");
  return found;
}

struct stream_holder {
  IStream* stream = nullptr;
  ~stream_holder() {
    if (stream != nullptr) stream->Release();
  }
};

struct icon_bitmaps {
  ICONINFO info{};
  ~icon_bitmaps() {
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  }
};

// Saves `image` (null: its load failed, already logged) as PNG into a memory stream and copies the
// stream into `png`; failures are logged naming `what` was converted.
bool save_as_png(Gdiplus::Image* image, const CLSID& encoder, const char* what, std::string& png) {
  stream_holder holder;
  const HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &holder.stream);
  if (FAILED(hr)) {
    QORV_LOG_ERROR("Cannot convert %s to PNG as Stream cannot be created. Result: %d!\n", what, static_cast<int>(hr));
    return false;
  }
  if (image == nullptr) return false;
  if (image->Save(holder.stream, &encoder, nullptr) != Gdiplus::Ok) {
    QORV_LOG_ERROR("Cannot convert %s to PNG as Error occured during conversion.\n", what);
    return false;
  }
  if (!platform::istream_to_bytes(holder.stream, png)) {
    QORV_LOG_ERROR("Cannot convert %s to PNG as Error occured during reading bytes from Stream.\n", what);
    return false;
  }
  return true;
}

bool is_32_bits(Gdiplus::PixelFormat format) {
  return format == Gdiplus::PixelFormat32bppARGB || format == Gdiplus::PixelFormat32bppRGB;
}

}  // namespace

std::unique_ptr<Gdiplus::Image> load_image(const std::wstring& path) {
  std::unique_ptr<Gdiplus::Image> image;
  try {
    image.reset(Gdiplus::Image::FromFile(path.c_str(), FALSE));
  } catch (...) {
    image.reset();
  }
  if (!image) QORV_LOG_ERROR("Cannot load image file as Error occurred during loading!\n");
  return image;
}

bool get_png_from_file_path(const std::wstring& path, std::string& png) {
  com_scope com("CoInitialize is failed for get_png_from_file_path!\n");
  if (!com.ok()) return false;
  gdiplus_scope gdiplus;
  if (!gdiplus.ok()) return false;
  CLSID encoder{};
  if (!png_encoder(encoder)) return false;

  auto image = load_image(path);
  return save_as_png(image.get(), encoder, "image file", png);
}

bool get_png_from_hicon(HICON icon, std::string& png) {
  com_scope com("CoInitialize is failed for get_png_from_hicon!\n");
  if (!com.ok()) return false;
  gdiplus_scope gdiplus;
  if (!gdiplus.ok()) return false;
  CLSID encoder{};
  if (!png_encoder(encoder)) return false;

  // The icon's bitmaps are copies of our own: deleted on every path.
  icon_bitmaps bitmaps;
  if (!GetIconInfo(icon, &bitmaps.info) || bitmaps.info.hbmColor == nullptr) {
    QORV_LOG_ERROR("Cannot convert HICON to PNG as Error occured during conversion.\n");
    return false;
  }
  Gdiplus::Bitmap source(bitmaps.info.hbmColor, nullptr);
  const Gdiplus::PixelFormat format = source.GetPixelFormat();
  const UINT width = source.GetWidth();
  const UINT height = source.GetHeight();
  if (source.GetLastStatus() != Gdiplus::Ok || width == 0 || height == 0) {
    QORV_LOG_ERROR("Cannot convert HICON to PNG as Error occured during conversion.\n");
    return false;
  }
  // 32-bit rows are taken as they are, so that their fourth byte (the icon's alpha) survives;
  // any other format is converted to 32-bit ARGB by the lock.
  Gdiplus::BitmapData data{};
  const Gdiplus::Rect whole{0, 0, static_cast<INT>(width), static_cast<INT>(height)};
  const Gdiplus::PixelFormat lock_format = is_32_bits(format) ? format : Gdiplus::PixelFormat32bppARGB;
  if (source.LockBits(&whole, Gdiplus::ImageLockModeRead, lock_format, &data) != Gdiplus::Ok || data.Scan0 == nullptr ||
      data.Stride <= 0) {
    QORV_LOG_ERROR("Cannot convert HICON to PNG as Error occured during conversion.\n");
    return false;
  }
  // Copied before the unlock: the locked rows are not ours after it.
  const auto stride = static_cast<std::size_t>(data.Stride);
  std::vector<BYTE> rows(static_cast<const BYTE*>(data.Scan0), static_cast<const BYTE*>(data.Scan0) + stride * data.Height);
  source.UnlockBits(&data);

  Gdiplus::Bitmap argb(static_cast<INT>(width), static_cast<INT>(height), static_cast<INT>(stride),
                       Gdiplus::PixelFormat32bppARGB, rows.data());
  if (argb.GetLastStatus() != Gdiplus::Ok) {
    QORV_LOG_ERROR("Cannot convert HICON to PNG as Error occured during conversion.\n");
    return false;
  }
  return save_as_png(&argb, encoder, "HICON", png);
}

}  // namespace qorv::util::gdiplus_helper
