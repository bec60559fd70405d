#pragma once
// The file-system layer's text converters: narrow text in a code page <-> wide text. Each is a
// standard wide/narrow facet so that it could serve a stream, but the layer constructs them as
// local objects and calls from_bytes/to_bytes directly. They never throw for bad input: a failure
// gives an empty string and leaves the reason in the thread's last error.
//
//   CodeConverterUtf       UTF-8 both ways
//   CodeConverterAcpToUtf  narrow in the given code page (0: the file functions' code page), wide
//                          to UTF-8
//   CodeConverterAcp       the given code page (0: the file functions' code page) both ways
//
// Every operation is the utils converter's (utils/string/code_converter.h) but to_bytes and do_out,
// which take this family's wide-to-narrow flags (wide_to_multibyte_flags).

#include <cstddef>
#include <cwchar>
#include <string>

#include "utils/string/code_converter.h"

namespace qorv::filesystem {

// Length marker: the text runs up to and including its terminating NUL.
using utils::string::unicode::kWholeString;

using CodeConverterBase = utils::string::CodeConverterBase;

class CodeConverterImpl : public utils::string::CodeConverterImpl {
 public:
  using utils::string::CodeConverterImpl::CodeConverterImpl;

  // With wide_to_multibyte_flags of the output code page.
  std::string to_bytes(const wchar_t* text, std::size_t length) const override;

 protected:
  // With wide_to_multibyte_flags of the output code page.
  result do_out(state_type& state, const intern_type* from, const intern_type* from_end,
                const intern_type*& from_next, extern_type* to, extern_type* to_end,
                extern_type*& to_next) const override;
};

class CodeConverterUtf : public CodeConverterImpl {
 public:
  explicit CodeConverterUtf(std::size_t refs = 0);
};

class CodeConverterAcpToUtf : public CodeConverterImpl {
 public:
  explicit CodeConverterAcpToUtf(int code_page = 0, std::size_t refs = 0);
};

class CodeConverterAcp : public CodeConverterImpl {
 public:
  explicit CodeConverterAcp(int code_page = 0, std::size_t refs = 0);
};

// The code page of the file functions: CP_ACP (0) when they use the ANSI code page, else CP_OEMCP (1).
int file_api_code_page() noexcept;

// The wide-to-narrow flags of this family for a code page: 0 for code pages that accept none,
// WC_NO_BEST_FIT_CHARS | WC_ERR_INVALID_CHARS for UTF-8 and GB18030, WC_NO_BEST_FIT_CHARS otherwise.
unsigned long wide_to_multibyte_flags(int code_page) noexcept;

}  // namespace qorv::filesystem
