// The status line and header lines of an HTTP answer, for the WinHTTP calls.
#include "winapi/winhttp_response.h"

#include <cstdint>
#include <cstring>

#include "handle_table.h"
#include "text.h"

namespace qorv::winapi::detail {

namespace {

// Strips every trailing CR and LF, so CRLF, a bare LF and no line end all give the same text. The
// result is a view into the caller's characters and lives only as long as they do.
std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "HTTP/<version> <three digits>[ <reason>]"; the status code and the reason, or false.
bool parse_status_line(std::string_view line, int& status, std::string& reason) {
  // substr(5) would throw on a shorter line; take() calls this only after it has matched the
  // five-character prefix.
  std::string_view rest = line.substr(5);  // after "HTTP/"
  const auto space = rest.find(' ');
  // Position 0 means an empty version. For "HTTP/1.1 200 OK" the rest is "1.1 200 OK" and the
  // space is at 3.
  if (space == 0 || space == std::string_view::npos) return false;
  rest.remove_prefix(space);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() < 3 || !is_digit(rest[0]) || !is_digit(rest[1]) || !is_digit(rest[2])) return false;
  const int code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  // With codes held to 100-599, a status of 0 is left free to mean that no status line has been
  // accepted.
  if (code < 100 || code > 599) return false;
  rest.remove_prefix(3);
  if (!rest.empty() && rest.front() != ' ') return false;  // "2000" is no status code
  if (!rest.empty()) rest.remove_prefix(1);
  status = code;
  reason.assign(rest);
  return true;
}

// The field's value when `line` is a header of that name ("Name: value").
bool field_value(std::string_view line, std::string_view lower_name, std::string_view& value) {
  const auto colon = line.find(':');
  // The colon must directly follow the name: "Content-Length : 5" has it at 15, not 14, and does
  // not match.
  if (colon == std::string_view::npos || colon != lower_name.size()) return false;
  for (size_t i = 0; i < colon; ++i)
    if (lower_char(line[i]) != lower_name[i]) return false;
  value = without_line_end(line.substr(colon + 1));
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  return true;
}

// Plain decimal digits, nothing else; false on overflow.
bool parse_number(const std::string& text, std::uint64_t& number) {
  if (text.empty()) return false;
  number = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a final 5 gives exactly UINT64_MAX and passes; a final 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  return true;
}

}  // namespace

// Takes the lines one at a time, in the order received. A refusal is permanent: each later call
// answers refused, even for a good status line.
ResponseHeaders::Line ResponseHeaders::take(std::string_view line) {
  if (refused_) return Line::refused;
  if (line.substr(0, 5) == "HTTP/") {
    // Each status line starts a new answer, so headers of an earlier one, such as an interim 103,
    // do not mix with the final one's.
    lines_.clear();
    status_ = 0;
    reason_.clear();
    if (!parse_status_line(without_line_end(line), status_, reason_)) {
      refused_ = true;
      return Line::refused;
    }
    lines_.emplace_back(line);
    return Line::kept;
  }
  if (status_ == 0) {  // nothing but a status line may come first
    refused_ = true;
    return Line::refused;
  }
  // The blank line is reported but not stored; raw() adds it again. 103 / 100 is 1, so more
  // headers are to follow, while 200 ends them.
  if (without_line_end(line).empty()) return status_ / 100 == 1 ? Line::interim : Line::end;
  lines_.emplace_back(line);
  return Line::kept;
}

std::string ResponseHeaders::status_text() const { return reason_; }

bool ResponseHeaders::has(std::string_view lower_name) const {
  std::string_view value;
  // Entry 0 is the status line, so the search starts at 1.
  for (size_t i = 1; i < lines_.size(); ++i)
    if (field_value(lines_[i], lower_name, value)) return true;
  return false;
}

// The first of several equal names wins. An absent header and one with an empty value both give
// "", so has() is needed to tell them apart.
std::string ResponseHeaders::value(std::string_view lower_name) const {
  std::string_view value;
  for (size_t i = 1; i < lines_.size(); ++i)
    if (field_value(lines_[i], lower_name, value)) return std::string(value);
  return {};
}

// Lines were stored with their line ends, so joining them restores the block as received.
std::string ResponseHeaders::raw() const {
  std::string out;
  for (const auto& line : lines_) out += line;
  return out + "\r\n";
}

// Each value is first made as text, then handed out as a number or a wide string. On success or a
// short buffer, *buffer_length is set to the byte count written or needed.
BOOL query_headers(const ResponseHeaders& headers, DWORD info_level, LPCWSTR name, LPVOID buffer,
                   LPDWORD buffer_length, LPDWORD index) {
  if (index != nullptr && *index > 0) {  // one value per header name is kept
    set_error(ERROR_WINHTTP_HEADER_NOT_FOUND);
    return FALSE;
  }
  const DWORD modifiers = info_level & 0xFFFF0000;
  const DWORD level = info_level & 0x0000FFFF;
  std::string value;
  bool found = true;
  auto header = [&](const std::string& lower_name) {
    found = headers.has(lower_name);
    value = headers.value(lower_name);
  };
  switch (level) {
    case WINHTTP_QUERY_STATUS_CODE:
      value = std::to_string(headers.status());
      break;
    case WINHTTP_QUERY_STATUS_TEXT:
      value = headers.status_text();
      break;
    case WINHTTP_QUERY_CONTENT_LENGTH:
      header("content-length");
      break;
    case WINHTTP_QUERY_CONTENT_TYPE:
      header("content-type");
      break;
    case WINHTTP_QUERY_LOCATION:
      header("location");
      break;
    case WINHTTP_QUERY_RAW_HEADERS_CRLF:
      value = headers.raw();
      break;
    case WINHTTP_QUERY_CUSTOM: {
      if (name == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      std::string wanted = to_utf8(name);
      // field_value folds only the received line, so the wanted name must already be lower case.
      for (auto& c : wanted) c = lower_char(c);
      header(wanted);
      break;
    }
    default:
      set_error(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
      return FALSE;
  }
  if (!found) {
    set_error(ERROR_WINHTTP_HEADER_NOT_FOUND);
    return FALSE;
  }
  if (buffer_length == nullptr) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((modifiers & (WINHTTP_QUERY_FLAG_NUMBER | WINHTTP_QUERY_FLAG_NUMBER64)) != 0) {
    const bool wide = (modifiers & WINHTTP_QUERY_FLAG_NUMBER64) != 0;
    // Signs and blanks are no number here: strtoull would turn "-5" into a huge length.
    std::uint64_t number = 0;
    // Without the 64-bit flag, 4294967296 is an error rather than being cut to 0.
    if (!parse_number(value, number) || (!wide && number > 0xFFFFFFFFull)) {
      set_error(ERROR_WINHTTP_INVALID_HEADER);
      return FALSE;
    }
    const DWORD need = wide ? sizeof(std::uint64_t) : sizeof(DWORD);
    if (buffer == nullptr || *buffer_length < need) {
      *buffer_length = need;
      set_error(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    if (wide) {
      std::memcpy(buffer, &number, sizeof(number));
    } else {
      // Narrowed first, because copying the first four bytes of the 64-bit value would depend on
      // byte order.
      const auto v = static_cast<DWORD>(number);
      std::memcpy(buffer, &v, sizeof(v));
    }
    *buffer_length = need;
    set_error(ERROR_SUCCESS);
    return TRUE;
  }
  const std::wstring text = from_utf8(value);
  // The size needed counts the terminator but the length reported on success does not: "OK" needs
  // room for three characters and reports two, in bytes.
  const DWORD need = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
  if (buffer == nullptr || *buffer_length < need) {
    *buffer_length = need;
    set_error(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), need);
  *buffer_length = need - sizeof(WCHAR);
  set_error(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace qorv::winapi::detail
