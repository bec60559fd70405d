// The downloader's default proxy manager answers what proxy discovery finds for the URL.

#include <gtest/gtest.h>
#include <windows.h>

#include "qorv_downloader/Downloader.h"
#include "test_support/temp_machine_root.h"

namespace qorv::downloader {
namespace {

// Checks which proxy is answered for a URL before and after proxy settings are written to the
// current user's registry key. The manager is created before the settings exist, so its later
// answers must come from a look at the moment of the call and not from a value kept since
// construction.
void set_user_proxy(const std::wstring& proxy, const std::wstring& bypass) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  auto put = [&](const wchar_t* name, const std::wstring& value) {
    // The size is in bytes and includes the terminating null: "*.local" has 7 characters and is
    // stored as 16 bytes.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  };
  put(L"ProxyServer", proxy);
  put(L"ProxyOverride", bypass);
  DWORD one = 1;
  RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
  RegCloseKey(key);
}

TEST(SystemProxyManager, AnswersTheDiscoveredProxyForTheUrl) {
  test::TempMachineRoot root;
  SystemProxyManager manager;
  EXPECT_EQ(manager.getProxy("https://updates.example.test/a"), "") << "no settings: direct";
  set_user_proxy(L"http=plain.proxy:8080;https=secure.proxy:3128", L"*.local");
  // The entry is picked by the URL's scheme, and its prefix "https=" is not part of the answer.
  EXPECT_EQ(manager.getProxy("https://updates.example.test/a"), "secure.proxy:3128");
  EXPECT_EQ(manager.getProxy("http://updates.example.test/a"), "plain.proxy:8080");
  EXPECT_EQ(manager.getProxy("https://box.local/a"), "") << "a bypassed host goes direct";
}

}  // namespace
}  // namespace qorv::downloader
