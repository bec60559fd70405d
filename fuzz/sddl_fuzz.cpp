// SDDL text to a security descriptor and back. Whatever the text, the parser answers a descriptor
// or refuses with the platform's error; a descriptor it made writes back a text that parses again
// and writes back the very same text (the written form is a fixed point).

#include <windows.h>

#include <string>

#include "fuzz_check.h"
#include "utils/string/unicode.h"

namespace {

std::wstring write_back(PSECURITY_DESCRIPTOR descriptor) {
  const SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  LPWSTR text = nullptr;
  ULONG chars = 0;
  QORV_FUZZ_CHECK(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, all, &text, &chars));
  QORV_FUZZ_CHECK(text != nullptr);
  std::wstring out(text);
  LocalFree(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  if (!utils::string::unicode::utf8_to_wide(std::string_view(reinterpret_cast<const char*>(data), size), text)) return 0;
  if (text.find(L'\0') != std::wstring::npos) return 0;  // the calls take NUL-terminated text
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ULONG bytes = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, &bytes)) {
    QORV_FUZZ_CHECK(GetLastError() != ERROR_SUCCESS);
    return 0;
  }
  QORV_FUZZ_CHECK(descriptor != nullptr);
  QORV_FUZZ_CHECK(GetSecurityDescriptorLength(descriptor) == bytes);
  const std::wstring first = write_back(descriptor);
  LocalFree(descriptor);
  PSECURITY_DESCRIPTOR again = nullptr;
  QORV_FUZZ_CHECK(ConvertStringSecurityDescriptorToSecurityDescriptorW(first.c_str(), SDDL_REVISION_1, &again, &bytes));
  QORV_FUZZ_CHECK(write_back(again) == first);
  LocalFree(again);
  return 0;
}
