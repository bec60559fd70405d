// The platform's command-line rules, shared by CreateProcessW and CommandLineToArgvW.
#include "winapi/command_line.h"

namespace qorv::winapi {
namespace {

bool blank(wchar_t c) { return c == L' ' || c == L'\t'; }

enum class Rules { c_runtime, shell };

// The words after the program name, from `i` on. Both splitters read backslashes before a quote
// alike; they differ on a doubled quote inside quotes: a literal quote with quoting going on (C
// runtime), or a literal quote that ends quoting (the shell's CommandLineToArgvW).
void split_arguments(std::wstring_view line, size_t i, Rules rules, std::vector<std::wstring>& args) {
  const size_t n = line.size();
  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::wstring arg;
    bool quoted = false;
    while (i < n) {
      wchar_t c = line[i];
      if (c == L'\\') {
        size_t slashes = 0;
        while (i < n && line[i] == L'\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == L'"') {
          arg.append(slashes / 2, L'\\');
          if (slashes % 2 == 1) {
            arg += L'"';
            ++i;
          }
          // An even run leaves the quote for the next pass, where it opens or closes quoting.
        } else {
          arg.append(slashes, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        if (quoted && i + 1 < n && line[i + 1] == L'"') {
          arg += L'"';
          i += 2;
          if (rules == Rules::shell) quoted = false;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && blank(c)) break;
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
}

}  // namespace

std::vector<std::wstring> split_command_line(std::wstring_view line) {
  std::vector<std::wstring> args;
  const size_t n = line.size();
  if (n == 0) return args;
  // The program name: quotes only keep blanks in, and are dropped; no escapes.
  std::wstring program;
  size_t i = 0;
  bool quoted = false;
  for (; i < n && (quoted || !blank(line[i])); ++i) {
    if (line[i] == L'"') quoted = !quoted;
    else program += line[i];
  }
  args.push_back(std::move(program));
  split_arguments(line, i, Rules::c_runtime, args);
  return args;
}

std::vector<std::wstring> split_shell_command_line(std::wstring_view line) {
  std::vector<std::wstring> args;
  const size_t n = line.size();
  if (n == 0) return args;
  // The program name: up to the closing quote when it opens with one, else up to a blank.
  std::wstring program;
  size_t i = 0;
  if (line[0] == L'"') {
    for (i = 1; i < n && line[i] != L'"'; ++i) program += line[i];
    if (i < n) ++i;
  } else {
    for (; i < n && !blank(line[i]); ++i) program += line[i];
  }
  args.push_back(std::move(program));
  split_arguments(line, i, Rules::shell, args);
  return args;
}

std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace qorv::winapi
