#pragma once
// The platform's command-line rules, shared by CreateProcessW and CommandLineToArgvW.

#include <string>
#include <string_view>
#include <vector>

namespace qorv::winapi {

// Splits a command line as the platform's C runtime does (what a started program's argv holds).
// The first word (the program) ends at a blank outside quotes; its quotes are dropped and it knows
// no escapes, so "C:\P\x.exe"abc is one name. In the other words, blanks (space, tab) outside
// quotes separate; 2n backslashes before a quote give n backslashes and the quote opens or closes
// quoting; 2n+1 backslashes before a quote give n backslashes and a literal quote; backslashes
// elsewhere are literal; inside quotes, a doubled quote gives a literal quote and quoting goes on.
// "" makes an empty argument.
std::vector<std::wstring> split_command_line(std::wstring_view command_line);

// Splits a command line as the shell's CommandLineToArgvW does: the program name runs to the
// closing quote when it opens with one (what follows starts the next word), else to a blank; the
// other words as above, except that a doubled quote inside quotes gives a literal quote and ends
// quoting ("a""b c" gives a"b and c).
std::vector<std::wstring> split_shell_command_line(std::wstring_view command_line);

// Quotes one argument so that split_command_line gives it back unchanged in any place but the
// first. The first word (the program name) is read without escapes, so there it comes back
// unchanged only when it holds no quote and does not end in a backslash; a program path never
// holds a quote, and callers give it without a trailing backslash.
std::wstring quote_argument(std::wstring_view argument);

}  // namespace qorv::winapi
