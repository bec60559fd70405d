// The utilities and the single plug-in operations, case by case.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <time.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "PlugInInstallLib/CPlugIns.h"
#include "PlugInInstallLib/PDRL_Utility.h"
#include "plugin_test_support.h"
#include "test_support/command.h"
#include "test_support/other_user.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"

namespace plugin_test {
namespace {

// A script at a Windows path of the machine that exits with the given code.
std::wstring WriteScript(const qorv::test::PluginMachine& machine, const std::string& windows_path,
                         const std::string& body) {
  const auto path = machine.linux_path(windows_path);
  // Folder and script both get mode 0755 explicitly, whatever the umask. The launcher refuses
  // programs that others can change, so a group-writable default would make these tests fail for
  // the wrong reason.
  std::filesystem::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0755);
  // The name ends in .exe, but the content is a shell script, and its first line lets the Linux
  // host run it.
  qorv::test::write_file(path.string(), "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  // Characters are widened one by one, which is correct for the plain ASCII paths used here.
  return std::wstring(windows_path.begin(), windows_path.end());
}

TEST(LaunchTest, ExitCodesAndReservedAnswers) {
  // The machine provides the root under which Windows paths are looked up, so it has to exist
  // before the first launch even when a test never names it again.
  qorv::test::PluginMachine machine;
  // Two answers are kept apart from exit codes: 0xFFFF when there is no program to start, as for
  // an empty path or a missing file, and 0xDEAD when the file is there but is refused or cannot
  // start.
  EXPECT_EQ(LaunchProgramAndWait(L"", L"x", 0), 0xFFFFu);
  EXPECT_EQ(LaunchProgramAndWait(L"C:\\Tools\\missing.exe", L"", 1), 0xFFFFu);
  EXPECT_EQ(LaunchProgramAndWait(WriteScript(machine, "C:\\Tools\\three.exe", "exit 3"), L"a b", 0), 3u);
  // Not an executable: the start fails.
  const auto plain = machine.linux_path("C:\\Tools\\plain.exe");
  qorv::test::write_file(plain.string(), "no program");
  EXPECT_EQ(LaunchProgramAndWait(L"C:\\Tools\\plain.exe", L"", 0), 0xDEADu);
}

TEST(LaunchTest, WaitsOnTheChildWithoutSpinning) {
  qorv::test::PluginMachine machine;
  // The exit code 4 proves that the launcher waited for the script to end, and the half second of
  // sleep gives a busy wait time to show up.
  const std::wstring tool = WriteScript(machine, "C:\\Tools\\slow.exe", "sleep 0.5; exit 4");
  timespec before{}, after{};
  // This clock counts the CPU time of this process only, so neither the sleeping child nor other
  // load on the host distorts the result.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  EXPECT_EQ(LaunchProgramAndWait(tool, L"", 0), 4u);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  // The nanosecond difference may be negative and the sum still comes out right: 1 s and
  // -900000000 ns make 0.1 s.
  const double cpu_seconds = (after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
  // Polling the exit code in a loop would burn the whole half second.
  EXPECT_LT(cpu_seconds, 0.25);
}

TEST(LaunchTest, ArgumentsAreSplitAsTheCommandLineRulesSayNeverByAShell) {
  qorv::test::PluginMachine machine;
  const std::string record = (machine.root() / "args.txt").string();
  // The script writes each argument on a line of its own, so the file shows where the launcher
  // split the command line.
  const std::wstring tool =
      WriteScript(machine, "C:\\Tools\\args.exe", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'");
  // A shell would expand $HOME, run id and end the command at the semicolon. Here the quotes only
  // hold "two words" together and the other three arguments arrive letter for letter.
  EXPECT_EQ(LaunchProgramAndWait(tool, L"\"two words\" $HOME `id` ;x", 0), 0u);
  EXPECT_EQ(qorv::test::read_file(record), "two words\n$HOME\n`id`\n;x\n");
}

TEST(LaunchTest, LongCommandLineIsCarriedWhole) {
  qorv::test::PluginMachine machine;
  const std::string record = (machine.root() / "length.txt").string();
  // printf adds no line end, so the count is exactly the length of the first argument.
  const std::wstring tool = WriteScript(machine, "C:\\Tools\\len.exe", "printf '%s' \"$1\" | wc -c > '" + record + "'");
  const std::wstring argument(1000, L'x');
  EXPECT_EQ(LaunchProgramAndWait(tool, argument, 0), 0u);
  // stoi skips leading blanks, which some versions of wc print before the number.
  EXPECT_EQ(std::stoi(qorv::test::read_file(record)), 1000);
}

TEST(LaunchTest, PayloadProgramsOthersCanChangeAreRefused) {
  qorv::test::PluginMachine machine;
  const auto redist = machine.program_path(Program::VstorRedist);
  const std::wstring windows = FormatString(L"%s\\Plugins\\VSTO\\vstor_redist.exe", PLUGIN_DATA_FOLDER);
  // The launch has to work once before anything is changed; otherwise the refusal below could have
  // another cause.
  EXPECT_EQ(LaunchProgramAndWait(windows, L"/q", 0), 0u);
  // The folder is opened and not the program: whoever may write to the folder could replace the
  // file in it.
  machine.make_world_writable(redist.parent_path());
  EXPECT_EQ(LaunchProgramAndWait(windows, L"/q", 0), 0xDEADu);
  // The one call is the first launch, so the refused one never reached the program.
  EXPECT_EQ(machine.calls_of(Program::VstorRedist).size(), 1u);
  // Outside the payload folder a program others may change is refused as well.
  const std::string record = (machine.root() / "open-ran.txt").string();
  // This script is not one of the machine's recorded programs, so it leaves a file as the sign
  // that it ran.
  const std::wstring tool = WriteScript(machine, "C:\\Tools\\open.exe", "echo ran > '" + record + "'");
  machine.make_world_writable(machine.linux_path("C:\\Tools\\open.exe"));
  EXPECT_EQ(LaunchProgramAndWait(tool, L"", 0), 0xDEADu);
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A program root put in a folder that a second user owns is not started by root: she could put
// another file there between any check and the start.
TEST(LaunchTest, NothingStartsFromAFolderAnotherUserOwns) {
  if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root for a second user";
  qorv::test::PluginMachine machine;
  const std::string record = (machine.root() / "ran.txt").string();
  const std::wstring tool = WriteScript(machine, "C:\\Users\\her\\tools\\x.exe", "echo ran > '" + record + "'");
  const auto folder = machine.linux_path("C:\\Users\\her\\tools");
  // Only the folder changes hands. The script in it still belongs to root with mode 0755, so the
  // owner of the folder is the sole reason for the refusal.
  ASSERT_EQ(::chown(folder.c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
  EXPECT_EQ(LaunchProgramAndWait(tool, L"", 0), 0xDEADu);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  // The as-user launcher applies the same check but answers 5 where the other answers 0xDEAD. The
  // test passes its own process token, which is enough to reach the check.
  EXPECT_EQ(LaunchProgramAsUserAndWait(tool.c_str(), nullptr, token), 5u);
  CloseHandle(token);
  EXPECT_FALSE(std::filesystem::exists(record));
}

// Each way a payload file or its folder can be open to others, for a program and for the
// certificate: another owner (root can hand a file to someone else) or a group write bit.
struct PayloadTrustCase {
  const char* name;
  bool certificate;    // the publisher certificate, else the runtime installer
  bool folder;         // the folder that holds it, else the file itself
  bool foreign_owner;  // else group-writable
};

// Each row opens exactly one thing, so a case that fails points to one missing check.
const PayloadTrustCase kPayloadTrustCases[] = {
    {"program of another user", false, false, true},      {"program folder of another user", false, true, true},
    {"group-writable program", false, false, false},       {"group-writable program folder", false, true, false},
    {"certificate of another user", true, false, true},    {"group-writable certificate", true, false, false},
};

TEST(LaunchTest, PayloadFilesOpenToOthersAreNeitherRunNorImported) {
  for (const PayloadTrustCase& c : kPayloadTrustCases) {
    SCOPED_TRACE(c.name);
    // A new machine for each row keeps the owner or mode changed by one case from reaching the
    // next.
    qorv::test::PluginMachine machine;
    const auto file = c.certificate ? machine.payload() / qorv::test::PluginMachine::kCertificateFile
                                    : machine.program_path(Program::VstorRedist);
    // For the folder cases the file itself stays untouched, so the refusal must come from looking
    // at its folder.
    const auto target = c.folder ? file.parent_path() : file;
    if (c.foreign_owner) {
      // Without root only the rows with another owner are passed over; the group-writable rows
      // still run.
      if (::geteuid() != 0) continue;  // only root can give a file away
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    } else {
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      // The present mode is kept and only the group write bit is added, so 0755 becomes 0775 and a
      // program stays executable.
      ASSERT_EQ(::chmod(target.c_str(), (st.st_mode & 07777) | S_IWGRP), 0);
    }
    if (c.certificate) {
      CTrustVarMgr trust;
      // Here 0 means that the import failed, the opposite of the launcher's 0 for success. The
      // missing marker below confirms it.
      EXPECT_EQ(trust.ImportCertificatesAndSetTrustVars(0, 1), 0);
      EXPECT_FALSE(RegValueExists(HKEY_LOCAL_MACHINE, TRUST_MARKER_KEY, TRUST_CURRENT_MARKER));
    } else {
      EXPECT_EQ(LaunchProgramAndWait(FormatString(L"%s\\Plugins\\VSTO\\vstor_redist.exe", PLUGIN_DATA_FOLDER), L"/q", 0),
                0xDEADu);
    }
    // Nothing recorded means that neither the runtime installer nor certmgr.exe was started.
    EXPECT_TRUE(machine.calls().empty());
  }
}

// Every folder between the payload folder and the file is judged, on what is opened, not only the
// file's own folder: a folder further up that its group may write, or a link on the way or at the
// file (to a file root owns), and the program is not run.
TEST(LaunchTest, PayloadProgramsBelowAFolderOthersCanChangeAreRefused) {
  const std::wstring installer = FormatString(L"%s\\Plugins\\VSTO\\64bit\\10.0\\VSTOInstaller.exe", PLUGIN_DATA_FOLDER);
  // The lambdas capture nothing, so they convert to the plain function pointer that each row
  // stores.
  const struct {
    const char* what;
    void (*plant)(const std::filesystem::path& vsto, const std::filesystem::path& program);
  } cases[] = {
      {"a group-writable folder above the file's own",
       [](const std::filesystem::path& vsto, const std::filesystem::path&) {
         // Adding the bit leaves the other permissions alone. VSTO lies two folders above the one
         // that holds the program, so a check of the nearest folder alone would miss it.
         std::filesystem::permissions(vsto, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
       }},
      {"a link on the way",
       [](const std::filesystem::path& vsto, const std::filesystem::path&) {
         // The real folder is renamed and linked under its old name, so the path still leads to
         // the same program. Only the link can be the reason for the refusal.
         std::filesystem::rename(vsto / "64bit", vsto / "real64");
         std::filesystem::create_directory_symlink(vsto / "real64", vsto / "64bit");
       }},
      {"a link at the file",
       [](const std::filesystem::path&, const std::filesystem::path& program) {
         // The link leads to the unchanged program beside it, so a check that followed links would
         // find nothing wrong.
         std::filesystem::rename(program, program.parent_path() / "real.exe");
         std::filesystem::create_symlink(program.parent_path() / "real.exe", program);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qorv::test::PluginMachine machine;
    const auto program = machine.program_path(Program::VstoInstaller);
    // The plant functions change paths below VSTO. If the program lay elsewhere they would miss
    // it, so the layout is confirmed first.
    ASSERT_EQ(program, machine.payload() / "VSTO/64bit/10.0/VSTOInstaller.exe");
    c.plant(machine.payload() / "VSTO", program);
    // 0xDEAD and not 0xFFFF: the program was found and refused. An answer of 0xFFFF would mean
    // that the planting had broken the path.
    EXPECT_EQ(LaunchProgramAndWait(installer, L"/q", 0), 0xDEADu);
    EXPECT_TRUE(machine.calls().empty());
  }
}

TEST(LaunchTest, AsUserAnswersTheExitCodeItself) {
  qorv::test::PluginMachine machine;
  const std::wstring one = WriteScript(machine, "C:\\Tools\\one.exe", "exit 1");
  const std::wstring zero = WriteScript(machine, "C:\\Tools\\zero.exe", "exit 0");
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  // A null program path is answered with 87 before anything is started.
  EXPECT_EQ(LaunchProgramAsUserAndWait(nullptr, nullptr, token), 87u);
  // The program's own exit code comes back unchanged, so 1 is not to be read as a success flag and
  // 0 is success, as with the other launcher.
  EXPECT_EQ(LaunchProgramAsUserAndWait(one.c_str(), L"x", token), 1u);
  EXPECT_EQ(LaunchProgramAsUserAndWait(zero.c_str(), nullptr, token), 0u);
  machine.make_world_writable(machine.program_path(Program::VstoInstaller));
  const std::wstring vsto = FormatString(L"%s\\Plugins\\VSTO\\64bit\\10.0\\VSTOInstaller.exe", PLUGIN_DATA_FOLDER);
  // A payload program that others can change is refused with 5, and the empty record below shows
  // that it did not run.
  EXPECT_EQ(LaunchProgramAsUserAndWait(vsto.c_str(), L"/install x", token), 5u);
  EXPECT_TRUE(machine.calls().empty());
  CloseHandle(token);
}

TEST(FormatStringTest, WideConventions) {
  // In this wide function %s takes wide strings, as on Windows. Standard C expects narrow text for
  // %s even in a wide format and needs %ls.
  EXPECT_EQ(FormatString(L"%s\\%s", L"C:\\a", L"b"), L"C:\\a\\b");
  // Both %s and %ls take wide text, 255 printed with %x is ff, and %% gives a single percent sign.
  EXPECT_EQ(FormatString(L"%ls=%d %x %c%%", L"k", -3, 255u, L'z'), L"k=-3 ff z%");
  // %-4s fills "ab" up to four places on the right. %5.2s first cuts "xyz" to "xy" and then fills
  // it up to five places on the left.
  EXPECT_EQ(FormatString(L"%-4s|%5.2s|", L"ab", L"xyz"), L"ab  |   xy|");
  EXPECT_EQ(FormatString(L"%s", L""), L"");
  // 5000 letters and the two brackets make 5002, so the result is not cut at a fixed buffer size.
  const std::wstring big(5000, L'q');
  EXPECT_EQ(FormatString(L"[%s]", big.c_str()).size(), 5002u);
}

TEST(RegistryUtilityTest, ReadWriteDelete) {
  qorv::test::TempMachineRoot root;
  const std::wstring key = L"Software\\Quorvex\\Test";
  // A missing key reads as an empty string, so callers cannot tell it from an empty value.
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key, L"v"), L"");
  EXPECT_EQ(WriteRegistryString(HKEY_CURRENT_USER, key, L"v", L"x"), 0);  // a missing key is not created
  EXPECT_FALSE(RegString(HKEY_CURRENT_USER, key, L"v").has_value());
  // Storing any value with this helper creates the key, and that is all the next write needs to
  // succeed.
  SetRegString(HKEY_CURRENT_USER, key, L"other", L"");
  EXPECT_EQ(WriteRegistryString(HKEY_CURRENT_USER, key, L"v", L"value"), 1);
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key, L"v"), L"value");
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key, L"other"), L"");
  // A value of 300 characters is too long for the reader. It answers an empty string and not a
  // shortened value.
  SetRegString(HKEY_CURRENT_USER, key, L"long", std::wstring(300, L'l'));
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key, L"long"), L"");
  // A value that is already gone counts as deleted, while the missing key at the end of this test
  // is answered with 0.
  EXPECT_EQ(DeleteRegistryValue(HKEY_CURRENT_USER, key, L"absent", 0), 1);
  EXPECT_EQ(DeleteRegistryValue(HKEY_CURRENT_USER, key, L"v", 0), 1);
  EXPECT_FALSE(RegValueExists(HKEY_CURRENT_USER, key, L"v"));
  SetRegBinary(HKEY_CURRENT_USER, key, L"bin", {1, 2});
  EXPECT_EQ(DeleteRegistryValue(HKEY_CURRENT_USER, key, L"bin", 1), 1);
  EXPECT_FALSE(RegValueExists(HKEY_CURRENT_USER, key, L"bin"));
  EXPECT_EQ(DeleteRegistryValue(HKEY_CURRENT_USER, L"Software\\Nowhere", L"v", 0), 0);
}

TEST(DeleteFileTest, FilesFoldersAndAbsence) {
  qorv::test::TempMachineRoot root;
  // Here 1 means that nothing is left at the path, so an empty path and an absent file succeed as
  // well.
  EXPECT_EQ(DeleteFileIfItExists(L""), 1);
  EXPECT_EQ(DeleteFileIfItExists(L"C:\\none.txt"), 1);
  qorv::test::write_file(root.drive_c("f.txt").string(), "x");
  EXPECT_EQ(DeleteFileIfItExists(L"C:\\f.txt"), 1);
  EXPECT_FALSE(std::filesystem::exists(root.drive_c("f.txt")));
  qorv::test::write_file(root.drive_c("full/inner.txt").string(), "x");
  // A folder with content is not removed. The answer is 0 and the file inside must survive.
  EXPECT_EQ(DeleteFileIfItExists(L"C:\\full"), 0);
  EXPECT_TRUE(std::filesystem::exists(root.drive_c("full/inner.txt")));
}

struct VersionFileCase {
  const char* name;
  std::optional<std::string> content;  // none: no file
  const wchar_t* version;
};

// The first line has to contain the keyword in this letter case, and then its first 14 characters,
// the length of "PlugInVersion=", are cut off wherever the keyword stands. With two blanks in
// front the cut ends two letters early and leaves "n=2.4". Blanks at the end stay, while the line
// end, with or without a carriage return, is dropped.
const VersionFileCase kVersionFiles[] = {
    {"plain", "PlugInVersion=2.4.1187\r\nsecond line\n", L"2.4.1187"},
    {"trailing blanks kept", "PlugInVersion=2.4.1187  \n", L"2.4.1187  "},
    {"keyword alone", "PlugInVersion=\n", L""},
    {"lower-case keyword", "pluginversion=2.4\n", L""},
    {"second line only", "[Version]\nPlugInVersion=2.4\n", L""},
    {"two leading blanks shift the cut", "  PlugInVersion=2.4\n", L"n=2.4"},
    {"no line feed", "PlugInVersion=9.9.9", L"9.9.9"},
    {"empty file", "", L""},
    {"UTF-16 file", std::string("P\0l\0", 4), L""},
    {"no file", std::nullopt, L""},
};

TEST(VersionFileTest, FirstLineAfterTheKeyword) {
  for (const VersionFileCase& c : kVersionFiles) {
    SCOPED_TRACE(c.name);
    qorv::test::PluginMachine machine;
    const auto file = machine.payload() / "PlugInVersion.ini";
    // The machine comes with its own version file, so the row without content has to remove it.
    if (!c.content) std::filesystem::remove(file);
    else qorv::test::write_file(file.string(), *c.content);
    EXPECT_EQ(GetIncomingPluginVersion(), c.version);
  }
}

TEST(VersionFileTest, ByteOrderMarkShiftsTheResult) {
  qorv::test::PluginMachine machine;
  // The three bytes of the mark count as three characters: a cut of 14 takes them and 11 letters
  // of the keyword, which leaves "on=2.4".
  qorv::test::write_file((machine.payload() / "PlugInVersion.ini").string(), "\xEF\xBB\xBFPlugInVersion=2.4\n");
  EXPECT_EQ(GetIncomingPluginVersion(), L"on=2.4");
}

struct RuntimeCase {
  const wchar_t* display_version;
  int installed;
};

// The parts are compared as numbers from the left against 10.0.60910. 10.1.0 passes in spite of
// its small build, and 9.9.99999 fails in spite of its large one. A fourth part does not matter,
// and a text without a build counts as no runtime.
const RuntimeCase kRuntimeCases[] = {
    {L"10.0.60910", 1}, {L"10.0.60909", 0}, {L"10.1.0", 1},   {L"11.0.0", 1}, {L"9.9.99999", 0},
    {L"10.0.60910.0", 1}, {L"10.0", 0},     {L"garbage", 0}, {L"", 0},
};

TEST(VstoRuntimeTest, VersionRule) {
  for (const RuntimeCase& c : kRuntimeCases) {
    SCOPED_TRACE(Narrow(c.display_version));
    qorv::test::PluginMachine machine;
    machine.set_vsto_runtime_version(c.display_version);
    EXPECT_EQ(COfficePlugIn::AreVisualStudioRunTimeToolsInstalled(), c.installed);
    if (c.installed) {
      // With the runtime present this step answers 19 and starts nothing. The VSTO plug-in object
      // reports the same state as plain success, 0.
      EXPECT_EQ(COfficePlugIn::InstallVisualStudioRunTimeTools(), 19);
      CVstoInstaller vsto;
      EXPECT_EQ(vsto.Install(0), 0);
      EXPECT_TRUE(machine.calls().empty());
    }
  }
}

TEST(VstoRuntimeTest, MissingRuntimeRunsTheRedistributable) {
  qorv::test::PluginMachine machine;
  // No version was set on this machine, so the runtime counts as missing and the redistributable
  // is run.
  EXPECT_EQ(COfficePlugIn::InstallVisualStudioRunTimeTools(), 0);
  machine.set_exit_code(Program::VstorRedist, 2);
  EXPECT_EQ(COfficePlugIn::InstallVisualStudioRunTimeTools(), 20);
  machine.remove_program(Program::VstorRedist);
  // A missing installer and one that exits with 2 are both reported as 20.
  EXPECT_EQ(COfficePlugIn::InstallVisualStudioRunTimeTools(), 20);
  // Three attempts leave two records, because the third found no program to start.
  EXPECT_EQ(machine.calls(), (std::vector<ProgramCall>{RedistCall(), RedistCall()}));
  CVstoInstaller vsto;
  // The runtime takes no part in removals and upgrades: removing it answers success, and even a
  // far higher incoming version needs no upgrade.
  EXPECT_EQ(vsto.UnInstall(), 0);
  EXPECT_EQ(vsto.IsUpgradeNeeded(L"99.0.0"), 28);
}

struct OfficeVersionCase {
  const wchar_t* installed;
  const wchar_t* incoming;
  // 28 means that no upgrade is needed, 27 that the versions differ.
  int answer;
};

const OfficeVersionCase kOfficeVersions[] = {
    {L"2.5.52.0", L"2.05.52", 28},
    {L"2.5.52.0", L"2.06.52", 27},
    {L"2.5.52.0", L"2.5.51", 27},   // a downgrade counts too
    {L"2.5.52", L"9.9.9", 28},      // only two dots installed
    {L"2.5.52.0", L"2.5", 28},      // fewer than two dots incoming
    {L"2.10.52.0", L"2.10.52", 28},
    {L"2.0.52.0", L"2.00.52", 28},
    {L"2.5.52A.0", L"2.5.52a", 28},  // letter case does not count
    // A two-digit major keeps its digits: 10.05.52 is 10.5.52, not 105.52.
    {L"10.5.52.0", L"10.05.52", 28},
    {L"10.5.52.0", L"10.06.52", 27},
    {L"12.0.1.0", L"12.00.1", 28},
};

TEST(OfficeUpgradeCheckTest, VersionForms) {
  for (const OfficeVersionCase& c : kOfficeVersions) {
    SCOPED_TRACE(Narrow(std::wstring(c.installed) + L" / " + c.incoming));
    qorv::test::PluginMachine machine;
    machine.register_office_addin(L"VazuDuderUzazPowerPointAddin", c.installed);
    CPowerPointPlugIn plugIn;
    EXPECT_EQ(plugIn.IsUpgradeNeeded(c.incoming), c.answer);
    // The check leaves the installed version in the object as it was registered, with the last
    // part that the comparison ignores.
    EXPECT_EQ(plugIn.m_strInstalledVersion, c.installed);
  }
  // A new machine without any add-in: a plug-in that is not installed never needs an upgrade.
  qorv::test::PluginMachine empty;
  CWordPlugIn notInstalled;
  EXPECT_EQ(notInstalled.IsUpgradeNeeded(L"2.4.1187"), 28);
}

TEST(PlugInSetTest, IdentifiersNamesAndBits) {
  qorv::test::PluginMachine machine;
  CAdobePlugIn adobe;
  CLightRoomPlugIn lightroom;
  CExcelPlugIn excel;
  CPowerPointPlugIn powerpoint;
  CWordPlugIn word;
  CVstoInstaller vsto;
  // The arrays below run in parallel, so index i means the same plug-in in each of them. A new
  // plug-in needs an entry in every array and a higher loop bound.
  CPlugInBase* all[] = {&adobe, &lightroom, &excel, &powerpoint, &word, &vsto};
  const wchar_t* guids[] = {L"18f4ca02ad3f3a1b", L"d53155da84dfb749", L"6318a727d31bc5d7",
                            L"f265758a5c0c92d3", L"facafed1e789dace", L"15dda906dfdffc11"};
  // The bits are separate powers of two, so a query can or them into one answer: Excel 2 and Word
  // 4 give 6. VSTO has 0 and therefore never shows up in such an answer.
  const int bits[] = {8, 16, 2, 1, 4, 0};
  const int admin[] = {1, 1, 0, 0, 0, 0};
  // Only the Adobe and Lightroom plug-ins, which are copied as files, do without the publisher
  // certificate.
  const int certificates[] = {0, 0, 1, 1, 1, 1};
  const wchar_t* names[] = {L"Adobe", L"LightRoom", L"VazuDuderUzazExcelAddin", L"VazuDuderUzazPowerPointAddin",
                            L"VazuDuderUzazWordAddin", L"VSTO"};
  const wchar_t* addInNames[] = {L"", L"", L"VazuDuderUzazExcelAddin", L"VazuDuderUzazPowerPointAddin",
                                 L"VazuDuderUzazWordAddin", L""};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(Narrow(names[i]));
    EXPECT_EQ(all[i]->m_strGuid, guids[i]);
    EXPECT_EQ(all[i]->IsThisYou(guids[i]), 1);
    EXPECT_EQ(all[i]->m_nPlugInBit, bits[i]);
    EXPECT_EQ(all[i]->m_bNeedsAdminPriv, admin[i]);
    EXPECT_EQ(all[i]->NeedsCertificates(), certificates[i]);
    EXPECT_EQ(all[i]->GetName(), names[i]);
    EXPECT_EQ(all[i]->m_strAddInName, addInNames[i]);
    EXPECT_EQ(all[i]->m_strDataFolder, L"C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz");
    EXPECT_FALSE(all[i]->m_strUserSid.empty());
  }
  COfficePlugIn* office[] = {&excel, &powerpoint, &word};
  const wchar_t* apps[] = {L"Excel", L"PowerPoint", L"Word"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(office[i]->m_strAppName, apps[i]);
    EXPECT_EQ(office[i]->m_strVstoInstallerPath,
              L"C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins\\VSTO\\64bit\\10.0\\VSTOInstaller.exe");
  }
  // The request road's list holds one object of each class, in the table's order.
  CTrustVarMgr trust;
  CPlugInInstallLibApp app(trust);
  // The list is filled by this call, which answers 1 on success, and is read only afterwards.
  EXPECT_EQ(app.LoadPlugInSet(), 1);
  std::vector<std::wstring> listed;
  for (const auto& p : app.m_listPlugIns) listed.push_back(p->m_strGuid);
  // Comparing the vectors checks number and order at once. The order matters because requests that
  // walk over the plug-ins follow this list.
  EXPECT_EQ(listed, std::vector<std::wstring>(std::begin(guids), std::end(guids)));
  // Each Adobe identifier selects Adobe only.
  for (const wchar_t* guid : {L"18f4ca02ad3f3a1b", L"5c018ceeb4979712", L"f1fc90be063306ef", L"4af460473371b9c6"}) {
    // Four identifiers lead to the one Adobe object, so the object has to remember which one was
    // asked for.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(all[i]->IsThisYou(guid), i == 0 ? 1 : 0);
  }
  // Letter case is ignored, but the length has to match: one character less or a blank at the end
  // is another identifier.
  EXPECT_EQ(excel.IsThisYou(L"6318A727D31BC5D7"), 1);
  EXPECT_EQ(excel.IsThisYou(L"6318a727d31bc5d"), 0);
  EXPECT_EQ(excel.IsThisYou(L"6318a727d31bc5d7 "), 0);
  EXPECT_EQ(lightroom.IsThisYou(L"6318a727d31bc5d7"), 0);
  // The question stores the identifier even when the answer is no, so asking IsThisYou changes the
  // object.
  EXPECT_EQ(lightroom.m_strRequestedGuid, L"6318a727d31bc5d7");
  EXPECT_EQ(word.GetOfficeGuid(), L"facafed1e789dace");
  EXPECT_EQ(adobe.GetOfficeGuid(), L"");
  EXPECT_EQ(vsto.GetOfficeGuid(), L"");
  EXPECT_EQ(adobe.SendNotification(0), 16);
}

TEST(CopyDirectoryTest, KindsAndFailures) {
  qorv::test::PluginMachine machine;
  CAdobePlugIn plugIn;
  const std::wstring extension = L"C:\\Program Files\\Common Files\\Adobe\\CEP\\extensions\\VazuDuderUzazAdobe";
  // The third argument picks the kind of copy, and an unknown kind such as 3 is turned down with 2
  // before anything is copied.
  EXPECT_EQ(plugIn.CopyDirectory(L"C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins\\CEP\\*", extension, 3), 2);
  // A source that does not exist gives 8, while a target outside the expected program folders, as
  // in the next line, gives 14.
  EXPECT_EQ(plugIn.CopyDirectory(L"C:\\nowhere\\*", extension, 0), 8);
  EXPECT_EQ(plugIn.CopyDirectory(L"C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins\\CEP\\*", L"C:\\elsewhere", 0), 14);
  EXPECT_EQ(plugIn.CopyDirectory(L"C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins\\CEP\\*", extension, 0), 0);
  EXPECT_TRUE(std::filesystem::exists(machine.linux_path(Narrow(extension) + "\\CSXS\\manifest.xml")));
  // Present already: nothing is copied, even from a missing source.
  EXPECT_EQ(plugIn.CopyDirectory(L"C:\\nowhere\\*", extension, 0), 0);
  // A source path of more than 600 characters is answered with 8, like a missing source.
  EXPECT_EQ(plugIn.CopyDirectory(std::wstring(600, L'a') + L"\\*", L"C:\\elsewhere", 0), 8);

  // A valid directory path is an existing folder followed by a backslash and a star. Without the
  // backslash, or with a file at the end, the answer is 0.
  EXPECT_EQ(plugIn.IsValidDirectoryPath(extension + L"\\*"), 1);
  EXPECT_EQ(plugIn.IsValidDirectoryPath(extension + L"*"), 0);
  EXPECT_EQ(plugIn.IsValidDirectoryPath(extension + L"\\CSXS\\manifest.xml"), 0);
}

// The working copies are rewritten, and the payload copied into the program folders, only through
// a payload folder that nobody but root can change: a data folder another user made first (or may
// write to), or a link in its place, is moved aside as it is and made anew, so the working copy
// goes on while nothing of the foreign payload reaches the program folders; a link planted at a
// working copy's name is replaced, never written through.
TEST(PayloadTest, WorkingCopiesAndCopiesOnlyThroughASecuredPayload) {
  const std::wstring extension = L"C:\\Program Files\\Common Files\\Adobe\\CEP\\extensions\\VazuDuderUzazAdobe";
  const std::wstring cep = L"C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins\\CEP\\*";
  enum class Plant { Nothing, WorldWritable, OtherOwner, LinkedDataFolder, LinkAtWorkingCopy };
  for (const Plant plant :
       {Plant::Nothing, Plant::WorldWritable, Plant::OtherOwner, Plant::LinkedDataFolder, Plant::LinkAtWorkingCopy}) {
    SCOPED_TRACE(static_cast<int>(plant));
    qorv::test::PluginMachine machine;
    // An installed extension gives the upgrade check a manifest to read, which is what makes it
    // write the working copy.
    machine.install_adobe_extension("2.4.1187.0");
    const auto qorvshrd = machine.linux_path("C:\\ProgramData\\Qorvshrd");
    const auto data = machine.linux_path(qorv::test::PluginMachine::kDataFolder);
    const auto outside = machine.linux_path("C:\\outside");
    std::filesystem::create_directories(outside);
    // This file is the target of the planted link. Its text must be the same at the end, or
    // something was written through the link.
    qorv::test::write_file((outside / "victim").string(), "victim");
    if (plant == Plant::WorldWritable) std::filesystem::permissions(qorvshrd, std::filesystem::perms::all);
    if (plant == Plant::OtherOwner) {
      if (::geteuid() != 0) continue;  // only root gives a folder away
      ASSERT_EQ(::chown(qorvshrd.c_str(), 1000, 1000), 0);
    }
    if (plant == Plant::LinkedDataFolder) {
      // The data folder moves away with its content and a link takes its place, so the payload can
      // still be reached and only the link makes it unacceptable.
      std::filesystem::rename(data, outside / "data");
      std::filesystem::create_symlink(outside / "data", data);
    }
    if (plant == Plant::LinkAtWorkingCopy) std::filesystem::create_symlink(outside / "victim", machine.payload() / "manifest.xml");
    // A link at the working copy's name lies inside a folder that still belongs to root alone, so
    // the folder is kept and only the link is replaced.
    const bool secured = plant == Plant::Nothing || plant == Plant::LinkAtWorkingCopy;
    // The folder that gets moved aside is the one that was tampered with: the data folder when it
    // is a link, otherwise the Qorvshrd folder above it.
    const auto foreign = plant == Plant::LinkedDataFolder ? data : qorvshrd;
    // The picture has to be taken before the first library call, because that call already moves
    // the folder.
    const auto planted = qorv::test::what_is_at(foreign.parent_path(), foreign.filename().string());

    CAdobePlugIn adobe;
    // The answer is right in each case, because the working copy comes from the installed
    // extension and not from the payload.
    EXPECT_EQ(adobe.IsUpgradeNeeded(L"2.4.1187"), 28);
    EXPECT_EQ(qorv::test::read_file((outside / "victim").string()), "victim");
    EXPECT_FALSE(std::filesystem::is_symlink(machine.payload() / "manifest.xml"));
    EXPECT_TRUE(qorv::test::is_roots_private_folder(foreign));
    if (!secured) {
      EXPECT_EQ(qorv::test::moved_aside(foreign.parent_path(), foreign.filename().string()), planted);
    }
    // CopyDirectory reports success without copying when the target exists, so the extension
    // installed above would hide a refused copy.
    std::filesystem::remove_all(machine.linux_path(Narrow(extension)));
    // After a foreign folder was moved aside, the new payload folder has no CEP folder, so the
    // copy ends with 8, the answer for a missing source.
    EXPECT_EQ(adobe.CopyDirectory(cep, extension, 0), secured ? 0 : 8);
    EXPECT_EQ(std::filesystem::exists(machine.linux_path(Narrow(extension) + "\\CSXS\\manifest.xml")), secured);
  }
}

// A real second user who makes "C:\ProgramData\Qorvshrd" before the product does, with a program
// of theirs at the runtime installer's place and a link at a working copy's name: the utility
// moves their folder aside as it is, runs nothing of theirs, writes through none of their links,
// and goes on with a payload folder of its own.
TEST(PayloadTest, DataFolderAnotherUserMadeFirstIsMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be a second user";
  qorv::test::PluginMachine machine;
  machine.install_adobe_extension("2.4.1187.0");
  const auto program_data = machine.linux_path("C:\\ProgramData");
  const auto qorvshrd = program_data / "Qorvshrd";
  const auto outside = machine.linux_path("C:\\outside");
  std::filesystem::create_directories(outside);
  qorv::test::write_file((outside / "victim").string(), "victim");
  // The prepared folder has to go, or the second user could not be the first to make it.
  std::filesystem::remove_all(qorvshrd);
  // With the sticky bit anyone may create entries here, but may not rename or remove those of
  // others, as in a shared temporary folder.
  std::filesystem::permissions(program_data, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  // The other user needs passage through the folders above as well, or the planting would fail
  // before it begins.
  qorv::test::open_way_for_others(machine.linux_path("C:\\").parent_path(), program_data);
  const auto ran = outside / "ran";
  ASSERT_EQ(qorv::test::run_as_other_user([&] {
              const auto vsto = machine.payload() / "VSTO";
              std::filesystem::create_directories(vsto);
              // The planted program would leave a file in the outside folder, so a start would be
              // noticed there.
              std::ofstream(vsto / "vstor_redist.exe") << "#!/bin/sh\necho theirs > '" << ran.string() << "'\n";
              std::filesystem::permissions(vsto / "vstor_redist.exe", std::filesystem::perms(0755));
              std::filesystem::create_symlink(outside / "victim", machine.payload() / "manifest.xml");
              return 0;
            }),
            0);
  // Both pictures are taken after the planting and before the library runs, so any later
  // difference is the library's doing.
  const auto planted = qorv::test::what_is_at(program_data, "Qorvshrd");
  const auto before = qorv::test::what_is_below(outside);

  // Only a successful run is ruled out here, since the file may count as refused or, once the
  // folder is moved aside, as missing.
  EXPECT_NE(LaunchProgramAndWait(FormatString(L"%s\\Plugins\\VSTO\\vstor_redist.exe", PLUGIN_DATA_FOLDER), L"/q", 0), 0u);
  CAdobePlugIn adobe;
  EXPECT_EQ(adobe.IsUpgradeNeeded(L"2.4.1187"), 28);
  EXPECT_FALSE(std::filesystem::exists(ran)) << "their program ran";
  EXPECT_EQ(qorv::test::what_is_below(outside), before);
  EXPECT_EQ(qorv::test::moved_aside(program_data, "Qorvshrd"), planted);
  for (const auto& folder : {qorvshrd, qorvshrd / "VazuDuderUzaz", machine.payload()})
    EXPECT_TRUE(qorv::test::is_roots_private_folder(folder)) << folder;
  // symlink_status looks at the entry itself. A plain status would follow a link that is still
  // there and report the regular file behind it.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(machine.payload() / "manifest.xml")));
}

struct ManifestCase {
  std::string content;
  const wchar_t* incoming;
  // 261 stands for a manifest in which no usable version was found, 27 for a different version and
  // 28 for no upgrade.
  int answer;
};

// The version is read after the first "Qorv Ambit+ v" and compared by its first three parts,
// without regard to letter case, so 2.4.1187.0 matches 2.4.1187. "v2.4" has too few parts and
// gives 261. The last row passes its length of 24 because the text begins with a zero byte, which
// would otherwise make the string empty; nothing behind that byte is found.
const ManifestCase kManifests[] = {
    {"x Qorv Ambit+ v2.4.1187.0 y", L"2.4.1187", 28},
    {"x Qorv Ambit+ v2.4.1187.0 y", L"2.4.1188", 27},
    {"x Qorv Ambit+ v2.4.1187.0 y", L"2.4.1186", 27},
    {"Qorv Ambit+ v2.4.1187B.0", L"2.4.1187b", 28},
    {"Qorv Ambit+ v2.4", L"2.4.1187", 261},
    {"no marker 2.4.1187.0", L"2.4.1187", 261},
    {"Qorv Ambit+ v2.4.1187.0 Qorv Ambit+ v9.9.9.9", L"2.4.1187", 28},
    {"Qorv Ambit+ v2.4.1187.0", L"", 28},
    {std::string("\0Qorv Ambit+ v2.4.1187.0", 24), L"2.4.1187", 261},
};

TEST(AdobeUpgradeCheckTest, ManifestVersion) {
  for (const ManifestCase& c : kManifests) {
    SCOPED_TRACE(c.content);
    qorv::test::PluginMachine machine;
    // This creates the folders and an installed state, and the manifest is then replaced by the
    // text of the row.
    machine.install_adobe_extension("0");
    qorv::test::write_file(
        machine.linux_path(std::string(qorv::test::PluginMachine::kAdobeExtensionFolder) + "\\CSXS\\manifest.xml")
            .string(),
        c.content);
    CAdobePlugIn plugIn;
    EXPECT_EQ(plugIn.IsUpgradeNeeded(c.incoming), c.answer);
  }
  qorv::test::PluginMachine none;
  CAdobePlugIn plugIn;
  EXPECT_EQ(plugIn.IsUpgradeNeeded(L"1.0.0"), 28);
  // Without an installed extension there is nothing to copy, so the check must not leave a working
  // copy in the payload.
  EXPECT_FALSE(std::filesystem::exists(none.payload() / "manifest.xml"));
}

struct InfoLuaCase {
  std::string content;
  const wchar_t* incoming;
  int answer;
};

// The three fields must come in the order major, minor, build, each closed by a comma; otherwise
// the answer is 261. Text between "=" and the comma is taken as it is, so "major= 5" keeps its
// blank and differs from 5. Line breaks between the fields do no harm. The last row gives its
// length of 43 to keep the zero byte, which ends the search before VERSION.
const InfoLuaCase kInfoLua[] = {
    {"VERSION = { major=5, minor=2, build=17, }", L"5.2.17", 28},
    {"VERSION = { major=5, minor=2, build=17, }", L"5.2.18", 27},
    {"VERSION = { major=5, minor=2, build=17, }", L"5.2.16", 27},
    {"VERSION = { major= 5, minor=2, build=17, }", L"5.2.17", 27},
    {"VERSION = { major=5, build=17, minor=2, }", L"5.2.17", 261},
    {"VERSION = { major=5, minor=2, build=17 }", L"5.2.17", 261},
    {"VERSION = { major=5, minor=2, build=17, }", L"", 28},
    {"VERSION = {\r\n major=5,\r\n minor=2,\r\n build=17,\r\n }", L"5.2.17", 28},
    {std::string("x\0VERSION = { major=5, minor=2, build=17, }", 43), L"5.2.17", 261},
};

TEST(LightroomUpgradeCheckTest, InfoLuaVersion) {
  for (const InfoLuaCase& c : kInfoLua) {
    SCOPED_TRACE(c.content);
    qorv::test::PluginMachine machine;
    // Only module 2, the Classic CC folder, is installed, so the version must be found there while
    // the Classic folder is empty.
    machine.install_lightroom_module(2, "0", "0", "0");
    qorv::test::write_file(
        machine.linux_path(std::string(qorv::test::PluginMachine::kLightroomClassicCcModule) + "\\Info.lua").string(),
        c.content);
    CLightRoomPlugIn plugIn;
    EXPECT_EQ(plugIn.IsUpgradeNeeded(c.incoming), c.answer);
    // Any number is accepted: 7 is answered for the Classic CC folder, the only one filled here,
    // while 1 asks for the Classic folder and gets 0.
    EXPECT_EQ(plugIn.IsInstalledLightroomPlugin(7), 1);
    EXPECT_EQ(plugIn.IsInstalledLightroomPlugin(1), 0);
  }
  qorv::test::PluginMachine none;
  CLightRoomPlugIn plugIn;
  EXPECT_EQ(plugIn.IsUpgradeNeeded(L"5.2.17"), 28);
  // Removing a plug-in that is not there counts as success.
  EXPECT_EQ(plugIn.UnInstall(), 0);
}

TEST(IllustratorTest, UpgradePutsTheFileBackWhereItWas) {
  qorv::test::PluginMachine machine;
  for (int v : {2020, 2021, 2022, 2023}) machine.add_illustrator(v);
  // All four versions are present but only two have the plug-in file, so the test can tell "was
  // there before" from "could be put there".
  for (int v : {2020, 2023}) qorv::test::write_file(machine.illustrator_plugin_file(v).string(), "old");
  machine.install_adobe_extension("1.0.0");
  CAdobePlugIn plugIn;
  // The removal notes for each version whether it found a file. The notes live in this object, so
  // removal and reinstall have to use the same one.
  EXPECT_EQ(plugIn.UnInstall(), 0);
  EXPECT_EQ(plugIn.m_bPreviousIllustrator_2020, 1);
  EXPECT_EQ(plugIn.m_bPreviousIllustrator_2021, 0);
  EXPECT_EQ(plugIn.m_bPreviousIllustrator_2023, 1);
  for (int v : {2020, 2021, 2022, 2023}) EXPECT_FALSE(std::filesystem::exists(machine.illustrator_plugin_file(v)));
  // The reinstall follows the notes and not the versions present, so 2021 and 2022 stay without a
  // file although a copy would be possible.
  EXPECT_EQ(plugIn.Install(1), 0);
  EXPECT_TRUE(std::filesystem::exists(machine.illustrator_plugin_file(2020)));
  EXPECT_FALSE(std::filesystem::exists(machine.illustrator_plugin_file(2021)));
  EXPECT_FALSE(std::filesystem::exists(machine.illustrator_plugin_file(2022)));
  EXPECT_TRUE(std::filesystem::exists(machine.illustrator_plugin_file(2023)));
  // A version that the plug-in does not handle is passed over with success.
  EXPECT_EQ(plugIn.ProcessAIPFiles(2019), 0);
}

TEST(IllustratorTest, RefusedCopyForOneVersionFailsTheStep) {
  qorv::test::PluginMachine machine;
  for (int v : {2020, 2021, 2022}) machine.add_illustrator(v);
  // The 2021 target is a link into a folder that does not exist: no file is there, and none can
  // be written through it.
  std::filesystem::create_symlink("/nonexistent-qorv-folder/file.aip", machine.illustrator_plugin_file(2021));
  CAdobePlugIn plugIn;
  // The step reads the identifier that IsThisYou stored, so this call has to come first even
  // though its answer is not used. Upper case works too.
  plugIn.IsThisYou(L"5C018CEEB4979712");
  // One refused version makes the whole step answer 30, yet 2022 after it still gets its file.
  EXPECT_EQ(plugIn.CustomProcessingForAdobeApps(), 30);
  EXPECT_TRUE(std::filesystem::exists(machine.illustrator_plugin_file(2020)));
  EXPECT_TRUE(std::filesystem::exists(machine.illustrator_plugin_file(2022)));
}

// Keeps one file from being deleted, also for root, which ignores folder modes: the immutable
// attribute when running as root, a read-only folder otherwise. Undone on destruction.
class UndeletableFile {
 public:
  explicit UndeletableFile(std::filesystem::path file) : file_(std::move(file)) {
    if (::geteuid() == 0) {
      // chattr can be missing, and not every file system supports the attribute. Then held_ stays
      // false, and the caller has to ask held() and skip the test.
      held_ = qorv::test::have_program("chattr") &&
              qorv::test::run_command({"chattr", "+i", file_.string()}).exit_code == 0;
    } else {
      // On Linux the right to delete a file comes from its folder, so the folder loses its write
      // permission and the file's own mode is left alone.
      held_ = ::chmod(file_.parent_path().c_str(), 0555) == 0;
    }
  }
  ~UndeletableFile() { Release(); }
  // A copy would lift the protection when it is destroyed, while the original still reports the
  // file as held.
  UndeletableFile(const UndeletableFile&) = delete;
  UndeletableFile& operator=(const UndeletableFile&) = delete;
  bool held() const { return held_; }
  // Tests call this early to try the removal again. Clearing held_ makes the later call from the
  // destructor do nothing.
  void Release() {
    if (!held_) return;
    if (::geteuid() == 0) qorv::test::run_command({"chattr", "-i", file_.string()});
    else ::chmod(file_.parent_path().c_str(), 0755);
    held_ = false;
  }

 private:
  std::filesystem::path file_;
  bool held_ = false;
};

TEST(LightroomTest, RemovalFailureIsReported) {
  qorv::test::PluginMachine machine;
  machine.install_lightroom_module(1, "1", "0", "0");
  machine.install_lightroom_module(2, "1", "0", "0");
  // Declared after the machine, so it is destroyed first and the file can be deleted again by the
  // time the machine goes.
  UndeletableFile stuck(machine.linux_path(std::string(qorv::test::PluginMachine::kLightroomClassicModule) + "\\Info.lua"));
  if (!stuck.held()) GTEST_SKIP() << "no way to keep a file from being deleted here";
  CLightRoomPlugIn plugIn;
  // 11 reports the folder that could not be removed, although the other one was removed without
  // trouble.
  EXPECT_EQ(plugIn.UnInstall(), 11);
  // The Classic CC folder was still removed.
  EXPECT_FALSE(std::filesystem::exists(machine.linux_path(qorv::test::PluginMachine::kLightroomClassicCcModule)));
  stuck.Release();
  // The second attempt meets a folder that is already gone and one that is free now, and both
  // count as success.
  EXPECT_EQ(plugIn.UnInstall(), 0);
  EXPECT_EQ(plugIn.IsInstalled(), 0);
}

TEST(AdobeTest, RemovalFailureStopsBeforeTheIllustratorFiles) {
  qorv::test::PluginMachine machine;
  machine.install_adobe_extension("2.4.1187");
  machine.add_illustrator(2021);
  qorv::test::write_file(machine.illustrator_plugin_file(2021).string(), "aip");
  UndeletableFile stuck(
      machine.linux_path(std::string(qorv::test::PluginMachine::kAdobeExtensionFolder) + "\\CSXS\\manifest.xml"));
  if (!stuck.held()) GTEST_SKIP() << "no way to keep a file from being deleted here";
  CAdobePlugIn plugIn;
  // The extension is removed first, and its failure ends the removal with 11 before any
  // Illustrator file is touched.
  EXPECT_EQ(plugIn.UnInstall(), 11);
  EXPECT_TRUE(std::filesystem::exists(machine.illustrator_plugin_file(2021)));
  // The note is made only when the Illustrator step runs. As the file is still there, the repeated
  // removal below can find it and set the note to 1 for a later reinstall.
  EXPECT_EQ(plugIn.m_bPreviousIllustrator_2021, 0);
  stuck.Release();
  EXPECT_EQ(plugIn.UnInstall(), 0);
  EXPECT_FALSE(std::filesystem::exists(machine.illustrator_plugin_file(2021)));
  EXPECT_EQ(plugIn.m_bPreviousIllustrator_2021, 1);
}

TEST(UserLookupTest, SidOfThisUserAndServiceTest) {
  qorv::test::PluginMachine machine;
  CWordPlugIn plugIn;
  EXPECT_EQ(plugIn.IsRunningAsService(), 0);
  const std::wstring sid = plugIn.GetCurrentUserSid();
  // rfind with position 0 looks only at the start, so this tests that the SID begins with
  // "S-1-5-".
  EXPECT_EQ(sid.rfind(L"S-1-5-", 0), 0u);
  EXPECT_EQ(plugIn.m_strUserSid, sid);
  // An account that does not exist gives an empty SID, so callers have to check for that.
  EXPECT_EQ(plugIn.GetUserSidDirectly(L"nobody-of-this-name"), L"");
}

}  // namespace
}  // namespace plugin_test
