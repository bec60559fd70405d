// A server's answer as the WinHTTP calls read it: libcurl frames it and hands over the status line
// and header lines one at a time; the input is cut into those lines (at each LF) and each is fed
// from a buffer of exactly its size. The status code is the one the last status line says, or the
// answer is refused; every header value answered is a piece of the input; a size query and the
// call with the size it answered agree; number answers are the value's own digits.

#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "winapi/winhttp_response.h"
#include "winhttp.h"

namespace {

using qorv::winapi::detail::query_headers;
using qorv::winapi::detail::ResponseHeaders;

std::string_view chomp(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The status code a line "HTTP/<version> <code>[ <reason>]" says, or -1 when it says none that
// HTTP allows.
int said_status(std::string_view line) {
  line = chomp(line);
  const auto space = line.find(' ');
  if (space == std::string_view::npos || space == 5) return -1;
  const auto code_at = line.find_first_not_of(' ', space);
  if (code_at == std::string_view::npos) return -1;
  const std::string_view code = line.substr(code_at, 3);
  if (code.size() != 3 || !all_digits(code)) return -1;
  if (line.size() > code_at + 3 && line[code_at + 3] != ' ') return -1;
  const int value = std::stoi(std::string(code));
  return value >= 100 && value <= 599 ? value : -1;
}

bool ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::wstring widen(std::string_view text) { return std::wstring(text.begin(), text.end()); }

// A text query: the size query answers what the real call needs, one byte less is still short,
// and the real call answers the length without terminator. The text answered, or nothing when
// the header is absent.
bool query_text(const ResponseHeaders& headers, DWORD level, const wchar_t* name, std::wstring& text) {
  DWORD need = 0;
  QORV_FUZZ_CHECK(!query_headers(headers, level, name, nullptr, &need, nullptr));
  if (GetLastError() == ERROR_WINHTTP_HEADER_NOT_FOUND) return false;
  QORV_FUZZ_CHECK(GetLastError() == ERROR_INSUFFICIENT_BUFFER);
  QORV_FUZZ_CHECK(need >= sizeof(WCHAR) && need % sizeof(WCHAR) == 0);

  DWORD short_length = need - 1;
  auto short_buffer = std::make_unique<std::uint8_t[]>(short_length + 1);
  QORV_FUZZ_CHECK(!query_headers(headers, level, name, short_buffer.get(), &short_length, nullptr));
  QORV_FUZZ_CHECK(GetLastError() == ERROR_INSUFFICIENT_BUFFER && short_length == need);

  // Exactly the bytes asked for: a write past them is the sanitizer's to catch.
  std::vector<WCHAR> buffer(need / sizeof(WCHAR));
  DWORD length = need;
  QORV_FUZZ_CHECK(query_headers(headers, level, name, buffer.data(), &length, nullptr));
  QORV_FUZZ_CHECK(length == need - sizeof(WCHAR));
  QORV_FUZZ_CHECK(buffer.back() == 0);
  text.assign(buffer.data(), length / sizeof(WCHAR));
  return true;
}

// The number forms answer a value of plain digits that fits, and refuse anything else.
void check_number(const ResponseHeaders& headers, DWORD level, const wchar_t* name, const std::string& value) {
  for (const bool wide : {false, true}) {
    const DWORD flag = wide ? WINHTTP_QUERY_FLAG_NUMBER64 : WINHTTP_QUERY_FLAG_NUMBER;
    std::uint64_t expected = 0;
    bool valid = all_digits(value);
    if (valid) {
      errno = 0;
      expected = std::strtoull(value.c_str(), nullptr, 10);
      valid = errno != ERANGE && (wide || expected <= 0xFFFFFFFFull);
    }
    DWORD need = 0;
    QORV_FUZZ_CHECK(!query_headers(headers, level | flag, name, nullptr, &need, nullptr));
    if (!valid) {
      QORV_FUZZ_CHECK(GetLastError() == ERROR_WINHTTP_INVALID_HEADER);
      continue;
    }
    QORV_FUZZ_CHECK(GetLastError() == ERROR_INSUFFICIENT_BUFFER);
    QORV_FUZZ_CHECK(need == (wide ? 8u : 4u));
    std::uint8_t bytes[8] = {};
    DWORD length = need;
    QORV_FUZZ_CHECK(query_headers(headers, level | flag, name, bytes, &length, nullptr));
    QORV_FUZZ_CHECK(length == need);
    std::uint64_t got = 0;
    if (wide) {
      std::memcpy(&got, bytes, 8);
    } else {
      std::uint32_t narrow = 0;
      std::memcpy(&narrow, bytes, 4);
      got = narrow;
    }
    QORV_FUZZ_CHECK(got == expected);
  }
}

// A header's answers: absent exactly when the headers say so, else the value's text and numbers.
void check_header(const ResponseHeaders& headers, const std::string& input, DWORD level, const std::string& lower,
                  const wchar_t* name) {
  std::wstring text;
  const bool found = query_text(headers, level, name, text);
  QORV_FUZZ_CHECK(found == headers.has(lower));
  if (!found) return;
  const std::string value = headers.value(lower);
  QORV_FUZZ_CHECK(input.find(value) != std::string::npos);
  if (ascii(value)) QORV_FUZZ_CHECK(text == widen(value));
  check_number(headers, level, name, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  ResponseHeaders headers;
  int expected_status = 0;  // the last status line's, -1 once refused
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    end = end == std::string::npos ? input.size() : end + 1;
    const std::string_view line(input.data() + start, end - start);
    start = end;
    // libcurl's buffer for this line and nothing beyond it.
    auto copy = std::make_unique<char[]>(line.size());
    std::memcpy(copy.get(), line.data(), line.size());
    const auto what = headers.take(std::string_view(copy.get(), line.size()));

    if (expected_status >= 0) {
      if (line.substr(0, 5) == "HTTP/") expected_status = said_status(line);
      else if (expected_status == 0) expected_status = -1;  // a header before any status line
    }
    if (expected_status < 0) {
      QORV_FUZZ_CHECK(what == ResponseHeaders::Line::refused && headers.refused());
      continue;
    }
    QORV_FUZZ_CHECK(what != ResponseHeaders::Line::refused);
    QORV_FUZZ_CHECK(headers.status() == expected_status);
    const bool blank = chomp(line).empty();
    QORV_FUZZ_CHECK((what == ResponseHeaders::Line::interim) == (blank && expected_status < 200));
    QORV_FUZZ_CHECK((what == ResponseHeaders::Line::end) == (blank && expected_status >= 200));
  }
  if (headers.refused() || headers.status() == 0) return 0;

  std::wstring text;
  QORV_FUZZ_CHECK(query_text(headers, WINHTTP_QUERY_STATUS_CODE, nullptr, text));
  QORV_FUZZ_CHECK(text == std::to_wstring(headers.status()));
  check_number(headers, WINHTTP_QUERY_STATUS_CODE, nullptr, std::to_string(headers.status()));

  QORV_FUZZ_CHECK(query_text(headers, WINHTTP_QUERY_STATUS_TEXT, nullptr, text));
  const std::string reason = headers.status_text();
  QORV_FUZZ_CHECK(input.find(reason) != std::string::npos);
  if (ascii(reason)) QORV_FUZZ_CHECK(text == widen(reason));

  QORV_FUZZ_CHECK(query_text(headers, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, text));
  const std::string raw = headers.raw();
  QORV_FUZZ_CHECK(raw.rfind("HTTP/", 0) == 0 && raw.size() >= 7 && raw.compare(raw.size() - 2, 2, "\r\n") == 0);

  check_header(headers, input, WINHTTP_QUERY_CONTENT_LENGTH, "content-length", nullptr);
  check_header(headers, input, WINHTTP_QUERY_CONTENT_TYPE, "content-type", nullptr);
  check_header(headers, input, WINHTTP_QUERY_LOCATION, "location", nullptr);

  // Every header of the answer by its own name, as the input spells it.
  size_t at = raw.find('\n');
  for (int count = 0; at != std::string::npos && count < 16; ++count) {
    const size_t next = raw.find('\n', at + 1);
    const std::string_view line = std::string_view(raw).substr(at + 1, next == std::string::npos ? std::string::npos
                                                                                                 : next - at - 1);
    at = next;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view name = line.substr(0, colon);
    if (!ascii(name) || name.find('\0') != std::string_view::npos) continue;
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::wstring wide_name = widen(name);
    QORV_FUZZ_CHECK(headers.has(lower));
    check_header(headers, input, WINHTTP_QUERY_CUSTOM, lower, wide_name.c_str());
  }
  return 0;
}
