// Both back ends against the scripted HTTPS test server on 127.0.0.1: one table of routes, the
// result codes of each back end, bodies checked with cmp and against what curl fetches.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <csignal>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "qorv_downloader/CurlDownloadQuery.h"
#include "qorv_downloader/DownloadJob.h"
#include "qorv_downloader/Downloader.h"
#include "qorv_downloader/WinApiDownloadQuery.h"
#include "winapi/curl_support.h"
#include "test_support/command.h"
#include "qorv_util/http_client.h"
#include "test_support/https_test_server.h"
#include "test_support/temp_machine_root.h"

namespace qorv::downloader {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using nlohmann::json;

class WaitingJob : public DownloadJob {
 public:
  using DownloadJob::DownloadJob;
  void onDownloadCompleted(std::uint8_t result) override {
    std::lock_guard lock(mutex_);
    completed_.push_back(result);
    cv_.notify_all();
  }
  std::vector<std::uint8_t> completions(size_t n = 1, std::chrono::milliseconds timeout = qorv::test::hung_bound()) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return completed_.size() >= n; });
    return completed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> completed_;
};

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

DownloadJobSettings quick() {
  DownloadJobSettings s;
  s.retryDelays = {0};
  s.maxRetries = 0;
  s.retryTickMs = 0;
  s.progressPeriodMs = 50;
  s.lowSpeedTimeS = 1;  // the trickle route stays below 20 bytes per second
  s.connectTimeoutMs = 10000;
  s.winHttpConnectTimeoutMs = 10000;
  return s;
}

// quick() with three retries, a millisecond apart.
DownloadJobSettings withRetries() {
  DownloadJobSettings s = quick();
  s.maxRetries = 3;
  s.retryDelays = {1};
  s.retryTickMs = 1;
  return s;
}

bool sameFiles(const std::filesystem::path& a, const std::filesystem::path& b) {
  return qorv::test::run_command({"cmp", "-s", a.string(), b.string()}).exit_code == 0;
}

class BackendsTest : public ::testing::Test {
 protected:
  qorv::test::TempMachineRoot root;
  qorv::test::HttpsTestServer server{{.plain_http = true}};
  qorv::test::TempDir out;
  std::filesystem::path large, medium;

  void SetUp() override {
    server.trust_in(root.path());
    large = server.folder() / "large.bin";
    medium = server.folder() / "medium.bin";
    std::mt19937_64 rng(17);
    std::string data(6 * 1024 * 1024 + 123, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    qorv::test::write_file(large.string(), data);
    qorv::test::write_file(medium.string(), data.substr(0, 300000));
    server.set_routes({
        {"/len", {{"body", "hello world\n"}}},
        {"/chunked", {{"body_file", medium.string()}, {"framing", "chunked"}}},
        {"/large", {{"body_file", large.string()}}},
        {"/partial", {{"status", 206}, {"body", "part"}, {"headers", {{"Content-Range", "bytes 0-3/10"}}}}},
        {"/moved", {{"status", 301}, {"location", "{https}/len"}}},
        {"/to-http", {{"status", 301}, {"location", "{http}/len"}}},
        {"/forbidden", {{"status", 403}, {"body", "no"}}},
        {"/missing", {{"status", 404}, {"body", "not here"}}},
        {"/error", {{"status", 500}, {"body", "server error page"}}},
        {"/teapot", {{"status", 418}, {"body", "client error"}}},
        {"/short", {{"body", std::string(1000, 's')}, {"content_length", 5000}}},
        {"/reset", {{"body_file", medium.string()}, {"reset_after", 20000}}},
        {"/trickle", {{"body", std::string(40, 't')}, {"trickle", {{"bytes", 1}, {"interval_ms", 100}}}}},
        {"/slow", {{"body", std::string(2000, 'w')}, {"trickle", {{"bytes", 1}, {"interval_ms", 50}}}}},
        // Ten bytes, then nothing for ten minutes.
        {"/stall", {{"body", std::string(20, 'z')}, {"trickle", {{"bytes", 10}, {"interval_ms", 600000}}}}},
        {"/echo", {{"echo_headers", true}}},
        // 25 bytes a second: above the speed floor, but 80 s for the whole body.
        {"/steady", {{"body", std::string(2000, 'a')}, {"trickle", {{"bytes", 5}, {"interval_ms", 200}}}}},
        // The same pace for 125 bytes: about 5 s.
        {"/steady-short", {{"body", std::string(125, 'b')}, {"trickle", {{"bytes", 5}, {"interval_ms", 200}}}}},
        {"/loop", {{"status", 302}, {"location", "{https}/loop"}}},
        {"/off-host", {{"status", 302}, {"location", "https://localhost:" + std::to_string(server.https_port()) + "/landing"}}},
        {"/landing", {{"body", "landed"}}},
    });
  }

  // One attempt of one back end into a file; returns the result code.
  std::uint8_t attempt(DownloadQueryFactory& factory, const std::string& url, const std::filesystem::path& file,
                       const DownloadJob::Headers& headers = {}) {
    auto job = std::make_shared<WaitingJob>(quick());
    job->setFilePath(file.string());
    job->setHeaders(headers);
    job->resetDataWritten();
    auto query = factory.createQuery(url, "", headers);
    return query->executeDownload(job);
  }
};

TEST_F(BackendsTest, OneTableOfRoutesForBothBackEnds) {
  struct Case {
    std::string url;
    std::uint8_t curl;
    std::uint8_t winHttp;
    std::string served;  // the file the body must equal, or empty
  };
  const std::string len = (server.folder() / "len.txt").string();
  qorv::test::write_file(len, "hello world\n");
  const std::vector<Case> cases = {
      {server.url("/len"), Success, Success, len},
      {server.url("/chunked"), Success, Success, medium.string()},
      {server.url("/large"), Success, Success, large.string()},
      // A part of a document that was not asked for is no document.
      {server.url("/partial"), GenericFailure, GenericFailure, ""},
      {server.url("/moved"), Success, Success, len},
      {server.url("/len?x=1&y=2"), Success, Success, len},
      // HTTPS only, on the URL's own host and port also after redirects, at most 10 of them:
      // refused at once on both back ends.
      {server.url("/to-http"), InvalidUrl, InvalidUrl, ""},
      {server.http_url("/len"), InvalidUrl, InvalidUrl, ""},
      {server.url("/off-host"), InvalidUrl, InvalidUrl, ""},
      {server.url("/loop"), InvalidUrl, InvalidUrl, ""},
      {server.url("/forbidden"), Forbidden, Forbidden, ""},
      {server.url("/missing"), NotFound, NotFound, ""},
      {server.url("/error"), GenericFailure, GenericFailure, ""},
      {server.url("/teapot"), HttpClientError, HttpClientError, ""},
      {server.url("/short"), PartialFile, ConnectionError, ""},
      {server.url("/reset"), GenericFailure, ConnectionError, ""},
      // Both give up below 20 bytes per second.
      {server.url("/trickle"), Timeout, Timeout, ""},
      {"https://127.0.0.1:" + std::to_string(closedPort()) + "/x", ConnectionError, CannotConnect, ""},
      {"file:///etc/hostname", InvalidUrl, InvalidUrl, ""},
  };
  CurlDownloadQueryFactory curl;
  WinApiDownloadQueryFactory winHttp;
  int n = 0;
  const auto loopsBefore = server.requests("/loop").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto curlFile = out.path() / ("curl" + std::to_string(n));
    const auto winFile = out.path() / ("winhttp" + std::to_string(n++));
    EXPECT_EQ(int(attempt(curl, c.url, curlFile)), int(c.curl));
    EXPECT_EQ(int(attempt(winHttp, c.url, winFile)), int(c.winHttp));
    if (!c.served.empty()) {
      if (c.curl == Success) {
        EXPECT_TRUE(sameFiles(curlFile, c.served));
      }
      if (c.winHttp == Success) {
        EXPECT_TRUE(sameFiles(winFile, c.served));
      }
    }
  }
  // Nothing reached the other host; the loop was left after 10 redirects by each back end.
  EXPECT_TRUE(server.requests("/landing").empty());
  EXPECT_EQ(server.requests("/loop").size() - loopsBefore, 22u);
}

// The limit and the speed floor count from the attempt's start, so a slow handshake (a
// sanitizer's build on a loaded machine took 7 s for one) or a stalled server may end an attempt
// before the body moves, by either: an attempt that ended before its limit, or with no more than
// the floor's worth of the body, is tried again with twice the limit and twice the floor's window,
// up to 32 s. The test needs one that moved above the floor and ended at its limit, not after the
// whole body.
TEST_F(BackendsTest, ATrickleAboveTheSpeedFloorEndsAtTheTransferLimit) {
  CurlDownloadQueryFactory curl;
  WinApiDownloadQueryFactory winHttp;
  for (DownloadQueryFactory* factory : std::initializer_list<DownloadQueryFactory*>{&curl, &winHttp}) {
    bool atTheLimit = false;
    for (std::int64_t limit = 2; limit <= 32 && !atTheLimit; limit *= 2) {
      SCOPED_TRACE(limit);
      auto s = quick();
      s.transferTimeoutS = limit;
      s.lowSpeedTimeS = limit / 2;
      auto job = std::make_shared<WaitingJob>(s);
      job->useMemoryBuffer();
      job->resetDataWritten();
      const auto begin = std::chrono::steady_clock::now();
      const std::uint8_t result = factory->createQuery(server.url("/steady"), "", {})->executeDownload(job);
      const auto took = std::chrono::steady_clock::now() - begin;
      const std::size_t moved = job->getData().size();
      ASSERT_EQ(int(result), int(Timeout)) << moved << " bytes";
      EXPECT_LT(moved, 2000u);  // the body takes 80 s
      EXPECT_LT(took, std::chrono::seconds(limit) + 30s);
      atTheLimit = took >= std::chrono::seconds(limit) - 100ms && moved > 20;
    }
    EXPECT_TRUE(atTheLimit) << "every attempt ended before its limit or before the body moved";
  }
}

// A large depot's deadline (its size at the speed floor) passes the longest limit libcurl takes in
// seconds, about 24.8 days; libcurl refuses such a limit and keeps the one it had. One handle is
// used twice: a 2 s limit first, then one past libcurl's, which must replace it.
TEST_F(BackendsTest, ADeadlineLongerThanLibcurlTakesReplacesTheLastOne) {
  CurlDownloadQuery query(server.url("/steady-short"), "", {});
  for (const std::int64_t seconds : {std::int64_t{2}, std::int64_t{INT_MAX / 1000 + 1}, std::int64_t{1} << 40}) {
    SCOPED_TRACE(seconds);
    auto s = quick();
    s.transferTimeoutS = seconds;
    auto job = std::make_shared<WaitingJob>(s);
    job->useMemoryBuffer();
    job->resetDataWritten();
    EXPECT_EQ(int(query.executeDownload(job)), int(seconds == 2 ? Timeout : Success));
    if (seconds != 2) {
      EXPECT_EQ(job->getData().size(), 125u);
    }
  }
}

TEST_F(BackendsTest, AnUntrustedCertificateIsFinalAndNamed) {
  qorv::test::HttpsTestServer stranger;  // its authority is not in the machine's trust
  stranger.set_routes({{"/len", {{"body", "hello"}}}});
  for (std::int32_t backend : {Curl, WinApi}) {
    SCOPED_TRACE(backend);
    auto downloader = makeDownloader({.backends = {backend}}, true);
    auto job = std::make_shared<WaitingJob>(withRetries());
    job->setUrl(stranger.url("/len"));
    downloader->enqueueMemoryDownload(job);
    EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{TlsFailure});
    EXPECT_EQ(job->retryCount(), 0u);
  }
  EXPECT_TRUE(stranger.requests("/len").empty());
  EXPECT_STREQ(describeResult(TlsFailure), "TLS certificate not trusted");
}

TEST_F(BackendsTest, AProxyThatRefusesTheTunnelIsNamedAsSuch) {
  // The test server's plain HTTP side answers CONNECT with 501.
  CurlDownloadQueryFactory curl;
  WinApiDownloadQueryFactory winapi;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server.http_port());
  for (DownloadQueryFactory* factory : std::initializer_list<DownloadQueryFactory*>{&curl, &winapi}) {
    auto job = std::make_shared<WaitingJob>(quick());
    job->useMemoryBuffer();
    job->resetDataWritten();
    EXPECT_EQ(int(factory->createQuery(server.url("/len"), proxy, {})->executeDownload(job)), int(ProxyRefused));
  }
  EXPECT_FALSE(isRetryable(ProxyRefused));
}

TEST_F(BackendsTest, DownloadsEqualWhatCurlFetches) {
  auto downloader = makeDownloader({.backends = {Curl, WinApi}}, true);
  for (const char* path : {"/large", "/chunked", "/moved"}) {
    SCOPED_TRACE(path);
    const auto reference = out.path() / "reference";
    const auto result = qorv::test::run_command({"curl", "-sS", "-L", "--fail", "--cacert",
                                                 server.ca_certificate().string(), "-o", reference.string(),
                                                 server.url(path)});
    ASSERT_EQ(result.exit_code, 0);
    for (std::int32_t backend : {Curl, WinApi}) {
      auto only = makeDownloader({.backends = {backend}}, true);
      auto job = std::make_shared<WaitingJob>(quick());
      job->setUrl(server.url(path));
      only->enqueueFileDownload(job);  // into a temporary file of its own
      ASSERT_EQ(job->completions(), std::vector<std::uint8_t>{Success}) << backend;
      // The job's path is in the Windows form of the temporary folder (Z: is the Linux root).
      std::string linux = job->getFilePath().substr(2);
      std::replace(linux.begin(), linux.end(), '\\', '/');
      EXPECT_TRUE(sameFiles(linux, reference)) << backend << " " << job->getFilePath();
      std::uint64_t done = 0, total = 0;
      job->getProgress(done, total);
      EXPECT_EQ(total, std::filesystem::file_size(reference));
    }
  }
}

TEST_F(BackendsTest, HeadersAndUserAgentReachTheServer) {
  for (std::int32_t backend : {Curl, WinApi}) {
    auto downloader = makeDownloader({.backends = {backend}}, true);
    auto job = std::make_shared<WaitingJob>(quick());
    job->setUrl(server.url("/echo"));
    job->setHeaders({{"X-Qorv-Test", "value 1"}});
    downloader->enqueueMemoryDownload(job);
    ASSERT_EQ(job->completions(), std::vector<std::uint8_t>{Success});
    const auto echoed = json::parse(job->getData());
    EXPECT_EQ(echoed["X-Qorv-Test"], "value 1") << backend;
    EXPECT_EQ(echoed["User-Agent"], "ZoltDownloader/1.0") << backend;
  }
}

// Every builder of request header lines (the two back ends and the small HTTP client) sends a
// header only when its name is a token and its value printable ASCII: one request per builder
// carries a header for each of the 256 bytes in its value and a few with a byte in the name, and the
// server sees exactly the printable ones, unchanged.
TEST_F(BackendsTest, HeadersReachTheServerOnlyAsPrintableAsciiOnBothBackEnds) {
  std::map<std::string, std::string> headers;
  auto name_of = [](int byte) {
    static const char* hex = "0123456789abcdef";
    return std::string("X-B-") + hex[byte >> 4] + hex[byte & 15];
  };
  for (int byte = 0; byte < 256; ++byte) headers[name_of(byte)] = std::string("a") + static_cast<char>(byte) + "z";
  const std::vector<std::string> bad_names = {"X-N\x80", "X-N\r\nX-Injected", "X N", "X-N:", std::string("X-N\0", 4), ""};
  for (const auto& name : bad_names) headers[name] = "v";
  auto expect_printable_only = [&](const std::string& body, const std::string& who) {
    const auto echoed = json::parse(body);
    for (int byte = 0; byte < 256; ++byte) {
      const bool printable = byte >= 0x20 && byte <= 0x7E;
      const auto found = echoed.find(name_of(byte));
      ASSERT_EQ(found != echoed.end(), printable) << who << " byte " << byte;
      // A trailing or leading space of a value is the server's to strip; here it is inside.
      if (printable) {
        EXPECT_EQ(*found, std::string("a") + static_cast<char>(byte) + "z") << who << " byte " << byte;
      }
    }
    for (const auto& [name, value] : echoed.items()) {
      EXPECT_NE(name.rfind("X-N", 0), 0u) << who << ": " << name;
      EXPECT_NE(name, "X-Injected") << who;
    }
  };
  const DownloadJob::Headers job_headers(headers.begin(), headers.end());
  for (std::int32_t backend : {Curl, WinApi}) {
    auto downloader = makeDownloader({.backends = {backend}}, true);
    auto job = std::make_shared<WaitingJob>(quick());
    job->setUrl(server.url("/echo"));
    job->setHeaders(job_headers);
    downloader->enqueueMemoryDownload(job);
    ASSERT_EQ(job->completions(), std::vector<std::uint8_t>{Success});
    expect_printable_only(job->getData(), backend == Curl ? "libcurl" : "WinHTTP");
  }
  qorv::util::http::request request;
  request.url = server.url("/echo");
  request.headers = headers;
  const auto answer = qorv::util::http::get(request);
  ASSERT_EQ(answer.status, 200) << answer.error_text;
  expect_printable_only(answer.body, "http client");
}

// Every source of a request header in the code base, at the edges of printable ASCII: the
// downloader's two back ends and the small HTTP client (a header of the caller's), libcurl itself
// (a header list, the user agent, referer and cookie: the one place every header passes through)
// and the WinHTTP stand-in (headers added, headers sent, the session's agent). For each source and
// each byte, a value "a<byte>z" reaches the server unchanged when the byte is 0x20-0x7E and not at
// all otherwise: the header left out, or for headers handed to WinHTTP, the call refused
// (ERROR_INVALID_PARAMETER).
TEST_F(BackendsTest, EveryHeaderSourceSendsOnlyPrintableAscii) {
  const std::string url = server.url("/echo");
  const auto colon = url.rfind(':');
  const auto port = static_cast<INTERNET_PORT>(std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1)));
  const auto wide = [](const std::string& text) {
    std::wstring out;
    for (unsigned char c : text) out.push_back(static_cast<wchar_t>(c));
    return out;
  };
  // What the server saw: its echo of the request's headers, or null when no request came.
  const auto echoed = [](const std::string& body) { return json::parse(body, nullptr, false); };
  const auto by_job = [&](std::int32_t backend, const std::string& value) {
    auto downloader = makeDownloader({.backends = {backend}}, true);
    auto job = std::make_shared<WaitingJob>(quick());
    job->setUrl(url);
    job->setHeaders({{"X-Edge", value}});
    downloader->enqueueMemoryDownload(job);
    return job->completions() == std::vector<std::uint8_t>{Success} ? echoed(job->getData()) : json();
  };
  // `option` CURLOPT_HTTPHEADER sends the value in a header list, any other as that option's text.
  const auto by_curl = [&](const std::string& value, CURLoption option) {
    CURL* e = curl_easy_init();
    std::string body;
    const bool as_list = option == CURLOPT_HTTPHEADER;
    curl_slist* list = as_list ? curl_slist_append(nullptr, ("X-Edge: " + value).c_str()) : nullptr;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
      static_cast<std::string*>(out)->append(data, size * count);
      return size * count;
    });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    if (!as_list) curl_easy_setopt(e, option, value.c_str());
    if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    CURLcode rc;
    {
      const qorv::winapi::https_trust trust(e, url);
      rc = curl_easy_perform(e);
    }
    curl_easy_cleanup(e);
    curl_slist_free_all(list);
    return rc == CURLE_OK ? echoed(body) : json();
  };
  enum class winhttp_way { added, sent, agent };
  const auto by_winhttp = [&](const std::string& value, winhttp_way way) {
    const std::wstring line = L"X-Edge: " + wide(value);
    const std::wstring agent = way == winhttp_way::agent ? wide(value) : L"edge";
    HINTERNET session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET connection = WinHttpConnect(session, L"127.0.0.1", port, 0);
    HINTERNET request = WinHttpOpenRequest(connection, L"GET", L"/echo", nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    std::string body;
    json refused;  // the error of a call that refused the headers
    bool ok = request != nullptr;
    if (ok && way == winhttp_way::added) {
      ok = WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(-1), 0);
      if (!ok) refused = {{"refused", GetLastError()}};
    }
    if (ok) {
      ok = way == winhttp_way::sent ? WinHttpSendRequest(request, line.c_str(), static_cast<DWORD>(-1),
                                                         WINHTTP_NO_REQUEST_DATA, 0, 0, 0)
                                    : WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                                         WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
      if (!ok) refused = {{"refused", GetLastError()}};
      ok = ok && WinHttpReceiveResponse(request, nullptr);
      for (DWORD read = 1; ok && read > 0;) {
        char chunk[4096];
        ok = WinHttpReadData(request, chunk, sizeof chunk, &read);
        body.append(chunk, ok ? read : 0);
      }
    }
    for (HINTERNET h : {request, connection, session})
      if (h) WinHttpCloseHandle(h);
    return ok ? echoed(body) : refused;
  };
  struct source {
    const char* name;
    const char* header;  // where the value shows in the echo
    std::function<json(const std::string&)> send;
    bool refuses = false;  // a value outside printable ASCII fails the call
  };
  const std::vector<source> sources = {
      {"downloader, libcurl", "X-Edge", [&](const std::string& v) { return by_job(Curl, v); }},
      {"downloader, WinHTTP", "X-Edge", [&](const std::string& v) { return by_job(WinApi, v); }},
      {"http client", "X-Edge",
       [&](const std::string& v) {
         qorv::util::http::request request;
         request.url = url;
         request.headers = {{"X-Edge", v}};
         const auto answer = qorv::util::http::get(request);
         return answer.status == 200 ? echoed(answer.body) : json();
       }},
      {"libcurl header list", "X-Edge", [&](const std::string& v) { return by_curl(v, CURLOPT_HTTPHEADER); }},
      {"libcurl user agent", "User-Agent", [&](const std::string& v) { return by_curl(v, CURLOPT_USERAGENT); }},
      {"libcurl referer", "Referer", [&](const std::string& v) { return by_curl(v, CURLOPT_REFERER); }},
      {"libcurl cookie", "Cookie", [&](const std::string& v) { return by_curl(v, CURLOPT_COOKIE); }},
      {"WinHTTP added header", "X-Edge", [&](const std::string& v) { return by_winhttp(v, winhttp_way::added); }, true},
      {"WinHTTP sent header", "X-Edge", [&](const std::string& v) { return by_winhttp(v, winhttp_way::sent); }, true},
      {"WinHTTP agent", "User-Agent", [&](const std::string& v) { return by_winhttp(v, winhttp_way::agent); }},
  };
  for (const auto& s : sources) {
    for (const int byte : {0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF}) {
      const std::string value = std::string("a") + static_cast<char>(byte) + "z";
      const json seen = s.send(value);
      const bool printable = byte >= 0x20 && byte <= 0x7E;
      const std::string where = std::string(s.name) + ", byte " + std::to_string(byte);
      if (printable) {
        ASSERT_TRUE(seen.is_object()) << where << ": no request";
        EXPECT_EQ(seen.value(s.header, ""), value) << where << ": " << seen.dump();
      } else if (s.refuses) {
        EXPECT_EQ(seen.value("refused", 0u), static_cast<unsigned>(ERROR_INVALID_PARAMETER)) << where << ": " << seen.dump();
      } else if (seen.is_object()) {
        EXPECT_NE(seen.value(s.header, ""), value) << where;
        // Nothing outside printable ASCII reached the server in any header.
        for (const auto& [name, v] : seen.items()) {
          const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
          EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }))
              << where << ": " << name << " " << v.dump();
        }
      }
    }
  }
}

// Files of this process cannot grow past a few bytes while it lives, as on a full disk: a write
// past it fails (EFBIG, its signal ignored) and nothing outside the test's folder is touched.
class FullDisk {
 public:
  FullDisk() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit full = saved_;
    full.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &full);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

TEST_F(BackendsTest, AFullDiskGivesTheWriteErrorCode) {
  // libcurl: the disk-error code, not retried. WinHTTP reports a short write of a chunk.
  // The target exists before: a job that wrongly removed the file its owner named is seen once the
  // job is gone. (Each attempt makes the file anew, so the file is not the same one.)
  const auto full = out.path() / "full";
  qorv::test::write_file(full.string(), "");
  CurlDownloadQueryFactory curl;
  WinApiDownloadQueryFactory winHttp;
  auto downloader = makeDownloader({.backends = {Curl}}, true);
  auto job = std::make_shared<WaitingJob>(quick());
  job->setUrl(server.url("/len"));
  job->setFilePath(full.string());
  {
    FullDisk disk;
    EXPECT_EQ(int(attempt(curl, server.url("/large"), full)), int(WriteError));
    EXPECT_EQ(int(attempt(winHttp, server.url("/large"), full)), int(PartialFile));
    downloader->enqueueFileDownload(job);
    EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{WriteError});
  }
  EXPECT_EQ(server.requests("/len").size(), 1u);  // not retried
  downloader.reset();
  job.reset();
  EXPECT_TRUE(std::filesystem::is_regular_file(full)) << "a job removed the file its owner named";
}

// A file download claiming more than its folder has free is refused at once with its own code,
// before any request or write: on the free space the file system tells (nothing has 2^50 bytes
// free here), and on the free space a test gives in its place. A claim that fits goes on.
TEST_F(BackendsTest, AClaimLargerThanTheFreeSpaceIsRefusedBeforeWriting) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> free;
    std::uint64_t claim;
    std::uint8_t result;
  };
  const Case cases[] = {{"real", std::nullopt, std::uint64_t{1} << 50, NotEnoughSpace},
                        {"assumed", 11, 12, NotEnoughSpace},
                        {"fits", 12, 12, Success},
                        {"memory", 0, 12, Success}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool memory = std::string(c.name) == "memory";
    const std::size_t before = server.requests("/len").size();
    auto downloader = makeDownloader({.backends = {Curl, WinApi}}, true);
    auto s = withRetries();
    s.assumedFreeSpace = c.free;
    auto job = std::make_shared<WaitingJob>(s);
    const auto file = out.path() / (std::string("claim-") + c.name);
    job->setUrl(server.url("/len"));
    job->setExpectedSize(c.claim);
    if (memory) {
      downloader->enqueueMemoryDownload(job);
    } else {
      job->setFilePath(file.string());
      downloader->enqueueFileDownload(job);
    }
    EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{c.result});
    EXPECT_EQ(server.requests("/len").size() - before, c.result == Success ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(file), !memory && c.result == Success);
  }
  EXPECT_FALSE(isRetryable(NotEnoughSpace));
  EXPECT_STREQ(describeResult(NotEnoughSpace), "not enough free disk space");
}

TEST_F(BackendsTest, MemoryDownloadsAreCappedAndTheCapIsFinal) {
  for (std::int32_t backend : {Curl, WinApi}) {
    SCOPED_TRACE(backend);
    const std::size_t before = server.requests("/large").size();
    auto downloader = makeDownloader({.backends = {backend}}, true);
    auto job = std::make_shared<WaitingJob>(withRetries());
    job->setUrl(server.url("/large"));
    job->setExpectedSize(1000);
    downloader->enqueueMemoryDownload(job);
    EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{FileTooLarge});
    EXPECT_LE(job->getData().size(), 1000u);
    EXPECT_EQ(server.requests("/large").size() - before, 1u);  // not fetched again
  }
}

TEST_F(BackendsTest, AFileDownloadWithoutALimitHasTheDefaultCap) {
  for (std::int32_t backend : {Curl, WinApi}) {
    SCOPED_TRACE(backend);
    auto downloader = makeDownloader({.backends = {backend}}, true);
    auto s = quick();
    s.fileLimit = 4096;
    auto job = std::make_shared<WaitingJob>(s);
    const auto file = out.path() / ("uncapped" + std::to_string(backend));
    job->setUrl(server.url("/chunked"));
    job->setFilePath(file.string());
    downloader->enqueueFileDownload(job);
    EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{FileTooLarge});
    EXPECT_LE(std::filesystem::file_size(file), 4096u);
  }
}

TEST_F(BackendsTest, FileDownloadsStopAtTheirSizeLimit) {
  auto downloader = makeDownloader({.backends = {Curl}}, true);
  for (const std::uint64_t limit : {std::uint64_t(300000), std::uint64_t(299999), std::uint64_t(1000)}) {
    auto job = std::make_shared<WaitingJob>(quick());
    const auto file = (out.path() / ("limited" + std::to_string(limit))).string();
    job->setUrl(server.url("/chunked"));
    job->setFilePath(file);
    job->setFileSizeLimit(limit);
    downloader->enqueueFileDownload(job);
    const bool fits = limit >= 300000;
    EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{fits ? Success : FileTooLarge}) << limit;
    EXPECT_LE(std::filesystem::file_size(file), limit);
  }
}

TEST_F(BackendsTest, ABodyOverTheSizeLimitIsFinalOnEveryBackEnd) {
  // Retries allowed and both back ends configured, in either order: the cut body is fetched once.
  const std::vector<std::vector<std::int32_t>> orders = {{Curl}, {WinApi}, {Curl, WinApi}, {WinApi, Curl}};
  for (std::size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(i);
    for (const char* route : {"/chunked", "/large"}) {
      SCOPED_TRACE(route);
      const std::size_t before = server.requests(route).size();
      auto downloader = makeDownloader({.backends = orders[i]}, true);
      auto job = std::make_shared<WaitingJob>(withRetries());
      const auto file = out.path() / ("over" + std::to_string(i));
      job->setUrl(server.url(route));
      job->setFilePath(file.string());
      job->setFileSizeLimit(5000);
      downloader->enqueueFileDownload(job);
      EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{FileTooLarge});
      EXPECT_EQ(server.requests(route).size() - before, 1u);
      EXPECT_EQ(job->retryCount(), 0u);
      EXPECT_LE(std::filesystem::file_size(file), 5000u);
    }
  }
}

TEST_F(BackendsTest, RetriesFollowTheRouteScript) {
  // Two failures, then the body: the n-th request to a path takes the n-th entry.
  const json flaky = {{"body", "finally"}, {"script", json::array({{{"status", 500}}, {{"status", 503}}, json::object()})}};
  server.set_routes({{"/flaky0", flaky}, {"/flaky1", flaky}});
  for (std::int32_t backend : {Curl, WinApi}) {
    const std::string path = "/flaky" + std::to_string(backend);
    auto downloader = makeDownloader({.backends = {backend}}, true);
    auto job = std::make_shared<WaitingJob>(withRetries());
    job->setUrl(server.url(path));
    downloader->enqueueMemoryDownload(job);
    EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{Success}) << backend;
    EXPECT_EQ(job->getData(), "finally");
    EXPECT_EQ(job->retryCount(), 2u);
    EXPECT_EQ(server.requests(path).size(), 3u);
  }
}

TEST_F(BackendsTest, AnAbortEndsARunningTransferAtOnce) {
  for (std::int32_t backend : {Curl, WinApi}) {
    SCOPED_TRACE(backend);
    auto downloader = makeDownloader({.backends = {backend}}, true);
    auto s = quick();
    s.lowSpeedTimeS = 300;
    s.winHttpReceiveTimeoutMs = 600000;
    auto job = std::make_shared<WaitingJob>(s);
    job->setUrl(server.url("/stall"));  // the transfer blocks after ten bytes
    downloader->enqueueMemoryDownload(job);
    const auto begin = std::chrono::steady_clock::now();
    for (;;) {
      std::uint64_t done = 0, total = 0;
      job->getProgress(done, total);
      if (done > 0 || std::chrono::steady_clock::now() - begin > qorv::test::hung_bound()) break;
      std::this_thread::sleep_for(5ms);
    }
    job->abort();
    EXPECT_EQ(job->completions(), std::vector<std::uint8_t>{Cancelled});
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  }
}

// A job's end holds over everything that would go on past it: a transfer that trickles above the
// floor or stalls under long limits, unlimited retries on both back ends, and a long retry wait.
// Each ends with Timeout soon after the end, with few requests.
TEST_F(BackendsTest, AJobEndsByItsEndWhateverItsLimitsAndRetries) {
  struct Case {
    const char* path;
    std::int32_t waitTicks;  // retry wait, in ticks of a second
  };
  for (const Case& c : {Case{"/steady", 1}, Case{"/stall", 1}, Case{"/error", 3600}}) {
    SCOPED_TRACE(c.path);
    const auto requestsBefore = server.requests(c.path).size();
    auto downloader = makeDownloader({.backends = {Curl, WinApi}}, true);
    auto s = quick();
    s.maxRetries = -1;
    s.retryDelays = {c.waitTicks};
    s.retryTickMs = 1000;
    s.lowSpeedTimeS = 300;
    s.transferTimeoutS = 600;
    s.winHttpReceiveTimeoutMs = 600000;
    auto job = std::make_shared<WaitingJob>(s);
    job->setUrl(server.url(c.path));
    const auto begin = std::chrono::steady_clock::now();
    job->setEndBy(begin + 2s);
    downloader->enqueueMemoryDownload(job);
    EXPECT_EQ(job->completions(1, qorv::test::hung_bound()), std::vector<std::uint8_t>{Timeout});
    // libcurl looks at the clock once a second: the end plus a second or two, not the minutes the
    // limits allow (a loaded machine adds its own).
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    EXPECT_LE(server.requests(c.path).size() - requestsBefore, 4u);
  }
}

TEST_F(BackendsTest, DestroyingTheDownloaderWithTransfersInFlightLosesNoCompletion) {
  std::vector<std::shared_ptr<WaitingJob>> jobs;
  {
    auto downloader = makeDownloader({.backends = {Curl, WinApi}}, true);
    for (int i = 0; i < 6; ++i) {
      auto s = quick();
      s.lowSpeedTimeS = 300;
      auto job = std::make_shared<WaitingJob>(s);
      job->setUrl(server.url(i % 2 ? "/slow" : "/large"));
      downloader->enqueueFileDownload(job);
      jobs.push_back(job);
    }
    const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
    while (server.requests().size() < 4 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
  }
  for (auto& job : jobs) {
    const auto completions = job->completions(1, qorv::test::hung_bound());
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_TRUE(completions[0] == Cancelled || completions[0] == Success) << int(completions[0]);
  }
}

}  // namespace
}  // namespace qorv::downloader
