// The WinHTTP stand-in against the scripted HTTPS test server.

#include "winhttp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "test_support/command.h"
#include "test_support/https_test_server.h"
#include "test_support/refusing_port.h"
#include "test_support/temp_machine_root.h"

namespace {

using qorv::test::HttpsTestServer;
using nlohmann::json;

// Lets a unique_ptr own a handle. Locals are destroyed in reverse order, so a test that declares
// session, connection and request in that order closes the request first and the session last.
struct InternetCloser {
  void operator()(void* h) const {
    if (h) WinHttpCloseHandle(h);
  }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// A port on 127.0.0.1 that nothing listens on, held by the test until it ends.
int closed_port() {
  // A function-local static: each call gives the same port, and it stays held until the process
  // exits.
  static qorv::test::RefusingPort nobody;
  return nobody.port();
}

// Shows how far one exchange came. sent and received mark the steps that succeeded, and error
// holds the code of the call that stopped it. A failure while reading the body leaves received
// true and keeps the bytes read so far.
struct Response {
  bool sent = false;
  bool received = false;
  DWORD error = 0;
  DWORD status = 0;
  std::string body;
};

// Each test gets a fresh root and its own server, with the plain HTTP side switched on as well.
// The root is declared first, so it is still there when the server is destroyed.
class WinHttpTest : public ::testing::Test {
 protected:
  qorv::test::TempMachineRoot root;
  HttpsTestServer server{{.plain_http = true}};

  // Makes the server's certificate trusted under this root before the test body runs. Without it
  // the HTTPS requests would end as in UntrustedServerIsASecureFailure.
  void SetUp() override { server.trust_in(root.path()); }

  // One GET through the stand-in, reading the body in pieces of `piece` bytes.
  Response get(const std::wstring& path, bool secure = true, int port = 0, const wchar_t* headers = nullptr,
               DWORD piece = 4096, HINTERNET session_in = nullptr) {
    // Runs the whole sequence of open, connect, request, send, receive, status and body, and
    // returns at the first step that fails with that step's error. GetLastError is read right
    // after the failing call, before the handles close on the way out.
    Response out;
    // Stays empty when the caller passes a session, so that get() closes only a session it opened
    // itself and the caller's can serve further requests.
    Internet own_session(session_in ? nullptr
                                    : WinHttpOpen(L"WinHttpTest/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    HINTERNET session = session_in ? session_in : own_session.get();
    if (!session) return out;
    // Port 0 selects the server's own port for the scheme. An explicit port wins, which is how a
    // test aims at a port nobody listens on.
    const int p = port ? port : (secure ? server.https_port() : server.http_port());
    Internet connection(WinHttpConnect(session, L"127.0.0.1", static_cast<INTERNET_PORT>(p), 0));
    Internet request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    // A length of -1 tells WinHTTP that the header text is null-terminated. With no headers the
    // length has to be 0.
    out.sent = WinHttpSendRequest(request.get(), headers, headers ? static_cast<DWORD>(-1) : 0,
                                  WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
    if (!out.sent) {
      out.error = GetLastError();
      return out;
    }
    out.received = WinHttpReceiveResponse(request.get(), nullptr);
    if (!out.received) {
      out.error = GetLastError();
      return out;
    }
    DWORD size = sizeof(out.status);
    EXPECT_TRUE(WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                    WINHTTP_HEADER_NAME_BY_INDEX, &out.status, &size, WINHTTP_NO_HEADER_INDEX));
    std::string chunk(piece, '\0');
    // Each round waits until bytes are available, then reads no more than both that count and the
    // size of chunk, so the buffer can't be overrun. Zero bytes available marks the end of the
    // body.
    for (;;) {
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request.get(), &available)) {
        out.error = GetLastError();
        return out;
      }
      if (available == 0) break;
      DWORD read = 0;
      if (!WinHttpReadData(request.get(), chunk.data(), std::min(piece, available), &read)) {
        out.error = GetLastError();
        return out;
      }
      // Only the count reported by the read is appended, since chunk may still hold bytes of an
      // earlier round behind it.
      out.body.append(chunk.data(), read);
    }
    return out;
  }
};

// The path stops at the question mark, and the extra part takes everything from there, fragment
// included: /a/b and ?x=1&y=2#f. Without a port the scheme decides, 443 or 80. User and password
// do not end up in the host, and an IPv6 host keeps its brackets.
TEST(WinHttpCrackUrl, SplitsTheParts) {
  struct Case {
    const wchar_t* url;
    INTERNET_SCHEME scheme;
    const wchar_t* host;
    INTERNET_PORT port;
    const wchar_t* path;
    const wchar_t* extra;
  } cases[] = {
      {L"https://example.com/a/b?x=1&y=2#f", INTERNET_SCHEME_HTTPS, L"example.com", 443, L"/a/b", L"?x=1&y=2#f"},
      {L"http://example.com", INTERNET_SCHEME_HTTP, L"example.com", 80, L"", L""},
      {L"HTTPS://u:p@host:8443/p", INTERNET_SCHEME_HTTPS, L"host", 8443, L"/p", L""},
      {L"https://[::1]:9000/v6?q", INTERNET_SCHEME_HTTPS, L"[::1]", 9000, L"/v6", L"?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url, c.url + wcslen(c.url)));
    wchar_t scheme[32], host[64], path[64], extra[64];
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.lpszScheme = scheme;
    // On the way in the lengths are buffer sizes in characters. On success the call replaces them
    // with the length of the part without its terminator, as the host's check below shows.
    uc.dwSchemeLength = 32;
    uc.lpszHostName = host;
    uc.dwHostNameLength = 64;
    uc.lpszUrlPath = path;
    uc.dwUrlPathLength = 64;
    uc.lpszExtraInfo = extra;
    uc.dwExtraInfoLength = 64;
    ASSERT_TRUE(WinHttpCrackUrl(c.url, 0, 0, &uc));
    EXPECT_EQ(uc.nScheme, c.scheme);
    EXPECT_EQ(std::wstring(host), c.host);
    EXPECT_EQ(uc.dwHostNameLength, wcslen(c.host));
    EXPECT_EQ(uc.nPort, c.port);
    EXPECT_EQ(std::wstring(path), c.path);
    EXPECT_EQ(std::wstring(extra), c.extra);
  }
}

TEST(WinHttpCrackUrl, RefusesBadUrlsAndShortBuffers) {
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  // The host pointer is null here, so a nonzero length only asks for the part and no buffer is
  // written to.
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  EXPECT_FALSE(WinHttpCrackUrl(L"ftp://host/x", 0, 0, &uc));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  // 99999 is above 65535, the largest port, and must be refused instead of being cut down to 16
  // bits.
  EXPECT_FALSE(WinHttpCrackUrl(L"https://host:99999/x", 0, 0, &uc));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_URL);
  EXPECT_FALSE(WinHttpCrackUrl(L"https:///x", 0, 0, &uc));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_URL);

  wchar_t host[4];
  URL_COMPONENTS small{};
  small.dwStructSize = sizeof small;
  small.lpszHostName = host;
  // The 8 characters of "longhost" and a terminator don't fit into 4.
  small.dwHostNameLength = 4;
  EXPECT_FALSE(WinHttpCrackUrl(L"https://longhost/x", 0, 0, &small));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // A null buffer with a length points into the caller's text.
  const wchar_t* url = L"https://pointed/x";
  URL_COMPONENTS pointed{};
  pointed.dwStructSize = sizeof pointed;
  // Any nonzero length will do here. It is a request and not a limit, and the call overwrites it.
  pointed.dwHostNameLength = 1;
  ASSERT_TRUE(WinHttpCrackUrl(url, 0, 0, &pointed));
  EXPECT_EQ(pointed.lpszHostName, url + 8);
  EXPECT_EQ(pointed.dwHostNameLength, 7u);
}

TEST_F(WinHttpTest, ServesBodiesWithLengthChunkedAndQueryString) {
  // The odd 17 bytes keep the size from being a multiple of the 64 KiB pieces it is read in, so
  // the end of the body falls inside a piece. The fixed seed makes the bytes the same on each run,
  // and random bytes include zeros, which text handling would trip over.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  qorv::test::write_file((server.folder() / "big.bin").string(), big);
  server.set_routes({{"/len", {{"body", "hello"}}},
                     {"/chunked", {{"body", "chunked body"}, {"framing", "chunked"}}},
                     {"/big", {{"body_file", (server.folder() / "big.bin").string()}}},
                     {"/q", {{"body", "q"}}}});
  auto r = get(L"/len");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "hello");
  r = get(L"/chunked");
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.body, "chunked body");
  r = get(L"/big", true, 0, nullptr, 65536);
  EXPECT_EQ(r.error, 0u);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not three megabytes of
  // random bytes.
  EXPECT_TRUE(r.body == big) << r.body.size();
  r = get(L"/q?a=1&b=two");
  EXPECT_EQ(r.body, "q");
  // The route and the log go by the path alone. The query string is recorded beside it, without
  // its question mark.
  auto seen = server.requests("/q");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["query"], "a=1&b=two");
}

TEST_F(WinHttpTest, SendsHeadersAndReportsContentLengthAs64Bits) {
  // The /huge answer announces 6000000000 bytes and sends none. That is enough here, because the
  // test asks only for headers and never reads the body.
  server.set_routes({{"/echo", {{"echo_headers", true}}},
                     {"/huge", {{"body", ""}, {"content_length", 6000000000LL}, {"close_after", 0}}}});
  // Both headers travel in one block, split by CRLF. The echoed body then shows what the server
  // received, including the agent name that get() gives to WinHttpOpen.
  auto r = get(L"/echo", true, 0, L"X-One: 1\r\nX-Two: two\r\n");
  auto headers = json::parse(r.body);
  EXPECT_EQ(headers["X-One"], "1");
  EXPECT_EQ(headers["X-Two"], "two");
  EXPECT_EQ(headers["User-Agent"], "WinHttpTest/1.0");

  Internet session(WinHttpOpen(L"a", 0, nullptr, nullptr, 0));
  Internet connection(WinHttpConnect(session.get(), L"127.0.0.1", static_cast<INTERNET_PORT>(server.https_port()), 0));
  Internet request(WinHttpOpenRequest(connection.get(), L"GET", L"/huge", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE));
  ASSERT_TRUE(WinHttpSendRequest(request.get(), nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(request.get(), nullptr));
  // 6000000000 is above 4294967295, so only the 64-bit form can hold it. The 32-bit query of the
  // same header further down has to fail, not return the low half.
  std::uint64_t length = 0;
  DWORD size = sizeof length;
  ASSERT_TRUE(WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER64, nullptr,
                                  &length, &size, nullptr));
  EXPECT_EQ(length, 6000000000ull);
  DWORD small = 0;
  // The size is read and written by the call, so it must be set again for each query with a
  // different buffer.
  size = sizeof small;
  EXPECT_FALSE(WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                   &small, &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_HEADER);
  DWORD missing = 0;
  size = sizeof missing;
  EXPECT_FALSE(WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CUSTOM, L"X-Absent", &missing, &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_HEADER_NOT_FOUND);
  // Text form: the byte count without terminator, or the needed bytes with it.
  wchar_t text[4];
  size = sizeof text;
  EXPECT_FALSE(WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, nullptr, text, &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The ten digits of 6000000000 and the terminator make 11 characters, while the buffer holds 4.
  EXPECT_EQ(size, 11 * sizeof(wchar_t));
}

TEST_F(WinHttpTest, ErrorsOfTrustConnectionsAndRedirects) {
  server.set_routes({{"/ok", {{"body", "ok"}}},
                     {"/to-http", {{"status", 301}, {"location", "{http}/ok"}}},
                     {"/to-https", {{"status", 301}, {"location", "{https}/ok"}}},
                     {"/reset", {{"body", std::string(200000, 'r')}, {"reset_after", 1000}}}});
  // Plain HTTP when the request is not secure, on the URL's port.
  auto r = get(L"/ok", false);
  EXPECT_EQ(r.body, "ok");
  // Redirects stay on HTTPS.
  r = get(L"/to-http");
  EXPECT_FALSE(r.received);
  EXPECT_EQ(r.error, ERROR_WINHTTP_REDIRECT_FAILED);
  // Nor to another scheme, host or port at all, even from plain HTTP up to HTTPS.
  r = get(L"/to-https", false);
  EXPECT_FALSE(r.received);
  EXPECT_EQ(r.error, ERROR_WINHTTP_REDIRECT_FAILED);
  // A connection reset in the body fails the read.
  r = get(L"/reset");
  // By this point the status and headers have been read, so the error comes from the body loop in
  // get().
  EXPECT_EQ(r.error, ERROR_WINHTTP_CONNECTION_ERROR);
  // Nobody listening.
  r = get(L"/ok", true, closed_port());
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(r.error, ERROR_WINHTTP_CANNOT_CONNECT);
}

TEST_F(WinHttpTest, StatusCodesOutsideHttpAndSignedNumbersAreRefused) {
  server.set_routes({{"/odd", {{"status", 600}, {"body", "x"}}},
                     {"/signed", {{"body", "ok"}, {"headers", {{"X-Count", "-5"}, {"X-Plain", "7"}}}}}});
  // The request goes out as usual. The status code of 600 makes WinHttpReceiveResponse fail, so
  // sent is true and received is not.
  auto r = get(L"/odd");
  EXPECT_TRUE(r.sent);
  EXPECT_FALSE(r.received);
  EXPECT_EQ(r.error, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);

  Internet session(WinHttpOpen(L"a", 0, nullptr, nullptr, 0));
  Internet connection(WinHttpConnect(session.get(), L"127.0.0.1", static_cast<INTERNET_PORT>(server.https_port()), 0));
  Internet request(WinHttpOpenRequest(connection.get(), L"GET", L"/signed", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE));
  ASSERT_TRUE(WinHttpSendRequest(request.get(), nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(request.get(), nullptr));
  std::uint64_t number = 0;
  DWORD size = sizeof number;
  // "-5" must be an error and not wrap round to 2^64-5, which a 64-bit caller would take for a
  // huge count.
  EXPECT_FALSE(WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CUSTOM | WINHTTP_QUERY_FLAG_NUMBER64, L"X-Count",
                                   &number, &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_HEADER);
  size = sizeof number;
  // The same answer still gives its other number: one bad header value does not spoil the rest.
  // The name is asked for in lower case and found as X-Plain.
  ASSERT_TRUE(WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CUSTOM | WINHTTP_QUERY_FLAG_NUMBER64, L"x-plain",
                                  &number, &size, nullptr));
  EXPECT_EQ(number, 7u);
}

TEST_F(WinHttpTest, UntrustedServerIsASecureFailure) {
  // Created after SetUp, so from here on it takes the place of the fixture's root, and the trust
  // set up there no longer counts.
  qorv::test::TempMachineRoot other;  // a root without the test CA
  server.set_routes({{"/ok", {{"body", "ok"}}}});
  auto r = get(L"/ok");
  // The TLS handshake is part of WinHttpSendRequest, so a certificate that isn't trusted stops the
  // exchange before a request is sent.
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(r.error, ERROR_WINHTTP_SECURE_FAILURE);
}

TEST_F(WinHttpTest, NamedProxyIsUsedUnlessBypassed) {
  server.set_routes({{"/ok", {{"body", "ok"}}}});
  // A proxy that can't be reached serves as the probe. The server itself is up, so a failed
  // connection shows that the proxy was tried, and a body shows that it was passed by.
  const std::wstring proxy = L"127.0.0.1:" + std::to_wstring(closed_port());
  Internet session(WinHttpOpen(L"a", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), L"", 0));
  auto r = get(L"/ok", true, 0, nullptr, 4096, session.get());
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(r.error, ERROR_WINHTTP_CANNOT_CONNECT);

  Internet bypassing(WinHttpOpen(L"a", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), L"<local>;127.0.0.*", 0));
  r = get(L"/ok", true, 0, nullptr, 4096, bypassing.get());
  EXPECT_EQ(r.body, "ok");

  // Set on the session through WINHTTP_OPTION_PROXY, by scheme.
  Internet optioned(WinHttpOpen(L"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
  // Each entry names the scheme it serves, and a secure request takes the one for https.
  std::wstring list = L"http=127.0.0.1:1;https=" + proxy;
  // The structure only points into list, so the string has to live at least until the option is
  // set.
  WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, list.data(), nullptr};
  ASSERT_TRUE(WinHttpSetOption(optioned.get(), WINHTTP_OPTION_PROXY, &info, sizeof info));
  r = get(L"/ok", true, 0, nullptr, 4096, optioned.get());
  EXPECT_EQ(r.error, ERROR_WINHTTP_CANNOT_CONNECT);
}

// A proxy on 127.0.0.1 that tunnels one CONNECT and relays until either side closes; `tunnelled`
// runs on its thread once the tunnel stands, before the first byte is relayed.
class TunnelProxy {
 public:
  // Binds to port 0 and reads back the port the system chose. The socket listens before the thread
  // starts and before anyone can ask for port(), so a client that connects early waits in the
  // queue and isn't turned away. The thread comes last because serve() uses the other members.
  explicit TunnelProxy(std::function<void()> tunnelled = {}) : tunnelled_(std::move(tunnelled)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above wakes an accept() that no client ever reached. The join also waits for a
    // running relay, which ends when one side closes, so client handles must be gone by then:
    // declare them after the proxy. The listener is closed only after the join, while no thread
    // can still be using its number.
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    const int client = ::accept(listener_, nullptr, nullptr);
    // This is the way out when the proxy is destroyed without having had a client.
    if (client < 0) return;
    std::string request;
    char buffer[4096];
    // The request may arrive in several pieces, so reading goes on until the blank line that ends
    // its headers. If the client closes first, the check for CONNECT below decides on what has
    // come so far.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    const auto colon = request.find(':', request.find(' '));
    const int target_port = colon == std::string::npos ? 0 : std::atoi(request.c_str() + colon + 1);
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_port));
    // The connection to the server is made before the 200 is written, so the client hears of a
    // tunnel only when there is one. Any other method, or a failed connection, just closes both
    // sockets without an answer.
    if (request.rfind("CONNECT ", 0) == 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string answer = "HTTP/1.1 200 Connection established\r\nProxy-Agent: tunnel\r\n\r\n";
      if (::write(client, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size())) {
        // The client has its 200 by now and may already be sending. Those bytes wait in the socket
        // until relay() starts, so the callback can change the server's state before any of them
        // reach it.
        if (tunnelled_) tunnelled_();
        relay(client, server);
      }
    }
    ::close(server);
    ::close(client);
  }
  // Copies bytes both ways without looking at them, as the traffic is encrypted. It returns on the
  // first end of stream, error or short write on either side, or when nothing moves within the
  // bound, and serve() then closes both sockets.
  static void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    // Either side may be slow (the server is a process of its own): only a hung one takes the bound.
    while (::poll(fds, 2, qorv::test::hung_ms()) > 0) {
      for (int i = 0; i < 2; ++i) {
        // A hang-up or an error also sets revents. The read that follows then returns zero or less
        // and ends the relay.
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        // 1 - i is the other side: what is read from entry 0 goes to entry 1, and the reverse.
        if (n <= 0 || ::write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  std::function<void()> tunnelled_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The proxy's "200 Connection established" must not pass for the server's answer. The relay waits
// on the server, a process of its own: with the server stopped as the tunnel stands, for longer
// than the relay's old bound, then continued, the answer is read all the same.
TEST_F(WinHttpTest, ThroughATunnelTheServersAnswerIsTheOneRead) {
  server.set_routes({{"/missing", {{"status", 404}, {"body", "none here"}}}});
  constexpr auto kOldBound = std::chrono::seconds(30);
  const auto hold = kOldBound + std::chrono::seconds(5);
  // The pause has to end before the suite's own bound for hung work, because the relay and the
  // client's timeouts are built on it and would otherwise give up first.
  ASSERT_LT(hold, qorv::test::hung_bound());
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "the server stopped past the relay's old bound" : "at once");
    // Runs on the proxy's thread and holds references to held and server. Both outlive the proxy,
    // whose destructor joins that thread.
    TunnelProxy proxy([&] {
      if (held) ::kill(server.pid(), SIGSTOP);
    });
    const std::wstring list = L"127.0.0.1:" + std::to_wstring(proxy.port());
    Internet session(WinHttpOpen(L"a", WINHTTP_ACCESS_TYPE_NAMED_PROXY, list.c_str(), L"", 0));
    // The client's own limits are not what is tried here.
    ASSERT_TRUE(WinHttpSetTimeouts(session.get(), 0, qorv::test::hung_ms(), qorv::test::hung_ms(), qorv::test::hung_ms()));
    // The request runs on a thread of its own, because this one has to watch for the stopped
    // server and continue it while the request waits.
    auto answer = std::async(std::launch::async, [&] { return get(L"/missing", true, 0, nullptr, 4096, session.get()); });
    const auto from = std::chrono::steady_clock::now();
    // The first argument tells without blocking whether the request has finished. The call returns
    // the children it found stopped, which the test counts below.
    const auto stopped = qorv::test::hold_stopped_children(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, hold);
    const auto r = answer.get();
    // One stopped child shows that the server really was held. Without this count, a round in
    // which the signal had no effect would pass unnoticed.
    EXPECT_EQ(stopped.size(), held ? 1u : 0u);
    if (held) {
      // The answer can't have come before the pause was over, so the relay did outlast its old
      // bound.
      EXPECT_GT(std::chrono::steady_clock::now() - from, hold);
    }
    EXPECT_TRUE(r.received) << r.error;
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "none here");
  }
}

// A proxy refusing the tunnel answers the request itself, as WinHTTP hands it over: its status and
// an empty body, over no secure channel, which tells it from the server's own answer through a tunnel.
TEST_F(WinHttpTest, ARefusedTunnelIsTheProxysAnswerOverNoSecureChannel) {
  server.set_routes({{"/missing", {{"status", 404}, {"body", "none here"}}}});
  // Serves the second row only. The first row uses the test server's plain HTTP port as its proxy.
  TunnelProxy tunnel;
  // The test server's plain HTTP side answers CONNECT with 501.
  for (const auto& [proxy_port, status, secure] :
       {std::tuple{server.http_port(), 501u, DWORD{0}}, std::tuple{tunnel.port(), 404u, SECURITY_FLAG_SECURE}}) {
    SCOPED_TRACE(status);
    const std::wstring proxy = L"127.0.0.1:" + std::to_wstring(proxy_port);
    Internet session(WinHttpOpen(L"a", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), L"", 0));
    Internet connection(WinHttpConnect(session.get(), L"127.0.0.1", static_cast<INTERNET_PORT>(server.https_port()), 0));
    Internet request(WinHttpOpenRequest(connection.get(), L"GET", L"/missing", nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    ASSERT_TRUE(WinHttpSendRequest(request.get(), nullptr, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) << GetLastError();
    ASSERT_TRUE(WinHttpReceiveResponse(request.get(), nullptr)) << GetLastError();
    // The flags start with all 16 low bits set, so a query that wrote nothing would not pass for
    // the first row, which expects the secure bit to be clear.
    DWORD code = 0, flags = 0xFFFF, size = sizeof(code);
    ASSERT_TRUE(WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                    WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX));
    // Sending and receiving succeed in both rows, and the code alone can't say who answered. The
    // security flags below make that difference: 0 for the proxy's 501, set for the server's 404.
    EXPECT_EQ(code, status);
    size = sizeof(flags);
    ASSERT_TRUE(WinHttpQueryOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, &size));
    EXPECT_EQ(flags & SECURITY_FLAG_SECURE, secure);
  }
}

TEST_F(WinHttpTest, ClosingARequestCancelsTheCallBlockedOnIt) {
  // The body has 20 bytes and goes out ten at a time, ten minutes apart. The first ten arrive at
  // once, and the next call is then sure to block.
  server.set_routes({{"/stall", {{"body", std::string(20, 'z')}, {"trickle", {{"bytes", 10}, {"interval_ms", 600000}}}}}});
  Internet session(WinHttpOpen(L"a", 0, nullptr, nullptr, 0));
  Internet connection(WinHttpConnect(session.get(), L"127.0.0.1", static_cast<INTERNET_PORT>(server.https_port()), 0));
  // A plain handle and not an Internet, because the other thread closes it and an owner here would
  // close it a second time.
  HINTERNET request = WinHttpOpenRequest(connection.get(), L"GET", L"/stall", nullptr, nullptr, nullptr,
                                         WINHTTP_FLAG_SECURE);
  ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
  char buffer[64];
  DWORD read = 0;
  std::string body;
  while (body.size() < 10 && WinHttpReadData(request, buffer, sizeof buffer, &read) && read > 0) body.append(buffer, read);
  // Exactly the first ten bytes must have been taken, so that nothing is left over that would let
  // the call below return at once.
  ASSERT_EQ(body, std::string(10, 'z'));
  // Closed once the call below waits for more of the body, seen in its thread's system call (a
  // close before the call began would only make the handle unknown to it).
  const std::string caller_syscall = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/syscall";
  std::thread closer([&] {
    // The first field of that file is the number of the system call the thread is blocked in.
    // While the thread runs, the file holds a word in place of a number, so the extraction fails
    // and the answer is false.
    const auto polling = [&] {
      std::ifstream in(caller_syscall);
      long number = -1;
      return static_cast<bool>(in >> number) && (number == SYS_poll || number == SYS_ppoll);
    };
    // The wait is bounded: if the call never blocks, the thread still goes on to close the
    // request, and the test fails instead of hanging.
    const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
    while (!polling() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(polling()) << "the call never waited for the body";
    EXPECT_TRUE(WinHttpCloseHandle(request));
  });
  const auto begin = std::chrono::steady_clock::now();
  DWORD available = 0;
  EXPECT_FALSE(WinHttpQueryDataAvailable(request, &available));  // blocks until the close
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_OPERATION_CANCELLED);
  // The next bytes of the body are due only after 600 seconds, so a return within 20 must come
  // from the close.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  // The thread uses locals of this test by reference and must be finished before they go.
  closer.join();
}

TEST_F(WinHttpTest, HandlesAndOptions) {
  // Asynchronous sessions are turned down when the session is opened, with no handle given out.
  EXPECT_EQ(WinHttpOpen(L"a", 0, nullptr, nullptr, WINHTTP_FLAG_ASYNC), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  Internet session(WinHttpOpen(L"a", 0, nullptr, nullptr, 0));
  DWORD timeout = 1234;
  ASSERT_TRUE(WinHttpSetOption(session.get(), WINHTTP_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout));
  // The size says how much room there is and must be set before the query.
  DWORD back = 0, size = sizeof back;
  ASSERT_TRUE(WinHttpQueryOption(session.get(), WINHTTP_OPTION_CONNECT_TIMEOUT, &back, &size));
  EXPECT_EQ(back, 1234u);
  // Two bytes are too few for a DWORD option, so the call fails and does not take half of a value.
  EXPECT_FALSE(WinHttpSetOption(session.get(), WINHTTP_OPTION_CONNECT_TIMEOUT, &timeout, 2));
  // A session is no request.
  DWORD available = 0;
  EXPECT_FALSE(WinHttpQueryDataAvailable(session.get(), &available));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  // Released from its owner, since the test closes the handle by hand and the owner would
  // otherwise close it again at the end.
  HINTERNET raw = session.release();
  EXPECT_TRUE(WinHttpCloseHandle(raw));
  // A second close of the same handle must fail with an error the caller can see.
  EXPECT_FALSE(WinHttpCloseHandle(raw));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
