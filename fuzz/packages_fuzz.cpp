// The package catalogue and a package's "appxmanifest.xml" as any installed package may leave
// them: discovery lists applications or nothing, never crashes, and lists only applications
// whose executable lies inside a package folder and is there.

#include <filesystem>
#include <set>
#include <string>

#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "fuzz_check.h"
#include "fuzz_machine_root.h"
#include "qorv_util/uwp_application_path_win.h"

namespace fs = std::filesystem;
namespace uwp = qorv::util::application::uwp;

namespace {

// Used when the input is the manifest; installed_location must name the folder the fuzz target
// fills under drive_c.
const char* const kCatalogue = R"({"packages": [{"name": "Fuzz.App", "full_name": "Fuzz.App_1.0.0.0_x64__abc",
  "installed_location": "C:\\Program Files\\WindowsApps\\Fuzz.App_1.0.0.0_x64__abc",
  "app_list_entries": [{"display_name": "Mail"}, {"display_name": "Calendar"}]}],
  "indirect_strings": {}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::InputCutter input(data, size);
  // An odd first byte makes the rest the catalogue, an even one the manifest: 0x01 writes
  // packages.json from the input.
  const bool catalogue = input.byte() & 1;
  const std::string text = input.rest();

  const fs::path& root = qorv::fuzz::own_machine_root();
  const fs::path folder = root / "drive_c" / "Program Files" / "WindowsApps" / "Fuzz.App_1.0.0.0_x64__abc";
  std::error_code ignored;
  // A catalogue run writes no manifest, so one left by an earlier input would otherwise change its
  // result.
  fs::remove_all(root / "drive_c", ignored);
  qorv::fuzz::write_file(folder / "Mail.exe", "MZ");
  qorv::fuzz::write_file(folder / "bin" / "Calendar.exe", "MZ");
  if (catalogue) {
    qorv::fuzz::write_file(root / "packages.json", text);
  } else {
    qorv::fuzz::write_file(root / "packages.json", kCatalogue);
    qorv::fuzz::write_file(folder / "AppxManifest.xml", text);
  }

  std::set<std::string> applications;
  uwp::application_path::add_uwp_apps(applications);
  // A catalogue from the input can name its own install location, so the fixed prefix below holds
  // only for kCatalogue.
  if (!catalogue) {
    for (const auto& application : applications) {
      // The closing backslash keeps out a sibling such as "...__abcd"; "...__abc\..\x.exe" would
      // still match, hence the next check.
      QORV_FUZZ_CHECK(application.rfind("c:\\program files\\windowsapps\\fuzz.app_1.0.0.0_x64__abc\\", 0) == 0);
      QORV_FUZZ_CHECK(application.find("\\..\\") == std::string::npos);
      QORV_FUZZ_CHECK(qorv::filesystem::is_regular_file(qorv::filesystem::path(application)));
    }
  }
  // This set outlives the call, so it is emptied before the next input.
  uwp::uwp_executables.clear();
  return 0;
}
