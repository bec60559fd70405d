// Icon and image files from installed applications and downloaded depots: any bytes give a PNG or
// a refusal, never a crash, and no bitmap or icon object is left behind either way.

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "fuzz_machine_root.h"
#include "qorv_util/gdiplus_helper.h"
#include "winapi/gdi.h"

namespace fs = std::filesystem;

namespace {

bool is_png(const std::string& bytes) { return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0; }

DWORD live_objects() {
  return GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS) + GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::InputCutter input(data, size);
  const std::uint8_t choice = input.byte();
  const std::string bytes = input.rest();
  const DWORD before = live_objects();

  if (choice & 1) {
    // One icon image as a resource holds it.
    HICON icon = CreateIconFromResourceEx(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                                          TRUE, 0x00030000, 0, 0, LR_DEFAULTCOLOR);
    if (icon != nullptr) {
      std::string png;
      if (qorv::util::gdiplus_helper::get_png_from_hicon(icon, png)) QORV_FUZZ_CHECK(is_png(png));
      DestroyIcon(icon);
    }
  } else {
    const fs::path file = qorv::fuzz::own_machine_root() / ((choice & 2) ? "image.png" : "image.ico");
    {
      std::ofstream out(file, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string png;
    if (qorv::util::gdiplus_helper::get_png_from_file_path(file.wstring(), png)) QORV_FUZZ_CHECK(is_png(png));
  }

  QORV_FUZZ_CHECK(live_objects() == before);
  return 0;
}
