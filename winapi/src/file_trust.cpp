// Whether a file may be trusted to run or import from an elevated process.
#include "winapi/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "winapi/path_mapping.h"

namespace qorv::winapi {
namespace {

// Decides whether a file, given by its Windows path, can be changed only by root or the effective
// user, as far as owner and mode bits show. The path is mapped to a Linux one and its links are
// resolved; judge then looks at the file and at its folder, since whoever can write to the folder
// can replace the file. The first refusal ends the check and leaves its reason in why, if given.
bool judge(const std::string& linux_path, const char* what, std::string* why) {
  struct stat st {};
  if (::stat(linux_path.c_str(), &st) != 0) {
    if (why) *why = std::string(what) + " " + linux_path + ": " + std::strerror(errno);
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    if (why) *why = std::string(what) + " " + linux_path + " belongs to another user";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (why) *why = std::string(what) + " " + linux_path + " is writable by group or others";
    return false;
  }
  return true;
}

}  // namespace

// /usr/bin/ gives /usr, /usr gives / and a bare name gives the current folder.
static std::string parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool writable_only_by_root_or_self(std::wstring_view windows_path, std::string* why) {
  const std::string file = to_linux_path(windows_path);
  if (file.empty()) {
    if (why) *why = "empty path";
    return false;
  }
  // A link is judged where it stands and where it leads.
  char resolved_buffer[PATH_MAX];
  // When realpath fails the mapped path is kept, and the stat in judge then decides on it and
  // reports any error.
  const std::string resolved = ::realpath(file.c_str(), resolved_buffer) != nullptr ? resolved_buffer : file;
  if (!judge(resolved, "file", why) || !judge(parent_of(resolved), "folder", why)) return false;
  return resolved == file || judge(parent_of(file), "folder", why);
}

}  // namespace qorv::winapi
