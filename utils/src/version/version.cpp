#include "utils/version.h"

#include <algorithm>
#include <array>
#include <cctype>
// libstdc++ 12's <regex> trips a false -Wmaybe-uninitialized in std::function under sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <stdexcept>

namespace utils::version {
namespace {

const std::regex& pattern() {
  // Built once, then only read (std::regex matching is const and thread-safe).
  static const std::regex re(
      R"(^(\d*)\.?(\d*)\.?(\d*)\.?(\d*)(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)",
      std::regex::ECMAScript | std::regex::optimize);
  return re;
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
  std::smatch m;
  if (!std::regex_match(text, m, pattern())) throw invalid();
  bool seen_empty = false;
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    const std::string digits = m[i + 1].str();
    if (digits.empty()) {
      seen_empty = true;
      continue;
    }
    if (seen_empty) throw invalid();  // a component after a gap, as in 1..2
    any = true;
    out.numbers[i] = component(digits);
  }
  if (!any) throw invalid();
  out.pre_release = lower(m[5].str());
  out.build = lower(m[6].str());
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
