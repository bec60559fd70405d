#pragma once
// The platform's command-line rules, shared by CreateProcessW and CommandLineToArgvW.

#include <string>
#include <string_view>
#include <vector>

namespace qorv::winapi {

// Splits a command line as the platform's C runtime does. The first word (the program) ends at
// the next blank, or when it starts with a quote at the next quote, and knows no escapes. In the
// other words, blanks (space, tab) outside quotes separate; 2n backslashes before a quote give n
// backslashes and the quote opens or closes quoting; 2n+1 backslashes before a quote give n
// backslashes and a literal quote; backslashes elsewhere are literal; inside quotes, a doubled
// quote gives a literal quote. "" makes an empty argument.
std::vector<std::wstring> split_command_line(std::wstring_view command_line);

// Quotes one argument so that split_command_line gives it back unchanged.
std::wstring quote_argument(std::wstring_view argument);

}  // namespace qorv::winapi
