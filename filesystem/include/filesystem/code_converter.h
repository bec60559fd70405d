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

#include <cstddef>
#include <cwchar>
#include <locale>
#include <string>

#include "utils/string/code_converter_core.h"

namespace qorv::filesystem {

// Length marker: the text runs up to and including its terminating NUL.
using utils::string::unicode::kWholeString;

class CodeConverterBase : public std::codecvt<wchar_t, char, std::mbstate_t> {
 public:
  explicit CodeConverterBase(std::size_t refs = 0) : std::codecvt<wchar_t, char, std::mbstate_t>(refs) {}
  ~CodeConverterBase() override = default;

  // Narrow text of `length` bytes (kWholeString: NUL-terminated) to wide text; a terminating NUL
  // is not kept.
  virtual std::wstring from_bytes(const char* text, std::size_t length) const = 0;
  // Wide text of `length` characters (kWholeString: NUL-terminated) to narrow text.
  virtual std::string to_bytes(const wchar_t* text, std::size_t length) const = 0;
  // The whole string, its exact length.
  std::wstring from_bytes(const std::string& text) const { return from_bytes(text.data(), text.size()); }
};

class CodeConverterImpl : public CodeConverterBase {
 public:
  CodeConverterImpl(int input_code_page, int output_code_page, std::size_t refs = 0);

  using CodeConverterBase::from_bytes;
  std::wstring from_bytes(const char* text, std::size_t length) const override;
  std::string to_bytes(const wchar_t* text, std::size_t length) const override;

  int input_code_page() const noexcept { return input_code_page_; }
  int output_code_page() const noexcept { return output_code_page_; }

 protected:
  bool do_always_noconv() const noexcept override;
  int do_max_length() const noexcept override;
  int do_encoding() const noexcept override;
  result do_in(state_type& state, const extern_type* from, const extern_type* from_end,
               const extern_type*& from_next, intern_type* to, intern_type* to_end,
               intern_type*& to_next) const override;
  result do_out(state_type& state, const intern_type* from, const intern_type* from_end,
                const intern_type*& from_next, extern_type* to, extern_type* to_end,
                extern_type*& to_next) const override;
  result do_unshift(state_type& state, extern_type* to, extern_type* to_end,
                    extern_type*& to_next) const override;
  int do_length(state_type& state, const extern_type* from, const extern_type* from_end,
                std::size_t max) const override;

 private:
  int input_code_page_;
  int output_code_page_;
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
