#include <fcntl.h>
#include <gtest/gtest.h>
#include <share.h>
#include <shellapi.h>
#include <sys/stat.h>
#include <windows.h>
#include <winver.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace {

TEST(NarrowFiles, TempPathFollowsTheEnvironment) {
  qorv::test::TempMachineRoot root;
  const std::string folder = root.drive_c("Temp").string();
  std::filesystem::create_directories(folder);
  // TMP is given a Linux path, yet the answer is expected in drive form with a closing backslash.
  setenv("TMP", folder.c_str(), 1);
  char buffer[300];
  const DWORD n = GetTempPathA(sizeof(buffer), buffer);
  EXPECT_EQ(std::string(buffer), "C:\\Temp\\");
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(GetTempPathA(5, buffer), 9u);  // the room needed, with the terminator
  // The environment belongs to the whole process, so a value left here would reach later tests.
  unsetenv("TMP");
}

TEST(NarrowFiles, FindByWildcardDeleteAndCreate) {
  qorv::test::TempMachineRoot root;
  // The first two names fit the pattern used below, the second only when case is ignored. The
  // third differs in its middle part, and keep.txt is there for the delete checks.
  for (const char* name : {"xlog_1_app_xlog.dblog", "XLOG_2_APP_XLOG.DBLOG", "xlog_3_other_xlog.dblog", "keep.txt"})
    qorv::test::write_file(root.drive_c(std::string("logs/") + name).string(), "x");
  WIN32_FIND_DATAA data{};
  HANDLE find = FindFirstFileA("C:\\logs\\xlog_*_app_xlog.dblog", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // FindFirstFileA has already delivered one match, so the set starts with it. A set is used
  // because the order of the listing is not part of the check.
  std::set<std::string> found{data.cFileName};
  EXPECT_EQ(data.nFileSizeLow, 1u);
  // The high half counts steps of 2^32 * 100 ns, about 429 seconds, from 1601, so any present-day
  // time makes it nonzero.
  EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
  while (FindNextFileA(find, &data)) found.insert(data.cFileName);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));
  EXPECT_FALSE(FindClose(find));
  EXPECT_EQ(found, (std::set<std::string>{"XLOG_2_APP_XLOG.DBLOG", "xlog_1_app_xlog.dblog"}));

  // A folder without a match and a folder that does not exist must give different errors.
  EXPECT_EQ(FindFirstFileA("C:\\logs\\*.none", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindFirstFileA("C:\\missing\\*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  EXPECT_TRUE(DeleteFileA("C:\\logs\\keep.txt"));
  EXPECT_FALSE(DeleteFileA("C:\\logs\\keep.txt"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A folder is there but is not a file to delete, so the error is access denied and not file not
  // found.
  EXPECT_FALSE(DeleteFileA("C:\\logs"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CreateDirectoryA("C:\\logs\\sub", nullptr));
  EXPECT_FALSE(CreateDirectoryA("C:\\logs\\sub", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

// Links are listed as the platform lists them: a link to a folder is a folder that is a reparse
// point, any other link (or one that leads nowhere) a reparse point alone.
TEST(NarrowFiles, FindListsLinksAsReparsePoints) {
  qorv::test::TempMachineRoot root;
  const auto folder = root.drive_c("links");
  std::filesystem::create_directories(folder / "dir");
  qorv::test::write_file((folder / "file").string(), "12345");
  std::filesystem::create_directory_symlink(folder / "dir", folder / "to_dir");
  std::filesystem::create_symlink(folder / "file", folder / "to_file");
  std::filesystem::create_symlink(folder / "missing", folder / "nowhere");
  // The maps are compared whole, so an extra entry fails as well as a missing one; "." and ".."
  // are not expected in this listing.
  const std::map<std::string, DWORD> expected = {
      {"dir", FILE_ATTRIBUTE_DIRECTORY},
      {"file", FILE_ATTRIBUTE_ARCHIVE},
      {"to_dir", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
      {"to_file", FILE_ATTRIBUTE_REPARSE_POINT},
      {"nowhere", FILE_ATTRIBUTE_REPARSE_POINT},
  };
  std::map<std::string, DWORD> listed;
  WIN32_FIND_DATAA data{};
  HANDLE find = FindFirstFileA("C:\\links\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do listed[data.cFileName] = data.dwFileAttributes;
  while (FindNextFileA(find, &data));
  FindClose(find);
  EXPECT_EQ(listed, expected);
  // The one name, as a caller checking a folder's own name asks.
  for (const auto& [name, attributes] : expected) {
    // Without a wildcard the entry must still describe the link itself, not what it leads to.
    find = FindFirstFileA(("C:\\links\\" + name).c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE) << name;
    FindClose(find);
    EXPECT_EQ(data.dwFileAttributes, attributes) << name;
  }
}

TEST(NarrowFiles, SharedOpenInTextModeWritesCrLf) {
  qorv::test::TempMachineRoot root;
  std::filesystem::create_directories(root.drive_c("t"));
  // In the mode, t asks for line-end translation and N keeps the file from being inherited by
  // child processes.
  std::FILE* f = _fsopen("C:\\t\\a.log", "w+tN", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  EXPECT_GE(std::fputs("one\ntwo\n", f), 0);
  EXPECT_EQ(std::fclose(f), 0);
  // Read back from the Linux side to see the bytes on disk: the 8 characters written become 10,
  // one CR before each LF.
  EXPECT_EQ(qorv::test::read_file(root.drive_c("t/a.log").string()), "one\r\ntwo\r\n");
  f = _fsopen("C:\\t\\a.log", "rt", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  char line[16];
  ASSERT_NE(std::fgets(line, sizeof(line), f), nullptr);
  EXPECT_EQ(std::string(line), "one\n");
  std::fclose(f);
  f = _fsopen("C:\\t\\b.bin", "wb", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  std::fputs("raw\n", f);
  std::fclose(f);
  EXPECT_EQ(qorv::test::read_file(root.drive_c("t/b.bin").string()), "raw\n");
  EXPECT_EQ(_fsopen("C:\\missing\\x.log", "w", _SH_DENYNO), nullptr);
}

// Every call that opens a file by name answers at once when a FIFO nobody else holds stands there
// (a privileged caller must not be held by a name a user planted): readers see no bytes, writers
// and the readers of a file's contents are refused.
TEST(NarrowFiles, EveryOpenByNameAnswersAtOnceForAFifo) {
  qorv::test::TempMachineRoot root;
  std::filesystem::create_directories(root.drive_c("in"));
  ASSERT_EQ(::mkfifo(root.drive_c("in/pipe").c_str(), 0644), 0);
  auto read_all = [](HANDLE h) {
    if (h == INVALID_HANDLE_VALUE) return std::string("refused");
    char buffer[16];
    // Starts at 99 so that a read which succeeds without setting the count shows up as "read 99",
    // not as an end of file.
    DWORD got = 99;
    const BOOL ok = ReadFile(h, buffer, sizeof(buffer), &got, nullptr);
    CloseHandle(h);
    return ok ? "read " + std::to_string(got) : std::string("read failed");
  };
  auto stream_read = [](std::FILE* f) {
    if (f == nullptr) return std::string("refused");
    const int c = std::fgetc(f);
    std::fclose(f);
    return c == EOF ? std::string("read 0") : std::string("read a byte");
  };
  const std::map<std::string, std::function<std::string()>> openers = {
      {"CreateFileW read",
       [&] {
         return read_all(CreateFileW(L"C:\\in\\pipe", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
       }},
      {"CreateFileW write",
       [&] {
         HANDLE h = CreateFileW(L"C:\\in\\pipe", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         if (h == INVALID_HANDLE_VALUE) return std::string("refused");
         CloseHandle(h);
         return std::string("opened");
       }},
      {"CreateFileA read",
       [&] {
         return read_all(CreateFileA("C:\\in\\pipe", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
       }},
      {"_fsopen r", [&] { return stream_read(_fsopen("C:\\in\\pipe", "r", _SH_DENYNO)); }},
      {"_fsopen rb",
       [&] {
         // Transfers block again once open: a reader of a FIFO whose writer has not written yet waits.
         std::FILE* f = _fsopen("C:\\in\\pipe", "rb", _SH_DENYNO);
         // The flag has to be read before stream_read, which closes the stream.
         const bool blocking = f != nullptr && (::fcntl(::fileno(f), F_GETFL) & O_NONBLOCK) == 0;
         return stream_read(f) + (blocking ? ", blocking" : ", not blocking");
       }},
      {"_fsopen a", [&] {
         std::FILE* f = _fsopen("C:\\in\\pipe", "a", _SH_DENYNO);
         if (f == nullptr) return std::string("refused");
         std::fclose(f);
         return std::string("opened");
       }},
      {"GetFileVersionInfoSizeW", [&] {
         // Cleared first, so that an access-denied code left by an earlier call cannot pass for
         // this one's.
         SetLastError(0);
         return GetFileVersionInfoSizeW(L"C:\\in\\pipe", nullptr) == 0 && GetLastError() == ERROR_ACCESS_DENIED
                    ? std::string("refused")
                    : std::string("answered otherwise");
       }},
      {"SHDefExtractIconW", [&] {
         HICON large = nullptr;
         return FAILED(SHDefExtractIconW(L"C:\\in\\pipe", 0, 0, &large, nullptr, 32)) && large == nullptr
                    ? std::string("refused")
                    : std::string("answered otherwise");
       }},
  };
  // This follows POSIX: a non-blocking open of a FIFO for reading succeeds without a writer and
  // then reads end of file, while one for writing fails when there is no reader.
  const std::map<std::string, std::string> expected = {
      {"CreateFileW read", "read 0"}, {"CreateFileW write", "refused"}, {"CreateFileA read", "read 0"},
      {"_fsopen r", "read 0"},        {"_fsopen rb", "read 0, blocking"},          {"_fsopen a", "refused"},
      {"GetFileVersionInfoSizeW", "refused"}, {"SHDefExtractIconW", "refused"},
  };
  for (const auto& [name, open] : openers) {
    SCOPED_TRACE(name);
    // at() throws for a name without an entry, so a new opener needs a line in both maps.
    EXPECT_EQ(open(), expected.at(name));
  }
}

// A file made by name gets the bits every new file gets here: 0666 less the umask.
TEST(NarrowFiles, FilesMadeByNameGetTheUsualBits) {
  qorv::test::TempMachineRoot root;
  std::filesystem::create_directories(root.drive_c("out"));
  // The umask is shared by the whole process. Until it is put back only EXPECT checks are used,
  // since a failing ASSERT would return and leave it changed.
  const mode_t before = ::umask(027);
  HANDLE h = CreateFileW(L"C:\\out\\new.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  std::FILE* f = _fsopen("C:\\out\\new.txt", "w", _SH_DENYNO);
  EXPECT_NE(f, nullptr);
  if (f != nullptr) std::fclose(f);
  ::umask(before);
  for (const char* name : {"out/new.bin", "out/new.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat(root.drive_c(name).c_str(), &st), 0) << name;
    // The mask drops the file type bits. 0666 less 027 is 0640: the group loses write, others lose
    // everything.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  }
}

TEST(DebugTiming, CounterPriorityAndDebuggerOutput) {
  LARGE_INTEGER frequency{}, a{}, b{};
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency.QuadPart, 10000000);
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  // At 10,000,000 ticks a second a tick is 100 ns, so 2 ms is 20,000 ticks; sleep_for may take
  // longer but not less.
  EXPECT_GE(b.QuadPart - a.QuadPart, 20000);

  // The suite may run under nice: threads start at the priority the process started with, and the
  // worker only lowers its own (which needs no privilege).
  const int started = GetThreadPriority(GetCurrentThread());
  ASSERT_NE(started, THREAD_PRIORITY_ERROR_RETURN);
  // From normal priority this picks lowest; from lowest or below it picks idle, so the worker
  // never asks for a raise.
  const int lower = started > THREAD_PRIORITY_LOWEST ? THREAD_PRIORITY_LOWEST : THREAD_PRIORITY_IDLE;
  std::thread worker([&] {
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), started);
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), lower));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), lower);
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  });
  worker.join();
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), started);  // only that thread changed

  // The empty output expected below holds only when no debugger is attached, so the test stops
  // here otherwise.
  ASSERT_FALSE(IsDebuggerPresent());
  testing::internal::CaptureStderr();
  OutputDebugStringA("to nobody\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
