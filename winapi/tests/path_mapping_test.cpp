#include "winapi/path_mapping.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"

namespace {

using qorv::winapi::to_linux_path;
using qorv::winapi::to_windows_path;

struct ToLinuxCase {
  const wchar_t* windows;
  const char* linux_below_root;  // "@/..." is relative to the machine root, anything else literal
};

TEST(PathMapping, WindowsToLinuxTable) {
  qorv::test::TempMachineRoot root;
  const ToLinuxCase cases[] = {
      {L"C:\\a\\b", "@/drive_c/a/b"},
      {L"c:/a/b", "@/drive_c/a/b"},
      {L"C:\\", "@/drive_c"},
      {L"C:", "@/drive_c"},
      {L"D:\\Data\\x.txt", "@/drive_d/Data/x.txt"},
      {L"C:\\a\\.\\b\\..\\c", "@/drive_c/a/c"},
      {L"C:\\..\\..\\etc\\passwd", "@/drive_c/etc/passwd"},
      {L"C:\\a\\\\b\\", "@/drive_c/a/b"},
      {L"Z:\\tmp\\x", "/tmp/x"},
      {L"z:\\", "/"},
      {L"/tmp/x", "/tmp/x"},
      {L"\\tmp\\x", "/tmp/x"},
      {L"\\\\?\\C:\\Program Files\\x", "@/drive_c/Program Files/x"},
      {L"\\\\.\\C:\\x", "@/drive_c/x"},
      {L"\\\\server\\share\\dir\\f", "@/unc/server/share/dir/f"},
      {L"\\\\server\\share\\..\\..\\f", "@/unc/server/share/f"},
      {L"\\\\?\\UNC\\server\\share\\f", "@/unc/server/share/f"},
      // Dot names in the server or share place never climb out of the UNC folder.
      {L"\\\\..\\..\\etc\\passwd", "@/unc/etc/passwd"},
      {L"\\\\server\\..\\..\\x", "@/unc/server/x"},
      {L"\\\\?\\UNC\\.\\..\\f", "@/unc/f"},
      {L"\\\\.\\..\\..\\f", "@/unc/f"},
      {L"rel\\dir\\f", "rel/dir/f"},
      {L"C:\\caf\u00e9\\\U0001F600", "@/drive_c/caf\xc3\xa9/\xf0\x9f\x98\x80"},
      {L"", ""},
      // Win32 trims trailing dots and blanks (all of them from the last name, one dot from the
      // others); "\\?\" paths are taken as written.
      {L"C:\\a\\Foo.txt.", "@/drive_c/a/Foo.txt"},
      {L"C:\\a\\Foo.txt ", "@/drive_c/a/Foo.txt"},
      {L"C:\\a\\Foo.txt. . ", "@/drive_c/a/Foo.txt"},
      {L"C:\\dir.\\x", "@/drive_c/dir/x"},
      {L"C:\\dir \\x", "@/drive_c/dir /x"},
      {L"C:\\dir \\", "@/drive_c/dir "},
      {L"C:\\a\\...", "@/drive_c/a/..."},
      {L"C:\\a\\b\\..", "@/drive_c/a"},
      {L"C:\\a\\ ", "@/drive_c/a"},
      {L"\\\\server\\share\\f. ", "@/unc/server/share/f"},
      {L"\\\\.\\C:\\f.", "@/drive_c/f"},
      {L"\\\\?\\C:\\a\\Foo.txt.", "@/drive_c/a/Foo.txt."},
      {L"\\\\?\\UNC\\server\\share\\f ", "@/unc/server/share/f "},
      {L"rel\\f.", "rel/f"},
      {L"/tmp/x.", "/tmp/x."},
  };
  const std::string base = root.path().string();
  for (const auto& c : cases) {
    std::string expected = c.linux_below_root;
    if (!expected.empty() && expected[0] == '@') expected = base + expected.substr(1);
    EXPECT_EQ(to_linux_path(std::wstring_view(c.windows)), expected) << "case " << (&c - cases);
  }
}

// Text after a NUL is not part of the path, as for the platform's NUL-terminated strings.
TEST(PathMapping, TextEndsAtTheFirstNul) {
  qorv::test::TempMachineRoot root;
  using namespace std::string_view_literals;
  const std::string base = root.path().string();
  EXPECT_EQ(to_linux_path(L"C:\\..\0\\x"sv), base + "/drive_c");
  EXPECT_EQ(to_linux_path(L"C:\\a\0b"sv), base + "/drive_c/a");
  EXPECT_EQ(to_linux_path(L"C:\\..\0"sv), base + "/drive_c");
  EXPECT_EQ(to_linux_path("C:\\a\\..\0x"sv), base + "/drive_c");
  EXPECT_EQ(to_linux_path(L"\0C:\\a"sv), "");
  for (const std::string& mapped : {to_linux_path(L"C:\\..\0"sv), to_linux_path(L"C:\\x\0\\..\\.."sv)})
    EXPECT_EQ(mapped.find('\0'), std::string::npos);
}

TEST(PathMapping, Utf8OverloadMatchesWide) {
  qorv::test::TempMachineRoot root;
  EXPECT_EQ(to_linux_path(std::string_view("C:\\caf\xc3\xa9")), (root.path() / "drive_c/caf\xc3\xa9").string());
}

TEST(PathMapping, CaseInsensitiveFallbackPerComponent) {
  qorv::test::TempMachineRoot root;
  std::filesystem::create_directories(root.drive_c("ProgramData/Qorvshrd/Plugins"));
  std::filesystem::create_directories(root.drive_c("Exact/exact"));
  const std::string c = root.drive_c().string();
  // Existing components get the spelling on disk; the first missing one and the rest keep the caller's.
  EXPECT_EQ(to_linux_path(std::wstring_view(L"C:\\PROGRAMDATA\\qorvSHRD\\plugins\\New\\File.TXT")),
            c + "/ProgramData/Qorvshrd/Plugins/New/File.TXT");
  // An exact match wins over a case-insensitive one.
  EXPECT_EQ(to_linux_path(std::wstring_view(L"C:\\Exact\\exact")), c + "/Exact/exact");
  // Non-ASCII names fold too.
  std::filesystem::create_directories(root.drive_c("\xc3\x89t\xc3\xa9"));  // "Été"
  EXPECT_EQ(to_linux_path(std::wstring_view(L"C:\\\u00e9T\u00c9")), c + "/\xc3\x89t\xc3\xa9");
}

// Names are matched case-insensitively only where nobody but root and this user chooses what they
// lead to: below a folder others may write (but a sticky one of root's, as ProgramData), another
// user's folder or a link, the rest keeps the caller's spelling, nothing in it looked into.
TEST(PathMapping, BelowAFolderAnotherUserMayChangeTheCallersSpellingIsKept) {
  namespace stdfs = std::filesystem;
  qorv::test::TempMachineRoot root;
  const std::string c = root.drive_c().string();
  for (const char* folder : {"Open/Inner", "Group/Inner", "Sticky/Inner", "Hers/Inner", "Real/Inner", "Closed/Inner"})
    stdfs::create_directories(root.drive_c(folder));
  ASSERT_EQ(::chmod(root.drive_c("Open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(root.drive_c("Group").c_str(), 0775), 0);
  ASSERT_EQ(::chmod(root.drive_c("Sticky").c_str(), 01777), 0);
  ASSERT_EQ(::chmod(root.drive_c("Closed").c_str(), 0755), 0);
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(root.drive_c("Hers").c_str(), 59999, 59999), 0);
  }
  stdfs::create_directory_symlink(root.drive_c("Real"), root.drive_c("Link"));
  const struct {
    const wchar_t* windows;
    const char* below_drive;
  } cases[] = {
      {L"C:\\OPEN\\INNER", "/Open/INNER"},     {L"C:\\GROUP\\INNER", "/Group/INNER"},
      {L"C:\\STICKY\\INNER", "/Sticky/Inner"}, {L"C:\\LINK\\INNER", "/Link/INNER"},
      {L"C:\\CLOSED\\INNER", "/Closed/Inner"}, {L"C:\\HERS\\INNER", as_root ? "/Hers/INNER" : "/Hers/Inner"},
  };
  for (const auto& t : cases) EXPECT_EQ(to_linux_path(std::wstring_view(t.windows)), c + t.below_drive);
}

// Names are looked up case-insensitively without reading the folder each time: what another
// process, this one, or a child made by fork changes once the folder is indexed must show at once.
TEST(PathMapping, CaseInsensitiveLookupSeesLaterChanges) {
  namespace stdfs = std::filesystem;
  qorv::test::TempMachineRoot root;
  const stdfs::path dir = root.drive_c("Folder");
  stdfs::create_directories(dir);
  qorv::test::write_file((dir / "Alpha.txt").string(), "a");
  const auto mapped = [](const wchar_t* windows) { return to_linux_path(std::wstring_view(windows)); };
  const auto on_disk = [&dir](const char* name) { return (dir / name).string(); };
  qorv::test::write_file((dir / "Zeta.txt").string(), "z");
  // Enough look-ups to have the folder indexed (a folder's first few are answered by reading it):
  // every change below must then reach the index.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(mapped(L"C:\\FOLDER\\ALPHA.TXT"), on_disk("Alpha.txt"));
    ASSERT_EQ(mapped(L"C:\\Folder\\BETA.BIN"), on_disk("BETA.BIN"));  // absent: the caller's spelling
  }

  // Another process adds a name, renames it and removes one; this process removes one directly.
  ASSERT_EQ(qorv::test::run_command({"touch", on_disk("Beta.bin")}).exit_code, 0);
  EXPECT_EQ(mapped(L"C:\\Folder\\BETA.BIN"), on_disk("Beta.bin"));
  ASSERT_EQ(qorv::test::run_command({"mv", on_disk("Beta.bin"), on_disk("Gamma.bin")}).exit_code, 0);
  EXPECT_EQ(mapped(L"C:\\Folder\\beta.bin"), on_disk("beta.bin"));
  EXPECT_EQ(mapped(L"C:\\Folder\\GAMMA.BIN"), on_disk("Gamma.bin"));
  ASSERT_EQ(qorv::test::run_command({"rm", on_disk("Zeta.txt")}).exit_code, 0);
  EXPECT_EQ(mapped(L"C:\\Folder\\ZETA.txt"), on_disk("ZETA.txt"));
  stdfs::remove(dir / "Alpha.txt");
  EXPECT_EQ(mapped(L"C:\\Folder\\alpha.txt"), on_disk("alpha.txt"));

  // Many names in quick succession, each found right after it was made.
  for (int i = 0; i < 200; ++i) {
    const std::string name = "Many" + std::to_string(i);
    qorv::test::write_file(on_disk(name.c_str()), "");
    const std::wstring windows = L"C:\\Folder\\MANY" + std::to_wstring(i);
    ASSERT_EQ(to_linux_path(std::wstring_view(windows)), on_disk(name.c_str()));
  }

  // A child made by fork, then the parent, each see the other's changes.
  const pid_t child = fork();
  if (child == 0) {
    std::ofstream(on_disk("Delta")) << "d";
    _exit(to_linux_path(std::wstring_view(L"C:\\Folder\\GAMMA.bin")) == on_disk("Gamma.bin") ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(mapped(L"C:\\Folder\\DELTA"), on_disk("Delta"));

  // The folder replaced by another of the same name: its own names, not the old ones.
  stdfs::rename(dir, root.drive_c("Old"));
  stdfs::create_directories(dir);
  qorv::test::write_file(on_disk("Epsilon"), "");
  EXPECT_EQ(mapped(L"C:\\Folder\\GAMMA.BIN"), on_disk("GAMMA.BIN"));
  EXPECT_EQ(mapped(L"C:\\Folder\\EPSILON"), on_disk("Epsilon"));
}

// One name in a folder opened by descriptor follows the same rules as a path's last element, and
// sees names made after its first look-up.
TEST(PathMapping, NameInAnOpenedFolder) {
  namespace stdfs = std::filesystem;
  qorv::test::TempMachineRoot root;
  const stdfs::path dir = root.drive_c("Folder");
  stdfs::create_directories(dir);
  qorv::test::write_file((dir / "Alpha.txt").string(), "a");
  qorv::test::write_file((dir / "exact").string(), "");
  qorv::test::write_file((dir / "EXACT").string(), "");
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  using qorv::winapi::name_in_folder;
  EXPECT_EQ(name_in_folder(fd, "ALPHA.TXT"), "Alpha.txt");
  EXPECT_EQ(name_in_folder(fd, "Beta.bin"), "Beta.bin");  // absent: as written
  EXPECT_EQ(name_in_folder(fd, "exact"), "exact");        // its own spelling wins
  EXPECT_EQ(name_in_folder(fd, "EXACT"), "EXACT");
  ASSERT_EQ(qorv::test::run_command({"touch", (dir / "beta.BIN").string()}).exit_code, 0);
  EXPECT_EQ(name_in_folder(fd, "Beta.bin"), "beta.BIN");
  // The same answers as the path mapping gives for the folder's path.
  EXPECT_EQ(to_linux_path(std::wstring_view(L"C:\\Folder\\BETA.bin")), (dir / "beta.BIN").string());
  ::close(fd);
}

// A walk starts at the drive's or the share's folder (whatever the machine root lies below is not
// the walk's to judge), and a link on the way stops it with ELOOP.
TEST(PathMapping, WalksWithoutFollowingFromTheDriveOrShare) {
  namespace stdfs = std::filesystem;
  qorv::test::TempMachineRoot root;
  const std::string base = root.path().string();
  const struct {
    const wchar_t* windows;
    std::string anchor;
  } anchors[] = {
      {L"C:\\a\\b", base + "/drive_c"},        {L"d:/a", base + "/drive_d"},
      {L"\\\\?\\C:\\a", base + "/drive_c"},    {L"\\\\server\\share\\a", base + "/unc/server/share"},
      {L"\\\\?\\UNC\\server\\share\\a", base + "/unc/server/share"}, {L"Z:\\tmp\\x", "/"},
      {L"/tmp/x", "/"},
  };
  for (const auto& c : anchors) EXPECT_EQ(qorv::winapi::walk_anchor(c.windows), c.anchor);

  stdfs::create_directories(root.drive_c("a/b"));
  stdfs::create_directory_symlink(root.drive_c("a"), root.drive_c("l"));
  std::string name;
  const auto folder = qorv::winapi::open_parent_no_follow(base + "/drive_c", root.drive_c("a/b/f").string(), name);
  ASSERT_TRUE(folder);
  EXPECT_EQ(name, "f");
  errno = 0;
  EXPECT_FALSE(qorv::winapi::open_parent_no_follow(base + "/drive_c", root.drive_c("l/b/f").string(), name));
  EXPECT_EQ(errno, ELOOP);
  // A ".." or "." element is refused wherever it stands, also where the folders it names exist,
  // inside the drive or above it (the walk would leave the drive), and where the path stays below it.
  stdfs::create_directories(root.path() / "outside");
  for (const std::string& bad :
       {root.drive_c("a/../b/f").string(), root.drive_c("a/../a/b/f").string(), root.drive_c("a/b/../f").string(),
        root.drive_c("../outside/f").string(), root.drive_c("a/../../outside/f").string(),
        root.drive_c("a/./b/f").string(), root.drive_c("a/b/..").string(), base + "/drive_d/f", base + "/drive_c"}) {
    errno = 0;
    EXPECT_FALSE(qorv::winapi::open_parent_no_follow(base + "/drive_c", bad, name)) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
}

// Whether this process holds an inotify instance.
bool holds_inotify() {
  namespace stdfs = std::filesystem;
  for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (stdfs::read_symlink(entry.path(), ec).string() == "anon_inode:inotify") return true;
  }
  return false;
}

// A folder looked into a few times is read for each name and not watched: closing a process's
// inotify instance at exit waits for the kernel to retire its watches (up to 20 ms), which a
// program that looks into a folder only a few times (its start-up, a search up the tree) need not
// pay. Each step runs in a child made by fork, which starts without indexes.
TEST(PathMapping, FolderLookedIntoOnceIsNotWatched) {
  namespace stdfs = std::filesystem;
  qorv::test::TempMachineRoot root;
  const stdfs::path dir = root.drive_c("Folder");
  stdfs::create_directories(dir / "Sub");
  qorv::test::write_file((dir / "Alpha.txt").string(), "a");
  qorv::test::write_file((dir / "exact").string(), "");
  qorv::test::write_file((dir / "EXACT").string(), "");
  const auto in_child = [](const std::function<bool()>& body) {
    const pid_t child = fork();
    if (child == 0) _exit(body() ? 0 : 1);
    int status = -1;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const auto mapped = [](const wchar_t* windows) { return to_linux_path(std::wstring_view(windows)); };
  EXPECT_TRUE(in_child([&] {
    return mapped(L"C:\\FOLDER\\ALPHA.TXT") == (dir / "Alpha.txt").string() && !holds_inotify();
  }));
  // A search up the tree: every folder once.
  EXPECT_TRUE(in_child([&] {
    return mapped(L"C:\\Folder\\Sub\\Flags.cfg") == (dir / "Sub/Flags.cfg").string() &&
           mapped(L"C:\\Folder\\Flags.cfg") == (dir / "Flags.cfg").string() && !holds_inotify();
  }));
  // A folder looked into often is indexed and watched: its eighth look-up makes the index.
  EXPECT_TRUE(in_child([&] {
    for (int i = 0; i < 7; ++i)
      if (mapped(L"C:\\FOLDER\\ALPHA.TXT") != (dir / "Alpha.txt").string() || holds_inotify()) return false;
    return mapped(L"C:\\Folder\\alpha.TXT") == (dir / "Alpha.txt").string() && holds_inotify();
  }));
  // The first look-up of a name in an opened folder prefers its own spelling too.
  EXPECT_TRUE(in_child([&] {
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const bool ok = qorv::winapi::name_in_folder(fd, "EXACT") == "EXACT";
    ::close(fd);
    return ok;
  }));
}

struct ToWindowsCase {
  const char* linux_path;  // "@/..." below the machine root
  const wchar_t* windows;
};

TEST(PathMapping, LinuxToWindowsTable) {
  qorv::test::TempMachineRoot root;
  const ToWindowsCase cases[] = {
      {"@/drive_c/a/b", L"C:\\a\\b"},
      {"@/drive_c", L"C:\\"},
      {"@/drive_c/", L"C:\\"},
      {"@/drive_d/x/../y", L"D:\\y"},
      {"@/unc/server/share/f", L"\\\\server\\share\\f"},
      {"/tmp/x", L"Z:\\tmp\\x"},
      {"/", L"Z:\\"},
      {"@/registry.db", nullptr},  // inside the root but no drive: the Z: form
      {"rel/x", L"rel\\x"},
      {"", L""},
  };
  const std::string base = root.path().string();
  for (const auto& c : cases) {
    std::string in = c.linux_path;
    if (!in.empty() && in[0] == '@') in = base + in.substr(1);
    std::wstring expected;
    if (c.windows != nullptr) {
      expected = c.windows;
    } else {
      expected = L"Z:";
      for (char ch : in) expected += ch == '/' ? L'\\' : static_cast<wchar_t>(ch);
    }
    EXPECT_EQ(to_windows_path(in), expected) << in;
  }
}

TEST(PathMapping, RoundTripThroughARootBehindASymlink) {
  qorv::test::TempMachineRoot root;
  qorv::test::TempDir other;
  std::filesystem::path link = other.path() / "link";
  std::filesystem::create_directory_symlink(root.path(), link);
  setenv("QORV_MACHINE_ROOT", link.c_str(), 1);
  std::filesystem::create_directories(root.drive_c("Windows"));
  // A canonical path (as /proc gives it) still maps back to the drive form.
  std::string canonical = std::filesystem::canonical(root.drive_c("Windows")).string();
  EXPECT_EQ(to_windows_path(canonical), L"C:\\Windows");
  EXPECT_EQ(to_windows_path(to_linux_path(std::wstring_view(L"C:\\Windows\\x.exe"))), L"C:\\Windows\\x.exe");
}

}  // namespace
