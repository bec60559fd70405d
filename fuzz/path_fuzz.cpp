// The Windows path grammar and the mapping to the machine root. A path keeps its text exactly;
// lexically_normal is stable and does not lengthen the path; its elements join back to an equal
// path; a drive or UNC path maps under the machine root and never leaves it, and no mapped path
// carries a NUL or a ".." element below the root.

#include <algorithm>
#include <filesystem>
#include <string>

#include "filesystem/path.h"
#include "fuzz_check.h"
#include "fuzz_machine_root.h"
#include "utils/string/unicode.h"
#include "winapi/path_mapping.h"

namespace unicode = utils::string::unicode;
using qorv::filesystem::path;

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "X:" with a letter other than Z, or "\\server\share" (not the "\\?\" or "\\.\" prefixes).
bool maps_under_root(const std::wstring& text) {
  if (text.size() >= 2 && text[1] == L':' && ((text[0] >= L'a' && text[0] <= L'z') || (text[0] >= L'A' && text[0] <= L'Z')) && text[0] != L'z' &&
      text[0] != L'Z') {
    return true;
  }
  return text.size() >= 3 && is_separator(text[0]) && is_separator(text[1]) && !is_separator(text[2]) &&
         text[2] != L'?' && text[2] != L'.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  static const std::string root = [] {
    const auto& r = qorv::fuzz::own_machine_root();
    std::filesystem::create_directories(r / "drive_c" / "Program Files" / "Qorv");
    std::filesystem::create_directories(r / "unc" / "server" / "share");
    return r.string();
  }();

  std::wstring text;
  unicode::multibyte_to_wide(unicode::kCodePageUtf8, 0,
                             std::string_view(reinterpret_cast<const char*>(data), size), text);
  const path p(text);
  QORV_FUZZ_CHECK(p.wstring() == text);

  // Joining the elements gives the path back, unless a root name takes over the join (the path's
  // own, or a "C:" standing later as a file name) or the path starts at a run of separators (the
  // join gives one separator, after which "??" or "." may open a prefix such as "\??\").
  path joined;
  std::size_t elements = 0;
  bool root_name_inside = false;
  for (const path& element : p) {
    root_name_inside = root_name_inside || (elements > 0 && element.has_root_name());
    joined /= element;
    QORV_FUZZ_CHECK(++elements <= text.size() + 1);
  }
  const bool plain = !root_name_inside && (p.has_root_name() || !p.has_root_directory());
  if (!p.empty() && !p.has_root_path() && plain) QORV_FUZZ_CHECK(joined.compare(p) == 0);

  // Normalising is textual: a "C:" element that "." stood before becomes the root name (".\C:" is
  // no usable Windows path either way), and a run of leading separators folds into one that may
  // open a prefix; only then may a second pass change it again or the path turn absolute.
  const path normal = p.lexically_normal();
  QORV_FUZZ_CHECK(normal.wstring().size() <= text.size() + 1);
  if (plain) {
    QORV_FUZZ_CHECK(normal.lexically_normal().wstring() == normal.wstring());
    QORV_FUZZ_CHECK(normal.is_absolute() == p.is_absolute());
  }

  (void)p.parent_path();
  (void)p.filename();
  (void)p.stem();
  (void)p.extension();
  (void)p.relative_path();
  (void)p.lexically_relative(path(L"C:\\Program Files"));

  // A Windows path ends at its first NUL.
  const std::string mapped = qorv::winapi::to_linux_path(text);
  QORV_FUZZ_CHECK(mapped.find('\0') == std::string::npos);
  if (maps_under_root(text.substr(0, text.find(L'\0')))) {
    QORV_FUZZ_CHECK(mapped.compare(0, root.size() + 1, root + "/") == 0);
  }
  if (mapped.compare(0, root.size() + 1, root + "/") == 0) {
    const std::filesystem::path below = std::filesystem::path(mapped.substr(root.size() + 1));
    QORV_FUZZ_CHECK(std::none_of(below.begin(), below.end(),
                                 [](const std::filesystem::path& e) { return e == ".."; }));
  }
  return 0;
}
