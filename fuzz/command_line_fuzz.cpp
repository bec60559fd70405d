// Command-line splitting and quoting. The input's text (UTF-8, malformed sequences replaced) is
// split as a whole, then taken as NUL-separated arguments: quoting each argument and splitting the
// joined line gives the arguments back. The first word follows the program-name rule, which knows
// no escapes, so it is checked only where that rule can hold it: no quote inside and no trailing
// backslash.

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "utils/string/unicode.h"
#include "winapi/command_line.h"

namespace unicode = utils::string::unicode;
using qorv::winapi::quote_argument;
using qorv::winapi::split_command_line;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  unicode::multibyte_to_wide(unicode::kCodePageUtf8, 0,
                             std::string_view(reinterpret_cast<const char*>(data), size), text);

  const std::vector<std::wstring> split = split_command_line(text);
  QORV_FUZZ_CHECK(text.empty() == split.empty());
  std::size_t characters = 0;
  for (const auto& argument : split) characters += argument.size();
  QORV_FUZZ_CHECK(characters <= text.size());

  std::vector<std::wstring> arguments;
  std::wstring::size_type start = 0;
  for (;;) {
    const auto end = text.find(L'\0', start);
    arguments.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  std::wstring& program = arguments.front();
  if (program.find(L'"') != std::wstring::npos || (!program.empty() && program.back() == L'\\')) {
    program = L"program";
  }
  std::wstring line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line += L' ';
    line += quote_argument(argument);
  }
  QORV_FUZZ_CHECK(split_command_line(line) == arguments);
  return 0;
}
