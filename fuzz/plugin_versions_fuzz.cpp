// The version files of installed plug-ins that the utility compares with the version it brings:
// the CEP extension's "CSXS\manifest.xml" (first byte even) and the Lightroom module's "Info.lua"
// (odd), whatever a user or another installer left in them. The answer is one of the check's four
// codes; a version is only reported read (upgrade needed or not) when the file, up to its first
// NUL, holds the marker it is read from, and "no upgrade" for an Adobe manifest means the marker
// followed by the incoming version (letter case aside) and a dot is in the file.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "PlugInInstallLib/CPlugIns.h"
#include "PlugInInstallLib/PDRL_Utility.h"
#include "PlugInInstallLib/commandset.h"
#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include "winapi/path_mapping.h"

namespace {

constexpr const char* kAdobeFolder = "C:\\Program Files\\Common Files\\Adobe\\CEP\\extensions\\VazuDuderUzazAdobe";
constexpr const char* kLightroomFolder =
    "C:\\Program Files\\Adobe\\Adobe Lightroom Classic\\Modules\\VazuDuderUzazLrC.lrplugin";

bool contains_no_case(const std::string& text, const std::string& part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  qorv::fuzz::own_machine_root();
  qorv::fuzz::InputCutter input(data, size);
  const bool adobe = (input.byte() & 1) == 0;
  std::string incoming = input.piece();
  incoming.erase(std::remove_if(incoming.begin(), incoming.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E; }),
                 incoming.end());
  const std::string content = input.rest();

  std::error_code ignored;
  std::filesystem::remove_all(qorv::winapi::to_linux_path(std::string_view(kAdobeFolder)), ignored);
  std::filesystem::remove_all(qorv::winapi::to_linux_path(std::string_view(kLightroomFolder)), ignored);
  std::filesystem::create_directories(
      qorv::winapi::to_linux_path(std::wstring(PLUGIN_DATA_FOLDER) + L"\\Plugins"), ignored);
  const std::string file = adobe ? std::string(kAdobeFolder) + "\\CSXS\\manifest.xml"
                                 : std::string(kLightroomFolder) + "\\Info.lua";
  qorv::fuzz::write_file(qorv::winapi::to_linux_path(std::string_view(file)), content);

  const std::wstring wide_incoming(incoming.begin(), incoming.end());
  int answer = 0;
  if (adobe) {
    CAdobePlugIn plugIn;
    answer = plugIn.IsUpgradeNeeded(wide_incoming);
  } else {
    CLightRoomPlugIn plugIn;
    answer = plugIn.IsUpgradeNeeded(wide_incoming);
  }
  QORV_FUZZ_CHECK(answer == CCommandSet::UPGRADE_NEEDED || answer == CCommandSet::UPGRADE_NOT_NEEDED ||
                  answer == CCommandSet::ERROR_READING_VERSION_REFERENCE || answer == CCommandSet::NO_RESULT);
  const std::string text = content.substr(0, content.find('\0'));
  const std::string marker = adobe ? "Qorv Ambit+ v" : "VERSION = {";
  if (answer == CCommandSet::UPGRADE_NEEDED || answer == CCommandSet::UPGRADE_NOT_NEEDED)
    QORV_FUZZ_CHECK(text.find(marker) != std::string::npos);
  if (answer == CCommandSet::UPGRADE_NEEDED) QORV_FUZZ_CHECK(!incoming.empty());
  if (adobe && answer == CCommandSet::UPGRADE_NOT_NEEDED && !incoming.empty())
    QORV_FUZZ_CHECK(contains_no_case(text, marker + incoming + "."));
  return 0;
}
