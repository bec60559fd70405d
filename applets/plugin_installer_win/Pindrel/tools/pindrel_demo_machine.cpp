// The machine of ./run.sh: the plug-in test fixture's payload and stand-in programs on a machine
// root the user keeps, with a VSTO installer stand-in that also records an installed add-in in the
// registry (as the real installer does), so that a later run finds it installed, and a runtime
// installer stand-in that records the installed runtime.
//
//   pindrel_demo_machine prepare <root> <version>   first use only: payload, programs, stand-ins
//   pindrel_demo_machine vsto <root> <arguments>... the stand-in's effect: "/install" or
//                                                   "/uninstall" (any case) with a manifest path
//   pindrel_demo_machine runtime <root>             the runtime installer's effect
//   pindrel_demo_machine check <root>               one line on what makes the root unusable, if anything

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/plugin_machine.h"
#include "utils/string/string_utils.h"
#include "winapi/machine_root.h"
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

// Written last, as the commit of a preparation: a root without it is prepared again from the start,
// so an interrupted first run never leaves a root that looks prepared but lacks its stand-ins.
constexpr const char* kPreparedMarker = ".demo-prepared";

int prepare(const fs::path& root, const std::string& version, const std::string& self) {
  ::setenv("QORV_MACHINE_ROOT", root.c_str(), 1);
  if (const std::string problem = qorv::winapi::machine_root_problem(); !problem.empty()) {
    std::cerr << problem << "\n";
    return 1;
  }
  const fs::path marker = root / kPreparedMarker;
  if (fs::exists(marker)) {
    std::cout << "machine root " << root.string() << " is prepared already\n";
    return 0;
  }
  PluginMachine machine(root, version);
  // Keep the fixture's recording script and run it first from the stand-in; on success the
  // stand-in then has the real program's effect, whose failure is the run's. The scripts find the
  // root and the recorder from their own place ($self of script_root_line: started from its opened
  // file, a script's $0 is /dev/fd/N), never from the path this root was prepared at.
  auto wrap = [&](PluginMachine::Program program, const std::string& effect) {
    const fs::path installer = machine.program_path(program);
    const fs::path recorder = fs::path(installer).replace_extension(".record");
    machine.rename_file(installer, recorder.filename().string());
    std::ostringstream script;
    script << "#!/bin/sh\n"
           << machine.script_root_line(installer)
           << "\"$(dirname \"$self\")/\"" << shell_quote(recorder.filename().string()) << " \"$@\"; code=$?\n"
           << "if [ \"$code\" -eq 0 ]; then " << shell_quote(self) << " " << effect << " \"$root\" \"$@\"; code=$?; fi\n"
           << "exit \"$code\"\n";
    machine.write_file(installer, script.str(), /*executable=*/true);
  };
  wrap(PluginMachine::Program::VstoInstaller, "vsto");
  wrap(PluginMachine::Program::VstorRedist, "runtime");
  // The marker is the commit: written whole (a new file renamed onto its name) after everything else.
  machine.write_file(marker, version + "\n");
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
  // A registry that could not be written (a full disk) fails the run, as it would the installer
  // this stands in for: the library then says the install failed, not that it completed with no
  // add-in behind it. An add-in not installed is none to take out.
  const auto done = [](LSTATUS rc) { return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND; };
  if (verb == "/uninstall")
    return done(RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str())) && done(RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str())) ? 0 : 1;
  auto set = [&](const wchar_t* value_name, const std::wstring& data) {
    return RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), value_name, REG_SZ, data.c_str(),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  };
  return set(L"DisplayName", name) && set(L"DisplayVersion", manifest_version(manifest)) ? 0 : 1;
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

int run(const std::vector<std::string>& args, const char* self) {
  if (args.size() == 3 && args[0] == "prepare") return prepare(args[1], args[2], fs::absolute(self).string());
  if (args.size() >= 2 && args[0] == "vsto") return vsto(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  if (args.size() >= 2 && args[0] == "runtime") return runtime(args[1]);
  if (args.size() == 2 && args[0] == "check") {
    ::setenv("QORV_MACHINE_ROOT", args[1].c_str(), 1);
    const std::string problem = qorv::winapi::machine_root_problem();
    if (!problem.empty()) std::cerr << problem << "\n";
    return problem.empty() ? 0 : 1;
  }
  std::cerr << "usage: pindrel_demo_machine prepare <root> <version> | check <root> | vsto <root> <arguments>... | runtime <root>\n";
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc), argv[0]);
  } catch (const std::exception& e) {
    // The machine's words without the name of the class that prepares it or of this program; a
    // full disk (as the machine's own note, the stand-in's error text or the system's tells it)
    // in the job's words for it, with what to do.
    std::string what = e.what();
    if (what.rfind("PluginMachine: ", 0) == 0) what.erase(0, 15);
    bool full = false;
    for (const std::string told : {"There is not enough space on the disk.", "the disk is full", "No space left on device"}) {
      if (const size_t at = what.find(told); at != std::string::npos) {
        what.replace(at, told.size(), "the disk is full");
        full = true;
      }
    }
    if (full) {
      std::cerr << "== not done: the machine root cannot be prepared: " << what
                << "; free some space and run the job again (./run.sh)\n";
    } else {
      std::cerr << "the machine root cannot be prepared: " << what << "\n";
    }
    return 1;
  }
}
