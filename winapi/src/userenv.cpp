// Environment blocks of a user.
#include "userenv.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "environment_block.h"
#include "handle_table.h"
#include "text.h"
#include "token_object.h"
#include "winapi/machine_root.h"

namespace qorv::winapi::detail {
namespace {

// Environment names compare case-insensitively and blocks are sorted by them.
struct NameLess {
  // Folding both sides makes "Path" and "PATH" one key, so the map holds a single entry for them.
  bool operator()(const std::wstring& a, const std::wstring& b) const { return upcase(a) < upcase(b); }
};

}  // namespace
}  // namespace qorv::winapi::detail

using namespace qorv::winapi::detail;

// Builds the block in layers, later ones replacing earlier ones: inherited variables if asked for,
// then the machine's fixed values, then those of the token's user. A null token is allowed and
// gives a block without user variables. The caller frees the result with DestroyEnvironmentBlock.
BOOL WINAPI CreateEnvironmentBlock(LPVOID* environment, HANDLE token_handle, BOOL inherit) {
  if (environment == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<Token> token;
  if (token_handle != nullptr) {
    token = handle_object<Token>(token_handle);
    if (!token) return FALSE;
  }
  try {
    auto info = qorv::winapi::current_machine_info();
    std::map<std::wstring, std::wstring, NameLess> vars;
    if (inherit)
      for (auto& [name, value] : environment_entries()) vars[name] = value;
    auto set = [&vars](const std::wstring& name, const std::wstring& value) {
      // Assigning to an existing key would keep the old spelling of the name. Erasing first means
      // an inherited "SYSTEMROOT" comes out as "SystemRoot".
      vars.erase(name);
      vars[name] = value;
    };
    set(L"ALLUSERSPROFILE", L"C:\\ProgramData");
    set(L"ProgramData", L"C:\\ProgramData");
    set(L"ProgramFiles", L"C:\\Program Files");
    set(L"ProgramFiles(x86)", L"C:\\Program Files (x86)");
    set(L"CommonProgramFiles", L"C:\\Program Files\\Common Files");
    set(L"PUBLIC", L"C:\\Users\\Public");
    set(L"SystemDrive", L"C:");
    set(L"SystemRoot", L"C:\\Windows");
    set(L"windir", L"C:\\Windows");
    set(L"COMPUTERNAME", info->computer_name);
    set(L"OS", L"Windows_NT");
    // Linux programs need a search path of their own.
    if (auto path = environment_value(L"PATH")) set(L"PATH", *path);
    if (token) {
      const std::wstring& profile = token->profile;
      set(L"USERNAME", token->user_name);
      set(L"USERDOMAIN", token->domain);
      set(L"USERPROFILE", profile);
      set(L"HOMEDRIVE", profile.substr(0, 2));
      set(L"HOMEPATH", profile.size() > 2 ? profile.substr(2) : L"\\");
      set(L"APPDATA", profile + L"\\AppData\\Roaming");
      set(L"LOCALAPPDATA", profile + L"\\AppData\\Local");
      set(L"TEMP", profile + L"\\AppData\\Local\\Temp");
      set(L"TMP", profile + L"\\AppData\\Local\\Temp");
    } else {
      set(L"TEMP", L"C:\\Windows\\TEMP");
      set(L"TMP", L"C:\\Windows\\TEMP");
    }
    // The map hands its entries over already sorted by folded name, which is the order the block
    // needs.
    std::wstring block = make_environment_block({vars.begin(), vars.end()});
    // Allocated with malloc because DestroyEnvironmentBlock releases it with free.
    auto* out = static_cast<wchar_t*>(std::malloc(block.size() * sizeof(WCHAR)));
    if (out == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    std::memcpy(out, block.data(), block.size() * sizeof(WCHAR));
    *environment = out;
    return TRUE;
  } catch (const std::exception&) {
    // Whatever is thrown while the block is built ends here, so no exception crosses the API
    // boundary and the output pointer is left as it was.
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
}

// A null block is accepted, since free ignores it.
BOOL WINAPI DestroyEnvironmentBlock(LPVOID environment) {
  std::free(environment);
  return TRUE;
}

// The count is in characters and goes both ways: the buffer's size on entry, the length with
// terminator on return, whether the copy was made or the buffer was too small.
BOOL WINAPI GetUserProfileDirectoryW(HANDLE token_handle, LPWSTR folder, LPDWORD chars) {
  auto token = handle_object<Token>(token_handle);
  if (!token) return FALSE;
  if (chars == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring& profile = token->profile;
  // Equality is too small as well, because the terminator needs a place: a profile of 11
  // characters needs a count of at least 12. A null folder is the way to ask for the size.
  if (folder == nullptr || *chars <= profile.size()) {
    *chars = static_cast<DWORD>(profile.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(folder, profile.c_str(), (profile.size() + 1) * sizeof(WCHAR));
  *chars = static_cast<DWORD>(profile.size() + 1);
  return TRUE;
}
