#include "xlog/xlog.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>

#include "log_buffer.h"
#include "xlog_internal.h"
#include "test_support/other_user.h"
#include "test_support/spinning_user.h"
#include "test_support/temp_machine_root.h"
#include "xlog_test_support.h"
#include "test_support/command.h"

namespace {

using xlog_test::Environment;
using xlog_test::set_dword;
using xlog_test::set_string;

XLOG_TEST(XlogTest, DefaultsKeepMessagesInMemoryOnly) {
  Environment env;
  testing::internal::CaptureStdout();
  for (unsigned level = 0; level <= 4; ++level) EXPECT_TRUE(xlog::xlog_printf("Untagged", level, "f", "m%u", level));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(xlog::xlog_enabled());
  EXPECT_FALSE(std::filesystem::exists(env.log_folder()));
  // Five messages and the information block wait in the buffer; nothing reads it without a file.
  EXPECT_GE(xlog::LogBuffer::pending(), 5u);
}

XLOG_TEST(XlogTest, DisabledByRegistryAfterFirstMessage) {
  Environment env;
  set_dword(L"logging", 0);
  set_dword(L"loggingoutput", 5);
  EXPECT_TRUE(xlog::xlog_enabled());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(xlog::xlog_printf("Untagged", 0, "f", "never"));
  EXPECT_FALSE(xlog::xlog_enabled());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(std::filesystem::exists(env.log_folder()));
  EXPECT_FALSE(xlog::xAssert(true, "x", "f.cpp", 1));
  EXPECT_TRUE(xlog::xAssert(false, "x", "f.cpp", 1));  // reported, nothing logged
}

XLOG_TEST(XlogTest, RestrictedTagsOnStandardOutput) {
  Environment env;
  set_dword(L"loggingoutput", 1);
  set_dword(L"logTagLevel", 4);
  set_string(L"LogTags", L"-* +Untagged +a -a");
  xlog::xlog_printf("Untagged", 4, "f", "reads the settings, shown nowhere");
  testing::internal::CaptureStdout();
  xlog::xlog_printf("Untagged", 2, "ns::f", "shown");
  xlog::xlog_printf("Other", 2, "ns::f", "hidden");
  xlog::xlog_printf("a", 2, "ns::f", "hidden too");  // +a then -a: disabled
  xlog::xlog_printf("Other", 1, "ns::f", "at logginglevel passes");
  xlog::xlog_printf("", 3, "ns::f", "no tag passes");
  xlog::xlog_printf("Untagged", 4, "ns::f", "verbose shown");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "INFO - ns::f shown\n"
            "WARNING - ns::f at logginglevel passes\n"
            "DEBUG - ns::f no tag passes\n"
            "VERBOSE - ns::f verbose shown\n")
      << out;
}

XLOG_TEST(XlogTest, ConsoleLineFormatsAndNames) {
  Environment env;
  set_dword(L"loggingoutput", 1);
  set_string(L"LogTags", L"");
  xlog::xlog_printf("Untagged", 4, "f", "reads the settings, shown nowhere");
  testing::internal::CaptureStdout();
  xlog::xlog_printf("Untagged", 1, "void qorv::util::NamedMutex::lock()", "-NET- lost %d", 3);
  xlog::xlog_printf("NET", 1, "void qorv::util::NamedMutex::lock()", "lost %d", 3);
  xlog::xlog_printf("Untagged", 1, "void qorv::util::NamedMutex::lock()", "util::NamedMutex::lock acquired");
  xlog::xlog_printf("Untagged", 1, "void qorv::util::NamedMutex::lock()", "qorv::util::NamedMutex::lock acquired");
  xlog::xlog_printf("Untagged", 1, "void qorv::util::NamedMutex::lock()", "lock acquired");
  xlog::xlog_printf("Untagged", 1, "int __cdecl xlog::open_logfile(const char*, std::pair<int,int>)", "x");
  xlog::xlog_printf("Untagged", 0, "plain", "%s", std::string(2000, 'y').c_str());
  const auto lines = xlog_test::split_lines(testing::internal::GetCapturedStdout(), "\n");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "WARNING - qorv::util::NamedMutex::lock -NET- lost 3");
  EXPECT_EQ(lines[1], "WARNING - qorv::util::NamedMutex::lock lost 3");
  EXPECT_EQ(lines[2], "WARNING - qorv::util::NamedMutex::lock acquired");
  EXPECT_EQ(lines[3], "WARNING - qorv::util::NamedMutex::lock acquired");
  EXPECT_EQ(lines[4], "WARNING - qorv::util::NamedMutex::lock lock acquired");
  EXPECT_EQ(lines[5], "WARNING - open_logfile x");
  // The message is cut to 1010 characters and marked; the line is cut again to 1023.
  EXPECT_EQ(lines[6].size(), 1022u);  // 1023 with the line end
  EXPECT_EQ(lines[6].substr(lines[6].size() - 12), " (truncated)");
}

// Messages as the log thread hands them to the file, kept for the test.
std::vector<std::string>* g_stored = new std::vector<std::string>;
std::mutex* g_stored_mutex = new std::mutex;
void keep(std::uint64_t, std::uint64_t, std::uint32_t, unsigned, const char* stored) {
  const std::string tag(stored), function(stored + tag.size() + 1);
  std::lock_guard<std::mutex> lock(*g_stored_mutex);
  g_stored->push_back(tag + "|" + function + "|" + (stored + tag.size() + function.size() + 2));
}

XLOG_TEST(XlogTest, FormattingRuleMarksOverlongText) {
  Environment env;
  set_dword(L"loggingoutput", 4);
  xlog::LogBuffer::set_output_for_testing(&keep);
  xlog::xlog_printf("T", 2, "f", "%s", std::string(3000, 'z').c_str());
  xlog::xlog_printf("T", 2, "f", "%s\n", std::string(3000, 'w').c_str());
  xlog::xlog_printf("T", 2, "f", "short\n");
  xlog::LogBuffer::shutdown();
  std::vector<std::string> mine;
  for (const auto& s : *g_stored)
    if (s.rfind("-T-|f|", 0) == 0) mine.push_back(s.substr(6));
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0], std::string(1010, 'z') + " (truncated) ");
  EXPECT_EQ(mine[1], std::string(1010, 'w') + " (truncated)\n");
  EXPECT_EQ(mine[2], "short\n");
}

XLOG_TEST(XlogTest, LogFileLinesInfoBlockAndDirectWritesAfterShutdown) {
  Environment env;
  set_dword(L"loggingoutput", 4);
  set_dword(L"logginglevel", 4);
  EXPECT_TRUE(xlog::xlog_printf("Untagged", 2, "void qorv::util::NamedMutex::init(std::string)", "first\nsecond\n"));
  EXPECT_TRUE(xlog::xlog_printf("Untagged", 1, "ns::f", "-NET- tagged"));
  EXPECT_TRUE(xlog::xAssert(false, "m_hMutex != NULL", "named_mutex.cpp", 42));
  xlog::LogBuffer::shutdown();
  const auto files = env.log_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex("xlog_\\d{8}_\\d{6}_" + std::to_string(getpid()) + "_xlogtests_xlog\\.dblog")))
      << name;
  std::string text = qorv::test::read_file(files[0].string());
  const auto lines = xlog_test::split_lines(text, "\r\n");  // text mode: CR-LF line ends
  const std::string head = "\\d+\\.\\d{6}\t\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\t" + std::to_string(getpid()) +
                           "\t<\\d{5,}>\\.xlog\\.xlogtests\t";
  auto tag = [](const std::string& name) { return name + std::string(20 - name.size(), ' '); };
  auto find = [&](const std::string& pattern) {
    for (const auto& line : lines)
      if (std::regex_match(line, std::regex(head + pattern))) return true;
    return false;
  };
  EXPECT_TRUE(find("2\t" + tag("-xlog-") + "\txlog_info ----------------------------------------"));
  EXPECT_TRUE(find("2\t" + tag("-xlog-") + "\txlog_info procname=xlogtests namespace=xlog logginglevel=4 "
                   "loggingoutput=4 fileLevel=4"));
  EXPECT_TRUE(find("2\t" + tag("-xlog-") + "\txlog_info defaultEnabled=1, defaultOutput=8, defaultLevel=1, "
                   "defaultFileLevel=4"));
  EXPECT_TRUE(find("2\t" + tag("-xlog-") + "\txlog_info tags= -\\*"));
  EXPECT_TRUE(find("2\t" + tag("-xlog-") + "\topen_logfile logfile=.*xlog_quorvex.*\\.dblog"));
  EXPECT_TRUE(find("2\t" + tag("-Untagged-") + "\tqorv::util::NamedMutex::init first"));
  EXPECT_TRUE(find("2\t" + tag("-Untagged-") + "\t> second"));
  EXPECT_TRUE(find("1\t" + tag("-NET-") + "\tns::f tagged"));
  EXPECT_TRUE(find("0\t" + tag("-xlog-") + "\txAssert named_mutex.cpp\\(42\\): ASSERT FAILURE! Expression: m_hMutex != NULL"));
  EXPECT_TRUE(find("2\t" + tag("-xlog-") + "\tLogBuffer::shutdown _shutdown set to true"));

  // After the shut-down a message is in the file at once.
  xlog::xlog_printf("Untagged", 2, "ns::f", "direct");
  text = qorv::test::read_file(files[0].string());
  EXPECT_NE(text.find("ns::f direct\r\n"), std::string::npos);
}

XLOG_TEST(XlogTest, PurgesLogFilesAWeekOlderThanTheNewest) {
  Environment env;
  set_dword(L"loggingoutput", 4);
  qorv::test::create_folders(env.log_folder());
  const auto now = std::time(nullptr);
  auto make = [&](const std::string& name, int days_old) {
    const auto path = env.log_folder() / name;
    qorv::test::write_file(path.string(), "old");
    struct utimbuf times {now - days_old * 86400 - 60, now - days_old * 86400 - 60};
    ::utime(path.c_str(), &times);
    return path;
  };
  const auto old_file = make("xlog_20200101_000000_1_xlogtests_xlog.dblog", 7);
  const auto young = make("xlog_20200102_000000_2_xlogtests_xlog.dblog", 6);
  const auto other = make("xlog_20200101_000000_3_otherexe_xlog.dblog", 30);
  xlog::xlog_printf("Untagged", 2, "f", "start");
  EXPECT_FALSE(std::filesystem::exists(old_file));
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(env.log_files().size(), 3u);  // the new file, the young one, the other executable's
}

// The log folder is made a secured folder, so nobody but administrators adds anything to it.
XLOG_TEST(XlogTest, LogFolderIsMadeSecured) {
  Environment env;
  set_dword(L"loggingoutput", 4);
  EXPECT_TRUE(xlog::xlog_printf("Untagged", 2, "f", "secured"));
  xlog::LogBuffer::shutdown();
  EXPECT_EQ(env.log_files().size(), 1u);
  const std::string folder = env.log_folder().string();
  PSECURITY_DESCRIPTOR sd = nullptr;
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  ASSERT_EQ(GetNamedSecurityInfoW(std::wstring(folder.begin(), folder.end()).c_str(), SE_FILE_OBJECT, parts, nullptr,
                                  nullptr, nullptr, nullptr, &sd),
            0u);
  LPWSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, parts, &text, nullptr);
  EXPECT_EQ(std::wstring(text), L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  LocalFree(text);
  LocalFree(sd);
}

// A link planted at the log folder's name is moved aside itself: nothing is written or purged
// where it leads, and the log goes to a folder of the process's own.
XLOG_TEST(XlogTest, LinkAtTheLogFolderIsMovedAside) {
  Environment env;
  const auto outside = env.root().path() / "outside";
  std::filesystem::create_directories(outside);
  const auto old_file = outside / "xlog_20200101_000000_1_xlogtests_xlog.dblog";
  qorv::test::write_file(old_file.string(), "old");
  std::filesystem::last_write_time(old_file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  std::filesystem::create_directory_symlink(outside, env.log_folder());
  set_dword(L"loggingoutput", 4);
  xlog::xlog_printf("Untagged", 2, "f", "through a link?");
  xlog::LogBuffer::shutdown();
  EXPECT_EQ(qorv::test::what_is_below(outside).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(old_file));
  EXPECT_FALSE(std::filesystem::is_symlink(env.log_folder()));
  EXPECT_EQ(env.log_files().size(), 1u);
}

// The log folder's name is fixed: a real second user who made it first, with a link at an old log
// file's name and a file of the name the purge takes, gets it moved aside as it is; the log goes
// to a private folder made anew, and nothing the link leads to changes.
XLOG_TEST(XlogTest, FolderAnotherUserMadeIsMovedAside) {
  if (::geteuid() != 0) return;  // needs root to be a second user
  Environment env;
  const auto temp = env.log_folder().parent_path();
  std::filesystem::permissions(temp, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  qorv::test::open_way_for_others(env.root().path(), temp);
  const auto vault = env.root().path() / "vault";
  std::filesystem::create_directories(vault);
  qorv::test::write_file((vault / "precious.txt").string(), "keep");
  ASSERT_EQ(qorv::test::run_as_other_user([&] {
              std::filesystem::create_directory(env.log_folder());
              std::filesystem::permissions(env.log_folder(), std::filesystem::perms::all);
              std::filesystem::create_symlink(vault / "precious.txt",
                                              env.log_folder() / "xlog_20200101_000000_1_xlogtests_xlog.dblog");
              const auto old_file = env.log_folder() / "xlog_20200101_000000_2_xlogtests_xlog.dblog";
              qorv::test::write_file(old_file.string(), "theirs");
              std::filesystem::last_write_time(old_file,
                                               std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));
              return 0;
            }),
            0);
  const auto planted = qorv::test::what_is_at(temp, "xlog_quorvex");
  const auto before = qorv::test::what_is_below(vault);
  set_dword(L"loggingoutput", 4);
  xlog::xlog_printf("Untagged", 2, "f", "where does this go?");
  xlog::LogBuffer::shutdown();
  EXPECT_EQ(qorv::test::what_is_below(vault), before);
  EXPECT_TRUE(qorv::test::is_roots_private_folder(env.log_folder()));
  ASSERT_EQ(env.log_files().size(), 1u);
  EXPECT_NE(qorv::test::read_file(env.log_files()[0].string()).find("where does this go?"), std::string::npos);
  EXPECT_EQ(qorv::test::moved_aside(temp, "xlog_quorvex"), planted);
}

// A real second user re-making her entry at the log folder's name in a tight loop (folders, then
// links) never leaves the logger without its folder: each take costs a bounded number of the file
// layer's attempts, and the folder it gets is root's private one.
XLOG_TEST(XlogTest, ASpinningUserNeverDeniesTheLogFolder) {
  namespace sfs = std::filesystem;
  if (!qorv::test::can_run_as_second_user()) return;  // needs root to run a second user
  Environment env;
  const sfs::path temp = env.log_folder().parent_path();
  sfs::permissions(temp, sfs::perms::all | sfs::perms::sticky_bit);
  qorv::test::open_way_for_others(env.root().path(), temp);
  const sfs::path folder = env.log_folder();
  for (const bool links : {false, true}) {
    SCOPED_TRACE(links ? "symlink and unlink" : "mkdir and rmdir");
    qorv::test::spinning_user her(folder, links, temp);
    ASSERT_TRUE(her.spinning());
    constexpr int kTakes = 200;
    int refused = 0;
    for (int i = 0; i < kTakes; ++i) {
      const qorv::filesystem::folder_handle taken = xlog::take_log_folder(folder.string());
      refused += !taken;
      if (taken) {
        EXPECT_TRUE(qorv::test::is_roots_private_folder(folder)) << i;
      }
      std::error_code ec;
      for (const auto& entry : sfs::directory_iterator(temp))
        if (entry.path().filename().string().rfind("xlog_quorvex", 0) == 0) sfs::remove_all(entry.path(), ec);
    }
    EXPECT_EQ(her.stop(), 0);
    EXPECT_EQ(refused, 0);
    std::fprintf(stderr, "%s: %d takes, %d refused\n", links ? "symlink and unlink" : "mkdir and rmdir", kTakes,
                 refused);
  }
}

// The purge lists and removes through the folder it checked: a user who swaps a folder at the log
// folder's name for a link to a folder only root may change, again and again while process after
// process starts logging and purges, never gets a file of that folder removed.
XLOG_TEST(XlogTest, PurgeNeverFollowsAFolderSwappedForALink) {
  namespace sfs = std::filesystem;
  if (::geteuid() != 0) return;  // needs root to be a second user
  Environment env;
  const auto temp = env.log_folder().parent_path();
  sfs::permissions(temp, sfs::perms::all | sfs::perms::sticky_bit);
  qorv::test::open_way_for_others(env.root().path(), temp);
  const auto vault = env.root().path() / "vault";
  sfs::create_directories(vault);
  sfs::permissions(vault, sfs::perms::owner_all);
  const auto month_old = sfs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("xlog_20200101_000000_" + std::to_string(i) + "_xlogtests_xlog.dblog");
  const std::string young = "xlog_20990101_000000_99_xlogtests_xlog.dblog";
  auto fill = [&](const sfs::path& folder) {
    for (const auto& name : names) {
      std::ofstream(folder / name) << "old";
      std::error_code ec;  // the purge may remove it meanwhile
      sfs::last_write_time(folder / name, month_old, ec);
    }
    std::ofstream(folder / young) << "young";
  };
  fill(vault);
  const auto before = qorv::test::what_is_below(vault);
  const auto ready = temp / "ready", stop = temp / "stop";
  const pid_t user = qorv::test::start_as_other_user([&] {
    const auto away = temp / "away";
    sfs::create_directory(env.log_folder());
    std::ofstream(ready) << "";
    for (int i = 0; i < 2000000 && !sfs::exists(stop); ++i) {
      if (i % 64 == 0) fill(env.log_folder());
      ::rename(env.log_folder().c_str(), away.c_str());
      ::symlink(vault.c_str(), env.log_folder().c_str());
      ::unlink(env.log_folder().c_str());
      ::rename(away.c_str(), env.log_folder().c_str());
    }
    return 0;
  });
  ASSERT_GT(user, 0);
  EXPECT_TRUE(qorv::test::wait_for_file(ready)) << "her swapping loop never began";  // stopped and awaited all the same
  set_dword(L"loggingoutput", 4);
  for (int run = 0; run < 40; ++run) {  // each process purges once, at its first message
    const pid_t logger = ::fork();
    if (logger == 0) {
      xlog::xlog_printf("Untagged", 2, "f", "start");
      xlog::LogBuffer::shutdown();
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(logger, &status, 0);
  }
  std::ofstream(stop) << "";
  EXPECT_EQ(qorv::test::wait_for_other_user(user), 0);
  EXPECT_EQ(qorv::test::what_is_below(vault), before);
}

XLOG_TEST(XlogTest, UserNameInPathsIsAnonymised) {
  Environment env;
  WCHAR user[257];
  DWORD chars = 257;
  ASSERT_TRUE(GetUserNameW(user, &chars));
  std::string name;
  for (const wchar_t* p = user; *p; ++p) name.push_back(static_cast<char>(*p));
  const auto folder = env.root().path() / ("home_" + name + "_tmp");
  std::filesystem::create_directories(folder);
  setenv("TMP", folder.c_str(), 1);
  set_dword(L"loggingoutput", 5);
  set_string(L"LogTags", L"");
  testing::internal::CaptureStdout();
  xlog::xlog_printf("Untagged", 2, "f", "start");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("home_<user>_tmp"), std::string::npos) << out;
  EXPECT_EQ(out.find("home_" + name + "_tmp"), std::string::npos) << out;
}

// A link planted at a name the logger may choose for its file is never written through: the file
// is made new or not at all.
XLOG_TEST(XlogTest, LinkAtTheLogFileNameIsNotWrittenThrough) {
  Environment env;
  set_dword(L"loggingoutput", 4);
  qorv::test::create_folders(env.log_folder());
  const auto outside = env.root().path() / "outside.txt";
  qorv::test::write_file(outside.string(), "kept");
  // Every name the next minutes give; one slower than that only goes untested.
  const std::time_t now = std::time(nullptr);
  for (std::time_t when = now - 1; when < now + 600; ++when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &tm);
    std::filesystem::create_symlink(outside, env.log_folder() / ("xlog_" + std::string(stamp) + "_" +
                                                                 std::to_string(getpid()) + "_xlogtests_xlog.dblog"));
  }
  xlog::xlog_printf("Untagged", 2, "f", "through a link?");
  xlog::LogBuffer::shutdown();
  EXPECT_EQ(qorv::test::read_file(outside.string()), "kept");
}

// A write the disk refuses closes the log file for good and says so; the close itself went well,
// so nothing more is said. Nothing after it reaches the file, room or not.
void refused_write_closes_the_log_file(void (*write)(), const std::string& report) {
  Environment env;
  set_dword(L"loggingoutput", 5);
  set_dword(L"logginglevel", 4);
  xlog::xlog_printf("Untagged", 2, "f", "opens the file");
  xlog::LogBuffer::shutdown();
  const auto files = env.log_files();
  ASSERT_EQ(files.size(), 1u);
  const auto size = std::filesystem::file_size(files[0]);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  testing::internal::CaptureStdout();
  const rlimit full{static_cast<rlim_t>(size), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  write();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  xlog::xlog_printf("Untagged", 2, "f", "after the failure");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(report + ", errno=" + std::to_string(EFBIG)), std::string::npos) << out;
  EXPECT_EQ(out.find("fclose failed"), std::string::npos) << out;
  EXPECT_NE(out.find("after the failure"), std::string::npos) << out;  // the console still works
  EXPECT_EQ(qorv::test::read_file(files[0].string()).find("after the failure"), std::string::npos);
}

XLOG_TEST(XlogTest, RefusedFlushClosesTheLogFile) {
  refused_write_closes_the_log_file([] { xlog::xlog_printf("Untagged", 2, "f", "refused"); },
                                    "fflush failed in insert");
}

XLOG_TEST(XlogTest, RefusedLineClosesTheLogFile) {
  refused_write_closes_the_log_file(
      [] {
        // More lines than the stream's buffer holds: some reach the file within the message.
        std::string text;
        for (int i = 0; i < 4 * BUFSIZ / 500; ++i) text += std::string(500, 'x') + "\n";
        const std::string stored = std::string("-Untagged-") + '\0' + "f" + '\0' + text;
        xlog::output_to_file(1, 1, 1, 2, stored.c_str());
      },
      "fputs failed in output_to_file");
}

}  // namespace
