// The anonymising rules of crash-report texts, matched by hand in linear time.
#include "anonymizer.h"

#include <cstdint>
#include <cstdio>

namespace qorv::crash_reporting::anonymizer {

namespace {

bool IsWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }
// [A-z]: the letters and the six characters between 'Z' and 'a'.
bool InAtoz(char c) { return c >= 'A' && c <= 'z'; }
bool InLocalPart(char c) {
  return InAtoz(c) || IsDigit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool InDomain(char c) { return InAtoz(c) || IsDigit(c) || c == '.' || c == '-'; }
bool InPathTail(char c) { return c == '\\' || IsWord(c) || c == ' ' || c == '.' || c == '(' || c == ')'; }

// A word boundary before position i of the text.
bool Boundary(const std::string& s, size_t i) {
  const bool before = i > 0 && IsWord(s[i - 1]);
  const bool after = i < s.size() && IsWord(s[i]);
  return before != after;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(const std::string& s, size_t at, const char* word) {
  for (size_t k = 0; word[k] != '\0'; ++k) {
    if (at + k >= s.size() || Lower(s[at + k]) != word[k]) return false;
  }
  return true;
}

// End of the run of characters of a class from `at` (at itself when none).
template <class Pred>
size_t RunEnd(const std::string& s, size_t at, Pred pred) {
  while (at < s.size() && pred(s[at])) ++at;
  return at;
}

// Rule 2 at position i: the end of group 1 and of the whole match, or false.
bool MatchMachineLine(const std::string& s, size_t i, size_t& group_end, size_t& end) {
  // Each run is followed by a character outside its class, so the greedy run is the only choice.
  struct Step {
    bool word;  // \w+ when true, \d+ otherwise
    char then;
  };
  static const Step steps[] = {{true, ' '},  {true, ' '},  {true, ' '},  {false, ' '}, {false, ' '},
                               {false, ':'}, {false, ':'}, {false, '.'}, {false, ' '}, {false, '.'},
                               {false, ' '}, {false, '.'}, {false, ' '}};
  size_t at = i;
  for (const Step& step : steps) {
    const size_t run = step.word ? RunEnd(s, at, IsWord) : RunEnd(s, at, IsDigit);
    if (run == at || run >= s.size() || s[run] != step.then) return false;
    at = run + 1;
  }
  const size_t tail = RunEnd(s, at, [](char c) { return !IsSpace(c); });
  if (tail == at) return false;
  group_end = at;
  end = tail;
  return true;
}

// Rule 4 at position i: the end of the drive path, or 0.
size_t MatchDrivePath(const std::string& s, size_t i) {
  if (i + 3 >= s.size() || !IsAsciiLetter(s[i]) || s[i + 1] != ':' || s[i + 2] != '\\') return 0;
  const size_t run = RunEnd(s, i + 3, InPathTail);
  for (size_t p = run; p-- > i + 4;) {
    if (IsWord(s[p])) return p + 1;
  }
  return 0;
}

// Rule 6 at position i: the end of the address, or 0; `skip` is where the next try may start.
size_t MatchEmail(const std::string& s, size_t i, size_t& skip) {
  skip = i + 1;
  if (!Boundary(s, i) || !InLocalPart(s[i])) return 0;
  const size_t local = RunEnd(s, i, InLocalPart);
  skip = local;  // every later start in this run meets the same '@' and domain
  if (local >= s.size() || s[local] != '@') return 0;
  const size_t a = local + 1;
  const size_t b = RunEnd(s, a, InDomain);
  for (size_t d = b; d-- > a + 1;) {
    if (s[d] != '.') continue;
    const size_t top = RunEnd(s, d + 1, InAtoz);
    for (size_t e = top; e >= d + 3; --e) {
      if (Boundary(s, e)) return e;
    }
  }
  return 0;
}

}  // namespace

std::string fnv1a64_hex(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  char text[24];
  std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string clip_credentials(const std::string& s) {
  static const char* const words[] = {"password", "token", "username"};
  std::string out;
  size_t i = 0;
  size_t copied = 0;
  while (i < s.size()) {
    const char* found = nullptr;
    for (const char* word : words) {
      if (StartsWithNoCase(s, i, word)) found = word;
    }
    if (found == nullptr) {
      ++i;
      continue;
    }
    const size_t length = std::char_traits<char>::length(found);
    size_t end = i + length;
    while (end < s.size() && !IsLineEnd(s[end])) ++end;
    out.append(s, copied, i - copied);
    out += "[line clipped after '" + s.substr(i, length) + "']";
    copied = i = end;
  }
  out.append(s, copied, std::string::npos);
  return out;
}

std::string hide_machine_name(const std::string& s) {
  std::string out;
  size_t i = 0;
  size_t copied = 0;
  while (i < s.size()) {
    if (!IsWord(s[i])) {
      ++i;
      continue;
    }
    size_t group_end = 0, end = 0;
    if (MatchMachineLine(s, i, group_end, end)) {
      out.append(s, copied, group_end - copied);
      out += "[machine-name]";
      copied = i = end;
    } else {
      i = RunEnd(s, i, IsWord);  // a later start in this word meets the same text
    }
  }
  out.append(s, copied, std::string::npos);
  return out;
}

std::string remove_html_tags(const std::string& s) {
  std::string out;
  size_t copied = 0;
  for (size_t open = s.find('<'); open != std::string::npos; open = s.find('<', copied)) {
    const size_t close = s.find('>', open + 1);
    if (close == std::string::npos) break;  // no later '<' has a '>' after it either
    out.append(s, copied, open - copied);
    out += "<html_tag_removed>";
    copied = close + 1;
  }
  out.append(s, copied, std::string::npos);
  return out;
}

std::string hash_drive_paths(const std::string& text) {
  std::string s = text;
  size_t from = 0;
  for (;;) {
    size_t at = from, end = 0;
    for (; at < s.size(); ++at) {
      end = MatchDrivePath(s, at);
      if (end != 0) break;
    }
    if (end == 0) return s;
    s.replace(at, end - at, "path#" + fnv1a64_hex(s.substr(at, end - at)));
    // Each round starts the search afresh; only a path beginning up to three characters before
    // the replacement can have come into being, so the search resumes there.
    from = at >= 3 ? at - 3 : 0;
  }
}

std::string hide_user_folders(const std::string& s) {
  static const std::string prefix = "/Users/";
  std::string out;
  size_t copied = 0;
  size_t i = s.find(prefix);
  while (i != std::string::npos) {
    const size_t name = i + prefix.size();
    const size_t name_end = RunEnd(s, name, [](char c) { return c != '/'; });
    if (name_end == name) {
      i = s.find(prefix, i + 1);
      continue;
    }
    const size_t end = (name_end < s.size() && s[name_end] == '/') ? name_end + 1 : name_end;
    out.append(s, copied, i - copied);
    out += "/Users/<name>/";
    copied = end;
    i = s.find(prefix, end);
  }
  out.append(s, copied, std::string::npos);
  return out;
}

std::string replace_email_addresses(const std::string& s, const std::string& placeholder) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t skip = 0;
    const size_t end = MatchEmail(s, i, skip);
    if (end == 0) {
      i = skip > i ? skip : i + 1;
      continue;
    }
    out.append(s, copied, i - copied);
    out += placeholder;
    copied = i = end;
  }
  out.append(s, copied, std::string::npos);
  return out;
}

}  // namespace qorv::crash_reporting::anonymizer
