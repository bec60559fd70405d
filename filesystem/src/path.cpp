// qorv::filesystem::path: the code base's one path type, in the Windows path grammar.
#include "filesystem/path.h"

#include <algorithm>
#include <clocale>
#include <cwchar>
#include <utility>
#include <vector>

#include "filesystem/filesystem_code_converter.h"

namespace qorv::filesystem {
namespace {

using It = std::wstring::const_iterator;

// Both separators are accepted wherever a path is parsed; the text keeps the one it was given
// until make_preferred or lexically_normal changes it.
constexpr bool is_slash(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

constexpr bool is_drive_letter(wchar_t c) noexcept {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool has_drive_prefix(const std::wstring& s) noexcept {
  return s.size() >= 2 && is_drive_letter(s[0]) && s[1] == L':';
}

// Length of the root name: "X:", "\\?\", "\\.\", "\??\" (three characters, the fourth is the root
// directory) or "\\server" (up to the next separator).
std::size_t root_name_length(const std::wstring& s) noexcept {
  const std::size_t n = s.size();
  if (n < 2) return 0;
  // The drive test comes first, and the colon alone settles it: "C:x" has the root name "C:"
  // although no separator follows.
  if (has_drive_prefix(s)) return 2;
  if (!is_slash(s[0])) return 0;
  if (n >= 4 && is_slash(s[3]) && (n == 4 || !is_slash(s[4])) &&
      ((is_slash(s[1]) && (s[2] == L'?' || s[2] == L'.')) || (s[1] == L'?' && s[2] == L'?'))) {
    return 3;
  }
  // Exactly two leading separators start a server name: "\\srv\share" gives 5, the length of
  // "\\srv". With three of them there is no root name and they all form the root directory.
  if (n >= 3 && is_slash(s[1]) && !is_slash(s[2])) {
    std::size_t i = 3;
    while (i < n && !is_slash(s[i])) ++i;
    return i;
  }
  return 0;
}

// Offset where the relative part starts: after the root name and every separator that follows it.
std::size_t relative_start(const std::wstring& s) noexcept {
  std::size_t i = root_name_length(s);
  while (i < s.size() && is_slash(s[i])) ++i;
  return i;
}

// Offset of the file name: after the last separator of the relative part.
std::size_t filename_start(const std::wstring& s) noexcept {
  // The search stops at the root name, so "C:x" has the file name "x" and "\\server" has none. A
  // trailing separator gives an offset equal to the size, an empty file name.
  const std::size_t root = root_name_length(s);
  std::size_t i = s.size();
  while (i > root && !is_slash(s[i - 1])) --i;
  return i;
}

// [stem_begin, ext_begin) is the stem and [ext_begin, ads) the extension of the file name that
// starts at `name`. The name ends at the first ':' (alternate data stream).
void split_filename(const std::wstring& s, std::size_t& stem_end, std::size_t& ext_end) {
  const std::size_t name = filename_start(s);
  std::size_t ads = s.find(L':', name);
  if (ads == std::wstring::npos) ads = s.size();
  // Both ends start out at the end of the name, so each early return below means "all stem, no
  // extension".
  ext_end = ads;
  stem_end = ads;
  if (name == ads) return;
  // The scan runs backward from the last character, so the last dot wins: "a.tar.gz" splits into
  // "a.tar" and ".gz", and "f.txt:s" into "f" and ".txt".
  std::size_t ext = ads - 1;
  if (ext == name) return;  // one character: "." or no dot at all
  // A dot in last place is an extension by itself: "a." has the stem "a" and the extension ".".
  if (s[ext] == L'.') {
    if (ext - 1 == name && s[ext - 1] == L'.') return;  // ".."
    stem_end = ext;
    return;
  }
  // The loop ends before it tests the first character, which leaves a name like ".profile" without
  // an extension.
  while (--ext != name) {
    if (s[ext] == L'.') {
      stem_end = ext;
      return;
    }
  }
  // no dot, or only a leading one: no extension
}

int compare_char(wchar_t a, wchar_t b) noexcept {
  if (is_slash(a) && is_slash(b)) return 0;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The two kinds of separator compare equal, letters compare by exact value, and a root name that
// is a prefix of the other sorts first. "c:" and "C:" are different roots.
int compare_root_names(const std::wstring& a, std::size_t an, const std::wstring& b, std::size_t bn) {
  const std::size_t n = std::min(an, bn);
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare_char(a[i], b[i])) return c;
  }
  return an < bn ? -1 : (an > bn ? 1 : 0);
}

std::wstring widen_utf8(const char* text, std::size_t length) {
  if (text == nullptr || length == 0) return {};
  // Plain ASCII, as most paths are, is the same characters wide: no converter made for it.
  const char* const end = text + length;
  if (std::all_of(text, end, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return std::wstring(text, end);
  return CodeConverterUtf(0).from_bytes(text, length);
}

// Narrow conversion of the process locale (the C library's multibyte functions).
std::wstring widen_locale(const std::string& text) {
  std::wstring out;
  std::mbstate_t state{};
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    wchar_t wc = 0;
    const std::size_t r = std::mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &state);
    // mbrtowc returns -1 for an invalid sequence and -2 for one that is cut off by the end of the
    // text. Its state is not usable after an error, so it is reset before the next byte.
    if (r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2)) {
      // Not valid in this locale: take the byte as a Latin-1 character rather than lose it.
      out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
      state = std::mbstate_t{};
      ++p;
      continue;
    }
    // A zero character is reported as length 0, so p has to be moved on by hand or the loop would
    // not end.
    if (r == 0) {
      out.push_back(L'\0');
      ++p;
      continue;
    }
    out.push_back(wc);
    p += r;
  }
  return out;
}

}  // namespace

path::path() = default;
path::path(const std::string& utf8) : text_(widen_utf8(utf8.data(), utf8.size())) {}
path::path(const char* utf8) : text_(utf8 ? widen_utf8(utf8, std::char_traits<char>::length(utf8)) : std::wstring()) {}
path::path(const std::wstring& wide) : text_(wide) {}
path::path(const wchar_t* wide) : text_(wide ? std::wstring(wide) : std::wstring()) {}
path::path(const path& other) = default;
// A moved-from std::wstring has no promised content; clearing it makes the source an empty path.
path::path(path&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
path& path::operator=(const path& other) {
  if (this != &other) text_ = other.text_;
  return *this;
}
path& path::operator=(path&& other) noexcept {
  // Without this test a self-move would clear the path's own text.
  if (this != &other) {
    text_ = std::move(other.text_);
    other.text_.clear();
  }
  return *this;
}
path::~path() = default;

path& path::operator/=(const path& other) {
  // An absolute right side replaces everything, and so does one with another root name: "C:\a"
  // joined with "D:b" is "D:b".
  if (other.is_absolute()) return *this = other;
  const std::wstring& o = other.text_;
  const std::size_t my_root = root_name_length(text_);
  const std::size_t other_root = root_name_length(o);
  if (other_root != 0 && compare_root_names(text_, my_root, o, other_root) != 0) return *this = other;

  // "C:\a" joined with "\x" is "C:\x".
  if (other_root < o.size() && is_slash(o[other_root])) {
    text_.erase(my_root);  // the right side starts at a root directory: keep only our root name
  } else if (my_root == text_.size()) {
    // Only a root name (or nothing). "\\server" needs a separator; "C:" and "" do not.
    if (my_root >= 3) text_.push_back(preferred_separator);
  } else if (!is_slash(text_.back())) {
    // This happens for an empty right side too: "a" joined with "" gives "a\".
    text_.push_back(preferred_separator);
  }
  // The right side's root name is left out, as it equals ours by now: "C:\a" joined with "C:b"
  // gives "C:\a\b".
  text_.append(o, other_root, std::wstring::npos);
  return *this;
}

path& path::operator+=(const path& other) {
  text_ += other.text_;
  return *this;
}

bool path::empty() const noexcept { return text_.empty(); }

std::string path::string() const {
  if (text_.empty()) return {};
  // wchar_t may be signed, hence the test against zero. Plain ASCII is narrowed character by
  // character, the rest goes through the converter.
  if (std::all_of(text_.begin(), text_.end(), [](wchar_t c) { return c >= 0 && c < 0x80; })) {
    std::string narrow(text_.size(), '\0');
    std::transform(text_.begin(), text_.end(), narrow.begin(), [](wchar_t c) { return static_cast<char>(c); });
    return narrow;
  }
  return CodeConverterUtf(0).to_bytes(text_.data(), text_.size());
}

std::string path::generic_string() const {
  std::string s = string();
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

const std::wstring& path::wstring() const noexcept { return text_; }
const wchar_t* path::c_str() const noexcept { return text_.c_str(); }

path& path::make_preferred() {
  std::replace(text_.begin(), text_.end(), L'/', L'\\');
  return *this;
}

path path::root_name() const { return path(text_.substr(0, root_name_length(text_))); }

// The root directory is the whole run of separators after the root name, as the platform's
// library has it: "C:\\x" has the root directory "\\".
path path::root_directory() const {
  const std::size_t r = root_name_length(text_);
  return path(text_.substr(r, relative_start(text_) - r));
}

path path::root_path() const { return path(text_.substr(0, relative_start(text_))); }

path path::relative_path() const { return path(text_.substr(relative_start(text_))); }

path path::parent_path() const {
  // Two scans from the end: the first drops the file name, the second the separators before it.
  // Neither passes the root, so "C:\a\b" gives "C:\a", "C:\a" gives "C:\" and "C:\" gives itself.
  const std::size_t rel = relative_start(text_);
  std::size_t last = text_.size();
  while (last > rel && !is_slash(text_[last - 1])) --last;
  while (last > rel && is_slash(text_[last - 1])) --last;
  return path(text_.substr(0, last));
}

path path::filename() const { return path(text_.substr(filename_start(text_))); }

path path::stem() const {
  std::size_t stem_end = 0, ext_end = 0;
  split_filename(text_, stem_end, ext_end);
  const std::size_t name = filename_start(text_);
  return path(text_.substr(name, stem_end - name));
}

path path::extension() const {
  std::size_t stem_end = 0, ext_end = 0;
  split_filename(text_, stem_end, ext_end);
  return path(text_.substr(stem_end, ext_end - stem_end));
}

bool path::has_root_name() const { return root_name_length(text_) != 0; }
bool path::has_root_directory() const {
  const std::size_t r = root_name_length(text_);
  return r < text_.size() && is_slash(text_[r]);
}
bool path::has_root_path() const { return has_root_name() || has_root_directory(); }
bool path::has_relative_path() const { return relative_start(text_) < text_.size(); }
bool path::has_parent_path() const { return !parent_path().empty(); }
bool path::has_filename() const { return filename_start(text_) < text_.size(); }
bool path::has_stem() const { return !stem().empty(); }
bool path::has_extension() const { return !extension().empty(); }

bool path::is_absolute() const {
  // A drive needs a separator after the colon: "C:\x" is absolute, "C:x" is not. Any other root
  // name is enough by itself, while "\x" has none and stays relative to the current drive.
  if (has_drive_prefix(text_)) return text_.size() >= 3 && is_slash(text_[2]);
  return root_name_length(text_) != 0;
}

path path::remove_filename() {
  text_.erase(filename_start(text_));
  return *this;
}

// "a.txt" with "md" or ".md" becomes "a.md", and an empty replacement just drops the extension.
// The replacement is read in the process locale, whereas the narrow constructors take UTF-8.
path path::replace_extension(const std::string& replacement) {
  std::size_t stem_end = 0, ext_end = 0;
  split_filename(text_, stem_end, ext_end);
  // Drop the old extension (and keep an alternate data stream suffix out of the way, as the
  // standard's member does: everything after the stem goes).
  text_.erase(stem_end);
  if (!replacement.empty()) {
    if (replacement[0] != '.') text_.push_back(L'.');
    text_ += widen_locale(replacement);
  }
  return *this;
}

path path::replace_filename(const path& replacement) {
  text_.erase(filename_start(text_));
  *this /= replacement;
  return *this;
}

// Orders by root name, then by presence of a root directory, then character by character. Runs of
// separators count as one and both kinds are equal, so "a//b" equals "a\b". The comparison
// operators rest on this, which keeps equality and order consistent.
int path::compare(const path& other) const {
  const std::wstring& a = text_;
  const std::wstring& b = other.text_;
  const std::size_t ar = root_name_length(a);
  const std::size_t br = root_name_length(b);
  if (const int c = compare_root_names(a, ar, b, br)) return c;
  const bool ad = ar < a.size() && is_slash(a[ar]);
  const bool bd = br < b.size() && is_slash(b[br]);
  if (ad != bd) return ad ? 1 : -1;
  std::size_t i = ar, j = br;
  while (i < a.size() && is_slash(a[i])) ++i;
  while (j < b.size() && is_slash(b[j])) ++j;
  for (;;) {
    const bool a_end = i == a.size();
    const bool b_end = j == b.size();
    // The path that ends first sorts first, so "a" comes before "a\" and the two are not equal.
    if (a_end || b_end) return a_end == b_end ? 0 : (a_end ? -1 : 1);
    const bool as = is_slash(a[i]);
    const bool bs = is_slash(b[j]);
    if (as != bs) return as ? -1 : 1;  // a separator sorts before any name character
    if (as) {
      while (i < a.size() && is_slash(a[i])) ++i;
      while (j < b.size() && is_slash(b[j])) ++j;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
    ++i;
    ++j;
  }
}

path path::lexically_normal() const {
  if (text_.empty()) return path();
  const std::size_t rn = root_name_length(text_);
  std::wstring root = text_.substr(0, rn);
  std::replace(root.begin(), root.end(), L'/', L'\\');
  const bool has_dir = has_root_directory();
  // The relative part as names; a trailing separator is an empty last name.
  std::vector<std::wstring> names;
  // "a\b\" is split into "a", "b" and an empty name, which stands for the trailing separator until
  // the text is put together again.
  for (std::size_t i = relative_start(text_); i < text_.size();) {
    std::size_t j = i;
    while (j < text_.size() && !is_slash(text_[j])) ++j;
    names.push_back(text_.substr(i, j - i));
    while (j < text_.size() && is_slash(text_[j])) ++j;
    if (j == text_.size() && is_slash(text_.back())) names.emplace_back();
    i = j;
  }
  // "." goes with the separator after it; at the end it leaves the separator before it.
  for (std::size_t k = 0; k < names.size();) {
    if (names[k] != L".") {
      ++k;
    } else if (k + 1 == names.size()) {
      names[k].clear();
    } else {
      names.erase(names.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  // "name\.." cancels out.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t k = 0; k + 1 < names.size(); ++k) {
      if (!names[k].empty() && names[k] != L".." && names[k + 1] == L"..") {
        const bool last = k + 2 == names.size();
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(k),
                    names.begin() + static_cast<std::ptrdiff_t>(k + 2));
        if (last) names.emplace_back();
        changed = true;
        break;
      }
    }
  }
  if (has_dir) {  // ".." at the root stays at the root
    while (!names.empty() && names.front() == L"..") names.erase(names.begin());
  }
  // A separator after a final ".." is dropped: "..\" becomes "..".
  if (names.size() >= 2 && names.back().empty() && names[names.size() - 2] == L"..") names.pop_back();
  if (names.size() == 1 && names.front().empty()) names.clear();
  std::wstring out = root;
  if (has_dir) out.push_back(L'\\');
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k != 0) out.push_back(L'\\');
    out += names[k];
  }
  // A path whose names all cancel out, like "a\..", becomes "." so that the result is not empty.
  if (out.empty()) out = L".";
  return path(out);
}

path path::lexically_relative(const path& base) const {
  const std::size_t rn = root_name_length(text_);
  const std::size_t brn = root_name_length(base.text_);
  // No relative path leads from one root to another, so the answer is an empty path.
  if (compare_root_names(text_, rn, base.text_, brn) != 0 || is_absolute() != base.is_absolute() ||
      (!has_root_directory() && base.has_root_directory())) {
    return path();
  }
  // An inner element such as "D:" would count as a root name when the result is joined below and
  // would replace what was built so far.
  auto names_look_like_roots = [](const path& p) {
    for (std::size_t i = relative_start(p.text_); i < p.text_.size();) {
      std::size_t j = i;
      while (j < p.text_.size() && !is_slash(p.text_[j])) ++j;
      if (root_name_length(p.text_.substr(i, j - i)) != 0) return true;
      while (j < p.text_.size() && is_slash(p.text_[j])) ++j;
      i = j;
    }
    return false;
  };
  if (names_look_like_roots(*this) || names_look_like_roots(base)) return path();

  iterator a = begin(), a_end = end();
  iterator b = base.begin(), b_end = base.end();
  // Skips the common leading elements; what is left of base has to be climbed out of, what is left
  // of this path is appended.
  while (a != a_end && b != b_end && *a == *b) {
    ++a;
    ++b;
  }
  if (a == a_end && b == b_end) return path(L".");
  // n is the number of levels to climb: names add one, ".." takes one away, "." and empty elements
  // do not count. From "C:\a\c" to "C:\a\b" n is 1 and the result is "..\b".
  long n = 0;
  for (; b != b_end; ++b) {
    const path element = *b;
    if (element.text_ == L"..") --n;
    else if (!element.text_.empty() && element.text_ != L".") ++n;
  }
  // base climbs above the common part into folders whose names are unknown, so there is no answer.
  if (n < 0) return path();
  if (n == 0 && (a == a_end || (*a).empty())) return path(L".");
  path result;
  for (long k = 0; k < n; ++k) result /= path(L"..");
  for (; a != a_end; ++a) result /= *a;
  return result;
}

// Iteration ---------------------------------------------------------------------------------

path::iterator path::begin() const {
  iterator it;
  it.owner_ = this;
  if (text_.empty()) return it;  // pos_ stays npos: begin == end
  const std::size_t rn = root_name_length(text_);
  it.pos_ = 0;
  if (rn != 0) {
    it.len_ = rn;
  } else if (is_slash(text_[0])) {
    it.len_ = 1;
  } else {
    std::size_t j = 0;
    while (j < text_.size() && !is_slash(text_[j])) ++j;
    it.len_ = j;
  }
  return it;
}

path::iterator path::end() const {
  iterator it;
  it.owner_ = this;
  return it;
}

// Builds a new path on each call. The end iterator must not be dereferenced.
path path::iterator::operator*() const { return path(owner_->text_.substr(pos_, len_)); }

path::iterator& path::iterator::operator++() {
  const std::wstring& s = owner_->text_;
  const std::size_t next = pos_ + len_;
  const std::size_t rn = root_name_length(s);
  if (len_ == 0 || next >= s.size()) {  // past the trailing empty element or the last one
    pos_ = npos;
    len_ = 0;
    return *this;
  }
  const bool is_root_name = pos_ == 0 && rn != 0 && len_ == rn;
  const bool is_root_dir = !is_root_name && is_slash(s[pos_]);
  std::size_t start = next;
  // The root directory is one element of one character, however many separators follow the root
  // name.
  if (is_root_name && is_slash(s[next])) {
    pos_ = next;
    len_ = 1;
    return *this;
  }
  if (!is_root_name) {
    while (start < s.size() && is_slash(s[start])) ++start;
    if (start == s.size()) {
      // These separators belong to the root directory itself, so "C:\" ends here without an empty
      // last element.
      if (is_root_dir) {
        pos_ = npos;
        len_ = 0;
      } else {
        pos_ = s.size();  // trailing separator: one empty element
        len_ = 0;
      }
      return *this;
    }
  }
  std::size_t j = start;
  while (j < s.size() && !is_slash(s[j])) ++j;
  pos_ = start;
  len_ = j - start;
  return *this;
}

path::iterator path::iterator::operator++(int) {
  iterator copy = *this;
  ++*this;
  return copy;
}

bool path::iterator::operator!=(const iterator& other) const {
  // Iterators of different path objects are unequal even at their ends, so both have to come from
  // the same object.
  return owner_ != other.owner_ || pos_ != other.pos_;
}

path operator/(const path& left, const path& right) {
  path result(left);
  result /= right;
  return result;
}

bool operator==(const path& left, const path& right) { return left.compare(right) == 0; }
bool operator!=(const path& left, const path& right) { return left.compare(right) != 0; }
bool operator<(const path& left, const path& right) { return left.compare(right) < 0; }

}  // namespace qorv::filesystem
