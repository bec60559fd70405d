// A server's status line and header lines as the WinHTTP calls read them, and a proxy script's
// answer as WinHttpGetProxyForUrl reports it: what a hostile or careless server may send.

#include "winapi/winhttp_response.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "winapi/winhttp_proxy.h"

namespace {

using qorv::winapi::detail::query_headers;
using qorv::winapi::detail::ResponseHeaders;
using Line = ResponseHeaders::Line;

// Feeds the lines in the order given and drops what take() returns, so a refused line shows only
// through what the caller asks of the headers later.
ResponseHeaders answer(std::initializer_list<const char*> lines) {
  ResponseHeaders headers;
  for (const char* line : lines) headers.take(line);
  return headers;
}

// A row's status of 0 doubles as the mark of a refusal, which works because no row expects 0 as an
// accepted code. The accepted rows end at 599, and 600 and 099 are refused.
TEST(ResponseHeaders, StatusLineSaysTheCodeOrTheAnswerIsRefused) {
  const struct {
    const char* line;
    int status;  // 0: refused
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200, "OK"},
      {"HTTP/2 200 \r\n", 200, ""},
      {"HTTP/1.0 404\r\n", 404, ""},
      {"HTTP/1.1  301 Moved Permanently\n", 301, "Moved Permanently"},
      {"HTTP/1.1 599 Odd but allowed\r\n", 599, "Odd but allowed"},
      {"HTTP/1.1 2000 OK\r\n", 0, ""},
      {"HTTP/1.1 600 Beyond\r\n", 0, ""},
      {"HTTP/1.1 099 Early\r\n", 0, ""},
      {"HTTP/1.1 -20 Negative\r\n", 0, ""},  // strtol's answer would have been -20
      {"HTTP/1.1 +20 Signed\r\n", 0, ""},
      {"HTTP/1.1 2x0 OK\r\n", 0, ""},
      {"HTTP/ 200 OK\r\n", 0, ""},
      {"HTTP/1.1\r\n", 0, ""},
      {"HTTP/1.1 20", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ResponseHeaders headers;
    // The verdict is checked twice, as the value take() returns and as the state refused() keeps,
    // because callers may look at either.
    const Line what = headers.take(c.line);
    EXPECT_EQ(what == Line::refused, c.status == 0);
    EXPECT_EQ(headers.refused(), c.status == 0);
    // A refused line leaves no status or reason worth comparing, so the empty reason in those rows
    // is never read.
    if (c.status == 0) continue;
    EXPECT_EQ(headers.status(), c.status);
    EXPECT_EQ(headers.status_text(), c.reason);
  }
}

TEST(ResponseHeaders, AnswersFollowEachOtherAndAHeaderMayNotComeFirst) {
  ResponseHeaders headers;
  EXPECT_EQ(headers.take("HTTP/1.1 100 Continue\r\n"), Line::kept);
  // The blank line after a 100 gives interim and not end: the final answer is still to come, so a
  // reader must go on.
  EXPECT_EQ(headers.take("\r\n"), Line::interim);
  EXPECT_EQ(headers.take("HTTP/1.1 302 Found\r\n"), Line::kept);
  EXPECT_EQ(headers.take("Location: /next\r\n"), Line::kept);
  EXPECT_EQ(headers.take("\r\n"), Line::end);
  // A redirect followed: the new answer's headers only.
  EXPECT_EQ(headers.take("HTTP/1.1 200 OK\r\n"), Line::kept);
  EXPECT_EQ(headers.take("Content-Type: text/plain\r\n"), Line::kept);
  // A bare line feed ends the headers just as CRLF does. In raw() below it comes out as CRLF, so
  // that text closes with two CRLF pairs whichever form was sent.
  EXPECT_EQ(headers.take("\n"), Line::end);
  EXPECT_EQ(headers.status(), 200);
  EXPECT_FALSE(headers.has("location"));
  EXPECT_EQ(headers.raw(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");

  ResponseHeaders early;
  EXPECT_EQ(early.take("Content-Length: 3\r\n"), Line::refused);
  EXPECT_EQ(early.take("HTTP/1.1 200 OK\r\n"), Line::refused);  // refusal is final
  // The well-formed status line after the refusal was not taken in, so the status is still 0.
  EXPECT_EQ(early.status(), 0);
}

TEST(ResponseHeaders, ValuesByNameWithoutTheBlanksAround) {
  // The lines mix letter case and repeat one name: lookups ignore case, and of the two x-twice
  // lines the first one answers. has() is needed next to value() because an empty value and an
  // absent header are different things.
  const auto headers = answer({"HTTP/1.1 200 OK\r\n", "Content-Length:\t12 \t\r\n", "X-Empty:\r\n",
                               "x-twice: first\r\n", "X-Twice: second\r\n", "X-Spaced : no\r\n", "\r\n"});
  EXPECT_EQ(headers.value("content-length"), "12");
  EXPECT_TRUE(headers.has("x-empty"));
  EXPECT_EQ(headers.value("x-empty"), "");
  EXPECT_EQ(headers.value("x-twice"), "first");
  EXPECT_FALSE(headers.has("x-spaced"));  // a blank before the colon is part of the name
  EXPECT_FALSE(headers.has("x-absent"));
}

// The number a query answers for a header's value, or the error.
std::string number_answer(const char* value, DWORD flag) {
  // The temporary string behind c_str() lives until the end of this full statement, which is long
  // enough for answer() to read it.
  const auto headers = answer({"HTTP/1.1 200 OK\r\n", (std::string("X-N: ") + value + "\r\n").c_str(), "\r\n"});
  // A narrow query is given only 4 bytes of this variable. The upper half has to be zero from the
  // start for the printed number to be right, and that relies on little-endian order.
  std::uint64_t number = 0;
  DWORD size = flag == WINHTTP_QUERY_FLAG_NUMBER64 ? 8 : 4;
  if (!query_headers(headers, WINHTTP_QUERY_CUSTOM | flag, L"X-N", &number, &size, nullptr))
    return "error " + std::to_string(GetLastError());
  return std::to_string(number);
}

// The rows sit on both sides of each limit: 4294967295 is the largest 32-bit value, so one more
// fails narrow but passes wide, and 18446744073709551615 is the largest 64-bit value, so one more
// fails both. Signs, inner blanks, hex and an empty value fail at either width.
TEST(ResponseHeaders, NumbersArePlainDigitsThatFit) {
  const struct {
    const char* value;
    const char* narrow;
    const char* wide;
  } cases[] = {
      {"5", "5", "5"},
      {"0005", "5", "5"},
      {"4294967295", "4294967295", "4294967295"},
      {"4294967296", "error 12153", "4294967296"},
      {"18446744073709551615", "error 12153", "18446744073709551615"},
      {"18446744073709551616", "error 12153", "error 12153"},
      {"-5", "error 12153", "error 12153"},  // strtoull's answer would have been 2^64-5
      {"+5", "error 12153", "error 12153"},
      {"5 6", "error 12153", "error 12153"},
      {"0x10", "error 12153", "error 12153"},
      {"", "error 12153", "error 12153"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(number_answer(c.value, WINHTTP_QUERY_FLAG_NUMBER), c.narrow);
    EXPECT_EQ(number_answer(c.value, WINHTTP_QUERY_FLAG_NUMBER64), c.wide);
  }
}

// The size a failed query reports counts the terminator, while the size after success does not.
// "Not Found" has 9 characters, so the query asks for 10 * sizeof(WCHAR) bytes and afterwards
// reports 9 * sizeof(WCHAR).
TEST(ResponseHeaders, SizeQueryAndTheRealCallAgree) {
  const auto headers = answer({"HTTP/1.1 404 Not Found\r\n", "Content-Type: text/html\r\n", "\r\n"});
  for (const DWORD level : {WINHTTP_QUERY_STATUS_TEXT, WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_QUERY_RAW_HEADERS_CRLF}) {
    SCOPED_TRACE(level);
    DWORD need = 0;
    EXPECT_FALSE(query_headers(headers, level, nullptr, nullptr, &need, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Filled with question marks and sized with room for the terminator, so the last character
    // turns into a zero only if the call writes it.
    std::wstring text(need / sizeof(WCHAR), L'?');
    // One byte too few must fail and put the full need back into length, which the next call then
    // uses as it stands.
    DWORD length = need - 1;
    EXPECT_FALSE(query_headers(headers, level, nullptr, text.data(), &length, nullptr));
    EXPECT_EQ(length, need);
    ASSERT_TRUE(query_headers(headers, level, nullptr, text.data(), &length, nullptr));
    EXPECT_EQ(length, need - sizeof(WCHAR));
    EXPECT_EQ(text.back(), L'\0');
  }
  wchar_t text[32];
  DWORD length = sizeof text;
  ASSERT_TRUE(query_headers(headers, WINHTTP_QUERY_STATUS_TEXT, nullptr, text, &length, nullptr));
  EXPECT_STREQ(text, L"Not Found");
  // The call before left the text's length here, so the buffer's size has to be set again.
  length = sizeof text;
  EXPECT_FALSE(query_headers(headers, WINHTTP_QUERY_LOCATION, nullptr, text, &length, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_HEADER_NOT_FOUND);
}

// PROXY and HTTPS entries go into the list bare, SOCKS entries get the socks= prefix, and whatever
// follows a DIRECT is dropped. An accepted answer may therefore give an empty list, meaning no
// proxy, which is not the same as a refusal.
TEST(ScriptProxies, AnswersBecomeProxyListsOrAreRefused) {
  const struct {
    const char* answer;
    const char* proxies;  // nullptr: refused
  } cases[] = {
      {"PROXY a:1; SOCKS b:2; DIRECT", "a:1;socks=b:2"},
      {"DIRECT", ""},
      {"", ""},
      {"direct; PROXY a:1", ""},
      {"proxy a:1;;  HTTPS s:443 ;SOCKS5 [::1]:1080", "a:1;s:443;socks=[::1]:1080"},
      {"\tPROXY\ta:1\r\n", "a:1"},
      {"PROXY", nullptr},
      {"PROXY ; DIRECT", nullptr},
      {"FTP f:21", nullptr},
      {"PROXY a b:1", nullptr},             // would be two entries of the list
      {"PROXY http=evil:1", nullptr},       // would be a scheme's entry
      {"SOCKS a:1,b:2", nullptr},
      {"PROXY a:1\x01", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string proxies;
    const bool taken = qorv::winapi::detail::script_proxies(c.answer, proxies);
    EXPECT_EQ(taken, c.proxies != nullptr);
    if (taken) {
      EXPECT_EQ(proxies, c.proxies);
    }
  }
  // Every control character (0x00 to 0x1F and DEL) inside an address refuses the answer.
  for (int byte = 0; byte <= 0x7F; byte = byte == 0x1F ? 0x7F : byte + 1) {
    // The byte is added as a string of length one, so that 0x00 becomes part of the answer and
    // does not cut it short. After 0x1F the loop jumps to 0x7F and then ends.
    std::string proxies;
    EXPECT_FALSE(qorv::winapi::detail::script_proxies("PROXY a" + std::string(1, static_cast<char>(byte)) + "z:1",
                                                      proxies))
        << byte;
  }
}

}  // namespace
