// Where a judged start of a "#!" script leads: its interpreter, or the program env would look up,
// is opened by the same walk as the script and started from that opened file; the PATH it gets
// holds only folders the walk accepts. With a real second user planting her programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_object.h"
#include "test_support/command.h"
#include "test_support/second_user.h"
#include "test_support/temp_machine_root.h"
#include "winapi/program_file.h"

namespace script_interpreter {

namespace fs = std::filesystem;
using qorv::winapi::create_process_from_file;
using qorv::winapi::open_program_file;

constexpr fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;

std::wstring windows(const fs::path& linux_path) { return L"Z:" + linux_path.wstring(); }

// Starts the script `program` (judged for this process's user) with `arguments` and the
// environment PATH `path`: its exit code, or 0xDEAD0000 with the error when refused.
// With `output`, the started program's standard output goes to that file; `more` are further
// entries of the environment given.
DWORD start_script(const fs::path& program, const std::string& arguments, const std::string& path,
                   bool own_environment = false, const fs::path& output = {},
                   const std::vector<std::string>& more = {}) {
  HANDLE image = open_program_file(windows(program), nullptr);
  if (image == INVALID_HANDLE_VALUE) return 0xDEAD0000 | GetLastError();
  std::string block;
  for (const std::string& entry : more) block += entry + '\0';
  block += "PATH=" + path;
  block.push_back('\0');
  block += "LANG=C";
  block.push_back('\0');
  block.push_back('\0');
  std::wstring line = L"script " + fs::path(arguments).wstring();
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  HANDLE out = INVALID_HANDLE_VALUE;
  if (!output.empty()) {
    out = CreateFileW(windows(output).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
  }
  PROCESS_INFORMATION pi{};
  DWORD code = 0;
  if (!create_process_from_file(image, nullptr, line.data(), output.empty() ? FALSE : TRUE, 0,
                                own_environment ? nullptr : block.data(), nullptr, &si, &pi)) {
    code = 0xDEAD0000 | GetLastError();
  } else {
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  CloseHandle(image);
  return code;
}

// `text` with each `name` in it, and each "/dev/fd/N", written as "SCRIPT".
std::string named_script(std::string text, const std::string& name) {
  for (std::size_t at; !name.empty() && (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), "SCRIPT");
  for (std::size_t at; (at = text.find("/dev/fd/")) != std::string::npos;) {
    std::size_t end = at + 8;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text.replace(at, end - at, "SCRIPT");
  }
  return text;
}

class ScriptInterpreter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qorv::test::can_run_as_second_user()) GTEST_SKIP() << "needs root for a second user";
    ours_ = root_.path() / "ours";
    marks_ = root_.path() / "marks";
    public_ = root_.path() / "public";
    hers_ = public_ / "hers";
    for (const fs::path& folder : {ours_, marks_, public_}) {
      fs::create_directories(folder);
      fs::permissions(folder, kOpen);
    }
    fs::permissions(marks_, fs::perms::all);
    // A folder every user may make entries in, as ProgramData: hers is made there by her.
    fs::permissions(public_, fs::perms::all | fs::perms::sticky_bit);
    qorv::test::let_second_user_reach(root_.path(), public_);
    // Her programs: "touch" that makes a folder (mkdir), so a mark tells whose program made it,
    // and "hertouch" (a touch) named nowhere else.
    const int planted = qorv::test::run_as_second_user([&] {
      std::error_code ec;
      fs::create_directory(hers_, ec);
      fs::copy_file("/usr/bin/mkdir", hers_ / "touch", ec);
      fs::copy_file("/usr/bin/touch", hers_ / "hertouch", ec);
      fs::permissions(hers_, kOpen, ec);
      fs::permissions(hers_ / "touch", kOpen, ec);
      fs::permissions(hers_ / "hertouch", kOpen, ec);
      return ec ? 1 : 0;
    });
    ASSERT_EQ(planted, 0);
    // A program of hers that root's folder holds (given to her): the walk refuses it there.
    fs::copy_file("/usr/bin/mkdir", ours_ / "herowned");
    fs::permissions(ours_ / "herowned", kOpen);
    ASSERT_EQ(::chown((ours_ / "herowned").c_str(), qorv::test::second_user_uid(), qorv::test::second_user_gid()), 0);
  }

  // A script of root's in root's folder.
  fs::path script(const std::string& name, const std::string& text) const {
    const fs::path path = ours_ / name;
    qorv::test::write_file(path.string(), text);
    fs::permissions(path, kOpen);
    return path;
  }

  qorv::test::TempMachineRoot root_;
  fs::path ours_, marks_, public_, hers_;
};

// Each way a script's first line could lead to her program: refused before anything runs, or
// led to root's own program; her program never runs as root.
TEST_F(ScriptInterpreter, HerProgramIsNeverWhereAStartLeads) {
  ASSERT_EQ(::symlink((hers_ / "touch").c_str(), (ours_ / "link-to-hers").c_str()), 0);
  const std::string her_path = hers_.string() + ":" + ours_.string() + ":/usr/bin:/bin";
  struct Case {
    const char* name;
    std::string first_line;
    DWORD expected;  // the exit code, or 0xDEAD0000 | the error of a refused start
    bool file_made;  // root's touch made the mark (a file)
  };
  const Case cases[] = {
      {"her interpreter", "#!" + (hers_ / "touch").string(), 0xDEAD0000 | ERROR_ACCESS_DENIED, false},
      {"root's link to hers", "#!" + (ours_ / "link-to-hers").string(), 0xDEAD0000 | ERROR_ACCESS_DENIED, false},
      {"env, a name only she has", "#!/usr/bin/env hertouch", 0xDEAD0000 | ERROR_FILE_NOT_FOUND, false},
      {"env, her folder first", "#!/usr/bin/env touch", 0, true},
      {"env, her program in root's folder", "#!/usr/bin/env herowned", 0xDEAD0000 | ERROR_ACCESS_DENIED, false},
      {"env with an option", "#!/usr/bin/env -S touch", 0xDEAD0000 | ERROR_BAD_EXE_FORMAT, false},
      {"env, two words", "#!/usr/bin/env touch -c", 0xDEAD0000 | ERROR_BAD_EXE_FORMAT, false},
      {"relative interpreter", "#!usr/bin/touch", 0xDEAD0000 | ERROR_BAD_EXE_FORMAT, false},
      {"root's touch", "#!/usr/bin/touch", 0, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mark = marks_ / ("mark-" + std::to_string(index++));
    const fs::path program = script("script-" + std::to_string(index), c.first_line + "\n");
    EXPECT_EQ(start_script(program, mark.string(), her_path), c.expected);
    EXPECT_FALSE(fs::is_directory(mark)) << "her program ran as root";
    EXPECT_EQ(fs::is_regular_file(mark), c.file_made);
  }
}

// An interpreter that is itself a script would have the kernel open its own interpreter by path:
// refused, as is a script the kernel would not start. A script run by root's shell gets a PATH of the folders the walk accepts only.
TEST_F(ScriptInterpreter, AScriptInterpreterIsRefusedAndThePathHoldsOnlyAcceptedFolders) {
  // A script without an execute bit starts no more than the kernel would start it.
  const fs::path unrunnable = script("unrunnable", "#!/bin/sh\ntouch '" + (marks_ / "unrunnable").string() + "'\n");
  fs::permissions(unrunnable, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(start_script(unrunnable, "", "/usr/bin:/bin"), 0xDEAD0000 | ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(marks_ / "unrunnable"));

  const fs::path wrapper = script("wrapper", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
  const fs::path nested = script("nested", "#!" + wrapper.string() + "\ntouch '" + (marks_ / "nested").string() + "'\n");
  EXPECT_EQ(start_script(nested, "", "/usr/bin:/bin"), 0xDEAD0000 | ERROR_BAD_EXE_FORMAT);
  EXPECT_FALSE(fs::exists(marks_ / "nested"));

  // Every PATH entry the started shell was given, and a variable of the starting process's own.
  const fs::path shown = marks_ / "path";
  const fs::path program =
      script("show-path", "#!/usr/bin/env sh\nprintf %s \"$PATH\" > '" + shown.string() + "'\ntr '\\0' '\\n' < /proc/$$/environ | grep -e '^PATH=' -e '^QORV_START_MARK=' > '" + shown.string() + ".all'\n");
  EXPECT_EQ(start_script(program, "", hers_.string() + ":relative::/usr/bin:" + public_.string() + ":/bin"), 0u);
  EXPECT_EQ(qorv::test::read_file(shown.string()), "/usr/bin:/bin");
  EXPECT_EQ(qorv::test::read_file(shown.string() + ".all"), "PATH=/usr/bin:/bin\n");
  // An accepted first folder is kept, as the rest.
  EXPECT_EQ(start_script(program, "", ours_.string() + ":/usr/bin:/bin"), 0u);
  EXPECT_EQ(qorv::test::read_file(shown.string()), ours_.string() + ":/usr/bin:/bin");
  // No environment given: this process's own, its PATH judged the same way.
  const std::string own_path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("QORV_START_MARK", "kept", 1);
  ::setenv("PATH", (hers_.string() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_EQ(start_script(program, "", "", true), 0u);
  ::setenv("PATH", own_path.c_str(), 1);
  ::unsetenv("QORV_START_MARK");
  EXPECT_EQ(qorv::test::read_file(shown.string() + ".all"), "PATH=/usr/bin:/bin\nQORV_START_MARK=kept\n");
  // Nothing accepted given: the system's own folders the walk accepts.
  EXPECT_EQ(start_script(program, "", hers_.string()), 0u);
  const std::string system_path = qorv::test::read_file(shown.string());
  EXPECT_NE(system_path.find("/usr/bin"), std::string::npos) << system_path;
  EXPECT_EQ(system_path.find(hers_.string()), std::string::npos) << system_path;
}

// Each first line as the kernel reads it: the kernel's start of the script by its path and the
// judged start of what it leads to run the same interpreter with the same arguments (printf shows
// them, the script's name written SCRIPT); a line that leads to no one program is refused before
// anything runs.
TEST_F(ScriptInterpreter, AFirstLineIsReadAsTheKernelReadsIt) {
  // A program named "-" where env would find one: env given "-" starts no program of that name.
  fs::copy_file("/usr/bin/touch", ours_ / "-");
  fs::permissions(ours_ / "-", kOpen);
  const std::string path = ours_.string() + ":/usr/bin:/bin";
  constexpr DWORD kBad = 0xDEAD0000 | ERROR_BAD_EXE_FORMAT;
  struct Case {
    const char* name;
    std::string text;
    DWORD refused;     // 0: started, else 0xDEAD0000 | the error
    bool kernel_runs;  // the kernel's own start is the oracle (never one that would start itself again)
  };
  const Case cases[] = {
      {"name and argument", "#!/usr/bin/printf [%s]\n", 0, true},
      {"blanks around and inside", "#! \t/usr/bin/printf \t <%s>  | \t \n", 0, true},
      {"no newline before the file's end", "#!/usr/bin/printf", 0, true},
      {"a NUL ends the name: no argument", std::string("#!/usr/bin/printf\0[%s] \n", 24), 0, true},
      {"a NUL ends the argument", std::string("#!/usr/bin/printf [%s]\0junk\n", 28), 0, true},
      {"a line past the kernel's 255 bytes", "#!/usr/bin/printf <%s>" + std::string(300, 'x') + "\n", 0, true},
      {"env and one name", "#!/usr/bin/env printf\n", 0, true},
      {"env and no name", "#!/usr/bin/env\n", kBad, false},
      {"env and blanks only", "#!/usr/bin/env \t \n", kBad, false},
      {"env and -", "#!/usr/bin/env -\n", kBad, false},
      {"env and an option", "#!/usr/bin/env -S printf [%s]\n", kBad, true},
      {"env and a setting", "#!/usr/bin/env A=1 printf\n", kBad, true},
      {"no name", "#!  \t\n", kBad, false},
      {"a name the kernel may have cut short", "#!/" + std::string(300, 'p'), kBad, false},
      {"blanks only, past the kernel's 255 bytes", "#!" + std::string(300, ' '), kBad, false},
  };
  // The one argument each start is given: a file "-" (a touch) would make.
  const fs::path argument = marks_ / "argument";
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = script("line-" + std::to_string(index++), c.text);
    const fs::path shown = marks_ / ("shown-" + std::to_string(index));
    EXPECT_EQ(start_script(program, argument.string(), path, false, shown), c.refused);
    EXPECT_FALSE(fs::exists(argument)) << "\"-\" ran";
    if (c.refused != 0) {
      EXPECT_EQ(qorv::test::read_file(shown.string()), "") << "something ran";
      continue;
    }
    const std::string judged = named_script(qorv::test::read_file(shown.string()), "");
    EXPECT_NE(judged, "");
    if (!c.kernel_runs) continue;
    const auto kernel = qorv::test::run_command({program.string(), argument.string()});
    EXPECT_EQ(judged, named_script(kernel.out, program.string()));
  }
}

// A judged start passes on no variable that has the loader or the C library load code from
// elsewhere, from the environment given or from this process's own.
TEST_F(ScriptInterpreter, AJudgedStartPassesNoLoaderVariable) {
  const fs::path shown = marks_ / "environment";
  const fs::path program =
      script("show-environment", "#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ | grep -e '^LD_' -e '^GCONV' -e '^KEPT' > '" +
                                     shown.string() + "'\nexit 0\n");
  const std::vector<std::string> given = {"LD_LIBRARY_PATH=" + hers_.string(), "LD_PRELOAD=" + (hers_ / "x.so").string(),
                                          "GCONV_PATH=" + hers_.string(), "KEPT=1"};
  EXPECT_EQ(start_script(program, "", "/usr/bin:/bin", false, {}, given), 0u);
  EXPECT_EQ(qorv::test::read_file(shown.string()), "KEPT=1\n");
  ::setenv("LD_LIBRARY_PATH", hers_.c_str(), 1);
  EXPECT_EQ(start_script(program, "", "", true), 0u);
  ::unsetenv("LD_LIBRARY_PATH");
  EXPECT_EQ(qorv::test::read_file(shown.string()), "");
}

// A copy of `program` (an ELF program of this machine) whose loader is `loader`: the new name is
// put at the file's end and the PT_INTERP entry pointed at it. False when it has no such entry.
bool with_loader(const fs::path& program, const fs::path& copy, const std::string& loader) {
  std::string bytes = qorv::test::read_file(program.string());
  if (bytes.size() < 64 || bytes.compare(0, 4, "\x7f" "ELF") != 0 || bytes[4] != 2) return false;
  const auto get = [&](std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  const auto put = [&](std::size_t at, int size, std::uint64_t value) {
    for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  const std::uint64_t table = get(32, 8), entry_size = get(54, 2), entries = get(56, 2);
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::size_t entry = table + i * entry_size;
    if (get(entry, 4) != 3) continue;
    put(entry + 8, 8, bytes.size());
    put(entry + 32, 8, loader.size() + 1);
    bytes += loader;
    bytes.push_back('\0');
    qorv::test::write_file(copy.string(), bytes);
    fs::permissions(copy, kOpen);
    return true;
  }
  return false;
}

// The loader a program binary names is opened by the kernel by its path: one in her folder (a copy
// of the real one, which would run the program as root under her control) refuses the start.
TEST_F(ScriptInterpreter, AProgramWhoseLoaderIsHersIsRefused) {
  const fs::path real_loader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(real_loader)) GTEST_SKIP() << "no x86-64 loader here";
  const fs::path her_loader = hers_ / "ld.so";
  ASSERT_EQ(qorv::test::run_as_second_user([&] {
              std::error_code ec;
              fs::copy_file(real_loader, her_loader, ec);
              fs::permissions(her_loader, kOpen, ec);
              return ec ? 1 : 0;
            }),
            0);
  const fs::path touch = ours_ / "touch";
  ASSERT_TRUE(with_loader("/usr/bin/touch", touch, her_loader.string()));
  const fs::path mark = marks_ / "made";
  EXPECT_EQ(start_script(touch, mark.string(), "/usr/bin:/bin"), 0xDEAD0000 | ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(mark)) << "her loader ran the program as root";
  // The same program with root's loader starts.
  ASSERT_TRUE(with_loader("/usr/bin/touch", touch, real_loader.string()));
  EXPECT_EQ(start_script(touch, mark.string(), "/usr/bin:/bin"), 0u);
  EXPECT_TRUE(fs::exists(mark));
}

// A program started by its path (the proxy scripts' evaluator) is judged the same way before it is
// started: where it lies and the loader it names.
TEST_F(ScriptInterpreter, AProgramStartedByPathIsJudgedWithItsLoader) {
  const fs::path real_loader = "/lib64/ld-linux-x86-64.so.2";
  std::string why;
  EXPECT_EQ(qorv::winapi::detail::judge_program("/usr/bin/touch", why), ERROR_SUCCESS) << why;
  EXPECT_EQ(qorv::winapi::detail::judge_program((hers_ / "hertouch").string(), why), ERROR_ACCESS_DENIED);
  EXPECT_NE(why.find("another user"), std::string::npos) << why;
  if (!fs::exists(real_loader)) return;
  const fs::path her_loader = hers_ / "ld.so";
  ASSERT_EQ(qorv::test::run_as_second_user([&] {
              std::error_code ec;
              fs::copy_file(real_loader, her_loader, ec);
              return ec ? 1 : 0;
            }),
            0);
  ASSERT_TRUE(with_loader("/usr/bin/touch", ours_ / "touch", her_loader.string()));
  EXPECT_EQ(qorv::winapi::detail::judge_program((ours_ / "touch").string(), why), ERROR_ACCESS_DENIED);
}

// Where a link's target may lie when the link is made: a program, or a place for one not there yet,
// that only root could have put there, and that leads to nothing of hers when started.
TEST_F(ScriptInterpreter, APlaceForAProgramIsJudgedWhetherOrNotItIsThere) {
  struct Case {
    const char* name;
    fs::path path;
    DWORD error;  // 0: accepted
  };
  const Case cases[] = {
      {"root's program", "/usr/bin/touch", 0},
      {"missing in root's folder", ours_ / "later.exe", 0},
      {"missing folder in root's folder", ours_ / "later" / "tool.exe", 0},
      {"hers", hers_ / "touch", ERROR_ACCESS_DENIED},
      {"missing in her folder", hers_ / "later.exe", ERROR_ACCESS_DENIED},
      {"missing where anyone may add it", public_ / "later.exe", ERROR_ACCESS_DENIED},
      {"hers in root's folder", ours_ / "herowned", ERROR_ACCESS_DENIED},
      {"root's, leading to her interpreter", script("to-hers", "#!" + (hers_ / "touch").string() + "\n"), ERROR_ACCESS_DENIED},
      {"root's, leading to root's interpreter", script("to-root", "#!/bin/sh\n"), 0},
      {"root's, a '#' and no '!'", script("hash", "#" + (hers_ / "touch").string() + "\n"), 0},
      {"root's, no '#' and a '!'", script("bang", "x!" + (hers_ / "touch").string() + "\n"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const BOOL accepted = qorv::winapi::judge_program_place(windows(c.path), &why);
    EXPECT_EQ(accepted != FALSE, c.error == 0) << why;
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_FALSE(qorv::winapi::judge_program_place(L"relative\\tool.exe"));
}

}  // namespace script_interpreter
