// The brand look-up against a local brand end point, over HTTPS and plain HTTP, directly and through a proxy.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <chrono>

#include "test_support/https_test_server.h"
#include "test_support/temp_machine_root.h"
#include "configuration/application.h"

namespace qorv::configuration::application {
namespace {

using namespace std::chrono_literals;

class Brand : public ::testing::Test {
 protected:
  // server_ is a member, so it is already constructed here and its address can go into the
  // variable that redirects the look-up.
  void SetUp() override { ::setenv("QORV_BRAND_ENDPOINT", server_.http_url("/brand").c_str(), 1); }
  void TearDown() override { ::unsetenv("QORV_BRAND_ENDPOINT"); }
  test::TempMachineRoot root_;
  test::HttpsTestServer server_{{.plain_http = true}};
};

// The product's end point is HTTPS, and a verified HTTPS answer is taken.
TEST_F(Brand, EndPointIsHttps) {
  ::unsetenv("QORV_BRAND_ENDPOINT");
  // Checked while the override is unset, so this is the address used by default. The test then
  // points the variable at the local HTTPS server, and TearDown clears it again.
  EXPECT_EQ(brand_endpoint().rfind("https://", 0), 0u) << brand_endpoint();
  server_.trust_in(root_.path());
  server_.set_routes({{"/brand", {{"status", 200}, {"body", "Secure"}}}});
  ::setenv("QORV_BRAND_ENDPOINT", server_.url("/brand").c_str(), 1);
  EXPECT_EQ(current_brand(), "Secure");
}

TEST_F(Brand, AnswersOfTheEndPoint) {
  // Accepted answers come back unchanged, the empty one included; the others give the default
  // brand. The length limit shows at its boundary: 64 characters pass, 65 do not. The 404 and 500
  // rows carry a well-formed "Acme", so the status alone causes their rejection.
  struct Case {
    const char* what;
    nlohmann::json route;
    std::string brand;
  } cases[] = {
      {"a brand", {{"status", 200}, {"body", "Acme Peripherals-2.0_x"}}, "Acme Peripherals-2.0_x"},
      {"an empty body", {{"status", 200}, {"body", ""}}, ""},
      {"64 characters", {{"status", 200}, {"body", std::string(64, 'b')}}, std::string(64, 'b')},
      {"65 characters", {{"status", 200}, {"body", std::string(65, 'b')}}, "Quorvex"},
      {"a path", {{"status", 200}, {"body", "..\\..\\Windows"}}, "Quorvex"},
      {"a command", {{"status", 200}, {"body", "x\" & calc"}}, "Quorvex"},
      {"a line break", {{"status", 200}, {"body", "Acme\n"}}, "Quorvex"},
      {"not found", {{"status", 404}, {"body", "Acme"}}, "Quorvex"},
      {"a server error", {{"status", 500}, {"body", "Acme"}}, "Quorvex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.set_routes({{"/brand", c.route}});
    EXPECT_EQ(current_brand(), c.brand);
  }
}

TEST_F(Brand, MissingOrStalledEndPointGivesTheDefaultBrand) {
  // The answer would come only after 8000 ms. The look-up has to give up before that, and the 7900
  // ms bound below tells a timeout from a wait for the full delay.
  server_.set_routes({{"/brand", {{"status", 200}, {"delay_ms", 8000}, {"body", "Late"}}}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(current_brand(), "Quorvex");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 7900ms);
  ::setenv("QORV_BRAND_ENDPOINT", "http://127.0.0.1:1/brand", 1);
  EXPECT_EQ(current_brand(), "Quorvex");
}

// The user's proxy carries the request: the end point's own host does not exist, the proxy (the
// test server, which serves absolute request targets by their path) answers.
TEST_F(Brand, RequestGoesThroughTheUsersProxy) {
  server_.set_routes({{"/brand", {{"status", 200}, {"body", "Proxied"}}}});
  ::setenv("QORV_BRAND_ENDPOINT", "http://brand.invalid/brand", 1);
  HKEY key = nullptr;
  // ASSERT stops the test on failure, as the writes below need an open key.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring proxy = L"127.0.0.1:" + std::to_wstring(server_.http_port());
  RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(proxy.c_str()),
                 static_cast<DWORD>((proxy.size() + 1) * sizeof(WCHAR)));
  DWORD one = 1;
  RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
  RegCloseKey(key);
  EXPECT_EQ(current_brand(), "Proxied");
  // Shows that the request arrived at the test server, although the address looked up names
  // another host.
  ASSERT_FALSE(server_.requests("/brand").empty());
}

}  // namespace
}  // namespace qorv::configuration::application
