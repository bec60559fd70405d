#pragma once
// Text converters of the utils library: narrow text in a code page <-> wide text. Each is a
// standard wide/narrow facet, but the code base constructs them as local objects and calls
// from_bytes/to_bytes directly. They never throw: a failure gives an empty string and leaves the
// reason in the thread's last error (utils/last_error.h).
//
// CodeConverterImpl holds the one body of every converter operation; the file-system layer's
// family (filesystem/filesystem_code_converter.h) derives from it and replaces only to_bytes and do_out,
// which take that family's wide-to-narrow flags.

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <locale>
#include <string>

#include "utils/string/code_converter_core.h"

namespace utils::string {

using unicode::kWholeString;

class CodeConverterBase : public std::codecvt<wchar_t, char, std::mbstate_t> {
 public:
  explicit CodeConverterBase(std::size_t refs = 0) : std::codecvt<wchar_t, char, std::mbstate_t>(refs) {}
  ~CodeConverterBase() override = default;

  // Narrow text of `length` bytes (kWholeString: NUL-terminated) to wide text; a terminating NUL
  // is not kept. Malformed input gives "".
  virtual std::wstring from_bytes(const char* text, std::size_t length) const = 0;
  // Wide text of `length` characters (kWholeString: NUL-terminated) to narrow text.
  virtual std::string to_bytes(const wchar_t* text, std::size_t length) const = 0;
  // The whole string, its exact length.
  std::wstring from_bytes(const std::string& text) const { return from_bytes(text.data(), text.size()); }
};

class CodeConverterImpl : public CodeConverterBase {
 public:
  CodeConverterImpl(int input_code_page, int output_code_page, std::size_t refs = 0)
      : CodeConverterBase(refs), input_code_page_(input_code_page), output_code_page_(output_code_page) {}

  using CodeConverterBase::from_bytes;
  std::wstring from_bytes(const char* text, std::size_t length) const override;
  // With this family's flags: WC_NO_BEST_FIT_CHARS for any code page but 0, plus
  // WC_ERR_INVALID_CHARS for UTF-8 and GB18030.
  std::string to_bytes(const wchar_t* text, std::size_t length) const override;

  int input_code_page() const noexcept { return input_code_page_; }
  int output_code_page() const noexcept { return output_code_page_; }

 protected:
  bool do_always_noconv() const noexcept override;
  int do_max_length() const noexcept override { return 6; }
  int do_encoding() const noexcept override;
  result do_in(state_type& state, const extern_type* from, const extern_type* from_end, const extern_type*& from_next,
               intern_type* to, intern_type* to_end, intern_type*& to_next) const override;
  // Strict for every code page but 0 (WC_NO_BEST_FIT_CHARS | WC_ERR_INVALID_CHARS).
  result do_out(state_type& state, const intern_type* from, const intern_type* from_end,
                const intern_type*& from_next, extern_type* to, extern_type* to_end,
                extern_type*& to_next) const override;
  result do_unshift(state_type& state, extern_type* to, extern_type* to_end, extern_type*& to_next) const override;
  int do_length(state_type& state, const extern_type* from, const extern_type* from_end,
                std::size_t max) const override;

 private:
  std::int32_t input_code_page_;
  std::int32_t output_code_page_;
};

// UTF-8 both ways (code page 65001).
class CodeConverterUtf : public CodeConverterImpl {
 public:
  explicit CodeConverterUtf(std::size_t refs = 0) : CodeConverterImpl(65001, 65001, refs) {}
};

}  // namespace utils::string
