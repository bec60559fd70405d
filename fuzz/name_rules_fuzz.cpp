// The rule for names from a depot, a manifest or a capsule. A name it accepts, joined to a folder,
// maps below that folder; it keeps no element the platform would refuse, trim or take as a
// device (checked here against the platform's list, written apart from the rule); accepting does
// not depend on which separator is used; two accepted names joined are accepted; and the length
// limits hold for every leading part of a path that fits.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>

#include "filesystem/name_rules.h"
#include "fuzz_check.h"
#include "fuzz_machine_root.h"
#include "winapi/path_mapping.h"

namespace {

bool refused_by_platform(std::string_view element) {
  for (const char c : element) {
    if (static_cast<unsigned char>(c) < 32 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return true;
  }
  if (element.back() == '.' || element.back() == ' ') return true;  // trimmed, so another name
  std::string stem(element.substr(0, element.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::toupper(c); });
  static const char* const kDevices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5",
                                         "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5",
                                         "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$"};
  return std::find(std::begin(kDevices), std::end(kDevices), stem) != std::end(kDevices);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2048) return 0;
  static const std::string base = [] {
    const auto& root = qorv::fuzz::own_machine_root();
    std::filesystem::create_directories(root / "drive_c" / "Base");
    return (root / "drive_c" / "Base").string();
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The first separator-free run after a 0xFF byte, if any, is a second name to join.
  const std::size_t cut = text.find('\xFF');
  const std::string name = text.substr(0, cut);
  const std::string other = cut == std::string::npos ? std::string("x") : text.substr(cut + 1);

  const bool contained = qorv::filesystem::is_contained_name(name);
  std::string swapped = name;
  for (char& c : swapped) c = c == '/' ? '\\' : c == '\\' ? '/' : c;
  QORV_FUZZ_CHECK(qorv::filesystem::is_contained_name(swapped) == contained);

  if (contained) {
    const std::string mapped = qorv::winapi::to_linux_path("C:\\Base\\" + name);
    QORV_FUZZ_CHECK(mapped.compare(0, base.size() + 1, base + "/") == 0);
    std::size_t start = 0;
    while (start <= name.size()) {
      std::size_t end = name.find_first_of("\\/", start);
      if (end == std::string::npos) end = name.size();
      const std::string_view element = std::string_view(name).substr(start, end - start);
      QORV_FUZZ_CHECK(element.empty() || !refused_by_platform(element));
      start = end + 1;
    }
    if (qorv::filesystem::is_contained_name(other)) {
      QORV_FUZZ_CHECK(qorv::filesystem::is_contained_name(name + "\\" + other));
    }
  }

  if (qorv::filesystem::fits_path_limits(name)) {
    for (std::size_t at = name.find_first_of("\\/"); at != std::string::npos; at = name.find_first_of("\\/", at + 1)) {
      QORV_FUZZ_CHECK(qorv::filesystem::fits_path_limits(name.substr(0, at)));
    }
  }
  return 0;
}
