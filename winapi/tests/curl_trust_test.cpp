// The HTTPS trust that every libcurl handle of the process gets: decoded once, yet every change of
// trust/Root or of the machine root reaches the next connection.
#include "winapi/curl_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "test_support/https_test_server.h"
#include "test_support/temp_machine_root.h"

namespace {

namespace stdfs = std::filesystem;

size_t keep(char* data, size_t size, size_t count, void* text) {
  static_cast<std::string*>(text)->append(data, size * count);
  return size * count;
}

CURLcode fetch(const std::string& url) {
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  qorv::winapi::apply_https_trust(easy);
  const CURLcode result = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return result;
}

// A store is kept only once its sources are older than the span in which a change could leave
// their times as they were; passing it makes the next connection use the kept store.
void let_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

TEST(CurlTrust, ChangesOfTrustRootAndOfTheMachineRootReachTheNextConnection) {
  ASSERT_TRUE(qorv::winapi::ensure_curl_initialized());
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  server.set_routes({{"/a", {{"status", 200}, {"body", "a"}}}});
  const std::string url = server.url("/a");

  EXPECT_EQ(fetch(url), CURLE_PEER_FAILED_VERIFICATION);  // the test CA is nobody's yet
  server.trust_in(root.path());
  EXPECT_EQ(fetch(url), CURLE_OK);
  let_settle();
  EXPECT_EQ(fetch(url), CURLE_OK);
  EXPECT_EQ(fetch(url), CURLE_OK);  // the kept store

  // Removed after the store was kept: no longer trusted; added again: trusted at once.
  const stdfs::path folder = root.path() / "trust" / "Root";
  stdfs::path saved = root.path() / "ca.saved";
  for (const auto& entry : stdfs::directory_iterator(folder)) stdfs::rename(entry.path(), saved);
  EXPECT_EQ(fetch(url), CURLE_PEER_FAILED_VERIFICATION);
  let_settle();
  EXPECT_EQ(fetch(url), CURLE_PEER_FAILED_VERIFICATION);
  stdfs::copy_file(saved, folder / "again.pem");
  EXPECT_EQ(fetch(url), CURLE_OK);
  let_settle();
  EXPECT_EQ(fetch(url), CURLE_OK);

  // Another machine root has its own trust, and the first one's comes back with it.
  {
    qorv::test::TempMachineRoot other;
    EXPECT_EQ(fetch(url), CURLE_PEER_FAILED_VERIFICATION);
    let_settle();
    EXPECT_EQ(fetch(url), CURLE_PEER_FAILED_VERIFICATION);
  }
  EXPECT_EQ(fetch(url), CURLE_OK);
}

}  // namespace
