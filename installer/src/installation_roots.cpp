// The folders installations write below, and which of them an installation may use.
#include "installation_roots.h"

#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <cctype>

#include "qorv_util/platform_win.h"

namespace qorv::installer::detail {

namespace {

// Gives roots and candidates one spelling, so that lies_below_root can compare them as plain text:
// "C:/Program Files/" becomes "c:\program files". Dot elements and links stay unresolved.
std::string lower_backslashed(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (text.size() > 3 && text.back() == '\\') text.pop_back();
  return text;
}

std::vector<std::string> known_folders(std::initializer_list<const KNOWNFOLDERID*> ids) {
  std::vector<std::string> roots;
  for (const auto* id : ids) {
    PWSTR text = nullptr;
    // A folder Windows cannot name is left out, so the list may be shorter than `ids`.
    if (SHGetKnownFolderPath(*id, 0, nullptr, &text) >= 0 && text != nullptr)
      roots.push_back(lower_backslashed(util::platform::to_utf8(text)));
    // Needed after a failed call too; null is accepted.
    CoTaskMemFree(text);
  }
  return roots;
}

}  // namespace

std::vector<std::string> machine_roots() {
  return known_folders({&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86, &FOLDERID_ProgramData});
}

std::vector<std::string> installation_roots() {
  return known_folders({&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86, &FOLDERID_ProgramData,
                        &FOLDERID_UserProfiles});
}

bool lies_below_root(const std::string& path, const std::vector<std::string>& roots) {
  const std::string candidate = lower_backslashed(path);
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    // The added separator keeps "c:\program files (x86)\a" from counting as below "c:\program
    // files".
    return !root.empty() && candidate.size() > root.size() + 1 && candidate.rfind(root + "\\", 0) == 0;
  });
}

bool is_trusted_folder(const std::string& path, const filesystem::folder_handle& folder,
                       const std::vector<std::string>& roots) {
  // The caller's `roots` decide where privacy is demanded: with machine_roots, a folder in a
  // user's profile passes unchecked.
  return !lies_below_root(path, roots) || folder.is_private();
}

}  // namespace qorv::installer::detail
