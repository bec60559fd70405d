/*
 * Checks which proxy is chosen for a URL, with the settings written to the registry of a temporary
 * machine root. An interactive process uses its own user's Internet Settings. A service uses those
 * of the console user and, with nobody there, the machine's WinHTTP default. The service test
 * switches between these cases by saving changed machine info, so each save has to come before the
 * lookup that depends on it.
 */
#include "qorv_platform/proxy_settings_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "test_support/log_capture.h"
#include "test_support/temp_machine_root.h"
#include "winapi/machine_root.h"

namespace {

using namespace qorv::platform;

std::vector<std::string> texts(const std::vector<ProxyEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.address);
  return out;
}

void write_proxy(HKEY root, const std::wstring& path, const std::wstring& proxy) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  // The size of a REG_SZ value is in bytes and includes the terminator, hence the added 1.
  RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(proxy.c_str()),
                 static_cast<DWORD>((proxy.size() + 1) * sizeof(WCHAR)));
  DWORD one = 1;
  RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
  RegCloseKey(key);
}

const wchar_t* const kSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Builds the binary value by hand: 12 header bytes, a 4-byte length, the proxy text without
// terminator, then 4 zero bytes. "machine.example:8080" has 20 characters, which gives 12 + 4 + 20
// + 4 = 40 bytes.
void write_machine_default(const std::string& proxy) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                            L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::string blob(12, '\0');
  blob[0] = 0x28;
  blob[8] = 3;
  const auto length = static_cast<uint32_t>(proxy.size());
  blob.append(reinterpret_cast<const char*>(&length), 4);
  blob += proxy;
  blob.append(4, '\0');
  RegSetValueExW(key, L"WinHttpSettings", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                 static_cast<DWORD>(blob.size()));
  RegCloseKey(key);
}

TEST(ProxySettingsPlatform, InteractiveProcessReadsItsOwnSettings) {
  qorv::test::TempMachineRoot root;
  qorv::test::LogCapture log;
  EXPECT_FALSE(isCurrentProcessNonInteractive());
  write_proxy(HKEY_CURRENT_USER, kSettings, L"http=p:80;https=q:443");
  // One setting can hold a proxy per scheme; the scheme of the URL picks the entry.
  EXPECT_EQ(texts(retrieveProxyConfigurations("https://www.example.com/")), std::vector<std::string>{"q:443"});
  EXPECT_EQ(texts(retrieveProxyConfigurations("http://www.example.com/")), std::vector<std::string>{"p:80"});
}

TEST(ProxySettingsPlatform, ServiceImpersonatesTheConsoleUserOrFallsBackToTheMachineDefault) {
  qorv::test::TempMachineRoot root;
  auto info = qorv::winapi::load_machine_info();
  // Taken while the console still has a user, because console_account() is dereferenced without a
  // check.
  const std::wstring console_sid = info.console_account()->sid;
  info.process_user = L"SYSTEM";
  info.process_session = 0;
  info.service = true;
  qorv::winapi::save_machine_info(info);
  ASSERT_TRUE(isCurrentProcessNonInteractive());
  // Written under the user's SID, since the process now runs as SYSTEM and HKEY_CURRENT_USER would
  // not name this user's settings. The machine default is written as well, so the first result
  // shows that the user's proxy goes first.
  write_proxy(HKEY_USERS, console_sid + L"\\" + kSettings, L"user.example:3128");
  write_machine_default("machine.example:8080");
  qorv::test::LogCapture log;
  EXPECT_EQ(texts(retrieveProxyConfigurations("http://www.example.com/")), std::vector<std::string>{"user.example:3128"});
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));  // the caller is not impersonating

  // Nobody on the console: the machine's default WinHTTP proxy.
  info.console_user.clear();
  // The user's proxy is still in the registry, so the changed answer comes from the empty console
  // alone.
  qorv::winapi::save_machine_info(info);
  EXPECT_EQ(texts(retrieveProxyConfigurations("http://www.example.com/")),
            std::vector<std::string>{"machine.example:8080"});
}

}  // namespace
