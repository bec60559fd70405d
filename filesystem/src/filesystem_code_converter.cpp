// The file layer's text converters: narrow text in a code page to wide text and back.
#include "filesystem/filesystem_code_converter.h"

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

std::string CodeConverterImpl::to_bytes(const wchar_t* text, std::size_t length) const {
  return uc::convert_to_bytes(output_code_page(), static_cast<std::uint32_t>(wide_to_multibyte_flags(output_code_page())),
                              text, length, &set_last_error);
}

CodeConverterImpl::result CodeConverterImpl::do_out(state_type&, const intern_type* from,
                                                    const intern_type* from_end, const intern_type*& from_next,
                                                    extern_type* to, extern_type* to_end,
                                                    extern_type*& to_next) const {
  return uc::convert_out(output_code_page(), static_cast<std::uint32_t>(wide_to_multibyte_flags(output_code_page())),
                         from, from_end, from_next, to, to_end, to_next, &set_last_error);
}

CodeConverterUtf::CodeConverterUtf(std::size_t refs) : CodeConverterImpl(kCpUtf8, kCpUtf8, refs) {}

CodeConverterAcpToUtf::CodeConverterAcpToUtf(int code_page, std::size_t refs)
    : CodeConverterImpl(code_page == 0 ? file_api_code_page() : code_page, kCpUtf8, refs) {}

CodeConverterAcp::CodeConverterAcp(int code_page, std::size_t refs)
    : CodeConverterImpl(code_page == 0 ? file_api_code_page() : code_page,
                        code_page == 0 ? file_api_code_page() : code_page, refs) {}

}  // namespace qorv::filesystem
