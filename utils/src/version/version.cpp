// Dotted version texts with pre-release and build parts: parsed, compared and printed.
#include "utils/version.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <stdexcept>

namespace utils::version {
namespace {

// The version grammar, as one pattern (ECMAScript, whole text):
//   ^(\d*)\.?(\d*)\.?(\d*)\.?(\d*)(?:-(ID(?:\.ID)*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$
//   ID = 0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*
// It is matched by hand, in one pass: std::regex recurses once per character and a long text
// (a hundred kilobytes) exhausts the stack. The pattern has only one way to match: the numbers
// are the leading run of digits and dots, split at its dots; the pre-release label runs from the
// first "-" after them to the first "+", the build label from there to the end.
struct match_groups {
  std::string numbers[4];
  std::string pre_release;
  std::string build;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_label_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers, none empty, each of label characters; `pre_release` adds the rule
// that an all-digit identifier is 0 or has no leading zero.
bool valid_label(const std::string& label, bool pre_release) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = label.find('.', start);
    if (end == std::string::npos) end = label.size();
    if (end == start) return false;
    bool all_digits = true;
    for (std::size_t i = start; i < end; ++i) {
      if (!is_label_char(label[i])) return false;
      if (!is_digit(label[i])) all_digits = false;
    }
    if (pre_release && all_digits && end - start > 1 && label[start] == '0') return false;
    if (end == label.size()) return true;
    start = end + 1;
  }
}

std::optional<match_groups> match(const std::string& text) {
  match_groups out;
  std::size_t i = 0;
  for (int group = 0; group < 4; ++group) {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    out.numbers[group] = text.substr(start, i - start);
    if (group < 3 && i < text.size() && text[i] == '.') ++i;
  }
  if (i < text.size() && text[i] == '-') {
    const std::size_t plus = text.find('+', i + 1);
    out.pre_release = text.substr(i + 1, (plus == std::string::npos ? text.size() : plus) - (i + 1));
    if (!valid_label(out.pre_release, true)) return std::nullopt;
    i = plus == std::string::npos ? text.size() : plus;
  }
  if (i < text.size() && text[i] == '+') {
    out.build = text.substr(i + 1);
    if (!valid_label(out.build, false)) return std::nullopt;
    i = text.size();
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

struct parsed {
  std::array<std::uint16_t, 4> numbers{};
  std::string pre_release;
  std::string build;
};

std::uint16_t component(const std::string& digits) {
  const unsigned long long value = std::stoull(digits);
  if (value > 0xFFFFFFFFull) throw std::out_of_range("stoul");
  if (value > 65535) {
    throw std::invalid_argument("Invalid version format (" + digits + "), component outside acceptable range!");
  }
  return static_cast<std::uint16_t>(value);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

parsed parse(const std::string& text) {
  parsed out;
  if (text.empty()) return out;
  const auto invalid = [&text] { return std::invalid_argument("Invalid version format (" + text + ")"); };
  const std::optional<match_groups> m = match(text);
  if (!m) throw invalid();
  bool seen_empty = false;
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    const std::string& digits = m->numbers[i];
    if (digits.empty()) {
      seen_empty = true;
      continue;
    }
    if (seen_empty) throw invalid();  // a component after a gap, as in 1..2
    any = true;
    out.numbers[i] = component(digits);
  }
  if (!any) throw invalid();
  out.pre_release = lower(m->pre_release);
  out.build = lower(m->build);
  return out;
}

std::string render(const parsed& p) {
  std::string out = std::to_string(p.numbers[0]);
  for (int i = 1; i < 4; ++i) {
    out.push_back('.');
    out.append(std::to_string(p.numbers[i]));
  }
  if (!p.pre_release.empty()) {
    out.push_back('-');
    out.append(p.pre_release);
  }
  if (!p.build.empty()) {
    out.push_back('+');
    out.append(p.build);
  }
  return out;
}

// Byte-wise over the shorter length; a prefix is smaller.
int compare_labels(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::string normalize(const std::string& text) { return render(parse(text)); }

std::int8_t compare(const std::string& a, const std::string& b) {
  const parsed x = parse(normalize(a));
  const parsed y = parse(normalize(b));
  for (int i = 0; i < 4; ++i) {
    if (x.numbers[i] != y.numbers[i]) return x.numbers[i] < y.numbers[i] ? -1 : 1;
  }
  if (const int c = compare_labels(x.pre_release, y.pre_release)) return static_cast<std::int8_t>(c);
  return static_cast<std::int8_t>(compare_labels(x.build, y.build));
}

bool satisfies(const std::string& a, const ComparisonMask& mask, const std::string& b) {
  const std::int8_t c = compare(a, b);
  const std::uint8_t outcome = c < 0 ? Smaller : (c == 0 ? Equal : Greater);
  return (mask & outcome) != 0;
}

}  // namespace utils::version
