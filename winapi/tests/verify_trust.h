#pragma once
// The trust check as a program asks it: the file's signature judged against the trusted roots.

#include <windows.h>

#include <string>

#include "winapi/authenticode.h"

namespace qorv::winapi::test {

// WinVerifyTrust's answer for the file at `path` (Windows form), opened as `file` when not null.
inline LONG verify_trust(HANDLE file, const std::wstring& path) {
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof(info);
  info.pcwszFilePath = path.c_str();
  info.hFile = file;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG result = WinVerifyTrust(nullptr, &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(nullptr, &action, &data);
  return result;
}

}  // namespace qorv::winapi::test
