// Every place the stand-in makes folders on the way to a platform folder, as root, after a second
// user made a name on that way first: her folder is moved aside or the call refused, and nothing
// is made or written through her link.
#include <gtest/gtest.h>
#include <shellapi.h>
#include <shlobj.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>
#include <wtsapi32.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "test_support/command.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"
#include "winapi/machine_root.h"

namespace {

namespace fs = std::filesystem;

struct HeldWayPlaces {
  fs::path program_data;  // <root>/drive_c/ProgramData
  fs::path profile;       // her profile, <root>/drive_c/Users/her, hers
  fs::path root_only;     // a folder of root's alone, outside the machine root's drive
};

int copy(const std::wstring& from, const std::wstring& to) {
  const std::wstring from_list = from + L'\0', to_list = to + L'\0';
  SHFILEOPSTRUCTW op{};
  op.wFunc = FO_COPY;
  op.pFrom = from_list.c_str();
  op.pTo = to_list.c_str();
  op.fFlags = FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT;
  return SHFileOperationW(&op);
}

bool known_folder_made(const KNOWNFOLDERID& id, HANDLE token = nullptr) {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, token, &path);
  CoTaskMemFree(path);
  return hr == S_OK;
}

struct HeldWayRow {
  const char* member;
  // What she makes first, in her child: 0 when made.
  std::function<int(const HeldWayPlaces&)> plant;
  // Root's call; true when it answered as it should.
  std::function<bool(const HeldWayPlaces&)> call;
  // Her entry below ProgramData that root's call moves aside (empty: she made it elsewhere, or it
  // stays, the call refused).
  const char* moved_aside;
};

TEST(HeldFolders, WhatAnotherUserMadeOnTheWayIsMovedAsideOrRefusedNeverFollowed) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  const uid_t her = qorv::test::second_user_uid();
  const std::vector<HeldWayRow> rows = {
      {"known folder below ProgramData: her folder first",
       [](const HeldWayPlaces& w) { return ::mkdir((w.program_data / "Microsoft").c_str(), 0777) == 0 &&
                                          ::chmod((w.program_data / "Microsoft").c_str(), 0777) == 0 ? 0 : 1; },
       [](const HeldWayPlaces&) { return known_folder_made(FOLDERID_CommonPrograms); }, "Microsoft"},
      {"known folder below ProgramData: her link to a folder of root's",
       [](const HeldWayPlaces& w) { return ::symlink(w.root_only.c_str(), (w.program_data / "Microsoft").c_str()); },
       [](const HeldWayPlaces&) {
         wchar_t path[MAX_PATH];
         return SHGetFolderPathW(nullptr, CSIDL_COMMON_STARTMENU, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK;
       },
       "Microsoft"},
      {"known folder in her profile: her link on the way",
       [](const HeldWayPlaces& w) { return ::symlink(w.root_only.c_str(), (w.profile / "AppData").c_str()); },
       [](const HeldWayPlaces&) {
         HANDLE token = nullptr;
         if (!WTSQueryUserToken(1, &token)) return false;
         const bool made = known_folder_made(FOLDERID_LocalAppData, token);
         CloseHandle(token);
         return !made;
       },
       ""},
      {"known folder: a folder root gave her on the way, refused and left to her",
       [](const HeldWayPlaces&) { return 0; },
       [her](const HeldWayPlaces& w) {
         const fs::path system = w.program_data.parent_path() / "Windows" / "System32";
         fs::create_directories(system);
         if (::chown(system.c_str(), her, her) != 0) return false;
         const bool made = known_folder_made(FOLDERID_System);
         struct stat st {};
         return !made && ::lstat(system.c_str(), &st) == 0 && st.st_uid == her &&
                std::distance(fs::directory_iterator(system.parent_path()), fs::directory_iterator()) == 1;
       },
       ""},
      {"machine path made",
       [](const HeldWayPlaces& w) { return ::mkdir((w.program_data / "Hers").c_str(), 0777) == 0 &&
                                          ::chmod((w.program_data / "Hers").c_str(), 0777) == 0 ? 0 : 1; },
       [](const HeldWayPlaces& w) {
         qorv::winapi::machine_path("drive_c/ProgramData/Hers/sub", true);
         struct stat st {};
         return ::lstat((w.program_data / "Hers" / "sub").c_str(), &st) == 0 && st.st_uid == 0;
       },
       "Hers"},
      {"copy into a folder: her link on its way",
       [](const HeldWayPlaces& w) { return ::symlink(w.root_only.c_str(), (w.program_data / "Into").c_str()); },
       [](const HeldWayPlaces&) { return copy(L"C:\\Src\\*", L"C:\\ProgramData\\Into\\dest") == ERROR_ACCESS_DENIED; }, ""},
      {"copy to a new name: her link above it",
       [](const HeldWayPlaces& w) { return ::symlink(w.root_only.c_str(), (w.program_data / "Parent").c_str()); },
       [](const HeldWayPlaces&) {
         return copy(L"C:\\Src\\a.txt", L"C:\\ProgramData\\Parent\\sub\\a.txt") == ERROR_ACCESS_DENIED;
       },
       ""},
      {"copy of a tree: her link at the folder it makes",
       [](const HeldWayPlaces& w) { return ::symlink(w.root_only.c_str(), (w.program_data / "Src").c_str()); },
       [](const HeldWayPlaces&) { return copy(L"C:\\Src", L"C:\\ProgramData") == ERROR_ACCESS_DENIED; }, ""},
  };
  for (const HeldWayRow& row : rows) {
    SCOPED_TRACE(row.member);
    qorv::test::TempMachineRoot root;
    qorv::test::write_file((root.path() / "machine.json").string(),
                           R"({"users": [{"name": "SYSTEM", "domain": "NT AUTHORITY", "sid": "S-1-5-18"},
                                         {"name": "her", "sid": "S-1-5-21-1-2-3-1001", "uid": )" +
                               std::to_string(her) + R"(}],
                                "console_session": {"id": 1, "user": "her"},
                                "process": {"user": "SYSTEM", "session": 0, "service": true}})");
    const HeldWayPlaces where{qorv::winapi::machine_root() / "drive_c" / "ProgramData", root.drive_c("Users/her"),
                      root.path() / "root only"};
    fs::create_directories(where.profile);
    ASSERT_EQ(::chown(where.profile.c_str(), her, her), 0);
    fs::create_directory(where.root_only);
    fs::permissions(where.root_only, fs::perms::owner_all);
    qorv::test::write_file(root.drive_c("Src/a.txt").string(), "root's\n");
    qorv::test::let_second_user_reach(root.path(), where.program_data);
    qorv::test::let_second_user_reach(root.path(), where.profile);
    ASSERT_EQ(qorv::test::run_as_second_user([&] { return row.plant(where); }), 0);

    EXPECT_TRUE(row.call(where));
    // Nothing made or written through her link; her folder holds only what she put there.
    EXPECT_TRUE(fs::is_empty(where.root_only));
    if (*row.moved_aside != '\0') {
      struct stat st {};
      ASSERT_EQ(::lstat((where.program_data / row.moved_aside).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      std::vector<fs::path> aside;
      for (const auto& entry : fs::directory_iterator(where.program_data))
        if (entry.path().filename().string().rfind(std::string(row.moved_aside) + ".untrusted-", 0) == 0)
          aside.push_back(entry.path());
      ASSERT_EQ(aside.size(), 1u);
      ASSERT_EQ(::lstat(aside[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, her);
      if (S_ISDIR(st.st_mode)) {
        EXPECT_TRUE(fs::is_empty(aside[0]));
      }
    }
  }
}

}  // namespace

namespace {

// A machine folder a plain user may not make (drive C: is root's) is no refusal: she is given its
// path, as the platform gives it to a user who may not write there, and nothing is made or moved.
TEST(HeldFolders, AMachineFolderASecondUserMayNotMakeIsStillHersToBeNamed) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root to run a second user";
  qorv::test::TempMachineRoot root;
  const fs::path drive_c = root.drive_c();
  // She may read her way down to drive C: (the walk opens each folder), and make nothing there.
  for (const fs::path& folder : {root.path(), drive_c})
    fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  struct Row {
    const KNOWNFOLDERID* id;
    const wchar_t* path;
    const char* missing;  // below drive C:
  };
  const Row rows[] = {
      {&FOLDERID_System, L"C:\\Windows\\System32", "Windows"},
      {&FOLDERID_ProgramFiles, L"C:\\Program Files", "Program Files"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.missing);
    EXPECT_EQ(qorv::test::run_as_second_user([&] {
                PWSTR path = nullptr;
                const HRESULT hr = SHGetKnownFolderPath(*row.id, 0, nullptr, &path);
                const bool named = hr == S_OK && path != nullptr && std::wstring(path) == row.path;
                CoTaskMemFree(path);
                return named ? 0 : 1;
              }),
              0);
    EXPECT_FALSE(fs::exists(drive_c / row.missing));
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(drive_c)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"ProgramData"});
}

}  // namespace
