/*
 * Exercises a shell link writer, a COM initialisation guard, a known-folder lookup and an IStream
 * reader. Link files go through a temporary machine root whose drive C: maps to host folders, so a
 * file written under its Windows path is read back and parsed under its host path. Failures are
 * checked through the return value and, for several, through log text, so a LogCapture has to
 * exist before the call it observes.
 */
#include "qorv_util/co_guard.h"

#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shobjidl.h>

#include <filesystem>
#include <string>

#include "log_capture.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "utils/string/string_utils.h"
#include "winapi/shell_link.h"

namespace {

namespace sfs = std::filesystem;
using qorv::util::platform::co_guard;
using qorv::util::platform::get_known_folder_path;
using qorv::util::platform::istream_to_bytes;
using qorv::util::platform::make_link;

bool guard_logged(const qorv::util_test::LogCapture& log, const std::string& part) {
  for (const auto& line : log.lines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

struct Link {
  std::wstring target, working_dir, app_id;
};

// An unreadable link gives an empty Link, so the caller's comparisons fail rather than crash.
Link read_link(const sfs::path& file) {
  Link out;
  auto link = qorv::winapi::read_shell_link(qorv::test::read_file(file.string()));
  if (!link) return out;
  out.target = link->target;
  out.working_dir = link->working_dir;
  // A property is identified by format id and property id together; app_id stays empty when none
  // matches both.
  for (const auto& [key, value] : link->properties)
    if (key.fmtid == PKEY_AppUserModel_ID.fmtid && key.pid == PKEY_AppUserModel_ID.pid) out.app_id = value;
  return out;
}

TEST(MakeLink, WritesTargetFolderAndApplicationIdFromUtf8) {
  qorv::test::TempMachineRoot root;
  // Creates Menu as well, which the cases that write directly into it need.
  sfs::create_directories(root.drive_c("Menu/Programme"));
  // The UTF-8 literals are split before "e" because a hex escape would otherwise take that letter
  // as another digit.
  const struct {
    const char* target;
    const char* link;
    const char* linux_link;
    const char* app_id;
    const wchar_t* target_back;
    const wchar_t* folder_back;
  } cases[] = {
      {"C:\\Program Files\\Qorv\\Ambit.exe", "C:\\Menu\\Ambit.lnk", "Menu/Ambit.lnk", "Qorv.AmbitPlus.App",
       L"C:\\Program Files\\Qorv\\Ambit.exe", L"C:\\Program Files\\Qorv"},
      // Link path and id beyond ASCII arrive as UTF-8 and are kept as written.
      {"C:\\Program Files\\Qorv\\Ambit.exe", "C:\\Menu\\Programme\\Gr\xc3\xbc\xc3\x9f" "e \xe3\x82\xa2.lnk",
       "Menu/Programme/Gr\xc3\xbc\xc3\x9f" "e \xe3\x82\xa2.lnk", "Qorv.\xc3\x84mbit", L"C:\\Program Files\\Qorv\\Ambit.exe", L"C:\\Program Files\\Qorv"},
      // A target given with '/' still works in its own folder.
      {"C:/Program Files/Qorv/Ambit.exe", "C:\\Menu\\slashes.lnk", "Menu/slashes.lnk", "Qorv.AmbitPlus.App",
       L"C:\\Program Files\\Qorv\\Ambit.exe", L"C:\\Program Files\\Qorv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    ASSERT_TRUE(make_link(c.target, c.link, c.app_id));
    Link back = read_link(root.drive_c(c.linux_link));
    EXPECT_EQ(back.target, c.target_back);
    EXPECT_EQ(back.working_dir, c.folder_back);
    EXPECT_EQ(back.app_id, utils::string::to_wstring(c.app_id));
  }
  EXPECT_TRUE(sfs::exists(root.drive_c("Menu/Programme/Gr\xc3\xbc\xc3\x9f" "e \xe3\x82\xa2.lnk")));
}

TEST(MakeLink, StopsAtTheFailingStepWithoutAFile) {
  qorv::test::TempMachineRoot root;
  sfs::create_directories(root.drive_c("Menu"));
  qorv::util_test::LogCapture log;
  // An empty link path fails with 0x80004005, which is E_FAIL.
  EXPECT_FALSE(make_link("C:\\a.exe", "", "Qorv.AmbitPlus.App"));
  EXPECT_TRUE(guard_logged(log, "Operation failed: 0x80004005"));
  EXPECT_FALSE(make_link("C:\\a.exe", "C:\\Menu\\x.lnk", ""));
  // The byte 0xFF never occurs in valid UTF-8, so this id cannot be converted.
  EXPECT_FALSE(make_link("C:\\a.exe", "C:\\Menu\\y.lnk", "bad \xff utf-8"));
  EXPECT_FALSE(make_link("C:\\a.exe", "C:\\Menu\\Missing\\z.lnk", "Qorv.AmbitPlus.App"));
  // Covers all the failed calls at once: no partial link remains and the Missing folder was not
  // created.
  EXPECT_TRUE(sfs::is_empty(root.drive_c("Menu")));
}

TEST(CoGuard, NestedGuardsEachUndoTheirOwn) {
  qorv::util_test::LogCapture log;
  {
    co_guard outer("outer");
    EXPECT_TRUE(outer.initialized);
    {
      co_guard inner("inner");
      EXPECT_TRUE(inner.initialized);
    }
    // The inner guard has already uninitialised, yet COM still works because the outer one's
    // initialisation is outstanding. The object is released before that ends too.
    void* object = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, &object), S_OK);
    static_cast<IShellLinkW*>(object)->Release();
  }
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, &object),
            CO_E_NOTINITIALIZED);
  EXPECT_TRUE(guard_logged(log, "outer: CoInitialize result (hr=0x0)"));
  // 0x1 is S_FALSE: COM was already initialised on this thread, but the call still counts and
  // needs its own CoUninitialize.
  EXPECT_TRUE(guard_logged(log, "inner: CoInitialize result (hr=0x1)"));
  EXPECT_TRUE(guard_logged(log, "inner: CoUninitialize"));
  // A thread in another model is accepted as it is and not uninitialised.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    co_guard other("other");
    EXPECT_FALSE(other.initialized);
  }
  // S_FALSE proves the guard left the thread's initialisation alone; an extra uninitialise would
  // have made this S_OK. The two calls below balance this one and the one before the guard.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  CoUninitialize();
  CoUninitialize();
}

TEST(KnownFolder, PathOrEmpty) {
  qorv::test::TempMachineRoot root;
  EXPECT_EQ(get_known_folder_path(FOLDERID_ProgramData), "C:\\ProgramData");
  qorv::util_test::LogCapture log;
  const KNOWNFOLDERID unknown = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(get_known_folder_path(unknown), "");
  EXPECT_TRUE(guard_logged(log, "SHGetKnownFolderPath failed (hr=0x80070057)"));
}

TEST(StreamBytes, TheStreamsContentNotItsMemory) {
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  // Old content shows that an empty stream clears the output.
  std::string bytes = "stale";
  ASSERT_TRUE(istream_to_bytes(stream, bytes));
  EXPECT_EQ(bytes, "");
  ASSERT_EQ(stream->Write("\x89PNG\r\n\x1a\n", 8, nullptr), S_OK);
  ASSERT_TRUE(istream_to_bytes(stream, bytes));
  EXPECT_EQ(bytes, std::string("\x89PNG\r\n\x1a\n", 8));
  ULARGE_INTEGER size;
  // Cutting 8 bytes to 4 leaves "\x89PNG", even if the memory block behind the stream stays
  // larger.
  size.QuadPart = 4;
  ASSERT_EQ(stream->SetSize(size), S_OK);
  ASSERT_TRUE(istream_to_bytes(stream, bytes));
  EXPECT_EQ(bytes, "\x89PNG");
  stream->Release();

  qorv::util_test::LogCapture log;
  EXPECT_FALSE(istream_to_bytes(nullptr, bytes));
  // The number is 0x80070057, E_INVALIDARG, printed as a signed decimal.
  EXPECT_TRUE(guard_logged(log, "Get HGlobal from stream failed. Result: -2147024809!"));
}

}  // namespace
