// libcurl as the programs reach it: not linked, but loaded on first use behind entry points of the
// same names, which must hand every kind of argument on unchanged.
#include <gtest/gtest.h>

#include <string>

#include "test_support/https_test_server.h"
#include "test_support/temp_machine_root.h"
#include "winapi/curl_support.h"

namespace {

size_t keep(char* data, size_t size, size_t count, void* text) {
  static_cast<std::string*>(text)->append(data, size * count);
  return size * count;
}

TEST(CurlLibrary, EveryKindOfOptionAndAnswerPassesThroughTheLoadedLibrary) {
  qorv::winapi::start_loading_curl();  // the first call below waits for this load
  ASSERT_TRUE(qorv::winapi::ensure_curl_initialized());
  EXPECT_EQ(qorv::winapi::curl_load_error(), "");
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server;
  server.trust_in(root.path());
  server.set_routes({{"/ten", {{"status", 200}, {"body", "0123456789"}}}});

  // The size cap is the one option of curl_off_t; the body of ten bytes passes a cap of ten only.
  struct size_case {
    curl_off_t cap;
    CURLcode result;
  };
  for (const size_case c : {size_case{0, CURLE_OK}, size_case{10, CURLE_OK}, size_case{9, CURLE_FILESIZE_EXCEEDED}}) {
    SCOPED_TRACE(c.cap);
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    std::string body;
    int mark = 0;
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, server.url("/ten").c_str()), CURLE_OK);     // text
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PROXY, ""), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), CURLE_OK);                        // long
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep), CURLE_OK);                // function
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body), CURLE_OK);                    // pointer
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PRIVATE, &mark), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, c.cap), CURLE_OK);            // curl_off_t
    const qorv::winapi::https_trust trust(easy, server.url("/ten"));
    EXPECT_EQ(curl_easy_perform(easy), c.result);

    long status = 0;
    curl_off_t size = -1;
    void* mark_back = nullptr;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_PRIVATE, &mark_back), CURLE_OK);
    EXPECT_EQ(mark_back, &mark);
    if (c.result == CURLE_OK) {
      EXPECT_EQ(status, 200);
      EXPECT_EQ(size, 10);
      EXPECT_EQ(body, "0123456789");
    } else {
      EXPECT_EQ(body, "");
    }
    curl_easy_cleanup(easy);
  }
  EXPECT_STREQ(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED), "Maximum file size exceeded");
}

// Every entry point the library was loaded for answers through it: the multi interface, URLs,
// lists, the pause and the library's own memory, none of which the transfer above calls.
TEST(CurlLibrary, EveryEntryPointIsTheLoadedLibrarys) {
  ASSERT_TRUE(qorv::winapi::ensure_curl_initialized());
  CURLU* url = curl_url();
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(curl_url_set(url, CURLUPART_URL, "https://host.example:8443/a/b?c", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "host.example");
  curl_free(host);
  curl_url_cleanup(url);

  curl_slist* list = curl_slist_append(nullptr, "X-A: v");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "X-A: v");
  curl_slist_free_all(list);

  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  // libcurl's own answer for a handle with no transfer yet.
  EXPECT_EQ(curl_easy_pause(easy, CURLPAUSE_CONT), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_multi_add_handle(multi, easy), CURLM_OK);
  int running = -1;
  EXPECT_EQ(curl_multi_wakeup(multi), CURLM_OK);
  EXPECT_EQ(curl_multi_poll(multi, nullptr, 0, 0, nullptr), CURLM_OK);
  EXPECT_EQ(curl_multi_perform(multi, &running), CURLM_OK);
  int queued = -1;
  curl_multi_info_read(multi, &queued);
  EXPECT_GE(queued, 0);
  EXPECT_EQ(curl_multi_remove_handle(multi, easy), CURLM_OK);
  curl_easy_cleanup(easy);
  EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
}

}  // namespace

namespace {

// The line judge every header list passes: a token name, ':' or ';', and printable ASCII after it,
// whatever byte stands first after the separator.
TEST(CurlLibrary, AHeaderLineIsSentOnlyAsOneHeaderAsItStands) {
  const struct {
    std::string line;
    bool sendable;
  } cases[] = {
      {"X-A: v", true},      {"X-A:v", true},       {"X-A:", true},          {"X-A;", true},
      {"X-A:\x7Fv", false},  {"X-A:\x1Fv", false},  {"X-A;\x80", false},     {"X-A: v\r\nX-B: w", false},
      {"X-A", false},        {": v", false},        {"X A: v", false},       {"X-\xFF: v", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qorv::winapi::is_sendable_header_line(c.line), c.sendable) << c.line;
}

}  // namespace

namespace {

// A proxy with a path is a local socket to libcurl (connected by name, links followed): each proxy
// option refuses one, and the setter hands on every proxy reached over the network.
TEST(CurlLibrary, AProxyIsTakenOnlyWhenItIsReachedOverTheNetwork) {
  const struct {
    const char* proxy;
    bool taken;
  } cases[] = {
      {"", true},
      {"proxy.example:3128", true},
      {"http://proxy.example:3128", true},
      {"http://proxy.example:3128/", true},
      {"socks5h://127.0.0.1:1080", true},
      {"socks5h://localhost/tmp/her.sock", false},
      {"socks5://localhost/run/x", false},
      {"localhost/tmp/her.sock", false},
      {"http://proxy.example:3128/a", false},
      {"/x", false},
      {"socks5h:///s", false},
  };
  ASSERT_TRUE(qorv::winapi::ensure_curl_initialized());
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(qorv::winapi::is_network_proxy(c.proxy), c.taken);
    const CURLcode expected = c.taken ? CURLE_OK : CURLE_BAD_FUNCTION_ARGUMENT;
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PROXY, c.proxy), expected);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PRE_PROXY, c.proxy), expected);
  }
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PROXY, static_cast<const char*>(nullptr)), CURLE_OK);
  curl_easy_cleanup(easy);
}

}  // namespace
