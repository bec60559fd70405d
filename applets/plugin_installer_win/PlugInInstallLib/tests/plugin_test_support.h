#pragma once
// Shared pieces of the plug-in library tests: a request on a prepared machine, registry look-ups
// and the pauses the library asks for.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <windows.h>
#include <winreg.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PlugInInstallLib/CTrustVarMgr.h"
#include "PlugInInstallLib/PDRL_Utility.h"
#include "PlugInInstallLib/PlugInInstallLib.h"
#include "test_support/plugin_machine.h"

namespace plugin_test {

using Program = qorv::test::PluginMachine::Program;
using qorv::test::ProgramCall;

inline constexpr const char* kPayload = "C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins";
inline constexpr const wchar_t* kExcelGuid = L"6318a727d31bc5d7";
inline constexpr const wchar_t* kPowerPointGuid = L"f265758a5c0c92d3";
inline constexpr const wchar_t* kWordGuid = L"facafed1e789dace";
inline constexpr const wchar_t* kAdobeGuid = L"18f4ca02ad3f3a1b";
inline constexpr const wchar_t* kIllustratorGuid = L"5c018ceeb4979712";
inline constexpr const wchar_t* kLightroomGuid = L"d53155da84dfb749";

inline std::optional<std::wstring> RegString(HKEY root, const std::wstring& key_path, const std::wstring& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, key_path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  wchar_t buffer[1024] = {};
  DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &bytes);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(buffer);
}

inline bool RegValueExists(HKEY root, const std::wstring& key_path, const std::wstring& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, key_path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  const bool exists = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return exists;
}

inline void SetRegString(HKEY root, const std::wstring& key_path, const std::wstring& name, const std::wstring& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

inline void SetRegBinary(HKEY root, const std::wstring& key_path, const std::wstring& name, std::vector<BYTE> data) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

inline std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Program calls as the scripts record them.
inline ProgramCall CertMgrCall(const std::string& store) {
  return {"certmgr.exe", {"-add", std::string(kPayload) + "\\VazuDuderUzazPublisher.cer", "-s", "-r", "localMachine", store}};
}
inline ProgramCall CleanUpCall() {
  return {"rundll32.exe", {"C:\\Windows\\system32\\dfshim.dll", "CleanOnlineAppCache"}};
}
inline ProgramCall RedistCall() { return {"vstor_redist.exe", {"/q"}}; }
inline ProgramCall VstoCall(const std::string& verb, const std::string& app) {
  return {"VSTOInstaller.exe",
          {verb, std::string(kPayload).append("\\").append(app).append("\\VazuDuderUzaz").append(app).append("Addin.vsto"), "/silent"}};
}

// One request on its own machine, with a fresh application object and trust manager, the
// library's pauses recorded instead of slept.
class RequestRoadTest : public ::testing::Test {
 protected:
  explicit RequestRoadTest(const std::string& payload_version = "2.4.1187") : machine_(payload_version) {
    // QORV_TEST_DEBUG_LOG=1 shows the library's debug lines when a scenario needs explaining.
    if (std::getenv("QORV_TEST_DEBUG_LOG") != nullptr) spdlog::set_level(spdlog::level::debug);
    SetPlugInSleepFunction([this](DWORD ms) { sleeps_.push_back(ms); if (on_sleep_) on_sleep_(ms); });
  }
  ~RequestRoadTest() override { SetPlugInSleepFunction(nullptr); }

  // The hand-over text of the entry point: "/" "priv-admin" and the caller's parameters.
  std::int32_t Run(const std::wstring& parameters) {
    app_ = std::make_unique<CPlugInInstallLibApp>(*trust_);
    return app_->RunInstallPlugIns(L"/priv-admin" + parameters);
  }
  // A later process on the same machine: a new application object and trust manager.
  std::int32_t RunAgain(const std::wstring& parameters) {
    app_.reset();
    trust_ = std::make_unique<CTrustVarMgr>();
    return Run(parameters);
  }

  // The VSTO installer's removal takes the add-in's uninstall entry away; the script cannot reach
  // the registry, so the test does it at the next pause after the removal was recorded.
  void RemoveEntryOnceUninstalled(const std::string& app) {
    on_sleep_ = [this, app](DWORD) {
      for (const ProgramCall& call : machine_.calls_of(Program::VstoInstaller)) {
        if (!call.args.empty() && call.args[0] == "/Uninstall" && call.args.size() > 1 &&
            call.args[1].find("\\" + app + "\\") != std::string::npos) {
          machine_.unregister_office_addin(L"VazuDuderUzaz" + std::wstring(app.begin(), app.end()) + L"Addin");
        }
      }
    };
  }

  bool Exists(const std::string& windows_path) const { return std::filesystem::exists(machine_.linux_path(windows_path)); }

  qorv::test::PluginMachine machine_;
  std::unique_ptr<CTrustVarMgr> trust_ = std::make_unique<CTrustVarMgr>();
  std::unique_ptr<CPlugInInstallLibApp> app_;
  std::vector<DWORD> sleeps_;
  std::function<void(DWORD)> on_sleep_;
};

}  // namespace plugin_test
