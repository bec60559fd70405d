#pragma once
// The status line and header lines of an HTTP answer as libcurl hands them to the WinHTTP calls,
// one line per call, and WinHttpQueryHeaders' answers over them. libcurl frames the answer and
// decodes its body; what the lines say is read here, apart from the transfer, so that a server's
// bytes can be fed to it directly.

#include <string>
#include <string_view>
#include <vector>

#include "winhttp.h"

namespace qorv::winapi::detail {

class ResponseHeaders {
 public:
  // What one line did.
  enum class Line {
    kept,     // a status line or a header line
    interim,  // the blank line that ends a 1xx answer: the real answer follows
    end,      // the blank line that ends the headers of an answer
    refused,  // not an HTTP answer: a bad status line, or a header before any status line
  };

  // One line with its line end, as libcurl's header callback gets it. A status line starts a new
  // answer; once refused, every later line is refused too.
  Line take(std::string_view line);

  bool refused() const { return refused_; }
  // The status code of the current answer (100..599), 0 before its status line.
  int status() const { return status_; }
  // The reason phrase of the status line ("" when it has none).
  std::string status_text() const;
  // Whether the answer has a header of this name, and the first one's value without the blanks
  // around it ("" when absent). `lower_name` in lower case.
  bool has(std::string_view lower_name) const;
  std::string value(std::string_view lower_name) const;
  // The status line and header lines as they came, then the blank line.
  std::string raw() const;

 private:
  std::vector<std::string> lines_;  // of the current answer, status line first
  std::string reason_;
  int status_ = 0;
  bool refused_ = false;
};

// WinHttpQueryHeaders over the headers of a received answer: the text of a header (and its size in
// bytes without terminator, or with it when the buffer is short), or a number for the FLAG_NUMBER
// forms when the value is plain decimal digits that fit.
BOOL query_headers(const ResponseHeaders& headers, DWORD info_level, LPCWSTR name, LPVOID buffer,
                   LPDWORD buffer_length, LPDWORD index);

}  // namespace qorv::winapi::detail
