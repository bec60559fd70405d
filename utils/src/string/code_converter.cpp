// Text converters of the utils library.
#include "utils/string/code_converter.h"

#include "utils/last_error.h"
#include "utils/string/unicode.h"

namespace utils::string {
namespace {

// Handed to the shared conversion bodies as their error callback, so a failure there lands in the
// calling thread's own last-error slot.
void report(std::uint32_t error) noexcept { utils::set_last_error(error); }

// Page 0 asks for no flags at all. Any other page refuses best-fit substitutes, and only the two
// pages named here also ask for invalid characters to be reported as errors.
std::uint32_t to_bytes_flags(int code_page) noexcept {
  if (code_page == 0) return 0;
  std::uint32_t flags = unicode::kWcNoBestFitChars;
  if (code_page == 65001 || code_page == 54936) flags |= unicode::kWcErrInvalidChars;
  return flags;
}

}  // namespace

// Bytes are read with the input page and written with the output page; the two are separate
// members. An empty result alone does not tell failure from empty input: length 0 reports
// kErrorSuccess, a null pointer kErrorInvalidParameter.
std::wstring CodeConverterImpl::from_bytes(const char* text, std::size_t length) const {
  return unicode::convert_from_bytes(input_code_page_, text, length, report);
}

std::string CodeConverterImpl::to_bytes(const wchar_t* text, std::size_t length) const {
  return unicode::convert_to_bytes(output_code_page_, to_bytes_flags(output_code_page_), text, length, report);
}

// Answering false makes users of the facet go through do_in and do_out instead of using the
// characters unconverted. The query also overwrites the thread's last error with success.
bool CodeConverterImpl::do_always_noconv() const noexcept {
  report(unicode::kErrorSuccess);
  return false;
}

// For a codecvt facet, 0 means that the number of bytes per character is not fixed.
int CodeConverterImpl::do_encoding() const noexcept {
  report(unicode::kErrorSuccess);
  return 0;
}

// The state argument is ignored, so nothing is remembered between calls: each call has to be given
// whole characters.
CodeConverterImpl::result CodeConverterImpl::do_in(state_type&, const extern_type* from, const extern_type* from_end,
                                                   const extern_type*& from_next, intern_type* to,
                                                   intern_type* to_end, intern_type*& to_next) const {
  return unicode::convert_in(input_code_page_, from, from_end, from_next, to, to_end, to_next, report);
}

CodeConverterImpl::result CodeConverterImpl::do_out(state_type&, const intern_type* from,
                                                    const intern_type* from_end, const intern_type*& from_next,
                                                    extern_type* to, extern_type* to_end,
                                                    extern_type*& to_next) const {
  const std::uint32_t flags =
      output_code_page_ == 0 ? 0 : unicode::kWcNoBestFitChars | unicode::kWcErrInvalidChars;
  return unicode::convert_out(output_code_page_, flags, from, from_end, from_next, to, to_end, to_next, report);
}

// No shift state is kept, so there is no closing sequence to write; to_next stays at the start of
// the output.
CodeConverterImpl::result CodeConverterImpl::do_unshift(state_type&, extern_type* to, extern_type*,
                                                        extern_type*& to_next) const {
  report(unicode::kErrorSuccess);
  to_next = to;
  return noconv;
}

// Returns bytes, not characters: how much of the input makes up at most `max` characters, measured
// with the same page as do_in.
int CodeConverterImpl::do_length(state_type&, const extern_type* from, const extern_type* from_end,
                                 std::size_t max) const {
  return unicode::convert_length(input_code_page_, from, from_end, max, report);
}

}  // namespace utils::string
