// Desktop applications installed on the machine: found, with versions and icons.
#include "qorv_util/application_path_win.h"

#include <knownfolders.h>
#include <roapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>
#include <winver.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <exception>
#include <memory>
#include <system_error>

#include "filesystem/directory_iterator.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "qorv_util/co_guard.h"
#include "qorv_util/gdiplus_helper.h"
#include "qorv_util/platform_win.h"
#include "qorv_util/registry_win.h"
#include "qorv_util/uwp_application_path_win.h"
#include "utils/log.h"

namespace qorv::util::application {
namespace {

namespace qfs = qorv::filesystem;
using platform::to_utf8;
using platform::to_wstring;

// Finds desktop applications and reads their names, versions and icons. The installed list is
// built by walking the shortcut folders, resolving each link to its target and keeping targets
// that are existing executables; packaged applications are then added to the same list. Lookups
// for a single program go through the registry or the file's version resource, and packaged
// programs are asked for first where a name or icon is wanted. Resulting paths are lower-cased
// UTF-8, so spellings that differ in ASCII case give the same text. COM must be initialised before
// the shortcut walk.
constexpr const char* kAppPathsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
// No UI (with a time-out of 1 ms in the high word), no update, no search, no tracking.
constexpr DWORD kResolveFlags = 0x10039;

// Changes the letters A to Z alone and does not depend on the locale. Bytes of multi-byte UTF-8
// characters lie outside that range and stay intact.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Removes quotes anywhere in the text, not just a surrounding pair.
std::string strip_quotes(std::string text) {
  std::erase(text, '"');
  return text;
}

// The executable below the folder that `text` names. A value naming a folder is that folder, a
// value naming a file its folder; either way the result is the executable, which must exist.
std::string resolve_registry_path(const std::string& text, const std::string& executable) {
  if (text.empty() || executable.empty()) return {};
  try {
    qfs::path folder(to_wstring(text));
    // The disk is asked before the extension, so an existing folder named "tool.v2" stays a
    // folder. "C:\Apps\tool.exe" is no folder and has an extension, so it becomes "C:\Apps". A
    // missing folder without an extension is kept and fails the existence test below.
    if (!qfs::is_directory(folder) && folder.has_extension()) folder = folder.parent_path();
    const qfs::path candidate = folder / qfs::path(to_wstring(executable));
    if (!qfs::exists(candidate) || qfs::is_directory(candidate)) return {};
    return ascii_lower(to_utf8(candidate.wstring()));
  } catch (const std::exception& e) {
    // A bad registry value must not end the search: the caller sees an empty result, the same as
    // for a missing file, and can try its next source.
    QORV_LOG_WARN("Exception while resolving path: %s", e.what());
    return {};
  }
}

// value_name starts with a backslash because it is appended directly to the query path. A file
// without version information, or without this value, gives an empty string.
std::string get_version_string(const std::string& path, const std::wstring& value_name) {
  const std::wstring file = to_wstring(path);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
  if (size == 0) return {};
  std::vector<unsigned char> block(size, 0);
  if (!GetFileVersionInfoW(file.c_str(), handle, size, block.data())) return {};
  // Used when the file does not declare exactly one language and code page pair.
  std::wstring language = L"0409", code_page = L"04E4";
  LPVOID value = nullptr;
  UINT length = 0;
  // One pair is two 16-bit words, 4 bytes. A longer table leaves the defaults in place.
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) && length == 4) {
    WORD pair[2];
    std::memcpy(pair, value, sizeof(pair));
    wchar_t text[8];
    // The block names its string table by four hex digits for each word: 0x0409 and 0x04b0 give
    // "\StringFileInfo\040904b0\FileDescription" for a description. The buffer of 8 holds the
    // digits and the terminator.
    std::swprintf(text, 8, L"%.4x", pair[0]);
    language = text;
    std::swprintf(text, 8, L"%.4x", pair[1]);
    code_page = text;
  }
  const std::wstring query = L"\\StringFileInfo\\" + language + code_page + value_name;
  if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || value == nullptr) return {};
  // value points into block, so the text is copied while block is alive.
  std::wstring text(static_cast<const wchar_t*>(value));
  // For text of blanks alone the search gives npos, and npos + 1 wraps to 0, so everything is
  // erased.
  text.erase(text.find_last_not_of(L" \t") + 1);
  return to_utf8(text);
}

// A unique_ptr deleter that gives back one COM reference, so the early returns below need no
// clean-up of their own.
template <typename T>
struct com_release {
  void operator()(T* object) const {
    if (object != nullptr) object->Release();
  }
};

// The link object is borrowed and reused from one candidate to the next: loading a file replaces
// what it held. Any failure skips this candidate and leaves the list unchanged.
void process_app_path_candidate(application_list& applications, const qfs::path& candidate, IShellLinkW* link) {
  const std::string name = to_utf8(candidate.wstring());
  if (candidate.extension().wstring() != L".lnk") {
    QORV_LOG_DEBUG("Skipping non-link file: %s", name.c_str());
    return;
  }
  // A second interface of the same object: what is loaded through it is what link resolves and
  // returns below.
  IPersistFile* raw_file = nullptr;
  if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&raw_file)))) {
    QORV_LOG_WARN("QueryInterface failed: 0x%08x", static_cast<unsigned>(GetLastError()));
    return;
  }
  std::unique_ptr<IPersistFile, com_release<IPersistFile>> file(raw_file);
  if (FAILED(file->Load(candidate.wstring().c_str(), STGM_READ))) {
    QORV_LOG_WARN("Load file failed for %s: 0x%08x", name.c_str(), static_cast<unsigned>(GetLastError()));
    return;
  }
  if (link->Resolve(nullptr, kResolveFlags) < 0) {
    QORV_LOG_WARN("Resolve file failed for %s: 0x%08x", name.c_str(), static_cast<unsigned>(GetLastError()));
    return;
  }
  std::array<wchar_t, MAX_PATH> target{};
  // Compared with S_OK and not merely tested for success, because GetPath reports a link without a
  // file path as S_FALSE, which is a success code.
  if (link->GetPath(target.data(), static_cast<int>(target.size()), nullptr, SLGP_RELATIVEPRIORITY) != S_OK) {
    QORV_LOG_WARN("Get path failed for %s: 0x%08x", name.c_str(), static_cast<unsigned>(GetLastError()));
    return;
  }
  // Lower-cased before the extension test, so a target ending in ".EXE" passes too.
  const std::string path = ascii_lower(to_utf8(target.data()));
  // Only executables are applications: a link to a script or a document is no install.
  if (qfs::path(to_wstring(path)).extension().wstring() != L".exe") {
    QORV_LOG_WARN("Incorrect path extension for %s: %s", name.c_str(), path.c_str());
    return;
  }
  // Names compare ignoring case: the link's own spelling finds the file without a folder search.
  std::error_code ec;
  // The error_code form turns a failed check into "does not exist" instead of an exception that
  // would end the whole walk.
  if (qfs::exists(qfs::path(std::wstring(target.data())), ec)) {
    QORV_LOG_INFO("Adding application path: %s", path.c_str());
    applications.insert(path);
  } else {
    QORV_LOG_WARN("Path does not exist: %s", name.c_str());
  }
}

// The browser's executable is looked up directly in its package folder and needs no link. A folder
// that cannot be opened adds nothing.
void add_edge(application_list& applications, const qfs::path& folder) {
  std::error_code ec;
  qfs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != qfs::directory_iterator(); ++it) {
    const qfs::path entry = (*it).path();
    if (entry.filename().wstring() == L"MicrosoftEdge.exe") applications.insert(ascii_lower(to_utf8(entry.wstring())));
  }
}

// Holds no data of its own, so one instance can serve every call, as make_application_path relies
// on.
class application_path_win final : public application_path {
 public:
  // Tries the default registry view first and the 32-bit view when that yields no existing file.
  // With a value of "C:\Apps\old.exe" and the executable "new.exe", the result is
  // "c:\apps\new.exe" if that file exists. An empty string means that neither view led to a file.
  std::string search_by_registry(const std::string& registry_path, const std::string& value_name,
                                 const std::string& executable) override {
    std::string result =
        resolve_registry_path(registry::get_registry_string(registry_path, value_name), executable);
    if (!result.empty()) return result;
    const std::string wow =
        strip_quotes(registry::get_registry_string(registry_path, value_name, KEY_WOW64_32KEY));
    return resolve_registry_path(wow, executable);
  }

  std::string get_icon(const std::wstring& path) override {
    std::string png;
    // A packaged application names its image in the package, so that image is used and the
    // executable's own icons are not read.
    if (const auto packaged = uwp::find_uwp_executable(to_utf8(path))) {
      gdiplus_helper::get_png_from_file_path(to_wstring(packaged->image_path), png);
      return png;
    }
    HICON icon = nullptr;
    // Asks for the first icon at 256 pixels. A file without icons does not give S_OK, so the
    // handle is used just when one was really produced.
    if (SHDefExtractIconW(path.c_str(), 0, 0, &icon, nullptr, 256) != S_OK) {
      QORV_LOG_ERROR("Cannot extract HICON from exe: %s!\n", to_utf8(path).c_str());
      return {};
    }
    gdiplus_helper::get_png_from_hicon(icon, png);
    // The extracted icon belongs to this code. It is destroyed after the PNG is made, as the
    // conversion still needs it.
    DestroyIcon(icon);
    return png;
  }

  std::string get_default_icon() override {
    SHSTOCKICONINFO info{};
    // The shell checks the structure size, so it must be set before the call.
    info.cbSize = sizeof(info);
    if (SHGetStockIconInfo(SIID_APPLICATION, SHGSI_ICON, &info) != S_OK) {
      QORV_LOG_WARN("Cannot get stock icon info\n");
      return {};
    }
    std::string png;
    gdiplus_helper::get_png_from_hicon(info.hIcon, png);
    // An icon requested with SHGSI_ICON is the caller's to destroy, even though it shows a stock
    // image.
    DestroyIcon(info.hIcon);
    return png;
  }

  std::string get_display_name(const std::string& path) override {
    if (const auto packaged = uwp::find_uwp_executable(path)) return packaged->display_name;
    return get_version_string(path, L"\\FileDescription");
  }

  std::vector<std::string> get_app_paths() override {
    std::vector<std::string> out;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, to_wstring(kAppPathsKey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return out;
    DWORD count = 0;
    // On failure the count is set to 0, so the loop is skipped and the key is still closed at the
    // single exit below.
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
      count = 0;
    for (DWORD i = 0; i < count; ++i) {
      std::array<wchar_t, 512> name{};
      // RegEnumKeyExW overwrites this with the length of the name, so it is reset for each key. A
      // key name has at most 255 characters, which fits.
      DWORD chars = static_cast<DWORD>(name.size());
      if (RegEnumKeyExW(key, i, name.data(), &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) continue;
      const std::string value = registry::get_registry_string(
          std::string("HKEY_LOCAL_MACHINE\\") + kAppPathsKey + "\\" + to_utf8(name.data()), "");
      if (value.empty()) continue;
      std::array<wchar_t, 512> expanded{};
      const DWORD n =
          ExpandEnvironmentStringsW(to_wstring(value).c_str(), expanded.data(), static_cast<DWORD>(expanded.size()));
      // The returned count includes the terminator, and a count above 512 means that the text did
      // not fit. Such entries are dropped rather than returned cut short.
      if (n == 0 || n >= expanded.size()) continue;
      out.push_back(ascii_lower(to_utf8(expanded.data())));
    }
    RegCloseKey(key);
    return out;
  }

  std::string get_product_version(const std::string& path) override {
    return get_version_string(path, L"\\ProductVersion");
  }

  application_list get_installed_applications(std::function<bool()> predicate) override {
    application_list applications;
    {
      // The inner scope ends this COM use before RoInitialize below. The guard puts the thread in
      // a single-threaded apartment, and asking for a multithreaded one while that is active would
      // fail.
      platform::co_guard guard("get_installed_applications");
      add_win32_apps(applications, predicate);
    }
    const HRESULT hr = RoInitialize(RO_INIT_MULTITHREADED);
    // A failure here costs just the packaged applications; the desktop ones already found are
    // still returned.
    if (FAILED(hr)) {
      QORV_LOG_ERROR("Failed to initialize Windows Runtime: 0x%08lX.", static_cast<unsigned long>(static_cast<DWORD>(hr)));
    } else {
      uwp::application_path::add_uwp_apps(applications);
      // Balances the successful RoInitialize, and is skipped after a failed one.
      RoUninitialize();
    }
    for (const auto& application : applications) QORV_LOG_INFO("-- found application: %s\n", application.c_str());
    return applications;
  }

  bool path_exists(const std::string& path) override { return qfs::exists(qfs::path(path)); }
};


}  // namespace
}  // namespace qorv::util::application

namespace qorv::util {

// The Windows implementation behind application_path::create(). The class itself stays in the
// unnamed namespace, so other code reaches it through the interface alone.
template <>
std::unique_ptr<application::application_path> bridge<application::application_path>::create() {
  return std::make_unique<application::application_path_win>();
}

}  // namespace qorv::util

namespace qorv::util::application {

// Folders the system does not know are left out, but a listed one may still be missing on disk;
// add_win32_apps skips those it cannot open.
std::vector<std::wstring> shortcut_folders() {
  std::vector<std::wstring> folders;
  auto known = [](REFKNOWNFOLDERID id, std::wstring& out) {
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    if (SUCCEEDED(hr) && path != nullptr) out = path;
    // The buffer must be freed after a failed call as well, and freeing null does nothing.
    CoTaskMemFree(path);
    return SUCCEEDED(hr);
  };
  std::wstring path;
  if (known(FOLDERID_Desktop, path)) folders.push_back(path);
  if (known(FOLDERID_PublicDesktop, path)) folders.push_back(path);
  if (known(FOLDERID_Programs, path)) folders.push_back(path);
  if (known(FOLDERID_CommonPrograms, path)) {
    folders.push_back(path);
    // Listed on their own because add_win32_apps does not descend into ordinary subfolders.
    folders.push_back(path + L"\\Quorvex");
    folders.push_back(path + L"\\Accessories");
  }
  if (known(FOLDERID_UserPinned, path)) folders.push_back(path + L"\\TaskBar");
  if (known(FOLDERID_ApplicationShortcuts, path)) folders.push_back(path);
  // add_win32_apps recognises this entry by its last component, so the two spellings must stay the
  // same.
  if (known(FOLDERID_Windows, path)) folders.push_back(path + L"\\SystemApps");
  return folders;
}

// COM must be initialised on the calling thread. The predicate must hold a callable, as it is
// called without a test for empty.
void add_win32_apps(application_list& applications, std::function<bool()> predicate) {
  IShellLinkW* raw_link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&raw_link)))) {
    QORV_LOG_WARN("Could not cocreate instance: 0x%08lX", static_cast<unsigned long>(GetLastError()));
    return;
  }
  std::unique_ptr<IShellLinkW, com_release<IShellLinkW>> link(raw_link);
  for (const std::wstring& folder_text : shortcut_folders()) {
    const qfs::path folder(folder_text);
    const std::wstring folder_name = folder.filename().wstring();
    std::error_code ec;
    qfs::directory_iterator it(folder, ec);
    // One folder that is missing or unreadable does not stop the others.
    if (ec) continue;
    for (; it != qfs::directory_iterator(); ++it) {
      // Asked before each entry. True leaves the current folder, and the next folder asks again,
      // so a predicate that stays true ends the walk without examining another entry.
      if (predicate()) break;
      const qfs::path entry = (*it).path();
      if (qfs::is_directory(entry, ec)) {
        const std::string entry_name = to_utf8(entry.filename().wstring());
        // Searched as a part of the name because the package folder carries a suffix after the
        // underscore.
        if (folder_name == L"SystemApps" && entry_name.find("Microsoft.MicrosoftEdge_") != std::string::npos) {
          add_edge(applications, entry);
        } else if (folder_name == L"Programs" && entry.filename() == qfs::path(L"Zoom")) {
          const qfs::path candidate = entry / qfs::path(L"Zoom.lnk");
          QORV_LOG_DEBUG("Found Zoom candidate: %s\n", to_utf8(candidate.wstring()).c_str());
          // This shortcut sits one level deeper than the walk reads, so it is handled by name.
          if (qfs::is_regular_file(candidate, ec)) process_app_path_candidate(applications, candidate, link.get());
        }
        // Other subfolders are not searched.
        continue;
      }
      if (qfs::is_regular_file(entry, ec)) process_app_path_candidate(applications, entry, link.get());
    }
  }
}

// Returns the path found by search_by_registry, or an empty string. If creating the instance
// throws, the next call tries again.
std::string make_application_path(const std::string& registry_path, const std::string& value_name,
                                  const std::string& executable) {
  // Made once, on the first call, whichever thread makes it.
  static const std::unique_ptr<application_path> instance = application_path::create();
  return instance->search_by_registry(registry_path, value_name, executable);
}

}  // namespace qorv::util::application

