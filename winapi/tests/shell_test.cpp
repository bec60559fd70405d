/*
 * Checks the shell calls that name known folders, copy, move and delete items, split a command
 * line and find the file name in a path. Tests that depend on the machine or its drive create a
 * TempMachineRoot first; calls are then given Windows paths, and root.drive_c reaches the same
 * items as host files to check the outcome. Per-user folders depend on whose token applies: one
 * passed in, the impersonated one or the process's own. The raw calls are mostly wrapped so that a
 * test compares one string or one return code.
 */
#include <gtest/gtest.h>
#include <shellapi.h>
#include <shlobj.h>
#include <windows.h>
#include <wtsapi32.h>

#include <filesystem>
#include <string>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "winapi/machine_root.h"

namespace {

namespace fs = std::filesystem;

// A result other than S_OK becomes the text "error", so a failure shows up as a plain string
// mismatch. The path is copied before CoTaskMemFree because the caller owns the buffer
// SHGetKnownFolderPath hands out. With a null token the current user decides, impersonated or not.
std::wstring known(const KNOWNFOLDERID& id, HANDLE token = nullptr) {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, token, &path);
  if (hr != S_OK) return L"error";
  std::wstring out = path;
  CoTaskMemFree(path);
  return out;
}

TEST(KnownFolders, WindowsNamesBelowDriveC) {
  qorv::test::TempMachineRoot root;
  // Expected paths are built from the described process user, so the test is not tied to one
  // account name.
  const std::wstring me = qorv::winapi::load_machine_info().process_user;
  EXPECT_EQ(known(FOLDERID_LocalAppData), L"C:\\Users\\" + me + L"\\AppData\\Local");
  EXPECT_EQ(known(FOLDERID_RoamingAppData), L"C:\\Users\\" + me + L"\\AppData\\Roaming");
  EXPECT_EQ(known(FOLDERID_ProgramData), L"C:\\ProgramData");
  EXPECT_EQ(known(FOLDERID_ProgramFilesX86), L"C:\\Program Files (x86)");
  EXPECT_EQ(known(FOLDERID_Programs), L"C:\\Users\\" + me + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs");
  EXPECT_TRUE(fs::is_directory(root.drive_c("ProgramData")));
  // The user name is narrowed character by character, which holds for ASCII names only.
  EXPECT_TRUE(fs::is_directory(root.drive_c("Users/" + std::string(me.begin(), me.end()) + "/AppData/Local")));
  const KNOWNFOLDERID unknown = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  // Starts as a junk non-null value, so the null checked below can only come from the call
  // clearing it.
  PWSTR path = reinterpret_cast<PWSTR>(1);
  EXPECT_EQ(SHGetKnownFolderPath(unknown, 0, nullptr, &path), E_INVALIDARG);
  EXPECT_EQ(path, nullptr);

  wchar_t buffer[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer), S_OK);
  EXPECT_EQ(std::wstring(buffer), L"C:\\Users\\" + me + L"\\AppData\\Local");
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, SHGFP_TYPE_CURRENT, buffer), E_INVALIDARG);
  // The older route answers an item id list instead of text. It has to be turned back into a path
  // to be compared, and the caller releases it with ILFree.
  PIDLIST_ABSOLUTE list = nullptr;
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_COMMON_APPDATA, &list), S_OK);
  ASSERT_TRUE(SHGetPathFromIDListW(list, buffer));
  EXPECT_EQ(std::wstring(buffer), L"C:\\ProgramData");
  ILFree(list);
}

TEST(KnownFolders, PerUserFoldersFollowTheToken) {
  qorv::test::TempMachineRoot root;
  // Written before the first folder call, whose answers depend on these users. SYSTEM has an
  // explicit profile folder; carol has none and gets C:\Users\carol.
  qorv::test::write_file((root.path() / "machine.json").string(), R"({
    "users": [{"name": "SYSTEM", "domain": "NT AUTHORITY", "sid": "S-1-5-18", "profile": "C:\\Windows\\system32\\config\\systemprofile"},
              {"name": "carol", "sid": "S-1-5-21-1-2-3-1001"}],
    "console_session": {"id": 1, "user": "carol"},
    "process": {"user": "SYSTEM", "session": 0, "service": true}})");
  EXPECT_EQ(known(FOLDERID_LocalAppData), L"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local");
  HANDLE token = nullptr;
  // Session 1 is the console session described above, so the token is carol's while the process
  // stays SYSTEM.
  ASSERT_TRUE(WTSQueryUserToken(1, &token));
  EXPECT_EQ(known(FOLDERID_LocalAppData, token), L"C:\\Users\\carol\\AppData\\Local");
  // Now the token argument is left null again, and the folder must follow the impersonated user.
  // Without RevertToSelf the thread would go on as carol.
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(known(FOLDERID_Desktop), L"C:\\Users\\carol\\Desktop");
  RevertToSelf();
  CloseHandle(token);
}

// Runs one SHFileOperationW and returns its code, 0 for success. The second NUL of each list is
// the one c_str() itself guarantees after the appended one. An empty `to` is passed as a null pTo,
// which is how a request without a destination is made.
int shell(UINT function, const std::wstring& from, const std::wstring& to = L"") {
  // Lists end with two NULs.
  std::wstring from_list = from + L'\0';
  std::wstring to_list = to + L'\0';
  SHFILEOPSTRUCTW op{};
  op.wFunc = function;
  op.pFrom = from_list.c_str();
  op.pTo = to.empty() ? nullptr : to_list.c_str();
  op.fFlags = 0x614;
  return SHFileOperationW(&op);
}

TEST(ShellOperations, CopyFolderContentIntoAnotherOverwritingAndMerging) {
  qorv::test::TempMachineRoot root;
  qorv::test::write_file(root.drive_c("ProgramData/Qorvshrd/Plugins/CEP/manifest.xml").string(), "new manifest");
  qorv::test::write_file(root.drive_c("ProgramData/Qorvshrd/Plugins/CEP/js/main.js").string(), "new js");
  // Both sides have a manifest.xml and a js folder. That overlap shows the two rules apart: a file
  // of the same name is overwritten, while a folder of the same name keeps the files it already
  // had.
  qorv::test::write_file(root.drive_c("Program Files/Common Files/Adobe/CEP/extensions/js/old.js").string(), "old");
  qorv::test::write_file(root.drive_c("Program Files/Common Files/Adobe/CEP/extensions/manifest.xml").string(), "old");
  EXPECT_EQ(shell(FO_COPY, L"C:\\ProgramData\\Qorvshrd\\Plugins\\CEP\\*",
                  L"C:\\Program Files\\Common Files\\Adobe\\CEP\\extensions"),
            0);
  auto dest = root.drive_c("Program Files/Common Files/Adobe/CEP/extensions");
  EXPECT_EQ(qorv::test::read_file((dest / "manifest.xml").string()), "new manifest");
  EXPECT_EQ(qorv::test::read_file((dest / "js/main.js").string()), "new js");
  EXPECT_EQ(qorv::test::read_file((dest / "js/old.js").string()), "old");  // merged, not replaced
  // A missing destination folder is made; a missing source fails with 2.
  EXPECT_EQ(shell(FO_COPY, L"C:\\ProgramData\\Qorvshrd\\Plugins\\CEP\\*", L"C:\\New\\Place"), 0);
  EXPECT_TRUE(fs::exists(root.drive_c("New/Place/js/main.js")));
  // The code tells what is absent: the folder a wildcard would be searched in gives
  // ERROR_PATH_NOT_FOUND, a named item inside an existing folder gives ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(shell(FO_COPY, L"C:\\nowhere\\*", L"C:\\New\\Other"), static_cast<int>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(shell(FO_COPY, L"C:\\ProgramData\\missing", L"C:\\New"), static_cast<int>(ERROR_FILE_NOT_FOUND));
  // A folder copied without wildcard to a new name becomes that name.
  EXPECT_EQ(shell(FO_COPY, L"C:\\ProgramData\\Qorvshrd\\Plugins\\CEP", L"C:\\Copy"), 0);
  // js lies directly below C:\Copy, not below C:\Copy\CEP, because C:\Copy did not exist before
  // the call.
  EXPECT_TRUE(fs::exists(root.drive_c("Copy/js/main.js")));
  // Into its own subtree: refused.
  EXPECT_EQ(shell(FO_COPY, L"C:\\Copy", L"C:\\Copy\\js"), DE_DESTSUBTREE);
  // Pattern matching is case-insensitive.
  EXPECT_EQ(shell(FO_COPY, L"C:\\Copy\\MANIFEST.*", L"C:\\Only"), 0);
  EXPECT_TRUE(fs::exists(root.drive_c("Only/manifest.xml")));
  // js does not match MANIFEST.*, so the one file arrives alone.
  EXPECT_FALSE(fs::exists(root.drive_c("Only/js")));
}

// The steps form a chain: the tree moved to C:\Moved is the one deleted next, and the second
// delete fails because the first one removed it.
TEST(ShellOperations, MoveDeleteAndBadRequests) {
  qorv::test::TempMachineRoot root;
  qorv::test::write_file(root.drive_c("Modules/Lr/Info.lua").string(), "version");
  qorv::test::write_file(root.drive_c("Modules/Lr/sub/x.lua").string(), "x");
  EXPECT_EQ(shell(FO_MOVE, L"C:\\Modules\\Lr", L"C:\\Moved"), 0);
  EXPECT_FALSE(fs::exists(root.drive_c("Modules/Lr")));
  EXPECT_EQ(qorv::test::read_file(root.drive_c("Moved/sub/x.lua").string()), "x");
  EXPECT_EQ(shell(FO_DELETE, L"C:\\MOVED"), 0);  // a whole tree, found case-insensitively
  EXPECT_FALSE(fs::exists(root.drive_c("Moved")));
  EXPECT_EQ(shell(FO_DELETE, L"C:\\Moved"), static_cast<int>(ERROR_FILE_NOT_FOUND));
  // C:\Modules still exists, as only Lr was moved out of it. The refusals of operation 99 and of
  // the copy without a destination therefore come from the request, not from an absent source.
  EXPECT_EQ(shell(99, L"C:\\Modules"), static_cast<int>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(SHFileOperationW(nullptr), static_cast<int>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(shell(FO_COPY, L"C:\\Modules"), static_cast<int>(ERROR_INVALID_PARAMETER));  // no destination
}

TEST(ShellOperations, CommandLineToArgvAndFileNames) {
  int count = 0;
  // Unescaped, the last argument reads c\\"d e". Two backslashes before a quote collapse into one
  // and the quote still opens a quoted run, so the space does not split it and the result is c\d
  // e.
  LPWSTR* argv = CommandLineToArgvW(L"\"C:\\Program Files\\x.exe\" /i \"a b\" c\\\\\"d e\"", &count);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(count, 4);
  EXPECT_EQ(std::wstring(argv[0]), L"C:\\Program Files\\x.exe");
  EXPECT_EQ(std::wstring(argv[2]), L"a b");
  EXPECT_EQ(std::wstring(argv[3]), L"c\\d e");
  // The array ends with a null entry after the counted ones. It is released as one block, strings
  // included, by a single LocalFree.
  EXPECT_EQ(argv[4], nullptr);
  LocalFree(argv);
  const struct {
    const wchar_t* path;
    const wchar_t* name;
  } cases[] = {{L"C:\\Windows\\explorer.exe", L"explorer.exe"},
               {L"explorer.exe", L"explorer.exe"},
               {L"C:/a/b.txt", L"b.txt"},
               {L"C:\\dir\\", L"dir\\"},
               {L"C:name", L"name"},
               {L"", L""}};
  for (const auto& c : cases) EXPECT_EQ(std::wstring(PathFindFileNameW(c.path)), c.name);
}

}  // namespace
