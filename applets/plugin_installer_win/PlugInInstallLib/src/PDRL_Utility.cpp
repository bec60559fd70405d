// The plug-in library's small system utilities: programs, registry strings, files, versions.
#include "PlugInInstallLib/PDRL_Utility.h"

#include <shlobj.h>
#include <userenv.h>
#include <windows.h>
#include <winreg.h>

#include <cstdio>
#include <cwchar>
#include <exception>
#include <mutex>
#include <vector>

#include "PlugInInstallLib/CPlugIns.h"
#include "PlugInInstallLib/InstallNotifier.h"
#include "PlugInInstallLib/commandset.h"
#include "filesystem/operations.h"
#include "filesystem/private_folder.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"
#include "winapi/program_file.h"

namespace {

// Counted in characters, terminator included. A longer value makes the query in ReadRegistryString
// fail, so it reads as empty and is not cut short.
constexpr DWORD kRegistryReadChars = 260;
// The platform's own limit of a command line; longer ones are refused, never cut.
constexpr std::size_t kMaxCommandLineChars = 32767;

// Does nothing while no notifier exists, so the utilities here also work outside an installer run.
// With one, the call can block for the second that send_status waits.
void NoteProgress(const std::wstring& text) {
  if (InstallNotifier* notifier = InstallNotifier::instance()) notifier->send_status(L"", text, NoteStatus::INSTALL);
}

// Logs at debug level and sends as a progress note.
void LogAndNote(const std::wstring& text) {
  QORV_LOG_DEBUG("%ls\n", text.c_str());
  NoteProgress(text);
}

// Guards the function held by Sleeper(): both users take this lock before touching it. As
// function-local statics, the two are built on first use and do not depend on the start-up order
// of other globals.
std::mutex& SleeperMutex() {
  static std::mutex m;
  return m;
}
std::function<void(DWORD)>& Sleeper() {
  static std::function<void(DWORD)> sleeper;
  return sleeper;
}

// Compares character by character after upper-casing both sides, so "c:\Data" starts with
// "C:\DATA". The length test comes first because the loop indexes the text by the prefix's length.
// An empty prefix matches any text.
bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::towupper(static_cast<wint_t>(text[i])) != std::towupper(static_cast<wint_t>(prefix[i]))) return false;
  }
  return true;
}

// The platform's wide printf reads "%s" and "%c" as wide; the C library here reads them as
// narrow, so bare ones get the "l" length.
std::wstring TranslateFormat(const wchar_t* format) {
  std::wstring out;
  for (const wchar_t* p = format; *p != L'\0'; ++p) {
    out.push_back(*p);
    if (*p != L'%') continue;
    ++p;
    // A lone percent sign at the end has already been copied, and stepping on from here would run
    // past the terminator.
    if (*p == L'\0') break;
    // An escaped percent sign is copied as a pair, so its second half is not taken for the start
    // of a new conversion: "100%% %s" becomes "100%% %ls".
    if (*p == L'%') {
      out.push_back(*p);
      continue;
    }
    bool has_length = false;
    // Copies flags, width, precision and length as they stand. The test for the terminator is
    // needed because wcschr also finds the terminating null of its own search string, which would
    // carry the loop past the end of the format.
    while (*p != L'\0' && std::wcschr(L"-+ #0123456789.*hlLqjzt", *p) != nullptr) {
      if (std::wcschr(L"hlLqjzt", *p) != nullptr) has_length = true;
      out.push_back(*p++);
    }
    if (*p == L'\0') break;
    // "%-5s" becomes "%-5ls", while "%ls" and "%hs" already state their width and stay unchanged.
    if ((*p == L's' || *p == L'c') && !has_length) out.push_back(L'l');
    out.push_back(*p);
  }
  return out;
}

}  // namespace

// Pauses through the replacement function if one is set, otherwise through the system's Sleep.
void PlugInSleep(DWORD milliseconds) {
  std::function<void(DWORD)> sleeper;
  {
    // The function is copied under the lock and called after the lock is released. A long pause
    // therefore blocks nobody, and the replacement may itself call SetPlugInSleepFunction without
    // a deadlock.
    std::lock_guard lock(SleeperMutex());
    sleeper = Sleeper();
  }
  if (sleeper) sleeper(milliseconds);
  else Sleep(milliseconds);
}

// Passing an empty function brings back the system's Sleep. A pause that has already taken its
// copy carries on with the old function.
void SetPlugInSleepFunction(std::function<void(DWORD)> sleeper) {
  std::lock_guard lock(SleeperMutex());
  Sleeper() = std::move(sleeper);
}

// Formats by trial, growing the buffer until the text fits. An empty answer may mean a null
// format, a formatting error, a failed allocation or simply an empty text. The caller's argument
// list is only copied, so the caller still has to end it.
std::wstring FormatStringV(const wchar_t* format, va_list arguments) {
  if (format == nullptr) return {};
  try {
    const std::wstring translated = TranslateFormat(format);
    std::vector<wchar_t> buffer(256);
    for (;;) {
      // Formatting uses up an argument list, so each round needs a fresh copy; reusing the first
      // one would read wrong arguments.
      va_list copy;
      va_copy(copy, arguments);
      const int written = std::vswprintf(buffer.data(), buffer.size(), translated.c_str(), copy);
      va_end(copy);
      // Unlike the narrow vsnprintf, vswprintf does not tell how much room it needed, which is why
      // the size is found by growing.
      if (written >= 0) return std::wstring(buffer.data(), static_cast<std::size_t>(written));
      // A negative answer is either too small a buffer or a formatting error; past a generous size
      // it can only be the latter.
      if (buffer.size() >= (1u << 24)) return {};
      // The sizes run 256, 1024, 4096 and so on up to 16777216 characters, nine tries in all
      // before giving up.
      buffer.resize(buffer.size() * 4);
    }
  } catch (const std::exception&) {
    return {};
  }
}

// The arguments are not type-checked: a bare "%s" needs a pointer to wide characters, so string
// objects must be passed through c_str().
std::wstring FormatString(const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::wstring text = FormatStringV(format, arguments);
  va_end(arguments);
  return text;
}

// Compares text only and does not touch the disk. The prefix ends in a separator, so neither the
// folder itself nor a sibling with a longer name matches: for a folder C:\P, "c:/p/a.exe" matches
// and "C:\P2\a.exe" does not.
bool IsPayloadPath(const std::wstring& strPathname) {
  const std::wstring payload = std::wstring(PLUGIN_PAYLOAD_FOLDER) + L"\\";
  std::wstring normalized = strPathname;
  for (wchar_t& c : normalized)
    if (c == L'/') c = L'\\';
  return StartsWithNoCase(normalized, payload);
}

// The program opened for a start as the user of `token` (null: this process's), where nothing on its
// way another user may change (winapi/program_file.h); INVALID_HANDLE_VALUE, logged, when refused.
// What starts is this opened file.
HANDLE OpenProgramToStart(const std::wstring& strPathname, HANDLE token) {
  std::string why;
  HANDLE program = qorv::winapi::open_program_file(strPathname, token, &why);
  if (program == INVALID_HANDLE_VALUE)
    QORV_LOG_ERROR("Refusing to run %ls: %s\n", strPathname.c_str(), why.c_str());
  // The caller owns the returned handle and must close it once the process has been created.
  return program;
}

// Answers true for a path outside the payload folder without looking at it; the launch functions
// judge such a program later, in OpenProgramToStart. For a path inside, opening the payload folder
// can also create it or move a foreign one aside.
bool IsPayloadFileTrusted(const std::wstring& strPathname) {
  namespace fs = qorv::filesystem;
  if (!IsPayloadPath(strPathname)) return true;
  fs::folder_handle folder = OpenSecuredPayloadFolder();
  if (!folder) return false;
  // Judged on what is opened below the secured payload folder, element by element, none followed:
  // every folder on the way and the file itself nobody but root or this process's user may change.
  std::vector<std::string> elements;
  // The cut drops the folder and the separator after it. It stays within the string because
  // IsPayloadPath has just matched that same prefix.
  const std::string relative = fs::path(strPathname.substr(std::wcslen(PLUGIN_PAYLOAD_FOLDER) + 1)).string();
  // Splits at either kind of slash. The loop also runs when begin equals the size, so "a\" yields
  // "a" and an empty element, and the empty one is refused below instead of being overlooked.
  for (std::size_t begin = 0; begin <= relative.size();) {
    std::size_t end = relative.find_first_of("\\/", begin);
    if (end == std::string::npos) end = relative.size();
    elements.push_back(relative.substr(begin, end - begin));
    begin = end + 1;
  }
  std::string why;
  std::error_code ec;
  // Ends at the first refusal, whose reason is the one logged.
  for (std::size_t i = 0; i < elements.size() && why.empty(); ++i) {
    const std::string& name = elements[i];
    // An empty or dotted name could lead back up or stay in place, so the walk would no longer
    // match the folders that were checked.
    if (name.empty() || name == "." || name == "..") {
      why = "not a plain path below the payload folder";
    } else if (i + 1 < elements.size()) {
      // The handle moves down one level at a time, so each name is looked up inside the very
      // folder just judged and not by a full path that could change in between.
      folder = folder.open_folder(name, ec);
      if (!folder || !folder.is_private()) why = "the folder " + name + " can be changed by others";
    } else if (!folder.info(name, ec).private_file) {
      why = "not a regular file that only root or this user can change";
    }
  }
  if (why.empty()) return true;
  QORV_LOG_ERROR("Refusing to use %ls from the plug-in payload: %s\n", strPathname.c_str(), why.c_str());
  return false;
}

// Blocks without a time limit until the program ends and answers its exit code.
// LAUNCH_EXECUTABLE_MISSING stands for a file that is not there, LAUNCH_START_FAILED for one that
// was refused, had too long a command line or did not start. Callers cannot tell these from a
// program that exits with the same number.
DWORD LaunchProgramAndWait(const std::wstring& strPathname, const std::wstring& strParameters, int bHideWindow) {
  QORV_LOG_INFO("LaunchProgramAndWait()\n");
  DWORD dwExitCode = LAUNCH_EXECUTABLE_MISSING;
  DWORD dwResult = LAUNCH_START_FAILED;
  int bError = 0;

  NoteProgress(FormatString(L"LaunchProgramAndWait(): strPathname=[%ls], strParameters=[%ls]", strPathname.c_str(),
                            strParameters.c_str()));
  // The path is quoted so that spaces in it do not split it. The parameters go in as given, so the
  // caller has to quote them where needed.
  std::wstring commandLine = FormatString(L"\"%s\" %s", strPathname.c_str(), strParameters.c_str());

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  if (bHideWindow != 0) {
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
  }

  const bool exists = !strPathname.empty() &&
                      qorv::filesystem::status(strPathname).type() != qorv::filesystem::file_type::not_found;
  if (!exists) {
    LogAndNote(FormatString(L"LaunchProgramAndWait(): %s executable does not exist", strPathname.c_str()));
    dwResult = dwExitCode;
  } else if (!IsPayloadFileTrusted(strPathname)) {
    const std::wstring text =
        FormatString(L"LaunchProgramAndWait(): ERROR refusing to run %s: it or its folder can be changed by other users",
                     strPathname.c_str());
    QORV_LOG_ERROR("%ls\n", text.c_str());
    NoteProgress(text);
    bError = 1;
  } else if (commandLine.size() >= kMaxCommandLineChars) {
    // The terminator counts towards the limit, so a text of 32766 characters still passes and one
    // of 32767 is refused.
    const std::wstring text = FormatString(L"LaunchProgramAndWait(): ERROR command line of %u characters is too long",
                                           static_cast<unsigned>(commandLine.size()));
    QORV_LOG_ERROR("%ls\n", text.c_str());
    NoteProgress(text);
    bError = 1;
  } else {
    LogAndNote(FormatString(L"LaunchProgramAndWait(): %s", commandLine.c_str()));
    // Process creation may write into the command line, so it gets a terminated, writable copy and
    // not the string's own storage.
    std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back(L'\0');
    PROCESS_INFORMATION process{};
    HANDLE program = OpenProgramToStart(strPathname, nullptr);
    const bool started = program != INVALID_HANDLE_VALUE &&
                         qorv::winapi::create_process_from_file(program, nullptr, buffer.data(), FALSE,
                                                                NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup,
                                                                &process) != FALSE;
    // Read before CloseHandle, which could replace the error code of the failed start.
    const DWORD error = GetLastError();
    if (program != INVALID_HANDLE_VALUE) CloseHandle(program);
    if (!started) {
      SetLastError(error);
      LogAndNote(FormatString(L"LaunchProgramAndWait(): ERROR case dwError = %x", GetLastError()));
      bError = 1;
    } else {
      // Wait on the process itself; a poll that fails pauses a second, at most sixty times.
      int nCounter = 0;
      do {
        WaitForSingleObject(process.hProcess, INFINITE);
        if (GetExitCodeProcess(process.hProcess, &dwExitCode)) break;
        PlugInSleep(1000);
        ++nCounter;
        LogAndNote(FormatString(L"LaunchProgramAndWait(): In wait loop nCounter = %d", nCounter));
      } while (dwExitCode == STILL_ACTIVE && nCounter < 60);
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
      dwResult = dwExitCode;
    }
  }

  NoteProgress(FormatString(L"LaunchProgramAndWait(): bError = %d, dwExitCode = %x, dwResult = %x", bError, dwExitCode,
                            dwResult));
  return dwResult;
}

// Answers either a Win32 error or the program's exit code, with nothing to tell them apart: 5 may
// be ERROR_ACCESS_DENIED or the program's own 5. The payload check runs before impersonation, with
// this process's own rights.
DWORD LaunchProgramAsUserAndWait(const wchar_t* application, const wchar_t* parameters, HANDLE token) {
  QORV_LOG_INFO("LaunchProgramAsUserAndWait()\n");
  // The program is named: one found by a search of the command line would be started by path.
  if (application == nullptr) return ERROR_INVALID_PARAMETER;
  if (!IsPayloadFileTrusted(application)) return ERROR_ACCESS_DENIED;
  // Judged for the token's user, who runs it.
  HANDLE program = OpenProgramToStart(application, token);
  if (program == INVALID_HANDLE_VALUE) return ERROR_ACCESS_DENIED;
  // Closes the program file on every way out from here on, the early return just below included.
  struct CloseProgram {
    HANDLE handle;
    ~CloseProgram() { CloseHandle(handle); }
  } close_program{program};
  // From here the thread acts as the token's user. The code below therefore collects its outcome
  // in result and leaves at one place; a return added in between would skip RevertToSelf and leave
  // the thread impersonating.
  if (!ImpersonateLoggedOnUser(token)) return GetLastError();

  std::vector<wchar_t> desktopBuffer(1, L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.lpDesktop = desktopBuffer.data();
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;

  std::wstring commandLine;
  if (parameters != nullptr) {
    commandLine = std::wstring(L"\"") + application + L"\" " + parameters;
  } else {
    commandLine = std::wstring(L"\"") + application + L"\"";
  }
  std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back(L'\0');

  DWORD result = 0;
  // Filled for the token, so the program sees its user's variables and not this process's. Such a
  // block is Unicode, hence CREATE_UNICODE_ENVIRONMENT at the start.
  LPVOID environment = nullptr;
  PROCESS_INFORMATION process{};
  bool started = false;
  if (commandLine.size() >= kMaxCommandLineChars) {
    QORV_LOG_ERROR("LaunchProgramAsUserAndWait(): command line of %u characters is too long\n",
                   static_cast<unsigned>(commandLine.size()));
    result = ERROR_FILENAME_EXCED_RANGE;
  } else if (!CreateEnvironmentBlock(&environment, token, FALSE)) {
    result = GetLastError();
    environment = nullptr;
  } else if (!qorv::winapi::create_process_from_file(program, token, buffer.data(), FALSE,
                                                      CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, environment,
                                                      nullptr, &startup, &process)) {
    result = GetLastError();
  } else {
    started = true;
    // Only the process handle is needed for the wait and the exit code.
    CloseHandle(process.hThread);
    DWORD exitCode = 0;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) {
      result = GetLastError();
    } else if (!GetExitCodeProcess(process.hProcess, &exitCode)) {
      result = GetLastError();
    } else {
      // Every exit code counts: a failing program must not pass for a successful one.
      result = exitCode;
    }
  }
  if (started) CloseHandle(process.hProcess);
  if (environment != nullptr) DestroyEnvironmentBlock(environment);
  RevertToSelf();
  return result;
}

// Answers an empty string for a missing key, a missing value, one that is too long and one that is
// empty, so callers cannot tell these cases apart.
std::wstring ReadRegistryString(HKEY root, const std::wstring& subKey, const std::wstring& valueName) {
  QORV_LOG_INFO("ReadRegistryString()\n");
  std::wstring result;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return result;
  wchar_t buffer[kRegistryReadChars] = {};
  DWORD bytes = sizeof(buffer);
  if (RegQueryValueExW(key, valueName.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &bytes) ==
          ERROR_SUCCESS &&
      bytes > 0) {
    // The registry does not guarantee a terminator in stored strings, so the scan stops at the
    // first null or at the number of characters received, whichever comes first.
    const std::size_t chars = bytes / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < chars && buffer[length] != L'\0') ++length;
    result.assign(buffer, length);
  }
  RegCloseKey(key);
  return result;
}

// The key must already exist, as it is opened and not created. Answers 1 when the value was stored
// and 0 otherwise.
int WriteRegistryString(HKEY root, const std::wstring& subKey, const std::wstring& valueName,
                        const std::wstring& value) {
  QORV_LOG_INFO("WriteRegistryString()\n");
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) return 0;
  // The size is in bytes and includes the terminator: "abc" is stored as four wide characters.
  const LSTATUS status =
      RegSetValueExW(key, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? 1 : 0;
}

// A value that is not there counts as already deleted and answers 1, while a key that cannot be
// opened answers 0.
int DeleteRegistryValue(HKEY root, const std::wstring& subKey, const std::wstring& valueName, int bBinary) {
  QORV_LOG_INFO("DeleteRegistryValue()\n");
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) return 0;
  BYTE buffer[260] = {};
  DWORD bytes = sizeof(buffer);
  DWORD type = bBinary != 0 ? REG_BINARY : REG_SZ;
  int result = 1;
  if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, buffer, &bytes) == ERROR_SUCCESS) {
    result = RegDeleteValueW(key, valueName.c_str()) == ERROR_SUCCESS ? 1 : 0;
  }
  RegCloseKey(key);
  return result;
}

// Answers 1 when there is nothing left to delete, which includes an empty path and a missing
// parent folder. The file is removed by name through the opened folder, so a link put in the
// folder's place is not followed.
int DeleteFileIfItExists(const std::wstring& path) {
  QORV_LOG_INFO("DeleteFileIfItExists()\n");
  if (path.empty()) return 1;
  const qorv::filesystem::path target(path);
  std::error_code ec;
  const qorv::filesystem::folder_handle folder = qorv::filesystem::open_folder_no_follow(target.parent_path(), ec);
  if (!folder) {
    if (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND) return 1;
  } else {
    folder.remove_file(target.filename().string(), ec);
    if (!ec) return 1;
  }
  QORV_LOG_ERROR("DeleteFileIfItExists(): Error case\n");
  return 0;
}

// Takes the payload folder and the two above it, outermost first, because whoever can change an
// upper folder can replace what lies below. For C:\A\B\C the order is C:\A, C:\A\B, C:\A\B\C. The
// handle returned is the innermost one; it is empty as soon as one level fails, so callers must
// test it.
qorv::filesystem::folder_handle OpenSecuredPayloadFolder() {
  const qorv::filesystem::path payload(PLUGIN_PAYLOAD_FOLDER);
  qorv::filesystem::folder_handle folder;
  for (const qorv::filesystem::path& p : {payload.parent_path().parent_path(), payload.parent_path(), payload}) {
    bool made = false;
    std::string aside;
    std::error_code ec;
    // A user may make these names first: what stands there that is not the product's own is
    // moved aside, untouched, and the folder made anew.
    folder = qorv::filesystem::take_private_folder(p, ".untrusted-", made, aside, ec);
    if (!aside.empty())
      QORV_LOG_WARN("The plug-in payload folder %s was not the product's own: moved aside as %s\n", p.string().c_str(),
                    aside.c_str());
    if (!folder) {
      QORV_LOG_ERROR("Refusing the plug-in payload: %s cannot be trusted (%s)\n", p.string().c_str(),
                     qorv::filesystem::error_text(ec).c_str());
      return {};
    }
  }
  return folder;
}

// The name is resolved inside the opened payload folder and not against the current directory.
// After false the caller must not count on the new contents being there.
bool WritePayloadWorkingCopy(const std::wstring& name, const std::string& bytes) {
  const qorv::filesystem::folder_handle folder = OpenSecuredPayloadFolder();
  if (!folder) return false;
  std::error_code ec;
  folder.replace_file(qorv::filesystem::path(name).string(), bytes, ec);
  if (!ec) return true;
  QORV_LOG_ERROR("Cannot write the working copy %ls: %s\n", name.c_str(), qorv::filesystem::error_text(ec).c_str());
  return false;
}

// Answers an empty string when the folder cannot be found or has no place in the file system, as
// with purely virtual shell folders.
std::wstring GetSpecialDirectory(int csidl) {
  QORV_LOG_INFO("GetSpecialDirectory()\n");
  std::wstring result;
  PIDLIST_ABSOLUTE list = nullptr;
  if (SUCCEEDED(SHGetSpecialFolderLocation(nullptr, csidl, &list)) && list != nullptr) {
    wchar_t buffer[MAX_PATH] = {};
    if (SHGetPathFromIDListW(list, buffer)) result = buffer;
    // The shell allocated the list for this call, so it is freed whether or not a path came out of
    // it.
    ILFree(list);
  }
  QORV_LOG_DEBUG("GetSpecialDirectory(): strMyDocumentsPath = %ls\n", result.c_str());
  return result;
}

// Failures are logged and give an empty string, exceptions included, so callers have to take empty
// as an unknown version.
std::wstring GetIncomingPluginVersion() {
  QORV_LOG_INFO("GetIncomingPluginVersion()\n");
  static const std::wstring kKeyword = L"PlugInVersion=";
  std::wstring result;
  try {
    const qorv::filesystem::path pathVersionFile =
        qorv::filesystem::path(PLUGIN_DATA_FOLDER) / qorv::filesystem::path(L"Plugins\\PlugInVersion.ini");
    const std::string narrowPath = pathVersionFile.string();
    QORV_LOG_DEBUG("GetIncomingPluginVersion(): pathVersionFile = %s\n", narrowPath.c_str());
    // Read through the secured payload folder, with a bound: only the first line counts.
    const qorv::filesystem::folder_handle payload = OpenSecuredPayloadFolder();
    std::error_code ec;
    bool whole = false;
    const std::string bytes =
        payload ? payload.read_file("PlugInVersion.ini", 4096, whole, ec) : std::string();
    if (!payload || ec) {
      QORV_LOG_ERROR("ERROR: GetIncomingPluginVersion: can't find the version file at this path: [%s]\n",
                     narrowPath.c_str());
    } else {
      QORV_LOG_DEBUG("GetIncomingPluginVersion(): File Exist\n");
      std::wstring line;
      const bool read = !bytes.empty();
      // One byte per character.
      for (const char c : bytes) {
        if (c == '\n') break;
        // Going through unsigned char keeps bytes above 127 from being sign-extended: 0xE9 becomes
        // character 0xE9 and not a huge value.
        line.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
      }
      // The loop stops at the line feed, so a file with Windows line ends leaves a carriage return
      // that would otherwise become part of the version. "PlugInVersion=2.0.52" then loses its
      // 14-character keyword and gives "2.0.52".
      if (!line.empty() && line.back() == L'\r') line.pop_back();
      if (!read) {
        QORV_LOG_ERROR("GetIncomingPluginVersion: ERROR: Failed ReadString()\n");
      } else {
        QORV_LOG_DEBUG("GetIncomingPluginVersion: strLine=[%ls]\n", line.c_str());
        if (line.find(kKeyword) == std::wstring::npos) {
          QORV_LOG_ERROR("GetIncomingPluginVersion: ERROR: Not found keyword=[%ls]\n", kKeyword.c_str());
        } else {
          result = line.substr(kKeyword.size());
          QORV_LOG_DEBUG("GetIncomingPluginVersion: strIncomingVersion=[%ls]\n", result.c_str());
        }
      }
    }
  } catch (...) {
    QORV_LOG_ERROR("GetIncomingPluginVersion: EXCEPTION (all)\n");
  }
  QORV_LOG_DEBUG("GetIncomingPluginVersion: (return) ref version = [%ls]\n", result.c_str());
  return result;
}

// The VSTO runtime operations of COfficePlugIn. They use no plug-in object.

int COfficePlugIn::AreVisualStudioRunTimeToolsInstalled() {
  QORV_LOG_INFO("COfficePlugIn::AreVisualStudioRunTimeToolsInstalled()\n");
  const std::wstring key = FormatString(L"%s\\%s", L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                                        L"Microsoft Visual Studio 2010 Tools for Office Runtime (x64)");
  const std::wstring version = ReadRegistryString(HKEY_LOCAL_MACHINE, key, L"DisplayVersion");
  int major = 0, minor = 0, build = 0;
  // An empty or shorter version fills fewer than three numbers and counts as not installed; a
  // fourth part is ignored.
  if (std::swscanf(version.c_str(), L"%d.%d.%d", &major, &minor, &build) < 3) return 0;
  // The parts are compared from the left, and the first that differs from 10.0.60910 decides:
  // 9.9.99999 fails, 10.1.5 passes, 10.0.60909 fails on its build.
  if (major != 10) return major > 10 ? 1 : 0;
  if (minor != 0) return minor > 0 ? 1 : 0;
  return build >= 60910 ? 1 : 0;
}

// Starts the installer only when the version check fails, so repeated requests are cheap.
// Otherwise RUNTIME_ALREADY_INSTALLED is the answer.
int COfficePlugIn::InstallVisualStudioRunTimeTools() {
  QORV_LOG_INFO("COfficePlugIn::InstallVisualStudioRunTimeTools()\n");
  QORV_LOG_DEBUG("COfficePlugIn::InstallVisualStudioRunTimeTools: ENABLED\n");
  int result = CCommandSet::RUNTIME_ALREADY_INSTALLED;
  if (AreVisualStudioRunTimeToolsInstalled() == 1) {
    QORV_LOG_DEBUG("COfficePlugIn::InstallVisualStudioRunTimeTools: already installed\n");
  } else {
    result = InvokeRunTimeToolsInstaller();
    QORV_LOG_DEBUG("COfficePlugIn::InstallVisualStudioRunTimeTools(): InvokeRunTimeToolsInstaller() return result=[%d]\n",
                   result);
  }
  QORV_LOG_INFO("COfficePlugIn::InstallVisualStudioRunTimeTools(): return result=[%d]\n", result);
  return result;
}

// Runs the installer from the payload with "/q", which keeps it silent, and waits for its end. Any
// nonzero answer becomes RUNTIME_INSTALL_FAILED, even a code such as 3010 by which installers ask
// for a restart; the number itself appears in LaunchProgramAndWait's closing note.
int COfficePlugIn::InvokeRunTimeToolsInstaller() {
  QORV_LOG_INFO("COfficePlugIn::InvokeRunTimeToolsInstaller()\n");
  const std::wstring strExe2 = FormatString(L"%s\\Plugins\\VSTO\\vstor_redist.exe", PLUGIN_DATA_FOLDER);
  QORV_LOG_DEBUG("InvokeRunTimeToolsInstaller: strExe2 = %ls\n", strExe2.c_str());
  QORV_LOG_DEBUG("InvokeRunTimeToolsInstaller: launch [%ls] with param [%ls]\n", strExe2.c_str(), L"/q");
  int result = CCommandSet::SUCCESS;
  if (LaunchProgramAndWait(strExe2, L"/q", 0) != 0) {
    QORV_LOG_ERROR("InvokeRunTimeToolsInstaller: LaunchProgramAndWait() returned ERROR\n");
    result = CCommandSet::RUNTIME_INSTALL_FAILED;
  }
  QORV_LOG_INFO("InvokeRunTimeToolsInstaller: (return result) vstor_redist.exe returned %d\n", result);
  return result;
}
