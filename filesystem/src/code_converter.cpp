/*
 * Converts between narrow text in a code page and wide text, both as whole strings and through the
 * codecvt virtuals a stream calls. CodeConverterImpl holds two code pages: reading bytes uses the
 * input page, writing bytes uses the output page, and the derived classes only choose the pair.
 * The conversions themselves are done by the shared unicode helpers, which get set_last_error as
 * the callback for their error code.
 */
#include "filesystem/code_converter.h"

#include "utils/last_error.h"
#include "utils/string/code_converter_core.h"
#include "utils/string/unicode.h"

namespace qorv::filesystem {
namespace {

namespace uc = utils::string::unicode;

constexpr int kCpAcp = 0;
constexpr int kCpUtf8 = 65001;

void set_last_error(std::uint32_t code) noexcept { utils::set_last_error(code); }

}  // namespace

// The file functions of this platform take UTF-8 names, which is its ANSI code page; there is no
// switch to the OEM code page, so the ANSI one is always in force.
int file_api_code_page() noexcept { return kCpAcp; }

// The flags depend on the page number as given, before any mapping to a real encoding: page 0 gets
// none, while an explicit 65001 gets both. For example, 57005 falls in the range below and gets 0,
// and 1252 reaches the last return and gets only the no-best-fit flag.
unsigned long wide_to_multibyte_flags(int code_page) noexcept {
  switch (code_page) {
    case kCpAcp:
    case 50220:
    case 50221:
    case 50222:
    case 50225:
    case 50227:
    case 50229:
    case 65000:
      return 0;
    case 54936:
    case kCpUtf8:
      return uc::kWcNoBestFitChars | uc::kWcErrInvalidChars;
    default:
      if (code_page >= 57002 && code_page <= 57011) return 0;
      return uc::kWcNoBestFitChars;
  }
}

CodeConverterImpl::CodeConverterImpl(int input_code_page, int output_code_page, std::size_t refs)
    : CodeConverterBase(refs), input_code_page_(input_code_page), output_code_page_(output_code_page) {}

std::wstring CodeConverterImpl::from_bytes(const char* text, std::size_t length) const {
  return uc::convert_from_bytes(input_code_page_, text, length, &set_last_error);
}

std::string CodeConverterImpl::to_bytes(const wchar_t* text, std::size_t length) const {
  return uc::convert_to_bytes(output_code_page_, static_cast<std::uint32_t>(wide_to_multibyte_flags(output_code_page_)),
                              text, length, &set_last_error);
}

// False keeps a stream calling do_in and do_out instead of passing bytes through unconverted. The
// query also resets the last error, so read a conversion's error before calling it.
bool CodeConverterImpl::do_always_noconv() const noexcept {
  set_last_error(0);
  return false;
}

int CodeConverterImpl::do_max_length() const noexcept { return 6; }

// Zero tells a codecvt user that the number of bytes per character varies, so file offsets can't
// be computed from character counts.
int CodeConverterImpl::do_encoding() const noexcept {
  set_last_error(0);
  return 0;
}

// The state argument is ignored: a caller resumes from from_next and to_next alone.
CodeConverterImpl::result CodeConverterImpl::do_in(state_type&, const extern_type* from,
                                                   const extern_type* from_end, const extern_type*& from_next,
                                                   intern_type* to, intern_type* to_end,
                                                   intern_type*& to_next) const {
  return uc::convert_in(input_code_page_, from, from_end, from_next, to, to_end, to_next, &set_last_error);
}

CodeConverterImpl::result CodeConverterImpl::do_out(state_type&, const intern_type* from,
                                                    const intern_type* from_end, const intern_type*& from_next,
                                                    extern_type* to, extern_type* to_end,
                                                    extern_type*& to_next) const {
  return uc::convert_out(output_code_page_, static_cast<std::uint32_t>(wide_to_multibyte_flags(output_code_page_)),
                         from, from_end, from_next, to, to_end, to_next, &set_last_error);
}

// No shift state is kept, so there is no closing sequence to write and to_next stays at the start
// of the buffer.
CodeConverterImpl::result CodeConverterImpl::do_unshift(state_type&, extern_type* to, extern_type*,
                                                        extern_type*& to_next) const {
  set_last_error(0);
  to_next = to;
  return noconv;
}

// Measures with the input page, to match what do_in would consume.
int CodeConverterImpl::do_length(state_type&, const extern_type* from, const extern_type* from_end,
                                 std::size_t max) const {
  return uc::convert_length(input_code_page_, from, from_end, max, &set_last_error);
}

CodeConverterUtf::CodeConverterUtf(std::size_t refs) : CodeConverterImpl(kCpUtf8, kCpUtf8, refs) {}

// With different pages on each side, to_bytes does not undo from_bytes: given 1252, bytes are read
// as 1252 but written as UTF-8.
CodeConverterAcpToUtf::CodeConverterAcpToUtf(int code_page, std::size_t refs)
    : CodeConverterImpl(code_page == 0 ? file_api_code_page() : code_page, kCpUtf8, refs) {}

CodeConverterAcp::CodeConverterAcp(int code_page, std::size_t refs)
    : CodeConverterImpl(code_page == 0 ? file_api_code_page() : code_page,
                        code_page == 0 ? file_api_code_page() : code_page, refs) {}

}  // namespace qorv::filesystem
