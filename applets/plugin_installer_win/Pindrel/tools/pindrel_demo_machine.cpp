// The machine of ./run.sh: the plug-in test fixture's payload and stand-in programs on a machine
// root the user keeps, with a VSTO installer stand-in that also records an installed add-in in the
// registry (as the real installer does), so that a later run finds it installed, and a runtime
// installer stand-in that records the installed runtime.
//
//   pindrel_demo_machine prepare <root> <version>   first use only: payload, programs, stand-ins
//   pindrel_demo_machine vsto <root> <arguments>... the stand-in's effect: "/install" or
//                                                   "/uninstall" (any case) with a manifest path
//   pindrel_demo_machine runtime <root>             the runtime installer's effect

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/plugin_machine.h"
#include "utils/string/string_utils.h"
#include "winapi/path_mapping.h"

namespace {

using qorv::test::PluginMachine;
namespace fs = std::filesystem;

using qorv::test::kUninstallKey;
using qorv::test::shell_quote;

// The text between `version="` and the next quote, or empty.
std::wstring manifest_version(const std::string& windows_path) {
  std::ifstream in(qorv::winapi::to_linux_path(std::string_view(windows_path)));
  std::stringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  const size_t at = content.find("version=\"");
  if (at == std::string::npos) return {};
  const size_t end = content.find('"', at + 9);
  return utils::string::to_wstring(content.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9));
}

int prepare(const fs::path& root, const std::string& version, const std::string& self) {
  const fs::path marker = root / "drive_c" / "ProgramData" / "Qorvshrd" / "VazuDuderUzaz" / "Plugins" / "PlugInVersion.ini";
  if (fs::exists(marker)) {
    std::cout << "machine root " << root.string() << " is prepared already\n";
    return 0;
  }
  PluginMachine machine(root, version);
  // Keep the fixture's recording script and run it first from the stand-in; on success the
  // stand-in then has the real program's effect.
  auto wrap = [&](PluginMachine::Program program, const std::string& effect) {
    const fs::path installer = machine.program_path(program);
    const fs::path recorder = fs::path(installer).replace_extension(".record");
    fs::rename(installer, recorder);
    std::ofstream(installer) << "#!/bin/sh\n"
                             << shell_quote(recorder.string()) << " \"$@\"; code=$?\n"
                             << "if [ \"$code\" -eq 0 ]; then " << shell_quote(self) << " " << effect << " "
                             << shell_quote(root.string()) << " \"$@\"; fi\n"
                             << "exit \"$code\"\n";
    fs::permissions(installer, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  };
  wrap(PluginMachine::Program::VstoInstaller, "vsto");
  wrap(PluginMachine::Program::VstorRedist, "runtime");
  std::cout << "prepared machine root " << root.string() << " with payload " << version << "\n";
  return 0;
}

int vsto(const fs::path& root, const std::vector<std::string>& args) {
  // The fixture object would write the payload again; the registry is reached directly instead.
  ::setenv("QORV_MACHINE_ROOT", root.c_str(), 1);
  std::string verb, manifest;
  for (const auto& a : args) {
    // Switches are case-insensitive: the library sends "/Uninstall".
    const std::string lower = utils::string::to_lower(a);
    if (lower == "/install" || lower == "/uninstall") verb = lower;
    else if (a.size() > 5 && a.compare(a.size() - 5, 5, ".vsto") == 0) manifest = a;
  }
  if (verb.empty() || manifest.empty()) return 0;
  const size_t slash = manifest.find_last_of("\\/");
  const std::string file = slash == std::string::npos ? manifest : manifest.substr(slash + 1);
  const std::wstring name = utils::string::to_wstring(file.substr(0, file.size() - 5));
  const std::wstring key = std::wstring(kUninstallKey) + L"\\" + name + L".vsto|vstolocal";
  if (verb == "/uninstall") {
    RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
    return 0;
  }
  auto set = [&](const wchar_t* value_name, const std::wstring& data) {
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), value_name, REG_SZ, data.c_str(),
                    static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  };
  set(L"DisplayName", name);
  set(L"DisplayVersion", manifest_version(manifest));
  return 0;
}

// The runtime installer records the runtime it installed; the library looks for it there.
int runtime(const fs::path& root) {
  ::setenv("QORV_MACHINE_ROOT", root.c_str(), 1);
  const std::wstring version = L"10.0.60917";
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, qorv::test::kVstoRuntimeKey, L"DisplayVersion", REG_SZ, version.c_str(),
                         static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "prepare") return prepare(args[1], args[2], fs::absolute(argv[0]).string());
  if (args.size() >= 2 && args[0] == "vsto") return vsto(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  if (args.size() >= 2 && args[0] == "runtime") return runtime(args[1]);
  std::cerr << "usage: pindrel_demo_machine prepare <root> <version> | vsto <root> <arguments>... | runtime <root>\n";
  return 2;
}
