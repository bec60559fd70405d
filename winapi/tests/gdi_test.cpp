/*
 * Tests icon loading, GDI object counts and the GDI+ bitmap calls against images built in memory.
 * Icon bytes are assembled field by field, written below a temporary machine root and loaded
 * through a Windows path; PNG data comes from the library's own encoder. The tests then follow
 * pixels through the conversions, check who must free each handle, and feed in malformed or
 * oversized images to see which error each one gives.
 */
#include <gdiplus.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "winapi/path_mapping.h"

namespace {

using namespace Gdiplus;

// Low byte first, as icon and bitmap headers store their numbers: 0x1234 becomes 34 12.
void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// An .ico file of one BMP entry of `width` pixels at `bpp` (8: a two-colour palette), every pixel
// the same, the left column masked.
std::string ico(int width, int bpp, std::uint32_t palette = 0, std::uint32_t declared_size = 0, int header_width = -1) {
  std::string image;
  // The bitmap header is 40 bytes long and states its own length first.
  put32(image, 40);
  put32(image, static_cast<std::uint32_t>(header_width < 0 ? width : header_width));
  // The height covers both the colour rows and the mask rows below them, hence twice the width for
  // a square icon.
  put32(image, static_cast<std::uint32_t>(2 * width));
  put16(image, 1);
  put16(image, static_cast<std::uint16_t>(bpp));
  // These are the header's last six fields; the fifth is the number of palette colours, where 0
  // means the full 256 at 8 bits.
  for (int i = 0; i < 6; ++i) put32(image, i == 4 ? palette : 0);
  // Entry 1 is the one coloured entry, and the 8-bit rows below use index 1 for every pixel. A
  // palette of one entry therefore makes each pixel point past its end.
  if (bpp == 8)
    for (std::uint32_t i = 0; i < (palette ? palette : 256); ++i) put32(image, i == 1 ? 0x00FF8000 : 0);
  // Rows are padded to whole 4-byte units: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 = 4
  // units, so 16 bytes.
  const int xor_stride = (width * bpp + 31) / 32 * 4;
  for (int y = 0; y < width; ++y)
    for (int b = 0; b < xor_stride; ++b) image.push_back(bpp == 8 ? (b < width ? 1 : 0) : static_cast<char>(0x40 + b % 3));
  // The mask has one bit per pixel with the same padding, 4 bytes for a width of 5. The first byte
  // 0x80 sets the highest bit, which is the leftmost pixel.
  const int and_stride = (width + 31) / 32 * 4;
  for (int y = 0; y < width; ++y)
    for (int b = 0; b < and_stride; ++b) image.push_back(b == 0 ? static_cast<char>(0x80) : 0);
  std::string file;
  put16(file, 0);
  put16(file, 1);
  put16(file, 1);
  // The directory keeps width and height in one byte each, so 256 is written as 0.
  file.push_back(static_cast<char>(width == 256 ? 0 : width));
  file.push_back(static_cast<char>(width == 256 ? 0 : width));
  file.push_back(0);
  file.push_back(0);
  put16(file, 1);
  put16(file, static_cast<std::uint16_t>(bpp));
  // A caller can declare a false size here to make the entry reach beyond the file.
  put32(file, declared_size ? declared_size : static_cast<std::uint32_t>(image.size()));
  // The image starts right after the 6-byte file header and the single 16-byte directory entry.
  put32(file, 22);
  return file + image;
}

struct GdiTest : ::testing::Test {
  qorv::test::TempMachineRoot root;
  // Writes the bytes as a lower-case file name and loads it by an upper-case one, so each load
  // also relies on paths ignoring case. Returns null when the load is refused; otherwise the
  // caller destroys the icon.
  HICON load(const std::string& bytes, int cx = 0) {
    qorv::test::write_file(root.drive_c("icons/a.ico").string(), bytes);
    return static_cast<HICON>(LoadImageW(nullptr, L"C:\\icons\\A.ICO", IMAGE_ICON, cx, cx, LR_LOADFROMFILE));
  }
};

TEST_F(GdiTest, IconFromFileCarriesMaskAsAlphaAndCopiesBitmapsForTheCaller) {
  // Counts are taken before the load, so the checks below measure differences and don't depend on
  // objects the process already had.
  const DWORD gdi = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  const DWORD user = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
  HICON icon = load(ico(5, 24));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS), user + 1);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  // GetIconInfo hands out two new bitmaps, colour and mask, which the caller must delete;
  // destroying the icon doesn't do that.
  EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), gdi + 2);
  BITMAP bm{};
  ASSERT_EQ(GetObjectW(info.hbmColor, sizeof(bm), &bm), static_cast<int>(sizeof(bm)));
  EXPECT_EQ(bm.bmWidth, 5);
  EXPECT_EQ(bm.bmHeight, 5);
  EXPECT_EQ(bm.bmBitsPixel, 32);
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(bm.bmWidthBytes) * bm.bmHeight);
  ASSERT_EQ(GetBitmapBits(info.hbmColor, static_cast<LONG>(rows.size()), rows.data()), static_cast<LONG>(rows.size()));
  // Row bytes 0x40,0x41,0x42 repeat; the masked left column is transparent.
  EXPECT_EQ(rows[0], 0x40);
  // Byte 3 is the alpha of the first pixel, cleared because its mask bit is set.
  EXPECT_EQ(rows[3], 0);
  // The second pixel starts at byte 3 of the 24-bit source row, where the pattern is back at 0x40.
  EXPECT_EQ(rows[4], 0x40 + 3 % 3);
  EXPECT_EQ(rows[7], 255);
  EXPECT_TRUE(DeleteObject(info.hbmColor));
  EXPECT_TRUE(DeleteObject(info.hbmMask));
  // A handle already deleted is refused, so a double delete doesn't disturb the counts checked at
  // the end.
  EXPECT_FALSE(DeleteObject(info.hbmMask));
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_FALSE(DestroyIcon(icon));
  EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), gdi);
  EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS), user);
}

TEST_F(GdiTest, MalformedIconDataIsRefused) {
  std::string bad_type = ico(16, 24);
  // Byte 2 is the low byte of the file type, where 1 means icon.
  bad_type[2] = 2;  // a cursor file
  std::string truncated = ico(16, 24);
  // The headers take 62 bytes, which leaves 38 for colour rows that need 16 * 48 = 768.
  truncated.resize(100);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cursor", bad_type},
      {"entry past the end", ico(16, 24, 0, 1u << 30)},
      {"rows past the end", truncated},
      {"16 bits per pixel", ico(16, 16)},
      {"huge width", ico(16, 24, 0, 0, 1 << 20)},
      {"palette larger than the depth allows", ico(16, 8, 300)},
      {"palette index past the palette", ico(16, 8, 1)},
      {"PNG signature only", std::string("\x89PNG\r\n\x1a\n", 8)},
  };
  for (const auto& c : cases) {
    // Cleared so that an error left by the previous case can't satisfy the check.
    SetLastError(0);
    EXPECT_EQ(load(c.bytes), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << c.name;
  }
  EXPECT_EQ(LoadImageW(nullptr, L"C:\\icons\\missing.ico", IMAGE_ICON, 0, 0, LR_LOADFROMFILE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Counterpart of the palette case above: with two entries, index 1 is in range and the same
  // pixels load.
  HICON palette_icon = load(ico(16, 8, 2));
  ASSERT_NE(palette_icon, nullptr);
  DestroyIcon(palette_icon);
}

TEST(GdiplusTest, LockConvertsToTheAskedFormatAndHandsOutRowsOnlyUntilTheUnlock) {
  // 3 by 2, 24 bits: rows padded to 2 bytes (10 bytes).
  const std::uint8_t rows24[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0};
  HBITMAP h24 = CreateBitmap(3, 2, 1, 24, rows24);
  const std::uint8_t rows32[] = {1, 2, 3, 0x80, 4, 5, 6, 0};
  HBITMAP h32 = CreateBitmap(2, 1, 1, 32, rows32);
  ASSERT_NE(h24, nullptr);
  ASSERT_NE(h32, nullptr);
  {
    Bitmap b24(h24, nullptr);
    EXPECT_EQ(b24.GetPixelFormat(), PixelFormat24bppRGB);
    BitmapData data{};
    const Rect whole{0, 0, 3, 2};
    ASSERT_EQ(b24.LockBits(&whole, ImageLockModeRead, PixelFormat32bppARGB, &data), Ok);
    // Three pixels of 4 bytes each.
    EXPECT_EQ(data.Stride, 12);
    const auto* p = static_cast<const std::uint8_t*>(data.Scan0);
    // The second row starts one stride in. Its values skip the source's padding byte, and each
    // pixel gains an alpha of 255.
    EXPECT_EQ(std::vector<int>(p + 12, p + 24), (std::vector<int>{11, 12, 13, 255, 14, 15, 16, 255, 17, 18, 19, 255}));
    // One lock at a time: a second is refused until the first is undone.
    EXPECT_EQ(b24.LockBits(&whole, ImageLockModeRead, PixelFormat32bppARGB, &data), WrongState);
    EXPECT_EQ(b24.UnlockBits(&data), Ok);
    EXPECT_EQ(data.Scan0, nullptr);
    EXPECT_EQ(b24.UnlockBits(&data), WrongState);
    // Starts at 1,1 with a size of 3 by 2, so it ends at 4,3, outside the 3 by 2 bitmap.
    const Rect outside{1, 1, 3, 2};
    EXPECT_EQ(b24.LockBits(&outside, ImageLockModeRead, PixelFormat32bppARGB, &data), InvalidParameter);

    Bitmap b32(h32, nullptr);
    EXPECT_EQ(b32.GetPixelFormat(), PixelFormat32bppRGB);
    // A null rectangle locks the whole bitmap.
    ASSERT_EQ(b32.LockBits(nullptr, ImageLockModeRead, PixelFormat32bppRGB, &data), Ok);
    EXPECT_EQ(static_cast<const std::uint8_t*>(data.Scan0)[3], 0x80);  // same format: bytes as they are
    // Saving while locked is refused.
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    UINT count = 0, size = 0;
    ASSERT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);
    // The size is in bytes, not entries, as the list can carry the strings its entries point to;
    // hence a byte buffer and a cast.
    std::vector<BYTE> buffer(size);
    auto* encoders = reinterpret_cast<ImageCodecInfo*>(buffer.data());
    ASSERT_EQ(GdipGetImageEncoders(count, size, encoders), Ok);
    EXPECT_EQ(std::wstring(encoders[0].MimeType), L"image/png");
    EXPECT_EQ(b32.Save(stream, &encoders[0].Clsid), ObjectBusy);
    b32.UnlockBits(&data);
    ASSERT_EQ(b32.LockBits(nullptr, ImageLockModeRead, PixelFormat32bppARGB, &data), Ok);
    EXPECT_EQ(static_cast<const std::uint8_t*>(data.Scan0)[3], 255);  // converted: no alpha in the source
    b32.UnlockBits(&data);
    // The same save that was refused under the lock now succeeds.
    EXPECT_EQ(b32.Save(stream, &encoders[0].Clsid), Ok);
    const CLSID other{};
    EXPECT_NE(b32.Save(stream, &other), Ok);
    stream->Release();
  }
  // The Bitmap objects over these handles were destroyed with the block above, before the handles
  // go.
  DeleteObject(h24);
  DeleteObject(h32);
}

TEST(GdiplusTest, BitmapsOverCallerRowsCheckTheirLayout) {
  std::vector<BYTE> rows(64);
  GpBitmap* bitmap = nullptr;
  // A stride must be a multiple of 4; 10 isn't.
  EXPECT_EQ(GdipCreateBitmapFromScan0(3, 2, 10, PixelFormat32bppARGB, rows.data(), &bitmap), InvalidParameter);
  // 8 is a multiple of 4 but too short for 3 pixels of 4 bytes, which need 12.
  EXPECT_EQ(GdipCreateBitmapFromScan0(3, 2, 8, PixelFormat32bppARGB, rows.data(), &bitmap), InvalidParameter);
  // Here the stride is fine and the pixel format is what gets refused.
  EXPECT_EQ(GdipCreateBitmapFromScan0(3, 2, 12, PixelFormat1bppIndexed, rows.data(), &bitmap), InvalidParameter);
  EXPECT_EQ(GdipCreateBitmapFromScan0(0, 2, 12, PixelFormat32bppARGB, rows.data(), &bitmap), InvalidParameter);
  ASSERT_EQ(GdipCreateBitmapFromScan0(3, 2, 12, PixelFormat32bppARGB, rows.data(), &bitmap), Ok);
  GdipDisposeImage(reinterpret_cast<GpImage*>(bitmap));
  GdiplusStartupInput input;
  input.GdiplusVersion = 2;
  ULONG_PTR token = 0;
  EXPECT_EQ(GdiplusStartup(&token, &input, nullptr), UnsupportedGdiplusVersion);
}

// A PNG of `width` by 1 transparent pixels, made by the stand-in's own encoder.
std::string png_of_width(int width) {
  GpBitmap* bitmap = nullptr;
  // With no rows and a stride of 0, the library allocates the pixels itself.
  EXPECT_EQ(GdipCreateBitmapFromScan0(width, 1, 0, PixelFormat32bppARGB, nullptr, &bitmap), Ok);
  IStream* stream = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  UINT count = 0, size = 0;
  GdipGetImageEncodersSize(&count, &size);
  std::vector<BYTE> buffer(size);
  auto* encoders = reinterpret_cast<ImageCodecInfo*>(buffer.data());
  GdipGetImageEncoders(count, size, encoders);
  EXPECT_EQ(GdipSaveImageToStream(reinterpret_cast<GpImage*>(bitmap), stream, &encoders[0].Clsid, nullptr), Ok);
  GdipDisposeImage(reinterpret_cast<GpImage*>(bitmap));
  // The stream's own size is used because the memory block behind it can be larger than what was
  // written.
  STATSTG stat{};
  stream->Stat(&stat, STATFLAG_NONAME);
  HGLOBAL memory = nullptr;
  GetHGlobalFromStream(stream, &memory);
  // The bytes are copied before the release, which frees the memory along with the stream.
  std::string png(static_cast<const char*>(GlobalLock(memory)), stat.cbSize.QuadPart);
  GlobalUnlock(memory);
  stream->Release();
  return png;
}

TEST_F(GdiTest, OversizedIconImagesAreRefusedBeforeDecoding) {
  // The two widths sit on either side of the limit for icons: 1024 loads, 1025 is refused.
  for (int width : {1024, 1025}) {
    const std::string png = png_of_width(width);
    SetLastError(0);
    HICON icon = CreateIconFromResourceEx(reinterpret_cast<const BYTE*>(png.data()), static_cast<DWORD>(png.size()), TRUE,
                                          0x00030000, 0, 0, 0);
    EXPECT_EQ(icon != nullptr, width == 1024) << width;
    if (icon != nullptr) DestroyIcon(icon);
    else EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  }
  GpImage* image = nullptr;
  qorv::test::write_file(root.drive_c("wide.png").string(), png_of_width(4097));
  EXPECT_EQ(GdipLoadImageFromFile(L"C:\\wide.png", &image), UnknownImageFormat);
  // Grows the file to one byte over 64 MiB while its PNG start stays the same. The error changes
  // from an unknown format to an overflow, so file size is judged apart from content.
  std::filesystem::resize_file(root.drive_c("wide.png"), (64u << 20) + 1);
  EXPECT_EQ(GdipLoadImageFromFile(L"C:\\wide.png", &image), ValueOverflow);
  // The same oversized file goes through the icon loader, which reports it as invalid data.
  std::filesystem::rename(root.drive_c("wide.png"), root.drive_c("wide.ico"));
  EXPECT_EQ(LoadImageW(nullptr, L"C:\\wide.ico", IMAGE_ICON, 0, 0, LR_LOADFROMFILE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

TEST_F(GdiTest, ImagesLoadFromPngAndIconFilesOnly) {
  GpImage* image = nullptr;
  EXPECT_EQ(GdipLoadImageFromFile(L"C:\\none.png", &image), FileNotFound);
  // A failed load leaves the caller's pointer null.
  EXPECT_EQ(image, nullptr);
  qorv::test::write_file(root.drive_c("junk.png").string(), "not an image at all");
  EXPECT_EQ(GdipLoadImageFromFile(L"C:\\junk.png", &image), UnknownImageFormat);
  qorv::test::write_file(root.drive_c("icons/b.ico").string(), ico(32, 24));
  ASSERT_EQ(GdipLoadImageFromFile(L"C:\\icons\\b.ico", &image), Ok);
  UINT width = 0;
  PixelFormat format = 0;
  GdipGetImageWidth(image, &width);
  GdipGetImagePixelFormat(image, &format);
  EXPECT_EQ(width, 32u);
  // The icon was stored at 24 bits, but it comes back with an alpha channel.
  EXPECT_EQ(format, PixelFormat32bppARGB);
  GdipDisposeImage(image);
}

}  // namespace
