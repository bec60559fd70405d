/*
 * Checks the conversion of icon handles and image files to PNG against a second decoder, Pillow,
 * run as a Python child process. The fixture has the script write known icons and a logo into the
 * temporary drive, the tests convert them through their C: paths or handles, and the script then
 * decodes the result and reports it as JSON. Other cases build icons in memory, where the expected
 * pixels can be worked out by hand. Failures must leave the caller's string as it was and log an
 * error, and object counts taken before and after show handles left behind.
 */
#include "qorv_util/gdiplus_helper.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <windows.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace {

using qorv::util::gdiplus_helper::get_png_from_file_path;
using qorv::util::gdiplus_helper::get_png_from_hicon;

// Writes .ico files of BMP and PNG entries, and compares PNGs with the icon entries as Pillow
// decodes them.
constexpr const char* kOracle = R"PY(
import io, json, struct, sys
from PIL import Image

def pixels(size, seed):
    # colours, and alpha of every kind: opaque, transparent, in between
    out = []
    for y in range(size):
        for x in range(size):
            a = 0 if (x + y) % 7 == 0 else (255 if (x * y + seed) % 3 else (x * 37 + y) % 256)
            out.append(((x * 11 + seed) % 256, (y * 13) % 256, (x ^ y ^ seed) % 256, a))
    return out

def bmp_entry(size, bpp, px):
    xor_stride = (size * bpp + 31) // 32 * 4
    and_stride = (size + 31) // 32 * 4
    head = struct.pack('<IiiHHIIiiII', 40, size, 2 * size, 1, bpp, 0, 0, 0, 0, 0, 0)
    xor = b''; mask = b''
    for y in reversed(range(size)):
        row = b''; bits = 0; mrow = bytearray(and_stride)
        for x in range(size):
            r, g, b, a = px[y * size + x]
            row += bytes((b, g, r, a)) if bpp == 32 else bytes((b, g, r))
            if a == 0:
                mrow[x // 8] |= 0x80 >> (x % 8)
        xor += row + b'\0' * (xor_stride - len(row)); mask += bytes(mrow)
    return head + xor + mask

def png_entry(size, px):
    im = Image.new('RGBA', (size, size)); im.putdata(px)
    buf = io.BytesIO(); im.save(buf, 'PNG'); return buf.getvalue()

def write_ico(path, entries):
    out = struct.pack('<HHH', 0, 1, len(entries)); offset = 6 + 16 * len(entries); data = b''
    for size, bpp, blob in entries:
        s = 0 if size == 256 else size
        out += struct.pack('<BBBBHHII', s, s, 0, 0, 1, bpp, len(blob), offset + len(data)); data += blob
    open(path, 'wb').write(out + data)

cmd = sys.argv[1]
if cmd == 'make':
    sizes = [16, 32, 48, 256]
    write_ico(sys.argv[2], [(s, 32, png_entry(s, pixels(s, s)) if s == 256 else bmp_entry(s, 32, pixels(s, s))) for s in sizes])
    write_ico(sys.argv[3], [(s, 24, bmp_entry(s, 24, pixels(s, s + 1))) for s in sizes])
    im = Image.new('RGBA', (7, 5)); im.putdata(pixels(7, 3)[:35]); im.save(sys.argv[4], 'PNG')
elif cmd == 'compare':
    ico, png, size = sys.argv[2], sys.argv[3], int(sys.argv[4])
    want = Image.open(ico).ico.getimage((size, size)).convert('RGBA')
    got = Image.open(png)
    bad = sum(1 for a, b in zip(want.getdata(), got.convert('RGBA').getdata()) if a != b)
    print(json.dumps({'mode': got.mode, 'size': list(got.size), 'different': bad}))
elif cmd == 'dump':
    got = Image.open(sys.argv[2])
    print(json.dumps({'mode': got.mode, 'size': list(got.size), 'pixels': [list(p) for p in got.getdata()]}))
)PY";

// Matches a part of a line, so text that the logger puts around the message does not matter.
bool gdiplus_logged(const qorv::util_test::LogCapture& log, const std::string& part) {
  for (const auto& line : log.lines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// Each test gets its own root and freshly made images. Tests reach the same files by two names:
// at() gives the host path for Python and pngcheck, while the Windows calls and the helper take
// C:\icons.
struct GdiplusHelperTest : ::testing::Test {
  qorv::test::TempMachineRoot root;
  std::string at(const std::string& name) { return root.drive_c("icons/" + name).string(); }

  void SetUp() override {
    std::filesystem::create_directories(root.drive_c("icons"));
    // The order of the paths matters to the script: first the 32-bit icon, whose 256 entry is a
    // PNG, then the 24-bit icon, all BMP entries, then the 7 by 5 logo. The directory must exist
    // already, as the script only opens files in it.
    auto made = qorv::test::run_command({qorv::build::system_python, "-c", kOracle, "make", at("argb.ico"), at("rgb.ico"), at("logo.png")});
    ASSERT_EQ(made.exit_code, 0) << "python3-pil is needed (scripts/install-deps.sh)";
  }

  // Decodes PNG bytes through Pillow. The pixels come back as one flat list, row after row, so
  // pixel (x, y) is at y * width + x. Each call overwrites dump.png, so a result has to be parsed
  // before the next call, as it is here.
  nlohmann::json dump(const std::string& png) {
    qorv::test::write_file(at("dump.png"), png);
    auto out = qorv::test::run_command({qorv::build::system_python, "-c", kOracle, "dump", at("dump.png")});
    EXPECT_EQ(out.exit_code, 0);
    return nlohmann::json::parse(out.out);
  }

  // Pillow may tolerate a damaged file, so pngcheck judges the structure separately; its report
  // must also name the colour type as RGB with alpha.
  void expect_pngcheck_accepts(const std::string& file) {
    auto check = qorv::test::run_command({"pngcheck", file});
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_NE(check.out.find("RGB+alpha"), std::string::npos) << check.out;
  }
};

// These counts cover the whole process, so a baseline is only comparable once the test has freed
// its own objects.
DWORD gdi_objects() { return GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS); }
DWORD user_objects() { return GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS); }

TEST_F(GdiplusHelperTest, IconsOfEverySizeBecomePngsWithTheirPixelsAndAlpha) {
  const DWORD gdi = gdi_objects();
  for (const char* file : {"argb.ico", "rgb.ico"}) {
    for (int size : {16, 32, 48, 256}) {
      SCOPED_TRACE(std::string(file) + " " + std::to_string(size));
      const std::wstring path = L"C:\\icons\\" + std::wstring(file, file + std::strlen(file));
      // Both files hold an entry of each requested size, so the icon is loaded unscaled and can be
      // compared pixel for pixel with that entry.
      HICON icon = static_cast<HICON>(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE));
      ASSERT_NE(icon, nullptr);
      std::string png;
      ASSERT_TRUE(get_png_from_hicon(icon, png));
      DestroyIcon(icon);
      const std::string out = at(std::string("out") + std::to_string(size) + ".png");
      qorv::test::write_file(out, png);
      expect_pngcheck_accepts(out);
      auto result = qorv::test::run_command({qorv::build::system_python, "-c", kOracle, "compare", at(file), out, std::to_string(size)});
      ASSERT_EQ(result.exit_code, 0) << result.out;
      const auto json = nlohmann::json::parse(result.out);
      EXPECT_EQ(json["mode"], "RGBA");
      EXPECT_EQ(json["size"], (nlohmann::json{size, size}));
      // Counts pixels that differ in any channel, alpha included. In rgb.ico the colour rows carry
      // no alpha: transparency comes from the mask bits, which the script sets where its alpha is
      // 0.
      EXPECT_EQ(json["different"], 0);
    }
  }
  EXPECT_EQ(gdi_objects(), gdi);
}

TEST_F(GdiplusHelperTest, InMemoryIconsOfOddWidthsKeepTheirRows) {
  // 5 by 2 at 24 bits: rows of 15 bytes padded to 16; must not be read as 32-bit rows.
  std::vector<std::uint8_t> rows24(32);
  // Bytes are stored blue, green, red. Row 1 starts at byte 16, so its first pixel is 10, 11, 12
  // and must come out as red 12, green 11, blue 10.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 3; ++c) rows24[y * 16 + x * 3 + c] = static_cast<std::uint8_t>(10 * y + 3 * x + c);
  // 3 by 2 at 32 bits with alpha in the fourth byte.
  const std::uint8_t rows32[] = {1, 2, 3, 0, 4, 5, 6, 128, 7, 8, 9, 255, 10, 11, 12, 1, 13, 14, 15, 64, 16, 17, 18, 0};
  // Two rows of two bytes, all clear: the mask hides nothing, so the 24-bit pixels are expected
  // with alpha 255.
  const std::uint8_t mask_rows[4] = {};
  struct Case {
    int width, height, bpp;
    const std::uint8_t* rows;
    // The expected order is the reverse of the stored one: bytes 4, 5, 6, 128 become 6, 5, 4, 128.
    // The first 32-bit pixel has alpha 0 and must still keep its colour 3, 2, 1.
    std::vector<std::vector<int>> first_row;  // R, G, B, A
  } cases[] = {
      {5, 2, 24, rows24.data(), {{2, 1, 0, 255}, {5, 4, 3, 255}, {8, 7, 6, 255}, {11, 10, 9, 255}, {14, 13, 12, 255}}},
      {3, 2, 32, rows32, {{3, 2, 1, 0}, {6, 5, 4, 128}, {9, 8, 7, 255}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bpp);
    const DWORD gdi = gdi_objects();
    const DWORD user = user_objects();
    HBITMAP color = CreateBitmap(c.width, c.height, 1, c.bpp, c.rows);
    HBITMAP mask = CreateBitmap(c.width, c.height, 1, 1, mask_rows);
    ICONINFO info{TRUE, 0, 0, mask, color};
    // CreateIconIndirect copies both bitmaps, so the test still owns color and mask and must
    // delete them besides destroying the icon, or the counts below would not return to the
    // baseline.
    HICON icon = CreateIconIndirect(&info);
    ASSERT_NE(icon, nullptr);
    // Starts non-empty to show that success replaces the old content; a PNG appended to it would
    // not decode.
    std::string png = "old";
    ASSERT_TRUE(get_png_from_hicon(icon, png));
    const auto json = dump(png);
    EXPECT_EQ(json["mode"], "RGBA");
    EXPECT_EQ(json["size"], (nlohmann::json{c.width, c.height}));
    for (std::size_t x = 0; x < c.first_row.size(); ++x) EXPECT_EQ(json["pixels"][x], nlohmann::json(c.first_row[x])) << x;
    // Index 5 is y = 1, x = 0 at width 5. Only this case has padding to skip: the 32-bit rows are
    // 12 bytes, already a multiple of two.
    if (c.bpp == 24) {
      EXPECT_EQ(json["pixels"][5], (nlohmann::json{12, 11, 10, 255}));  // second row after the padding
    }
    DestroyIcon(icon);
    DeleteObject(color);
    DeleteObject(mask);
    EXPECT_EQ(gdi_objects(), gdi);
    EXPECT_EQ(user_objects(), user);
  }
}

TEST_F(GdiplusHelperTest, IconsThatCannotBeConvertedFailWithoutTouchingTheOutputOrLeaking) {
  const DWORD gdi = gdi_objects();
  const std::uint8_t mask_rows[16] = {};  // rows of a monochrome bitmap are padded to 16 bits
  // Without a colour bitmap the mask is twice the icon's height, the AND rows above the XOR rows,
  // so 4 by 8 describes a 4 by 4 icon.
  HBITMAP mask = CreateBitmap(4, 8, 1, 1, mask_rows);  // a monochrome icon: no colour bitmap
  ICONINFO info{TRUE, 0, 0, mask, nullptr};
  HICON mono = CreateIconIndirect(&info);
  ASSERT_NE(mono, nullptr);
  for (HICON icon : {mono, static_cast<HICON>(nullptr)}) {
    // Made anew for each icon, so the null handle is checked against its own capture and not the
    // one used for the monochrome icon.
    qorv::util_test::LogCapture log;
    std::string png = "before";
    EXPECT_FALSE(get_png_from_hicon(icon, png));
    EXPECT_EQ(png, "before");
    EXPECT_TRUE(gdiplus_logged(log, "[error] Cannot convert HICON to PNG as Error occured during conversion."));
  }
  DestroyIcon(mono);
  DeleteObject(mask);
  EXPECT_EQ(gdi_objects(), gdi);
}

TEST_F(GdiplusHelperTest, ImageFilesBecomePngs) {
  std::string png;
  // The file was written as logo.png; asking for LOGO.png also checks that the path is found
  // whatever its case.
  ASSERT_TRUE(get_png_from_file_path(L"C:\\icons\\LOGO.png", png));
  auto json = dump(png);
  EXPECT_EQ(json["size"], (nlohmann::json{7, 5}));
  const auto original = nlohmann::json::parse(
      qorv::test::run_command({qorv::build::system_python, "-c", kOracle, "dump", at("logo.png")}).out);
  EXPECT_EQ(json["pixels"], original["pixels"]);

  // The string still holds the logo's PNG and must be replaced. Of the four sizes in the icon
  // file, 16 to 256, the largest is the one expected.
  ASSERT_TRUE(get_png_from_file_path(L"C:\\icons\\argb.ico", png));
  EXPECT_EQ(dump(png)["size"], (nlohmann::json{256, 256}));

  // Two ways to fail, a file that is absent and one that exists but cannot be decoded, must end
  // alike.
  qorv::test::write_file(at("junk.png"), "no image");
  for (const wchar_t* path : {L"C:\\icons\\missing.png", L"C:\\icons\\junk.png"}) {
    qorv::util_test::LogCapture log;
    std::string out = "kept";
    EXPECT_FALSE(get_png_from_file_path(path, out));
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(gdiplus_logged(log, "[error] Cannot convert image file to PNG as Error occured during conversion."));
  }
}

TEST_F(GdiplusHelperTest, AThreadInTheMultithreadedApartmentStaysInIt) {
  // COM apartments belong to a thread, so a new one starts uninitialised whatever the test's main
  // thread has done; S_OK confirms that this is its first initialisation.
  std::thread worker([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    HICON icon = static_cast<HICON>(LoadImageW(nullptr, L"C:\\icons\\argb.ico", IMAGE_ICON, 48, 48, LR_LOADFROMFILE));
    std::string png;
    EXPECT_TRUE(get_png_from_hicon(icon, png));
    EXPECT_TRUE(get_png_from_file_path(L"C:\\icons\\logo.png", png));
    DestroyIcon(icon);
    // Still multithreaded, initialised once: one more initialisation answers S_FALSE.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    // S_FALSE counts as a successful initialisation too, so two calls are needed to balance the
    // two made in this thread.
    CoUninitialize();
    CoUninitialize();
  });
  worker.join();
}

}  // namespace
