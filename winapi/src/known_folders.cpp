// Known folders and CSIDL shell folders.
#include "winapi/known_folders.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include "handle_table.h"
#include "held_folders.h"
#include "root_paths.h"
#include "winapi/machine_root.h"
#include "token_object.h"
#include "winapi/path_mapping.h"

namespace qorv::winapi::detail {
namespace {

// Turns known folder ids and CSIDL numbers into Windows paths and makes the folder on disk along
// the way. Both kinds of look-up search one table; folder_path then puts the user's profile in
// front where needed and walks the mapped Linux path to create what is missing. The path calls
// copy the result into an allocated block or the caller's buffer, and the item list calls wrap the
// same path as a one-item list and read it back. Blocks handed out come from CoTaskMemAlloc and
// belong to the caller.
struct Folder {
  // Null when only a CSIDL names the row.
  const KNOWNFOLDERID* id;
  int csidl;          // -1: none
  bool in_profile;    // `path` is below the user's profile folder
  // Empty for the profile folder itself. When in_profile is false this is a full path with its
  // drive.
  const wchar_t* path;
};

constexpr const wchar_t* kStartMenu = L"AppData\\Roaming\\Microsoft\\Windows\\Start Menu";

// A look-up takes the first row that matches, so an id or CSIDL should appear only once. Two rows
// may share a path, as the two desktop CSIDLs do.
const Folder kFolders[] = {
    {&FOLDERID_LocalAppData, CSIDL_LOCAL_APPDATA, true, L"AppData\\Local"},
    {&FOLDERID_LocalAppDataLow, -1, true, L"AppData\\LocalLow"},
    {&FOLDERID_RoamingAppData, CSIDL_APPDATA, true, L"AppData\\Roaming"},
    {&FOLDERID_Profile, CSIDL_PROFILE, true, L""},
    {&FOLDERID_Desktop, CSIDL_DESKTOPDIRECTORY, true, L"Desktop"},
    {nullptr, CSIDL_DESKTOP, true, L"Desktop"},
    {&FOLDERID_Documents, CSIDL_PERSONAL, true, L"Documents"},
    {&FOLDERID_Downloads, -1, true, L"Downloads"},
    {&FOLDERID_StartMenu, CSIDL_STARTMENU, true, kStartMenu},
    {&FOLDERID_Programs, CSIDL_PROGRAMS, true, L"AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    {&FOLDERID_Startup, CSIDL_STARTUP, true, L"AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
    {&FOLDERID_UserPinned, -1, true, L"AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned"},
    {&FOLDERID_ApplicationShortcuts, -1, true, L"AppData\\Local\\Microsoft\\Windows\\Application Shortcuts"},
    {&FOLDERID_ProgramData, CSIDL_COMMON_APPDATA, false, L"C:\\ProgramData"},
    {&FOLDERID_ProgramFiles, CSIDL_PROGRAM_FILES, false, L"C:\\Program Files"},
    {&FOLDERID_ProgramFilesX64, -1, false, L"C:\\Program Files"},
    {&FOLDERID_ProgramFilesX86, CSIDL_PROGRAM_FILESX86, false, L"C:\\Program Files (x86)"},
    {&FOLDERID_ProgramFilesCommon, CSIDL_PROGRAM_FILES_COMMON, false, L"C:\\Program Files\\Common Files"},
    {&FOLDERID_ProgramFilesCommonX86, CSIDL_PROGRAM_FILES_COMMONX86, false, L"C:\\Program Files (x86)\\Common Files"},
    {&FOLDERID_Windows, CSIDL_WINDOWS, false, L"C:\\Windows"},
    {&FOLDERID_System, CSIDL_SYSTEM, false, L"C:\\Windows\\System32"},
    {&FOLDERID_SystemX86, CSIDL_SYSTEMX86, false, L"C:\\Windows\\SysWOW64"},
    {&FOLDERID_UserProfiles, -1, false, L"C:\\Users"},
    {&FOLDERID_Public, -1, false, L"C:\\Users\\Public"},
    {&FOLDERID_PublicDesktop, CSIDL_COMMON_DESKTOPDIRECTORY, false, L"C:\\Users\\Public\\Desktop"},
    {nullptr, CSIDL_COMMON_DOCUMENTS, false, L"C:\\Users\\Public\\Documents"},
    {&FOLDERID_CommonStartMenu, CSIDL_COMMON_STARTMENU, false, L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu"},
    {&FOLDERID_CommonPrograms, CSIDL_COMMON_PROGRAMS, false,
     L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
};

// The folder's Windows path for the token's user (the calling thread's when none); the folder is
// made below the machine root, since on the platform it always exists. It is made one opened
// folder at a time, nothing on the way followed: a machine-wide folder's way below the shared
// ProgramData may hold what a user made there first, which is moved aside; a profile is its user's,
// and anything of another's on the way there refuses the folder.
HRESULT folder_path(const Folder& folder, HANDLE token_handle, std::wstring& out) {
  // -1 adds no trusted user: the walk then accepts only folders of root and of this process's
  // user.
  std::int64_t user = -1;
  if (folder.in_profile) {
    std::shared_ptr<Token> token;
    if (token_handle != nullptr && token_handle != INVALID_HANDLE_VALUE) {
      // An open handle of another kind fails the cast and is refused like an unknown one.
      token = std::dynamic_pointer_cast<Token>(HandleTable::instance().get(token_handle));
      if (!token) return E_INVALIDARG;
    } else {
      token = effective_token();
    }
    out = token->profile;
    // Lets the walk accept folders owned by the token's user, which matters when the process runs
    // as somebody else.
    user = token->uid;
    // Skipped for an empty path, which would otherwise leave a trailing backslash on the profile
    // folder.
    if (*folder.path != L'\0') out += L"\\" + std::wstring(folder.path);
  } else {
    out = folder.path;
    // A starts-with test. The call comes ahead of the walk, which would make a missing ProgramData
    // with mode 0755 and so without the sticky bit that moving a folder aside depends on.
    if (out.rfind(L"C:\\ProgramData", 0) == 0) program_data_folder(machine_root());
  }
  const std::string linux_path = to_linux_path(std::wstring_view(out));
  // Only the descriptor's validity matters; it is closed on return. When it is invalid, errno
  // still holds the walk's error, so nothing that could change errno may come between this and the
  // test below.
  const auto made = folder.in_profile ? make_held_folder(walk_anchor(out), linux_path, user, NotOurs::refuse)
                                      : make_machine_folder(linux_path, NotOurs::move_aside);
  // A folder this user may not make is left to whoever may (the path is still the folder's).
  return made || errno != EPERM ? S_OK : HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
}

// The null check must come first, as rows known only by CSIDL have no id to compare.
const Folder* by_id(const KNOWNFOLDERID& id) {
  for (const auto& f : kFolders)
    if (f.id != nullptr && *f.id == id) return &f;
  return nullptr;
}

const Folder* by_csidl(int csidl) {
  // Flags may be combined with the number and are ignored; the folder is made with or without
  // them. Clearing these bits also keeps an argument of -1 from matching the rows that have no
  // CSIDL.
  csidl &= ~CSIDL_FLAG_MASK;
  for (const auto& f : kFolders)
    if (f.csidl == csidl) return &f;
  return nullptr;
}

}  // namespace
}  // namespace qorv::winapi::detail

using namespace qorv::winapi::detail;

// The flags argument is ignored. The result is set to null first, so a caller that frees it after
// a failure frees null.
HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD, HANDLE token, PWSTR* path) {
  if (path == nullptr) return E_INVALIDARG;
  *path = nullptr;
  const Folder* folder = by_id(id);
  if (folder == nullptr) return E_INVALIDARG;
  try {
    std::wstring text;
    if (HRESULT hr = folder_path(*folder, token, text); hr != S_OK) return hr;
    auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (out == nullptr) return E_OUTOFMEMORY;
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    *path = out;
    return S_OK;
  } catch (const std::exception&) {
    // Keeps a standard exception from the string and path work from leaving through a C-style
    // call.
    return E_FAIL;
  }
}

// The caller's buffer must have room for MAX_PATH characters, since no size is passed in.
HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE token, DWORD, LPWSTR path) {
  if (path == nullptr) return E_INVALIDARG;
  const Folder* folder = by_csidl(csidl);
  if (folder == nullptr) return E_INVALIDARG;
  try {
    std::wstring text;
    if (HRESULT hr = folder_path(*folder, token, text); hr != S_OK) return hr;
    // The terminator needs a place too, so with MAX_PATH at 260 the longest path returned has 259
    // characters.
    if (text.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    std::memcpy(path, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return S_OK;
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

// Builds a block of a USHORT size, the path with its terminator, and a zero USHORT. For C:\Windows
// the text is 10 characters plus the null, so 11 * sizeof(WCHAR) bytes, and the size field adds
// the bytes of the USHORT itself.
HRESULT WINAPI SHGetSpecialFolderLocation(HWND owner, int csidl, PIDLIST_ABSOLUTE* list) {
  if (list == nullptr) return E_INVALIDARG;
  *list = nullptr;
  wchar_t path[MAX_PATH];
  if (HRESULT hr = SHGetFolderPathW(owner, csidl, nullptr, SHGFP_TYPE_CURRENT, path); hr != S_OK) return hr;
  // One item holding the path, then the terminating empty item.
  const size_t text_bytes = (std::wcslen(path) + 1) * sizeof(WCHAR);
  const size_t item = sizeof(USHORT) + text_bytes;
  auto* block = static_cast<unsigned char*>(CoTaskMemAlloc(item + sizeof(USHORT)));
  if (block == nullptr) return E_OUTOFMEMORY;
  // The cast loses nothing, because the path is limited to MAX_PATH characters.
  const USHORT cb = static_cast<USHORT>(item);
  std::memcpy(block, &cb, sizeof(cb));
  // Copied as bytes, since the text starts right behind a USHORT and may not be aligned for WCHAR.
  std::memcpy(block + sizeof(USHORT), path, text_bytes);
  const USHORT end = 0;
  std::memcpy(block + item, &end, sizeof(end));
  *list = reinterpret_cast<PIDLIST_ABSOLUTE>(block);
  return S_OK;
}

// Reads the first item only and takes its content as path text, so it suits lists made by
// SHGetSpecialFolderLocation. The buffer needs room for MAX_PATH characters.
BOOL WINAPI SHGetPathFromIDListW(PCIDLIST_ABSOLUTE list, LPWSTR path) {
  if (list == nullptr || path == nullptr) return FALSE;
  const auto* block = reinterpret_cast<const unsigned char*>(list);
  USHORT cb = 0;
  std::memcpy(&cb, block, sizeof(cb));
  // The size field counts itself, so a value this small means an item without text; the
  // terminating item has 0.
  if (cb <= sizeof(USHORT)) return FALSE;
  const size_t chars = (cb - sizeof(USHORT)) / sizeof(WCHAR);
  // The count includes the terminator, so MAX_PATH itself still fits.
  if (chars > MAX_PATH) return FALSE;
  std::memcpy(path, block + sizeof(USHORT), chars * sizeof(WCHAR));
  path[chars - 1] = L'\0';
  return TRUE;
}

// Has to stay paired with the CoTaskMemAlloc in SHGetSpecialFolderLocation; a null list is
// accepted.
void WINAPI ILFree(PIDLIST_ABSOLUTE list) { CoTaskMemFree(list); }
