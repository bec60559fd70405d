// Resolving shell links, and the known folders that hold pinned and application shortcuts.

#include <gtest/gtest.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>

#include <string>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "winapi/machine_root.h"

namespace {

// Saves a shortcut through COM, loads it again and resolves it with its target present and then
// gone, and separately checks two known-folder paths. Link holds two interfaces of one shell link
// object, so a path set through `link` is what `file` saves. Both are released when it goes out of
// scope, which must happen before CoUninitialize; the tests use inner blocks for that.
struct Link {
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  Link() {
    EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                               reinterpret_cast<void**>(&link)),
              S_OK);
    EXPECT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
  }
  ~Link() {
    file->Release();
    link->Release();
  }
};

TEST(ShellLinkResolve, FindsTheTargetWithoutChangingTheLink) {
  qorv::test::TempMachineRoot root;
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  qorv::test::write_file(root.drive_c("Apps/tool.exe").string(), "MZ");
  constexpr DWORD kFlags = 0x10039;  // no UI (1 ms), no update, no search, no tracking
  {
    // The same object is resolved twice: empty it fails, and once a path is set it succeeds
    // without having been saved.
    Link fresh;
    EXPECT_EQ(fresh.link->Resolve(nullptr, kFlags), E_FAIL);  // nothing loaded or set
    ASSERT_EQ(fresh.link->SetPath(L"C:\\Apps\\tool.exe"), S_OK);
    EXPECT_EQ(fresh.link->Resolve(nullptr, kFlags), S_OK);
  }
  std::filesystem::create_directories(root.drive_c("Links"));
  {
    Link writer;
    ASSERT_EQ(writer.link->SetPath(L"C:\\Apps\\tool.exe"), S_OK);
    ASSERT_EQ(writer.file->Save(L"C:\\Links\\tool.lnk", TRUE), S_OK);
  }
  // The saved bytes, compared at the end to show that resolving wrote nothing back.
  const std::string before = qorv::test::read_file(root.drive_c("Links/tool.lnk").string());
  struct Case {
    bool target_present;
    // Order matters: the second case deletes the target for good. S_FALSE still passes SUCCEEDED,
    // so the exact value is compared.
    HRESULT result;
  } cases[] = {{true, S_OK}, {false, S_FALSE}};
  for (const auto& c : cases) {
    if (!c.target_present) std::filesystem::remove(root.drive_c("Apps/tool.exe"));
    Link reader;
    ASSERT_EQ(reader.file->Load(L"C:\\Links\\tool.lnk", STGM_READ), S_OK);
    EXPECT_EQ(reader.link->Resolve(nullptr, kFlags), c.result);
    wchar_t path[MAX_PATH];
    // The stored path is returned even when the target no longer exists.
    EXPECT_EQ(reader.link->GetPath(path, MAX_PATH, nullptr, SLGP_RELATIVEPRIORITY), S_OK);
    EXPECT_EQ(std::wstring(path), L"C:\\Apps\\tool.exe");
  }
  EXPECT_EQ(qorv::test::read_file(root.drive_c("Links/tool.lnk").string()), before);
  CoUninitialize();
}

TEST(KnownFolders, PinnedAndApplicationShortcutsLieInTheProfile) {
  qorv::test::TempMachineRoot root;
  const std::wstring me = qorv::winapi::load_machine_info().process_user;
  PWSTR path = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_UserPinned, 0, nullptr, &path), S_OK);
  EXPECT_EQ(std::wstring(path),
            L"C:\\Users\\" + me + L"\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned");
  // The caller owns the returned string, so it is freed before `path` is reused.
  CoTaskMemFree(path);
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ApplicationShortcuts, 0, nullptr, &path), S_OK);
  EXPECT_EQ(std::wstring(path), L"C:\\Users\\" + me + L"\\AppData\\Local\\Microsoft\\Windows\\Application Shortcuts");
  CoTaskMemFree(path);
}

}  // namespace
