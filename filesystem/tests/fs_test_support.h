#pragma once
// Helpers of the file-system layer's tests: a machine root with Linux-side access, a snapshot of a
// tree (types, modes, link targets, contents) to show that a failed call changed nothing, and a
// child process that drops root so that permission errors can be shown while tests run as root.

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/no_follow.h"
#include "test_support/temp_machine_root.h"

namespace qorv::fs_test {

namespace stdfs = std::filesystem;

// Writes `data` to `p`, its missing folders made 0755; the file gets `mode`, else 0644, whatever
// the umask.
inline void put(const stdfs::path& p, const std::string& data, stdfs::perms mode = stdfs::perms::none) {
  qorv::test::create_folders(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  stdfs::permissions(p, mode != stdfs::perms::none ? mode : stdfs::perms(0644));
}

inline std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every item below `root` (and root itself): type, mode, link target or content.
inline std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  auto describe = [](const stdfs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string("missing");
    std::string d = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) d += " -> " + stdfs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode)) d += " = " + slurp(p);
    return d;
  };
  out["."] = describe(root);
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(root, ec))) return out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    out[stdfs::relative(it->path(), root).string()] = describe(it->path());
  }
  return out;
}

// Runs `body` in a child process as the unprivileged user nobody (65534) and returns its exit
// code, or -1 when the child could not drop its rights. Without root there are no rights to drop
// (and nobody's files cannot be made), so -1 too: `body` must not run as a user it was not meant for.
inline int run_unprivileged(const std::function<int()>& body) {
  if (::geteuid() != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

// A system call a traced child is about to make (run_traced): its number and arguments, and the
// text an argument points to in the child's memory.
struct traced_call {
  pid_t pid = 0;
  long nr = 0;
  std::array<std::uint64_t, 6> args{};
  std::string text(int arg) const {
    char buffer[256] = {};
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return {};
    const ssize_t got = ::pread(mem, buffer, sizeof(buffer) - 1, static_cast<off_t>(args[arg]));
    ::close(mem);
    return got > 0 ? std::string(buffer) : std::string();
  }
};

// Runs `body` in a forked child stopped at the entry of each of its system calls, where
// `at_entry` is called (the child waits meanwhile: what it does there happens exactly between
// two of the child's calls). The child's exit code; -2 when it died otherwise; -1 when this
// machine refuses tracing.
inline int run_traced(const std::function<int()>& body, const std::function<void(const traced_call&)>& at_entry) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(255);
    ::raise(SIGSTOP);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 255) return -1;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int pass_signal = 0;
  while (::ptrace(PTRACE_SYSCALL, pid, nullptr, pass_signal) == 0) {
    pass_signal = 0;
    if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass_signal = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY)
      continue;
    traced_call call;
    call.pid = pid;
    call.nr = static_cast<long>(info.entry.nr);
    for (int i = 0; i < 6; ++i) call.args[i] = info.entry.args[i];
    at_entry(call);
  }
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Opens the folders from `dir` up to the temporary folder for others to pass through, so that an
// unprivileged child reaches a temporary machine root.
inline void open_for_others(stdfs::path dir) {
  const stdfs::path top = stdfs::temp_directory_path();
  for (; dir.string().size() > top.string().size() && dir.string().rfind(top.string(), 0) == 0;
       dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) ::chmod(dir.c_str(), (st.st_mode & 07777) | 0055);
  }
}

// The fixture of the layer's tests: a machine root of the test's own, with ProgramData as the
// stand-in makes it (sticky, open to all) and "outside", a folder off the drives holding
// victim.txt, where the links a test plants lead; a call that follows one changes it.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override { put(outside / "victim.txt", "victim"); }
  // The names in ProgramData that "Product" was moved aside to.
  std::vector<std::string> moved_aside() const {
    std::vector<std::string> found;
    for (const auto& e : stdfs::directory_iterator(program_data))
      if (e.path().filename().string().rfind("Product.untrusted-", 0) == 0) found.push_back(e.path().filename());
    return found;
  }
  qorv::test::TempMachineRoot root;
  const stdfs::path outside = root.path() / "outside";
  const stdfs::path program_data = root.drive_c("ProgramData");
  // The product's folder, C:\ProgramData\Product.
  const stdfs::path folder = root.drive_c("ProgramData/Product");
};

// MachineTest with the folder C:\d made and opened as `d`.
class OpenedFolderTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    qorv::test::create_folders(root.drive_c("d"));
    std::error_code ec;
    d = filesystem::open_folder_no_follow(filesystem::path("C:\\d"), ec);
    ASSERT_TRUE(d) << ec.message();
  }
  // The names in `d`.
  std::set<std::string> names() const {
    std::error_code ec;
    const auto all = d.names(ec);
    return {all.begin(), all.end()};
  }
  filesystem::folder_handle d;
};

}  // namespace qorv::fs_test
