// The one mapping between Windows paths and the Linux paths that stand for them.
#include "winapi/path_mapping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <vector>

#include "descriptors/descriptor.h"
#include "folder_index.h"
#include "text.h"
#include "winapi/machine_root.h"

namespace qorv::winapi {
namespace {

using detail::from_utf8;
using detail::iequals;
using detail::to_utf8;

bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_letter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

wchar_t lower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }

std::vector<std::wstring> split(std::wstring_view text) {
  std::vector<std::wstring> parts;
  std::wstring cur;
  for (wchar_t c : text) {
    if (is_sep(c)) {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// Trims names as Win32 does before it looks a path up: a name ending in a single dot loses it, and
// the last name (unless a separator follows it) loses all its trailing dots and blanks. "." and
// ".." are left to the folding; names of three or more dots are real names.
std::vector<std::wstring> trim_names(std::vector<std::wstring> parts, std::wstring_view text) {
  const bool ends_with_separator = !text.empty() && is_sep(text.back());
  std::vector<std::wstring> out;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::wstring& p = parts[i];
    if (p.find_first_not_of(L'.') == std::wstring::npos) {
      out.push_back(std::move(p));
      continue;
    }
    if (i + 1 == parts.size() && !ends_with_separator) {
      while (!p.empty() && (p.back() == L'.' || p.back() == L' ')) p.pop_back();
    } else if (p.back() == L'.' && p[p.size() - 2] != L'.') {
      p.pop_back();
    }
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

// Folds "." and ".."; ".." at the top stays at the top, as Windows keeps a path inside its root.
std::vector<std::wstring> fold_dots(const std::vector<std::wstring>& parts, bool keep_leading_up) {
  std::vector<std::wstring> out;
  for (const auto& p : parts) {
    if (p == L".") continue;
    if (p == L"..") {
      if (!out.empty() && out.back() != L"..") out.pop_back();
      else if (keep_leading_up) out.push_back(p);
      continue;
    }
    out.push_back(p);
  }
  return out;
}

std::string join(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

// Whether names may be looked up in the opened folder `fd` with nobody but root and this user
// choosing what they lead to: one of theirs that nobody else may write to, or a sticky one of
// theirs (ProgramData), where others may add names but never move or replace theirs, and each
// member is judged in turn.
bool may_look_in(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
         ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// Appends the components below `base`, matching case-insensitively where the exact name is absent.
// The names are looked up one opened folder at a time, never followed: below a link, a file, a
// missing name or a folder another user may write, the rest is kept as written (a path of hers
// gets the caller's spelling and is judged where it is used; nothing of it is looked into here).
std::string resolve(std::string base, const std::vector<std::wstring>& parts, bool fold_case) {
  descriptors::descriptor folder;
  if (fold_case) folder = descriptors::descriptor(::open(base.empty() ? "." : base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const auto& part : parts) {
    std::string name = to_utf8(part);
    if (folder && part == L"..") {
      folder = descriptors::descriptor(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    } else if (folder && may_look_in(folder.get())) {
      const std::string entry = detail::find_case_insensitive_at(folder.get(), part, name);
      if (!entry.empty()) name = entry;
      folder = entry.empty() ? descriptors::descriptor()
                             : descriptors::descriptor(::openat(folder.get(), name.c_str(),
                                                                O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } else {
      folder.reset();
    }
    base = join(base, name);
  }
  return base;
}

std::string drive_base(wchar_t letter) {
  if (lower(letter) == L'z') return "/";
  std::string folder = "drive_";
  folder += static_cast<char>(lower(letter));
  return (machine_root() / folder).string();
}

// `verbatim` (a "\\?\" path) takes the names as written, without Win32's trimming.
std::string map_drive(wchar_t letter, std::wstring_view rest, bool verbatim) {
  std::vector<std::wstring> parts = split(rest);
  if (!verbatim) parts = trim_names(std::move(parts), rest);
  return resolve(drive_base(letter), fold_dots(parts, false), true);
}

std::string map_unc(std::wstring_view after_slashes, bool verbatim) {
  std::vector<std::wstring> parts = split(after_slashes);
  if (!verbatim) parts = trim_names(std::move(parts), after_slashes);
  std::string base = (machine_root() / "unc").string();
  if (parts.empty()) return base;
  // Server and share are the root of a UNC path: ".." never climbs above them, and "." or ".."
  // in their place names nothing (kept, they would lead out of the UNC folder).
  std::vector<std::wstring> all;
  size_t next = 0;
  for (; next < parts.size() && all.size() < 2; ++next)
    if (parts[next] != L"." && parts[next] != L"..") all.push_back(parts[next]);
  std::vector<std::wstring> tail(parts.begin() + next, parts.end());
  for (auto& p : fold_dots(tail, false)) all.push_back(std::move(p));
  return resolve(base, all, true);
}

bool starts_with_ci(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// `path` lies at or below `base` (both lexically normal): the remainder, else nothing.
bool strip_base(const std::filesystem::path& path, const std::filesystem::path& base, std::filesystem::path& rest) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;
    if (p == path.end() || *p != *b) return false;
  }
  rest.clear();
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return true;
}

std::wstring backslashed(const std::filesystem::path& rel) {
  std::wstring out;
  for (const auto& part : rel) {
    if (part.empty()) continue;
    if (!out.empty()) out += L'\\';
    out += from_utf8(part.string());
  }
  return out;
}

std::wstring from_root(const std::filesystem::path& rest) {
  auto it = rest.begin();
  if (it == rest.end()) return {};
  const std::string top = it->string();
  std::filesystem::path below;
  for (++it; it != rest.end(); ++it) below /= *it;
  if (top.size() == 7 && top.compare(0, 6, "drive_") == 0 && is_letter(static_cast<wchar_t>(top[6]))) {
    std::wstring out;
    out += static_cast<wchar_t>(top[6] >= 'a' ? top[6] - 32 : top[6]);
    out += L":\\";
    return out + backslashed(below);
  }
  if (top == "unc") {
    std::wstring tail = backslashed(below);
    return tail.empty() ? std::wstring() : L"\\\\" + tail;
  }
  return {};
}

}  // namespace

std::string to_linux_path(std::wstring_view w) {
  // The platform's callers pass NUL-terminated text: what follows a NUL is not part of the path
  // (kept, "C:\\..<NUL>" would name the machine root itself on Linux).
  if (const auto nul = w.find(L'\0'); nul != std::wstring_view::npos) w = w.substr(0, nul);
  if (w.empty()) return {};
  // Namespaced forms: \\?\ and \\.\ prefixes.
  if (w.size() >= 4 && is_sep(w[0]) && is_sep(w[1]) && (w[2] == L'?' || w[2] == L'.') && is_sep(w[3])) {
    std::wstring_view rest = w.substr(4);
    const bool verbatim = w[2] == L'?';
    if (starts_with_ci(rest, L"UNC") && (rest.size() == 3 || is_sep(rest[3]))) return map_unc(rest.substr(3), verbatim);
    if (rest.size() >= 2 && is_letter(rest[0]) && rest[1] == L':') return map_drive(rest[0], rest.substr(2), verbatim);
    return map_unc(rest, verbatim);
  }
  if (w.size() >= 2 && is_sep(w[0]) && is_sep(w[1])) return map_unc(w.substr(2), false);
  if (w.size() >= 2 && is_letter(w[0]) && w[1] == L':') return map_drive(w[0], w.substr(2), false);
  if (is_sep(w[0])) {
    std::string out = "/";
    std::vector<std::wstring> parts = fold_dots(split(w), false);
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i != 0) out += '/';
      out += to_utf8(parts[i]);
    }
    return out;
  }
  // Relative: below the current folder, with the same case and trimming rules as a drive.
  std::vector<std::wstring> parts = fold_dots(trim_names(split(w), w), true);
  if (parts.empty()) return ".";
  std::string rel = resolve(std::string(), parts, true);
  return rel;
}

std::string to_linux_path(std::string_view windows_path_utf8) {
  return to_linux_path(std::wstring_view(from_utf8(windows_path_utf8)));
}

std::string name_in_folder(int folder_fd, std::string_view name, bool* found) {
  std::string exact(name);
  std::string entry = detail::find_case_insensitive_at(folder_fd, from_utf8(name), exact);
  if (found != nullptr) *found = !entry.empty();
  return entry.empty() ? exact : entry;
}

std::wstring to_windows_path(std::string_view linux_path) {
  if (linux_path.empty()) return {};
  std::filesystem::path p = std::filesystem::path(std::string(linux_path)).lexically_normal();
  if (!p.is_absolute()) {
    std::wstring out = from_utf8(p.string());
    for (auto& c : out)
      if (c == L'/') c = L'\\';
    while (out.size() > 1 && out.back() == L'\\') out.pop_back();
    return out;
  }
  std::filesystem::path root = machine_root().lexically_normal();
  std::error_code ec;
  std::filesystem::path real_root = std::filesystem::weakly_canonical(root, ec);
  std::filesystem::path rest;
  for (const auto& base : {root, real_root}) {
    if (base.empty()) continue;
    if (strip_base(p, base, rest)) {
      std::wstring mapped = from_root(rest);
      if (!mapped.empty()) return mapped;
    }
  }
  std::filesystem::path below;
  strip_base(p, "/", below);
  return L"Z:\\" + backslashed(below);
}

descriptors::descriptor open_parent_no_follow(const std::string& anchor, const std::string& full, std::string& name) {
  const std::size_t start = anchor == "/" ? 1 : anchor.size() + 1;
  if (anchor.empty() || full.size() <= start || full.compare(0, anchor.size(), anchor) != 0 ||
      (anchor != "/" && full[anchor.size()] != '/')) {
    errno = EINVAL;
    return {};
  }
  std::vector<std::string> elements;
  for (std::size_t begin = start; begin <= full.size();) {
    std::size_t end = full.find('/', begin);
    if (end == std::string::npos) end = full.size();
    std::string element = full.substr(begin, end - begin);
    if (element == "." || element == "..") {
      errno = EINVAL;
      return {};
    }
    if (!element.empty()) elements.push_back(std::move(element));
    begin = end + 1;
  }
  if (elements.empty()) {
    errno = EINVAL;
    return {};
  }
  // What the anchor itself sits in is not the walk's to judge (the machine root may lie below a link).
  descriptors::descriptor folder(::open(anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; folder && i + 1 < elements.size(); ++i) {
    descriptors::descriptor next(::openat(folder.get(), elements[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int err = errno;
    struct stat st {};
    if (!next && ::fstatat(folder.get(), elements[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      err = ELOOP;
    }
    folder = std::move(next);
    errno = err;
  }
  if (!folder) return folder;
  name = elements.back();
  return folder;
}

std::string walk_anchor(std::wstring_view windows_path) {
  std::wstring p(windows_path);
  for (auto& c : p) c = c == L'/' ? L'\\' : c;
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) p = L"\\\\" + p.substr(8);
  else if (p.rfind(L"\\\\?\\", 0) == 0 || p.rfind(L"\\\\.\\", 0) == 0) p = p.substr(4);
  std::wstring root;
  if (p.size() >= 2 && p[1] == L':' && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'))) {
    root = p.substr(0, 2) + L"\\";
  } else if (p.rfind(L"\\\\", 0) == 0) {  // \\server\share
    const std::size_t server_end = p.find(L'\\', 2);
    const std::size_t share_end = server_end == std::wstring::npos ? server_end : p.find(L'\\', server_end + 1);
    root = p.substr(0, share_end) + L"\\";
  } else {
    return "/";
  }
  std::string anchor = to_linux_path(std::wstring_view(root));
  while (anchor.size() > 1 && anchor.back() == '/') anchor.pop_back();
  return anchor;
}

}  // namespace qorv::winapi
