// Modules loaded at run time.
#include "winapi/modules.h"

#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "text.h"
#include "winapi/minidump.h"
#include "winapi/system_info.h"

namespace {

// Answers the module calls from a fixed table of functions already linked into the program, so no
// library file is opened. A handle is the address of a table entry, and it works only while that
// entry's reference count is above zero. Loading raises the count and freeing lowers it, while
// GetModuleHandleW leaves it alone. The exported calls hold one mutex while they use the table.
struct Export {
  const char* name;
  FARPROC address;
};

struct Module {
  const wchar_t* name;  // upper case, without ".DLL"
  std::array<Export, 4> exports;
  int references = 0;
};

template <typename F>
FARPROC as_proc(F function) {
  return reinterpret_cast<FARPROC>(function);
}

// Built on first use and never moved, which lets entry addresses serve as handles. Unused export
// slots hold null names, and lookups must skip them.
std::array<Module, 2>& modules() {
  static std::array<Module, 2> table{{
      {L"KERNEL32",
       {{{"GetUserDefaultGeoName", as_proc(&GetUserDefaultGeoName)},
         {"GetGeoInfoEx", as_proc(&GetGeoInfoEx)},
         {"GetUserGeoID", as_proc(&GetUserGeoID)},
         {nullptr, nullptr}}}},
      {L"DBGHELP", {{{"MiniDumpWriteDump", as_proc(&MiniDumpWriteDump)}, {nullptr, nullptr}, {nullptr, nullptr},
                     {nullptr, nullptr}}}},
  }};
  return table;
}

std::mutex& table_mutex() {
  static std::mutex mutex;
  return mutex;
}

// "C:\Windows\System32\Kernel32.dll" -> "KERNEL32".
std::wstring base_name(LPCWSTR name) {
  std::wstring text = name;
  if (auto slash = text.find_last_of(L"\\/"); slash != std::wstring::npos) text.erase(0, slash + 1);
  text = qorv::winapi::detail::upcase(text);
  // The length test leaves a bare ".DLL" as it is; "DBGHELP.DLL" is cut from 11 characters to 7.
  if (text.size() > 4 && text.compare(text.size() - 4, 4, L".DLL") == 0) text.resize(text.size() - 4);
  return text;
}

Module* find(LPCWSTR name) {
  const std::wstring wanted = base_name(name);
  for (auto& module : modules())
    if (wanted == module.name) return &module;
  return nullptr;
}

// Compares addresses without dereferencing the handle, so a foreign value just yields null.
Module* from_handle(HMODULE handle) {
  for (auto& module : modules())
    if (reinterpret_cast<HMODULE>(&module) == handle) return &module;
  return nullptr;
}

}  // namespace

HMODULE WINAPI LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD) {
  if (name == nullptr || *name == L'\0' || file != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(table_mutex());
  Module* module = find(name);
  if (module == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  ++module->references;
  return reinterpret_cast<HMODULE>(module);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR name) { return LoadLibraryExW(name, nullptr, 0); }

HMODULE WINAPI GetModuleHandleW(LPCWSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(table_mutex());
  Module* module = find(name);
  // A module in the table that nobody has loaded is reported like an unknown one.
  if (module == nullptr || module->references == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(module);
}

FARPROC WINAPI GetProcAddress(HMODULE handle, LPCSTR name) {
  std::lock_guard<std::mutex> lock(table_mutex());
  Module* module = from_handle(handle);
  if (module == nullptr || module->references == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (name != nullptr) {
    for (const auto& entry : module->exports)
      if (entry.name != nullptr && std::strcmp(entry.name, name) == 0) return entry.address;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL WINAPI FreeLibrary(HMODULE handle) {
  std::lock_guard<std::mutex> lock(table_mutex());
  Module* module = from_handle(handle);
  if (module == nullptr || module->references == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // At zero the entry stays in the table, and a later load returns the same handle value.
  --module->references;
  return TRUE;
}
