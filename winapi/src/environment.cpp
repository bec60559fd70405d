// The process environment through the platform's calls.
#include "winapi/environment.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "environment_block.h"
#include "text.h"
#include "winapi/registry.h"

// Serves the wide-character environment calls from the process's own environ array, converting
// between UTF-8 and wide strings at the edge. Readers copy values out under environment_mutex and
// SetEnvironmentVariableW changes the array under the same mutex, so no reader here walks it
// during a change made here. GetEnvironmentVariableW and ExpandEnvironmentStringsW look names up
// through environment_value, while GetEnvironmentStringsW takes the list of entries and flattens
// it into one block.
extern char** environ;

namespace qorv::winapi::detail {

std::mutex& environment_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Takes the mutex itself, and that mutex is not recursive, so a caller must not already hold it.
// An exact name wins; otherwise the first entry that iequals accepts is used.
std::optional<std::wstring> environment_value(std::wstring_view name) {
  std::lock_guard<std::mutex> lock(environment_mutex());
  std::string utf8 = to_utf8(name);
  if (const char* exact = std::getenv(utf8.c_str())) return from_utf8(exact);
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr || eq == *e) continue;
    if (iequals(from_utf8(std::string_view(*e, static_cast<size_t>(eq - *e))), name)) return from_utf8(eq + 1);
  }
  return std::nullopt;
}

std::vector<std::pair<std::wstring, std::wstring>> environment_entries() {
  std::lock_guard<std::mutex> lock(environment_mutex());
  std::vector<std::pair<std::wstring, std::wstring>> out;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    out.emplace_back(from_utf8(std::string_view(*e, static_cast<size_t>(eq - *e))), from_utf8(eq + 1));
  }
  return out;
}

std::wstring make_environment_block(const std::vector<std::pair<std::wstring, std::wstring>>& entries) {
  std::wstring block;
  for (const auto& [name, value] : entries) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  // An empty list gets its first NUL here, so that every block ends in two, as A=1 does with its
  // own NUL and the closing one.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

std::vector<std::string> parse_environment_block(const wchar_t* block) {
  std::vector<std::string> out;
  if (block == nullptr) return out;
  const wchar_t* p = block;
  // An empty entry ends the walk, so without the extra NUL at the end the loop would read past the
  // block.
  while (*p != L'\0') {
    std::wstring entry(p);
    out.push_back(to_utf8(entry));
    p += entry.size() + 1;
  }
  return out;
}

}  // namespace qorv::winapi::detail

using namespace qorv::winapi::detail;

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD buffer_chars) {
  if (name == nullptr || *name == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto value = environment_value(name);
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // A short buffer is left untouched and the result counts the NUL: the value abc needs 4 and
  // returns 4, while a successful copy returns 3.
  if (buffer == nullptr || buffer_chars <= value->size()) return static_cast<DWORD>(value->size() + 1);
  std::memcpy(buffer, value->c_str(), (value->size() + 1) * sizeof(WCHAR));
  // An empty value also returns 0, and the cleared error is what sets it apart from a failure.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(value->size());
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr || *name == L'\0' || std::wstring_view(name).find(L'=') != std::wstring_view::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(environment_mutex());
  std::string key = to_utf8(name);
  // A null value removes the variable, whereas an empty one sets it to an empty string.
  int rc = value ? ::setenv(key.c_str(), to_utf8(value).c_str(), 1) : ::unsetenv(key.c_str());
  if (rc != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

LPWCH WINAPI GetEnvironmentStringsW() {
  std::wstring block = make_environment_block(environment_entries());
  auto* out = static_cast<wchar_t*>(std::malloc(block.size() * sizeof(WCHAR)));
  if (out == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memcpy(out, block.data(), block.size() * sizeof(WCHAR));
  return out;
}

BOOL WINAPI FreeEnvironmentStringsW(LPWCH block) {
  std::free(block);
  return TRUE;
}

DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD destination_chars) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring text(source);
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == L'%') {
      size_t end = text.find(L'%', i + 1);
      if (end != std::wstring::npos && end > i + 1) {
        if (auto value = environment_value(std::wstring_view(text).substr(i + 1, end - i - 1))) {
          out += *value;
          i = end + 1;
          continue;
        }
        // An unknown name stays as written; its closing % may open the next reference.
        out.append(text, i, end - i);
        // With A unknown and B set to x, %A%B% first copies %A, then reads %B% from the same
        // middle sign and gives %Ax.
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  const DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (destination != nullptr && destination_chars >= needed)
    std::memcpy(destination, out.c_str(), needed * sizeof(WCHAR));
  // The size includes the NUL and is the same whether or not the text was copied, so the caller
  // must compare it with its own buffer size.
  return needed;
}
