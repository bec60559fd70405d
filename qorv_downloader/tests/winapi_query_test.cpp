// The WinHTTP back end over a recording wrapper: what it asks of WinHTTP, and how it reads bodies.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <stdexcept>

#include "qorv_downloader/DownloadJob.h"
#include "qorv_downloader/WinApiDownloadQuery.h"

namespace qorv::downloader {
namespace {

// Runs WinApiDownloadQuery over a fake that answers from its fields and records what it was asked,
// so no connection is made. A test sets the status, length, chunks or errors, runs the query on a
// job from queryJob(), then compares the result and the recorded arguments. The answers have to be
// set before the query is constructed, since a failing open already shows in the constructor.
class FakeWinHttp : public IWinHttpWrapper {
 public:
  // What the fake answers.
  bool failOpen = false;
  DWORD status = 200;
  // Without a value the header counts as absent, which is how a chunked response looks to the
  // query.
  std::optional<std::uint64_t> contentLength;
  // Handed out one per read, front first; an empty queue is the end of the body.
  std::deque<std::string> chunks;
  DWORD readError = 0;  // fail the first read with this error

  // What it was asked.
  DWORD accessType = 99;
  std::wstring proxy;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring objectName;
  DWORD requestFlags = 0;
  std::wstring sentHeaders;
  int closed = 0;

  HINTERNET open(LPCWSTR, DWORD access, LPCWSTR proxyName, LPCWSTR, DWORD) override {
    if (failOpen) {
      SetLastError(ERROR_WINHTTP_INTERNAL_ERROR);
      return nullptr;
    }
    accessType = access;
    proxy = proxyName ? proxyName : L"";
    // Handles are small distinct numbers that are never dereferenced; they only have to be
    // non-null to count as success.
    return handle(1);
  }
  HINTERNET connect(HINTERNET, LPCWSTR server, INTERNET_PORT p, DWORD) override {
    host = server;
    port = p;
    return handle(2);
  }
  HINTERNET openRequest(HINTERNET, LPCWSTR, LPCWSTR object, LPCWSTR, LPCWSTR, LPCWSTR*, DWORD flags) override {
    objectName = object;
    requestFlags = flags;
    return handle(3);
  }
  BOOL sendRequest(HINTERNET, LPCWSTR headers, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR) override {
    sentHeaders = headers ? headers : L"";
    return TRUE;
  }
  BOOL receiveResponse(HINTERNET, LPVOID) override { return TRUE; }
  BOOL queryHeaders(HINTERNET, DWORD level, LPCWSTR, LPVOID buffer, LPDWORD length, LPDWORD) override {
    // The upper bits carry flags such as the request for a number, so only the lower 16 say which
    // header is meant.
    if ((level & 0xFFFF) == WINHTTP_QUERY_STATUS_CODE) {
      std::memcpy(buffer, &status, sizeof status);
      *length = sizeof status;
      return TRUE;
    }
    if ((level & 0xFFFF) == WINHTTP_QUERY_CONTENT_LENGTH && contentLength) {
      EXPECT_NE(level & WINHTTP_QUERY_FLAG_NUMBER64, 0u);  // 64 bits, not 32
      std::memcpy(buffer, &*contentLength, sizeof(std::uint64_t));
      *length = sizeof(std::uint64_t);
      return TRUE;
    }
    // The same error WinHTTP gives for a missing header, so the query can tell an unknown length
    // from a failed call.
    SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
    return FALSE;
  }
  // Only looks at the front chunk and leaves it in place; readData() is what removes it.
  BOOL queryDataAvailable(HINTERNET, LPDWORD available) override {
    *available = chunks.empty() ? 0 : static_cast<DWORD>(chunks.front().size());
    return TRUE;
  }
  BOOL readData(HINTERNET, LPVOID buffer, DWORD toRead, LPDWORD read) override {
    // The error stays set, so a repeated read would fail again, and the queued chunks are never
    // delivered.
    if (readError != 0) {
      SetLastError(readError);
      return FALSE;
    }
    if (chunks.empty()) {
      *read = 0;
      return TRUE;
    }
    const std::string chunk = chunks.front();
    // The chunk leaves the queue whole whatever toRead is, so a reader should ask for at least the
    // size announced to it.
    chunks.pop_front();
    *read = std::min<DWORD>(toRead, static_cast<DWORD>(chunk.size()));
    std::memcpy(buffer, chunk.data(), *read);
    return TRUE;
  }
  BOOL closeHandle(HINTERNET h) override {
    // Null handles are not counted, so closed is the number of real handles given back.
    if (h == nullptr) return FALSE;
    ++closed;
    return TRUE;
  }
  BOOL crackUrl(LPCWSTR url, DWORD length, DWORD flags, LPURL_COMPONENTS components) override {
    // The platform's own parser is used, so host, port and path are split as they would be in a
    // real request.
    return WinHttpCrackUrl(url, length, flags, components);
  }
  BOOL setOption(HINTERNET, DWORD, LPVOID, DWORD) override { return TRUE; }

 private:
  static HINTERNET handle(std::uintptr_t n) { return reinterpret_cast<HINTERNET>(n); }
};

// Prepares by hand a job that no Downloader runs: its data goes to memory, and the written count
// is reset before the query starts.
std::shared_ptr<DownloadJob> queryJob() {
  auto job = std::make_shared<DownloadJob>();
  job->useMemoryBuffer();
  job->resetDataWritten();
  return job;
}

TEST(WinApiDownloadQuery, RequestsWhatTheUrlSays) {
  struct Case {
    std::string url;
    std::wstring object;
    DWORD flags;
    INTERNET_PORT port;
  } cases[] = {
      {"https://127.0.0.1/a/b?x=1&y=%20", L"/a/b?x=1&y=%20", WINHTTP_FLAG_SECURE, 443},
      {"https://localhost:8443/", L"/", WINHTTP_FLAG_SECURE, 8443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto fake = std::make_shared<FakeWinHttp>();
    fake->chunks = {"body"};
    fake->contentLength = 4;
    {
      // The inner scope ends the query's life before the checks below, because the count of closed
      // handles is complete only then.
      WinApiDownloadQuery query(c.url, "", {}, fake);
      auto job = queryJob();
      // The results are 8-bit values, which would be printed as characters; int makes a failure
      // message readable.
      EXPECT_EQ(int(query.executeDownload(job)), int(Success));
      EXPECT_EQ(job->getData(), "body");
    }
    // Path and query arrive as one string with %20 left as written, neither decoded nor escaped a
    // second time.
    EXPECT_EQ(fake->objectName, c.object);
    EXPECT_EQ(fake->requestFlags, c.flags);
    EXPECT_EQ(fake->port, c.port);
    EXPECT_EQ(fake->accessType, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY);
    // One each for the session, the connection and the request.
    EXPECT_EQ(fake->closed, 3);
  }
}

TEST(WinApiDownloadQuery, PlainHttpIsRefusedBeforeAnyConnection) {
  auto fake = std::make_shared<FakeWinHttp>();
  fake->chunks = {"body"};
  WinApiDownloadQuery query("http://127.0.0.1/plain", "", {}, fake);
  EXPECT_EQ(int(query.executeDownload(queryJob())), int(InvalidUrl));
  // Only connect() fills in the host, so an empty one shows that it was never reached.
  EXPECT_TRUE(fake->host.empty());
}

TEST(WinApiDownloadQuery, UsesTheProxyAndLeavesNameResolutionToIt) {
  auto fake = std::make_shared<FakeWinHttp>();
  fake->chunks = {"x"};
  // Names under .invalid never resolve, so a look-up made by the query itself would fail; the name
  // has to go to WinHTTP unresolved.
  WinApiDownloadQuery query("https://only-the-proxy-knows.invalid/f", "10.0.0.1:3128", {}, fake);
  EXPECT_EQ(int(query.executeDownload(queryJob())), int(Success));
  EXPECT_EQ(fake->accessType, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
  EXPECT_EQ(fake->proxy, L"10.0.0.1:3128");
  EXPECT_EQ(fake->host, L"only-the-proxy-knows.invalid");
}

TEST(WinApiDownloadQuery, UserAgentIsAddedUnlessGivenInThatSpelling) {
  struct Case {
    DownloadJob::Headers headers;
    bool appended;
  } cases[] = {{{}, true}, {{{"X-A", "1"}}, true}, {{{"user-agent", "mine"}}, true}, {{{"User-Agent", "mine"}}, false}};
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeWinHttp>();
    WinApiDownloadQuery query("https://127.0.0.1/", "", c.headers, fake);
    query.executeDownload(queryJob());
    // The check for a given header is case-sensitive: "user-agent" does not count as given, so
    // both headers go out, while "User-Agent" replaces the default.
    EXPECT_EQ(fake->sentHeaders.find(L"User-Agent: ZoltDownloader/1.0\r\n") != std::wstring::npos, c.appended);
    // Given headers are sent in each case, as "name: value" with a line end.
    for (const auto& [name, value] : c.headers)
      EXPECT_NE(fake->sentHeaders.find(std::wstring(name.begin(), name.end()) + L": " +
                                       std::wstring(value.begin(), value.end()) + L"\r\n"),
                std::wstring::npos);
  }
}

TEST(WinApiDownloadQuery, BodiesAgainstTheirLength) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> length;
    std::deque<std::string> chunks;
    // The rows for 206, 500 and 410 have bodies that match their length of 3, so their failure
    // comes from the status alone.
    DWORD status;
    // The failing row announces 3 bytes and has 3 queued, so its result can come only from the
    // read error.
    DWORD readError;
    std::uint8_t result;
  } cases[] = {
      {"length matches", 6, {"abc", "def"}, 200, 0, Success},
      {"ends early", 10, {"abc"}, 200, 0, ContentLengthMismatch},
      {"no length, chunked", std::nullopt, {"abc", "def"}, 200, 0, Success},
      {"empty", std::nullopt, {}, 200, 0, Success},
      {"beyond 4 GiB announced", 5000000000ull, {"abc"}, 200, 0, ContentLengthMismatch},
      {"206 without a range is no document", 3, {"abc"}, 206, 0, GenericFailure},
      {"500", 3, {"err"}, 500, 0, GenericFailure},
      {"410", 3, {"err"}, 410, 0, HttpClientError},
      {"read fails", 3, {"abc"}, 200, ERROR_WINHTTP_CONNECTION_ERROR, ConnectionError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeWinHttp>();
    // "ends early" announces 10 bytes and delivers 3, which is a mismatch. With 5000000000 a
    // 32-bit length would shrink to 705032704, which is why the fake insists on the 64-bit query.
    fake->contentLength = c.length;
    fake->chunks = c.chunks;
    fake->status = c.status;
    fake->readError = c.readError;
    WinApiDownloadQuery query("https://127.0.0.1/", "", {}, fake);
    EXPECT_EQ(int(query.executeDownload(queryJob())), int(c.result));
  }
}

TEST(WinApiDownloadQuery, AnAbortStopsTheReadLoop) {
  auto fake = std::make_shared<FakeWinHttp>();
  fake->chunks = {"a", "b", "c"};
  WinApiDownloadQuery query("https://127.0.0.1/", "", {}, fake);
  auto job = queryJob();
  // Aborted before the query runs, so the three waiting chunks must not turn the result into
  // Success.
  job->abort();
  EXPECT_EQ(int(query.executeDownload(job)), int(Cancelled));
}

TEST(WinApiDownloadQuery, ASessionThatCannotBeSetUpThrows) {
  auto fake = std::make_shared<FakeWinHttp>();
  fake->failOpen = true;
  try {
    // The session is opened in the constructor, so the failure is an exception there and not a
    // result of executeDownload().
    WinApiDownloadQuery query("https://127.0.0.1/", "", {}, fake);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to initialize WinHTTP session");
  }
}

TEST(WinApiDownloadQuery, ErrorCodeMap) {
  // HTTP statuses and WinHTTP error codes go through the same function. Several codes may share a
  // result, as 12005, 12006 and 12156 do, and 500 gives the general failure.
  const std::pair<DWORD, std::uint8_t> table[] = {
      {0, Success}, {403, Forbidden}, {404, NotFound}, {12002, Timeout}, {12005, InvalidUrl},
      {12007, NameNotResolved}, {12017, Cancelled}, {12029, CannotConnect}, {12030, ConnectionError},
      {12175, TlsFailure}, {12156, InvalidUrl}, {12006, InvalidUrl}, {500, GenericFailure}};
  for (const auto& [code, result] : table) EXPECT_EQ(int(resultFromWinHttpCode(code)), int(result)) << code;
}

}  // namespace
}  // namespace qorv::downloader
