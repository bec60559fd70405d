#pragma once
// The plug-in library's small system utilities: run a program and wait for it (in the utility's
// own account or under a user's token), read, write and delete registry strings, remove a file,
// find a shell folder, format wide text, and read the payload's version file. Free functions,
// stateless, run on the caller's thread (the utility's main thread).

#include <windows.h>

#include <cstdarg>
#include <functional>
#include <string>

#include "filesystem/no_follow.h"

// The data folder that holds the payload folder "Plugins". A fixed text, never looked up.
inline constexpr const wchar_t* PLUGIN_DATA_FOLDER = L"C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz";
// The payload folder itself.
inline constexpr const wchar_t* PLUGIN_PAYLOAD_FOLDER = L"C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins";
// The publisher certificate file, directly in the payload folder.
inline constexpr const wchar_t* PLUGIN_PUBLISHER_CERTIFICATE = L"VazuDuderUzazPublisher.cer";

// Reserved answers of LaunchProgramAndWait.
inline constexpr DWORD LAUNCH_EXECUTABLE_MISSING = 0xFFFF;
inline constexpr DWORD LAUNCH_START_FAILED = 0xDEAD;

// CSIDL of the local application-data folder.
inline constexpr int PDRL_CSIDL_LOCAL_APPDATA = 0x1C;

// Runs "\"path\" parameters" and waits for it to end. Answers the child's exit code, 0xFFFF when
// the executable does not exist, 0xDEAD when it could not be started, also when it lies in the
// payload folder and someone other than root or this process's user could change it or its
// folder, or anywhere where another user could change it or a folder on its way
// (winapi/program_file.h). The opened file judged is what starts. Sends progress notes through the
// install notifier. The command line is never cut.
DWORD LaunchProgramAndWait(const std::wstring& strPathname, const std::wstring& strParameters, int bHideWindow);

// Runs the program as the token's user and waits for it. Answers its exit code (the full 32-bit
// value), 87 when no program is named (a program found by a search of `parameters` is never
// started), or the system error code of a failed step; a program in the payload folder that others
// could change, or one that a user other than root, this process's or the token's could change
// where it lies, is refused with ERROR_ACCESS_DENIED (5). The opened file judged is what starts.
DWORD LaunchProgramAsUserAndWait(const wchar_t* application, const wchar_t* parameters, HANDLE token);

// The value as text (at most 259 characters), empty when it cannot be read.
std::wstring ReadRegistryString(HKEY root, const std::wstring& subKey, const std::wstring& valueName);
// Writes a REG_SZ into an existing key (a missing key is not created); 1 when written.
int WriteRegistryString(HKEY root, const std::wstring& subKey, const std::wstring& valueName, const std::wstring& value);
// 1 when the value was deleted or was not there, 0 when the key cannot be opened or the delete fails.
int DeleteRegistryValue(HKEY root, const std::wstring& subKey, const std::wstring& valueName, int bBinary);
// 1 when nothing is left at the path (also when nothing was there), else 0 with an error line. No
// folder on the way is followed (a link there is an error) and a link at the path goes itself.
int DeleteFileIfItExists(const std::wstring& path);

// The payload folder, opened through folders that nobody but root and this process's user can
// change: "C:\ProgramData\Qorvshrd", the data folder and "Plugins" are each made when missing
// and refused when another user owns one or may write to it (a user may make the first one
// before the product does), and none is followed. An empty handle, with an error line, on refusal.
// What the utility copies out of the payload or rewrites in it is reached only after this.
qorv::filesystem::folder_handle OpenSecuredPayloadFolder();

// Puts `bytes` as the payload's working copy `name` (replaced whole, never written through a link
// planted at the name). False, with an error line, when the payload folder is refused.
bool WritePayloadWorkingCopy(const std::wstring& name, const std::string& bytes);
// The shell folder's path, empty on failure.
std::wstring GetSpecialDirectory(int csidl);

// Formats with the platform's wide printf conventions: "%s" and "%c" take wide arguments.
std::wstring FormatString(const wchar_t* format, ...);
std::wstring FormatStringV(const wchar_t* format, va_list arguments);

// The version text of the payload's "PlugInVersion.ini", empty when missing or malformed.
std::wstring GetIncomingPluginVersion();

// True when the path's text starts with the payload folder's.
bool IsPayloadPath(const std::wstring& strPathname);

// True when the payload file may be run or imported: it and its folder belong to root or to this
// process's user and nobody else may write them. Files outside the payload folder are not judged.
bool IsPayloadFileTrusted(const std::wstring& strPathname);

// Every pause of the library (the 2-second wait after the cache clean-up, the 400 ms between an
// upgrade's removal and install, the 1-second pause after a failed poll) goes through here, so
// that tests can take the time out. An empty function restores the real sleep.
void PlugInSleep(DWORD milliseconds);
void SetPlugInSleepFunction(std::function<void(DWORD)> sleeper);
