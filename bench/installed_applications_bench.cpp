// Discovery of installed applications over 1000 shortcuts (spread over the desktop, the Start
// menu, the common Start menu and the taskbar, each to an executable of its own) beside a bare
// walk of the same folders that only lists their entries, in one run on a machine root of the
// run's own. The ratio is what resolving each link (load, resolve, existence test) costs.

#include <knownfolders.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>

#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "filesystem/directory_iterator.h"
#include "filesystem/operations.h"
#include "test_support/temp_machine_root.h"
#include "qorv_util/application_path_win.h"
#include "qorv_util/platform_win.h"
#include "winapi/path_mapping.h"

namespace {

namespace app = qorv::util::application;
using qorv::util::platform::to_utf8;
using qorv::util::platform::to_wstring;

constexpr int kLinks = 1000;

std::string known(REFKNOWNFOLDERID id, const std::string& below = {}) {
  PWSTR path = nullptr;
  SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::string out = to_utf8(path) + below;
  CoTaskMemFree(path);
  return out;
}

void prepare() {
  const std::string folders[] = {known(FOLDERID_Desktop), known(FOLDERID_Programs), known(FOLDERID_CommonPrograms),
                                 known(FOLDERID_UserPinned, "\\TaskBar")};
  const int share[] = {400, 300, 200, 100};
  CoInitialize(nullptr);
  IShellLinkW* link = nullptr;
  CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, reinterpret_cast<void**>(&link));
  IPersistFile* file = nullptr;
  link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  int n = 0;
  for (int f = 0; f < 4; ++f) {
    qorv::filesystem::create_directories(qorv::filesystem::path(folders[f]));
    for (int i = 0; i < share[f]; ++i, ++n) {
      const std::string target = "C:\\Program Files\\App" + std::to_string(n) + "\\app" + std::to_string(n) + ".exe";
      qorv::filesystem::write_file(qorv::filesystem::path(target), "MZ");
      link->SetPath(to_wstring(target).c_str());
      file->Save(to_wstring(folders[f] + "\\App " + std::to_string(n) + ".lnk").c_str(), TRUE);
    }
  }
  file->Release();
  link->Release();
  CoUninitialize();
}

struct Machine {
  qorv::test::TempMachineRoot root;
  Machine() {
    // The scan logs a line per link; the log sink is not what is measured.
    spdlog::default_logger()->set_level(spdlog::level::off);
    prepare();
  }
};

Machine& machine() {
  static Machine* m = new Machine;  // kept to process exit: both benchmarks walk the same folders
  return *m;
}

void BM_GetInstalledApplications_1000Links(benchmark::State& state) {
  machine();
  auto paths = app::application_path::create();
  std::size_t found = 0;
  for (auto _ : state) found = paths->get_installed_applications([] { return false; }).size();
  if (found != kLinks) state.SkipWithError("not every link was found");
  state.counters["applications"] = static_cast<double>(found);
}
BENCHMARK(BM_GetInstalledApplications_1000Links)->Unit(benchmark::kMillisecond);

void BM_BareDirectoryWalk_SameFolders(benchmark::State& state) {
  machine();
  std::size_t files = 0;
  for (auto _ : state) {
    files = 0;
    for (const std::wstring& folder : app::shortcut_folders()) {
      std::error_code ec;
      qorv::filesystem::directory_iterator it(qorv::filesystem::path(folder), ec);
      if (ec) continue;
      for (; it != qorv::filesystem::directory_iterator(); ++it)
        files += qorv::filesystem::is_regular_file((*it).path(), ec) ? 1 : 0;
    }
  }
  if (files != kLinks) state.SkipWithError("the walk did not see every link");
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_BareDirectoryWalk_SameFolders)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
