// Shell file operations over the mapped paths.
#include "winapi/shell_operations.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "held_folders.h"
#include "text.h"
#include "wildcard.h"
#include "winapi/command_line.h"
#include "winapi/handles.h"
#include "winapi/path_mapping.h"
#include "winapi/process.h"

namespace qorv::winapi::detail {
namespace {

namespace fs = std::filesystem;

// Carries out shell copy, move, delete and rename requests on Linux paths, and adds two
// independent helpers for command lines and file names. SHFileOperationW picks the operation,
// which splits the double-NUL-terminated lists with parse_list and maps each name to a Linux path.
// Copy, move and delete also expand wildcards and then work item by item, stopping at the first
// error; what was done before it is not undone. Results travel as return codes with 0 for success,
// and exceptions are caught only at the top.
std::vector<std::wstring> parse_list(PCZZWSTR list) {
  std::vector<std::wstring> out;
  if (list == nullptr) return out;
  for (const wchar_t* p = list; *p != L'\0'; p += std::wcslen(p) + 1) out.emplace_back(p);
  return out;
}

// To be called only after a failure: an error without a mapping, and even a code that means
// success, becomes ERROR_ACCESS_DENIED.
int to_error(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return static_cast<int>(ERROR_FILE_NOT_FOUND);
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return static_cast<int>(ERROR_ACCESS_DENIED);
  if (ec == std::errc::file_exists) return static_cast<int>(ERROR_ALREADY_EXISTS);
  if (ec == std::errc::directory_not_empty) return static_cast<int>(ERROR_DIR_NOT_EMPTY);
  if (ec == std::errc::no_space_on_device) return 112;  // ERROR_DISK_FULL
  if (ec == std::errc::filename_too_long) return static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
  return static_cast<int>(ERROR_ACCESS_DENIED);
}

// Makes the folder `folder` and those above it one opened folder at a time, nothing on the way
// followed: what another user put on the way (her folder or link below the shared ProgramData)
// refuses the operation.
int make_folders(const fs::path& folder) {
  if (make_machine_folder(folder, NotOurs::refuse)) return 0;
  // errno carries the reason for the failure, so no other call may come between the two.
  return to_error(std::error_code(errno, std::generic_category()));
}

// The name is kept apart from the path because it becomes the last component when the item goes
// into a destination folder.
struct Item {
  fs::path path;
  std::string name;
};

// The entries a source names: itself, or the matches of a wildcard in its last component.
int expand(const std::wstring& source, std::vector<Item>& items, bool& wildcard) {
  auto sep = source.find_last_of(L"\\/");
  std::wstring last = sep == std::wstring::npos ? source : source.substr(sep + 1);
  wildcard = last.find_first_of(L"*?") != std::wstring::npos;
  if (!wildcard) {
    fs::path path = to_linux_path(std::wstring_view(source));
    std::error_code ec;
    // The status is that of the link itself, so a link whose target is gone can still be copied,
    // moved or deleted.
    if (!fs::exists(fs::symlink_status(path, ec))) return static_cast<int>(ERROR_FILE_NOT_FOUND);
    items.push_back({path, path.filename().string()});
    return 0;
  }
  // The separator stays on the folder, so "C:\*.txt" gives the root "C:\" and not "C:", which
  // means something else.
  std::wstring folder = sep == std::wstring::npos ? L"." : source.substr(0, sep + 1);
  fs::path base = to_linux_path(std::wstring_view(folder));
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return static_cast<int>(ERROR_PATH_NOT_FOUND);
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    std::string name = entry.path().filename().string();
    // A wildcard without matches leaves `items` empty and returns 0, so the operation succeeds
    // without doing anything for that source.
    if (wildcard_match(last, from_utf8(name))) items.push_back({entry.path(), name});
  }
  return ec ? to_error(ec) : 0;
}

// Compares whole components, so /a/bc is not inside /a/b, while a path is inside itself.
// weakly_canonical resolves links and also accepts a target that does not exist yet.
bool inside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(inner, ec), b = fs::weakly_canonical(outer, ec);
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    // A trailing separator shows up as an empty last component, which must not count as a
    // difference.
    if (bi->empty()) continue;
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

// Copies a file or a tree, overwriting files and merging into existing folders.
int copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  auto status = fs::symlink_status(from, ec);
  if (ec) return to_error(ec);
  if (fs::is_symlink(status)) {
    // A link is copied as a link. copy_symlink fails if something is already there, so that is
    // removed first.
    fs::remove(to, ec);
    fs::copy_symlink(from, to, ec);
    return ec ? to_error(ec) : 0;
  }
  if (fs::is_directory(status)) {
    if (fs::exists(to, ec) && !fs::is_directory(to, ec)) return static_cast<int>(ERROR_ALREADY_EXISTS);
    if (int rc = make_folders(to); rc != 0) return rc;
    for (const auto& entry : fs::directory_iterator(from, ec)) {
      if (int rc = copy_tree(entry.path(), to / entry.path().filename()); rc != 0) return rc;
    }
    return ec ? to_error(ec) : 0;
  }
  if (fs::is_directory(to, ec)) return static_cast<int>(ERROR_ALREADY_EXISTS);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return ec ? to_error(ec) : 0;
}

int move_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Renaming is tried only when nothing is at the target, since it would replace a file there and
  // cannot merge folders. Those cases, and a move to another file system, go on to copy and
  // delete.
  if (!fs::exists(fs::symlink_status(to, ec))) {
    fs::rename(from, to, ec);
    if (!ec) return 0;
    if (ec != std::errc::cross_device_link) return to_error(ec);
  }
  if (int rc = copy_tree(from, to); rc != 0) return rc;
  // Reached only after the whole copy succeeded, so a failed copy leaves the source in place,
  // perhaps beside a partial copy.
  fs::remove_all(from, ec);
  return ec ? to_error(ec) : 0;
}

int copy_or_move(const SHFILEOPSTRUCTW& op, bool move) {
  auto sources = parse_list(op.pFrom);
  auto targets = parse_list(op.pTo);
  if (sources.empty() || targets.empty()) return static_cast<int>(ERROR_INVALID_PARAMETER);
  const bool multi = (op.fFlags & FOF_MULTIDESTFILES) != 0;
  // With several destinations, source and target are paired by position; otherwise everything goes
  // to the first target.
  if (multi && targets.size() != sources.size()) return static_cast<int>(ERROR_INVALID_PARAMETER);
  for (size_t i = 0; i < sources.size(); ++i) {
    std::vector<Item> items;
    bool wildcard = false;
    if (int rc = expand(sources[i], items, wildcard); rc != 0) return rc;
    fs::path dest = to_linux_path(std::wstring_view(multi ? targets[i] : targets[0]));
    std::error_code ec;
    // Into the destination folder when it is one, or when several entries go there.
    const bool into = fs::is_directory(dest, ec) || wildcard || (!multi && sources.size() > 1);
    if (into) {
      if (int rc = make_folders(dest); rc != 0) return rc;
    }
    for (const auto& item : items) {
      fs::path target = into ? dest / item.name : dest;
      // Tested before anything is created. Copying C:\a into C:\a\b would put new entries into the
      // tree being read. Equal paths also count as inside and are told apart by the return code.
      if (inside(target, item.path)) {
        return fs::weakly_canonical(target, ec) == fs::weakly_canonical(item.path, ec) ? DE_SAMEFILE : DE_DESTSUBTREE;
      }
      if (!into) {
        // Only the parent is made here, as the target itself may be a file.
        if (int rc = make_folders(target.parent_path()); rc != 0) return rc;
      }
      if (int rc = move ? move_tree(item.path, target) : copy_tree(item.path, target); rc != 0) return rc;
    }
  }
  return 0;
}

int remove(const SHFILEOPSTRUCTW& op) {
  auto sources = parse_list(op.pFrom);
  if (sources.empty()) return static_cast<int>(ERROR_INVALID_PARAMETER);
  for (const auto& source : sources) {
    std::vector<Item> items;
    bool wildcard = false;
    if (int rc = expand(source, items, wildcard); rc != 0) return rc;
    for (const auto& item : items) {
      std::error_code ec;
      // Deletes folders with their content, but removes a link without following it.
      fs::remove_all(item.path, ec);
      if (ec) return to_error(ec);
    }
  }
  return 0;
}

int rename_one(const SHFILEOPSTRUCTW& op) {
  auto sources = parse_list(op.pFrom);
  auto targets = parse_list(op.pTo);
  if (sources.size() != 1 || targets.size() != 1) return static_cast<int>(ERROR_INVALID_PARAMETER);
  fs::path from = to_linux_path(std::wstring_view(sources[0]));
  fs::path to = to_linux_path(std::wstring_view(targets[0]));
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(from, ec))) return static_cast<int>(ERROR_FILE_NOT_FOUND);
  // The target must be free because a rename on Linux replaces an existing file without an error.
  // Names are taken literally here, wildcards included.
  if (fs::exists(fs::symlink_status(to, ec))) return static_cast<int>(ERROR_ALREADY_EXISTS);
  fs::rename(from, to, ec);
  return ec ? to_error(ec) : 0;
}

}  // namespace
}  // namespace qorv::winapi::detail

using namespace qorv::winapi::detail;

int WINAPI SHFileOperationW(LPSHFILEOPSTRUCTW operation) {
  if (operation == nullptr || operation->pFrom == nullptr) return static_cast<int>(ERROR_INVALID_PARAMETER);
  operation->fAnyOperationsAborted = FALSE;
  try {
    switch (operation->wFunc) {
      case FO_COPY: return copy_or_move(*operation, false);
      case FO_MOVE: return copy_or_move(*operation, true);
      case FO_DELETE: return remove(*operation);
      case FO_RENAME: return rename_one(*operation);
      default: return static_cast<int>(ERROR_INVALID_PARAMETER);
    }
  } catch (const std::exception&) {
    return static_cast<int>(ERROR_PATH_NOT_FOUND);  // no usable machine root
  }
}

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR command_line, int* count) {
  if (count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::wstring> args;
  // An empty command line yields one argument, the path of the running program.
  if (command_line == nullptr || *command_line == L'\0') {
    wchar_t self[4096];
    DWORD n = GetModuleFileNameW(nullptr, self, 4096);
    args.emplace_back(self, n);
  } else {
    args = qorv::winapi::split_shell_command_line(command_line);
  }
  size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (const auto& a : args) bytes += (a.size() + 1) * sizeof(WCHAR);
  // The pointers and the texts share one block, so the caller frees everything with a single
  // LocalFree. For "a" and "bc" it holds three pointers, the last one null, followed by 2 + 3
  // characters.
  auto* block = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, bytes));
  if (block == nullptr) return nullptr;
  auto* argv = reinterpret_cast<LPWSTR*>(block);
  auto* text = reinterpret_cast<wchar_t*>(block + (args.size() + 1) * sizeof(LPWSTR));
  for (size_t i = 0; i < args.size(); ++i) {
    // The extra character is the terminator that c_str provides.
    std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(WCHAR));
    argv[i] = text;
    text += args[i].size() + 1;
  }
  argv[args.size()] = nullptr;
  *count = static_cast<int>(args.size());
  return argv;
}

LPWSTR WINAPI PathFindFileNameW(LPCWSTR path) {
  if (path == nullptr) return nullptr;
  LPCWSTR name = path;
  for (LPCWSTR p = path; *p != L'\0'; ++p) {
    bool sep = *p == L'\\' || *p == L'/' || *p == L':';
    // A separator starts a name only if something other than the end or a slash follows. "C:\dir\"
    // therefore gives "dir\", and "C:\" is returned whole. The result points into the caller's
    // string.
    if (sep && p[1] != L'\0' && p[1] != L'\\' && p[1] != L'/') name = p + 1;
  }
  return const_cast<LPWSTR>(name);
}
