// Version resources and icons read from PE files that mingw-w64's windres and ld built, compared
// with what Python's pefile reads from the same files.

#include <gtest/gtest.h>
#include <roapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <sys/stat.h>
#include <windows.h>
#include <winver.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/pe_image.h"
#include "test_support/temp_machine_root.h"
#include "winapi/pe_resources.h"

namespace {

namespace fs = std::filesystem;

// Turns each char into one wide character, which is right for ASCII alone. Text with other
// characters has to be compared with a wide literal instead, as the CompanyName check does.
std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The version block of a file, as a caller on the platform fetches it.
std::vector<unsigned char> version_block(const std::wstring& file) {
  // Starts at a value other than 0, so that the check below proves the call wrote to it.
  DWORD handle = 7;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
  EXPECT_EQ(handle, 0u);
  // A file without readable version data gives an empty block, so callers assert that it is not
  // empty before querying it.
  if (size == 0) return {};
  std::vector<unsigned char> block(size, 0);
  EXPECT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, block.data()));
  return block;
}

// Looks up one string by its full path in a block from version_block. The returned pointer leads
// into the block, so the text is copied out. On failure text keeps its old value.
bool query_text(const std::vector<unsigned char>& block, const std::wstring& path, std::wstring& text) {
  LPVOID value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), path.c_str(), &value, &length)) return false;
  text = static_cast<const wchar_t*>(value);
  // The length counts characters with the terminator, so "Beispiel" gives 9, but an empty string
  // such as Comments gives 0 and not 1.
  EXPECT_EQ(length, text.empty() ? 0u : text.size() + 1);
  return true;
}

// Pixels every test icon carries, so that any image can be checked without its source:
// colours from the position, a transparent diagonal band, and the side in the blue channel.
constexpr const char* kIconScript = R"PY(
import sys
from PIL import Image
sizes = [int(s) for s in sys.argv[2].split(',')]
frames = []
for n in sizes:
    im = Image.new('RGBA', (n, n))
    im.putdata([((x * 7) % 256, (y * 5) % 256, n % 256, 0 if (x + y) % 5 == 0 else 255)
                for y in range(n) for x in range(n)])
    frames.append(im)
frames[-1].save(sys.argv[1], format='ICO', sizes=[(n, n) for n in sizes], append_images=frames[:-1])
)PY";

std::string make_ico(const fs::path& folder, const std::string& sizes) {
  // The list is part of the name, so icons with different sizes can share a folder.
  const fs::path file = folder / ("icon-" + sizes + ".ico");
  const auto r = qorv::test::run_command({qorv::build::system_python, "-c", kIconScript, file.string(), sizes});
  if (r.exit_code != 0) throw std::runtime_error("Pillow could not write the icon");
  return qorv::test::read_file(file.string());
}

// Checks an icon's colour bitmap against the pattern of make_ico.
void expect_pattern(HICON icon, int side) {
  // GetIconInfo hands out bitmaps that belong to the caller, hence the two DeleteObject calls at
  // the end.
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAP bm{};
  ASSERT_EQ(GetObjectW(info.hbmColor, sizeof(bm), &bm), static_cast<int>(sizeof(bm)));
  EXPECT_EQ(bm.bmWidth, side);
  EXPECT_EQ(bm.bmHeight, side);
  ASSERT_EQ(bm.bmBitsPixel, 32);
  // Rows are bmWidthBytes apart, so both the buffer size and the pixel offsets use that stride and
  // not side * 4.
  std::vector<unsigned char> rows(static_cast<size_t>(bm.bmWidthBytes) * bm.bmHeight);
  GetBitmapBits(info.hbmColor, static_cast<LONG>(rows.size()), rows.data());
  // Wrong pixels are counted and reported once, rather than with one failure for each of up to
  // 65536 pixels.
  int wrong = 0;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      // Bytes lie in the order blue, green, red, alpha. In a 32-pixel icon the pixel x=3, y=1 is
      // opaque, as 3+1 is no multiple of 5, and must read 32, 5, 21, 255. At side 256 the blue
      // value wraps to 0.
      const unsigned char* p = &rows[static_cast<size_t>(y) * bm.bmWidthBytes + x * 4];
      const bool clear = (x + y) % 5 == 0;
      // For a transparent pixel the alpha value alone counts; its colour is not compared.
      if (p[3] != (clear ? 0 : 255)) ++wrong;
      else if (!clear && (p[2] != (x * 7) % 256 || p[1] != (y * 5) % 256 || p[0] != side % 256)) ++wrong;
    }
  EXPECT_EQ(wrong, 0) << side << " px";
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
}

// Gives each test a machine root of its own and builds PE files into Tools on its drive C. build
// returns the host path, which pefile and direct file reads need, while windows gives the name of
// the same file for the Win32 calls.
class PeFiles : public ::testing::Test {
 protected:
  // Runs once before the tests of the suite, so missing tools are reported by name and not as a
  // string of build errors.
  static void SetUpTestSuite() {
    ASSERT_TRUE(qorv::test::have_pe_tools()) << "binutils-mingw-w64-x86-64 and python3-pefile are needed";
  }
  // Each pair in files is a name and its content, for files that the resource script refers to,
  // such as "app.ico".
  fs::path build(const std::string& name, const std::string& rc,
                 const std::vector<std::pair<std::string, std::string>>& files = {}) {
    const fs::path file = root.drive_c("Tools/" + name);
    qorv::test::build_pe(file, rc, files);
    return file;
  }
  static std::wstring windows(const std::string& name) { return L"C:\\Tools\\" + widen(name); }

  qorv::test::TempMachineRoot root;
};

constexpr const char* kTwoTables = R"RC(#pragma code_page(65001)
1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 5,6,7,8
FILEFLAGSMASK 0x3f
FILEOS 0x40004
FILETYPE 0x1
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904E4"
    BEGIN
      VALUE "FileDescription", "Sample Tool  "
      VALUE "ProductVersion", "5.6.7.8"
      VALUE "CompanyName", "Grüße ✓ 𝄞"
      VALUE "Comments", ""
    END
    BLOCK "040704b0"
    BEGIN
      VALUE "FileDescription", "Beispiel"
      VALUE "ProductVersion", "5.6"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1252, 0x407, 1200
  END
END
)RC";

TEST_F(PeFiles, VersionValuesAreThoseThatPefileReads) {
  const fs::path file = build("two.exe", kTwoTables);
  const auto expected = qorv::test::pefile_version_info(file);
  ASSERT_FALSE(expected.is_null());
  const auto block = version_block(windows("two.exe"));
  ASSERT_FALSE(block.empty());

  LPVOID value = nullptr;
  UINT length = 0;
  // The path "\\" selects the fixed part of the resource, the numeric versions, rather than a
  // string.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, expected["file_version"][0].get<DWORD>());
  EXPECT_EQ(fixed->dwFileVersionLS, expected["file_version"][1].get<DWORD>());
  EXPECT_EQ(fixed->dwProductVersionMS, expected["product_version"][0].get<DWORD>());
  EXPECT_EQ(fixed->dwProductVersionLS, expected["product_version"][1].get<DWORD>());

  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length));
  ASSERT_EQ(length, expected["translation_bytes"].get<UINT>());
  ASSERT_EQ(length, 8u);
  // Two pairs of language and code page, 2 bytes a number, make the 8 bytes. They are copied out,
  // so the code need not rely on how value is aligned.
  WORD pairs[4];
  std::memcpy(pairs, value, 8);
  EXPECT_EQ(pairs[0], 0x409);
  EXPECT_EQ(pairs[1], 1252);
  // The first entry in pefile's list is matched with the second pair of the block; the first pair
  // is checked against the numbers in the script.
  EXPECT_EQ(pairs[2], expected["translations"][0][0].get<int>());
  EXPECT_EQ(pairs[3], expected["translations"][0][1].get<int>());

  int compared = 0;
  for (const auto& [table, strings] : expected["strings"].items()) {
    for (const auto& [key, text] : strings.items()) {
      if (key == "CompanyName") continue;  // pefile escapes the surrogate pair; checked below
      std::wstring got;
      ASSERT_TRUE(query_text(block, L"\\StringFileInfo\\" + widen(table) + L"\\" + widen(key), got)) << key;
      EXPECT_EQ(got, widen(text.get<std::string>()));
      ++compared;
    }
  }
  // Three strings from the first table, without CompanyName, and two from the second. The count
  // keeps the loop from passing when pefile lists nothing.
  EXPECT_EQ(compared, 5);
  std::wstring got;
  ASSERT_TRUE(query_text(block, L"\\StringFileInfo\\040904E4\\CompanyName", got));
  EXPECT_EQ(got, L"Gr\u00fc\u00dfe \u2713 \U0001D11E");
  // Keys compare ignoring case, as the callers format the language in lower case.
  ASSERT_TRUE(query_text(block, L"\\StringFileInfo\\040904e4\\filedescription", got));
  EXPECT_EQ(got, L"Sample Tool  ");
  ASSERT_TRUE(query_text(block, L"\\StringFileInfo\\040704B0\\FileDescription", got));
  EXPECT_EQ(got, L"Beispiel");
  // In turn: an unknown string, an unknown table, an unknown top-level block, and a path that goes
  // on below a string.
  for (const wchar_t* missing : {L"\\StringFileInfo\\040904E4\\LegalCopyright", L"\\StringFileInfo\\041104B0\\X",
                                 L"\\Nothing", L"\\StringFileInfo\\040904E4\\FileDescription\\More"}) {
    // Both outputs start with other values, which shows that a failed query clears them.
    value = reinterpret_cast<LPVOID>(1);
    length = 9;
    EXPECT_FALSE(VerQueryValueW(block.data(), missing, &value, &length)) << missing;
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(length, 0u);
  }
}

TEST_F(PeFiles, FailuresSayWhy) {
  const fs::path icon_only = build("icon.exe", "1 ICON \"app.ico\"\n", {{"app.ico", make_ico(root.path(), "16,32")}});
  // Begins with the DOS signature but ends before any PE header, so a check of the first two bytes
  // would not be enough.
  qorv::test::write_file(root.drive_c("Tools/readme.txt").string(), "MZ but no more");
  build("two.exe", kTwoTables);
  // A plain blocking open of a FIFO for reading waits for a writer, so this test would hang if the
  // file type were not dealt with.
  ASSERT_EQ(::mkfifo(root.drive_c("Tools/pipe.exe").c_str(), 0644), 0);
  struct Case {
    std::wstring file;
    DWORD error;
  } cases[] = {
      {L"C:\\Tools\\pipe.exe", ERROR_ACCESS_DENIED},  // a FIFO nobody writes to: answered at once
      {L"C:\\Tools\\missing.exe", ERROR_FILE_NOT_FOUND},
      {L"C:\\Tools\\readme.txt", ERROR_BAD_EXE_FORMAT},
      {L"C:\\Tools\\icon.exe", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {L"C:\\Tools", ERROR_ACCESS_DENIED},  // a folder, as the platform answers opening one
  };
  for (const auto& c : cases) {
    // Cleared each time, so that the error of the previous case cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(c.file.c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), c.error);
    std::vector<unsigned char> block(64, 0xAB);
    EXPECT_FALSE(GetFileVersionInfoW(c.file.c_str(), 0, 64, block.data()));
  }
  const DWORD size = GetFileVersionInfoSizeW(L"C:\\Tools\\TWO.EXE", nullptr);  // names ignore case
  ASSERT_GT(size, 0u);
  // One byte less than needed. The 0xAB filling shows that the refused call did not start writing
  // to the buffer.
  std::vector<unsigned char> small(size - 1, 0xAB);
  SetLastError(0);
  EXPECT_FALSE(GetFileVersionInfoW(L"C:\\Tools\\two.exe", 0, size - 1, small.data()));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small[0], 0xAB);
  // A block that GetFileVersionInfoW did not fill is refused.
  std::vector<unsigned char> foreign(64, 0);
  LPVOID value = nullptr;
  UINT length = 0;
  EXPECT_FALSE(VerQueryValueW(foreign.data(), L"\\", &value, &length));
}

TEST_F(PeFiles, DamagedImagesAreRefusedWithoutReadingOutsideThem) {
  build("two.exe", kTwoTables);
  const std::string image = qorv::test::read_file(root.drive_c("Tools/two.exe").string());
  ASSERT_TRUE(qorv::winapi::pe::version_resource(image).has_value());
  // Every prefix: each is a copy of its own, so that reading past it is caught by the sanitizers.
  int read = 0;
  // The complete image is left out, as it was checked above. A cut before the end of the version
  // data has to be refused or give an empty block, and one behind it may still be read.
  for (size_t n = 0; n < image.size(); ++n) {
    const std::string cut = image.substr(0, n);
    if (auto resource = qorv::winapi::pe::version_resource(cut)) {
      read += !qorv::winapi::version_info_block(std::string(*resource)).empty();
    }
  }
  EXPECT_GT(read, 0);  // the version data does not lie at the very end of the file
  // Every byte of the resource section flipped in turn; whatever is read stays inside the copy.
  const auto resources = qorv::winapi::pe::list_resources(image);
  ASSERT_TRUE(resources);
  const auto whole = *qorv::winapi::pe::version_resource(image);
  // version_resource returns a view into the string it was given, so the pointer difference is the
  // file offset of the version data. It also means that the image must outlive the result.
  const size_t start = static_cast<size_t>(whole.data() - image.data());
  // The range covers just the version data. The directories that lead to it stay intact, so
  // version_resource must still find it, and the damage is left for version_info_block and
  // VerQueryValueW to cope with.
  for (size_t i = start; i < start + whole.size(); ++i) {
    std::string flipped = image;
    flipped[i] = static_cast<char>(flipped[i] ^ 0xFF);
    auto resource = qorv::winapi::pe::version_resource(flipped);
    ASSERT_TRUE(resource);
    const std::string block = qorv::winapi::version_info_block(std::string(*resource));
    // An empty block means that the damaged data was refused, which is a valid outcome.
    if (block.empty()) continue;
    LPVOID value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), L"\\StringFileInfo\\040904E4\\FileDescription", &value, &length)) {
      const auto* p = static_cast<const char*>(value);
      // The length counts characters, so it is scaled to bytes before the end of the value is
      // compared with the end of the block.
      EXPECT_TRUE(p >= block.data() && p + length * sizeof(WCHAR) <= block.data() + block.size());
    }
  }
}

TEST_F(PeFiles, Pe32ImagesAreReadLikePe32PlusOnes) {
  build("two.exe", kTwoTables);
  const std::string image = qorv::test::read_file(root.drive_c("Tools/two.exe").string());
  // The same image with a PE32 optional header: its data directories sit 16 bytes earlier.
  auto u16 = [&](size_t at) { return static_cast<size_t>(static_cast<unsigned char>(image[at]) | (static_cast<unsigned char>(image[at + 1]) << 8)); };
  // The 32-bit offset of the PE signature is stored at 0x3C and put together here from two 16-bit
  // halves.
  const size_t pe = u16(0x3C) | (u16(0x3E) << 16);
  // The signature takes 4 bytes and the file header 20, which puts the optional header at pe + 24.
  // The section count and the optional header's size are fields of the file header.
  const size_t optional = pe + 24, optional_size = u16(pe + 20), sections = u16(pe + 6);
  ASSERT_EQ(u16(optional), 0x20Bu);
  std::string pe32 = image;
  // Little-endian, so these two bytes turn the magic 0x20B into 0x10B.
  pe32[optional] = 0x0B;
  pe32[optional + 1] = 0x01;
  pe32.replace(optional + 92, 4, image, optional + 108, 4);  // NumberOfRvaAndSizes
  // Moves the data directories and the section table, 40 bytes a section, 16 bytes forward in one
  // piece. The source is the untouched image, so the overlap does no harm. The section contents
  // keep their file offsets.
  pe32.replace(optional + 96, optional_size - 112 + sections * 40, image, optional + 112,
               optional_size - 112 + sections * 40);
  // The section table is found through this size, so it must shrink with the header. With the
  // usual 16 directories it goes from 240 to 224, and both fit in the one byte written.
  pe32[pe + 20] = static_cast<char>(optional_size - 16);
  const auto wide = qorv::winapi::pe::version_resource(image);
  const auto narrow = qorv::winapi::pe::version_resource(pe32);
  ASSERT_TRUE(wide && narrow);
  EXPECT_EQ(*narrow, *wide);
  pe32[optional] = 0x0C;  // neither magic
  EXPECT_FALSE(qorv::winapi::pe::list_resources(pe32).has_value());
}

TEST_F(PeFiles, IconsOfResourcesAndIcoFilesAtTheNearestSize) {
  // The group in app.exe and the file app.ico share these bytes, so both ways of reading can be
  // held to the same sizes.
  const std::string ico = make_ico(root.path(), "16,32,48,256");
  const fs::path file = build("app.exe", "1 ICON \"app.ico\"\n7 ICON \"small.ico\"\n",
                              {{"app.ico", ico}, {"small.ico", make_ico(root.path(), "24")}});
  qorv::test::write_file(root.drive_c("Tools/app.ico").string(), ico);
  // The groups and their images are as pefile lists them.
  const auto groups = qorv::test::pefile_icon_groups(file);
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(groups[0]["entries"].size(), 4u);
  EXPECT_EQ(groups[0]["entries"][3]["width"], 256);

  // An index from 0 up counts icon groups, and a negative one names a resource ID, so 1 and -7
  // both reach the 24-pixel icon. Size 40 is as far from 32 as from 48 and gets the larger image;
  // size 0 means 32. A group that does not exist gives S_FALSE, a missing file E_FAIL.
  struct Case {
    const wchar_t* file;
    int index;
    UINT size;
    HRESULT result;
    int side;  // of the large icon
  } cases[] = {
      {L"C:\\Tools\\app.exe", 0, 256, S_OK, 256},  {L"C:\\Tools\\app.exe", 0, 48, S_OK, 48},
      {L"C:\\Tools\\app.exe", 0, 40, S_OK, 48},    {L"C:\\Tools\\app.exe", 0, 0, S_OK, 32},
      {L"C:\\Tools\\app.exe", 1, 256, S_OK, 24},   {L"C:\\Tools\\app.exe", -7, 16, S_OK, 24},
      {L"C:\\Tools\\app.exe", 2, 256, S_FALSE, 0}, {L"C:\\Tools\\app.exe", -2, 256, S_FALSE, 0},
      {L"C:\\Tools\\app.ico", 0, 256, S_OK, 256},  {L"C:\\Tools\\app.ico", 1, 256, S_FALSE, 0},
      {L"C:\\Tools\\none.exe", 0, 256, E_FAIL, 0},
  };
  for (const auto& c : cases) {
    // Not null at first, so the check below shows that a call without a result clears the handle.
    HICON large = reinterpret_cast<HICON>(1);
    EXPECT_EQ(SHDefExtractIconW(c.file, c.index, 0, &large, nullptr, c.size), c.result) << c.index << " " << c.size;
    if (c.result != S_OK) {
      EXPECT_EQ(large, nullptr);
      continue;
    }
    expect_pattern(large, c.side);
    EXPECT_TRUE(DestroyIcon(large));
  }
  HICON large = nullptr, small = nullptr;
  // The low word is the side of the large icon and the high word that of the small one, so one
  // call asks for 256 and 16.
  ASSERT_EQ(SHDefExtractIconW(L"C:\\Tools\\app.exe", 0, 0, &large, &small, 256u | (16u << 16)), S_OK);
  expect_pattern(large, 256);
  expect_pattern(small, 16);
  DestroyIcon(large);
  DestroyIcon(small);
  // Holds only if the icons made above were destroyed; one left alive would show up in this count.
  EXPECT_EQ(GetGuiResources(nullptr, GR_USEROBJECTS), 0u);
}

TEST(StockIcons, ApplicationIconIsADrawnWindow) {
  SHSTOCKICONINFO info{};
  EXPECT_EQ(SHGetStockIconInfo(SIID_APPLICATION, SHGSI_ICON, &info), E_INVALIDARG);  // cbSize not set
  info.cbSize = sizeof(info);
  EXPECT_EQ(SHGetStockIconInfo(3, SHGSI_ICON, &info), E_INVALIDARG);
  ASSERT_EQ(SHGetStockIconInfo(SIID_APPLICATION, SHGSI_ICON, &info), S_OK);
  ASSERT_NE(info.hIcon, nullptr);
  EXPECT_EQ(std::wstring(info.szPath), L"C:\\Windows\\System32\\imageres.dll");
  ICONINFO icon{};
  ASSERT_TRUE(GetIconInfo(info.hIcon, &icon));
  BITMAP bm{};
  GetObjectW(icon.hbmColor, sizeof(bm), &bm);
  EXPECT_EQ(bm.bmWidth, 32);
  std::vector<unsigned char> rows(static_cast<size_t>(bm.bmWidthBytes) * bm.bmHeight);
  GetBitmapBits(icon.hbmColor, static_cast<LONG>(rows.size()), rows.data());
  // The fourth byte of a pixel is its alpha value. The next line reads the same byte for the pixel
  // at x=16, y=16 of the 32-pixel image.
  EXPECT_EQ(rows[3], 0);                                          // corner: transparent
  EXPECT_EQ(rows[16 * bm.bmWidthBytes + 16 * 4 + 3], 255);        // middle: the opaque body
  DeleteObject(icon.hbmColor);
  DeleteObject(icon.hbmMask);
  DestroyIcon(info.hIcon);
  // Drops the handle of the destroyed icon, so that the null check below does not meet the old
  // value.
  info.hIcon = nullptr;
  ASSERT_EQ(SHGetStockIconInfo(SIID_APPLICATION, 0, &info), S_OK);
  EXPECT_EQ(info.hIcon, nullptr);  // only the location without SHGSI_ICON
}

TEST(WindowsRuntime, SharesTheThreadsApartment) {
  // Apartments belong to a thread. A new thread starts without one, and whatever this test does
  // ends with it.
  std::thread([] {
    ASSERT_EQ(RoInitialize(RO_INIT_MULTITHREADED), S_OK);
    EXPECT_EQ(RoInitialize(RO_INIT_MULTITHREADED), S_FALSE);
    // The second RoInitialize answered S_FALSE but still counts, so two calls are needed. With one
    // missing, the thread would stay multithreaded and CoInitialize would fail.
    RoUninitialize();
    RoUninitialize();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);  // a single-threaded apartment
    EXPECT_EQ(RoInitialize(RO_INIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    // The refused RoInitialize added no count, so one call is enough to leave the apartment, and
    // the thread can then choose the other kind.
    CoUninitialize();
    EXPECT_EQ(RoInitialize(RO_INIT_MULTITHREADED), S_OK);
    RoUninitialize();
  }).join();
}

}  // namespace
