// The descriptors the layer holds for its callers at the edges of their flags: none of them reaches
// a program the process starts (a privileged process starts the installer and its helpers, which
// must not inherit a way into the product's data folder or a file it is writing).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "filesystem/no_follow.h"
#include "filesystem/private_folder.h"
#include "filesystem/read_stream.h"
#include "filesystem/temporary_file.h"
#include "fs_test_support.h"

namespace {

namespace fs = qorv::filesystem;
namespace stdfs = std::filesystem;
using qorv::fs_test::put;

// What a program started now holds open: `ls -l` of its own descriptors, each with what it names.
std::string descriptors_of_a_started_program() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execl("/bin/ls", "ls", "-l", "/proc/self/fd", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "ls failed";
}

class DescriptorEdges : public qorv::fs_test::OpenedFolderTest {};

// Runs `while_held` when `opened` holds something; whether it did.
template <typename Opened>
bool hold(const Opened& opened, const std::function<void()>& while_held) {
  if (!opened) return false;
  while_held();
  return true;
}

// Each opener that hands its caller something holding a descriptor (a folder, a file, a temporary,
// the temporary's stream, a file's read stream), held while a program is started: the program sees
// none of them.
TEST_F(DescriptorEdges, NothingTheLayerHoldsReachesAStartedProgram) {
  put(root.drive_c("d/existing"), "x");
  stdfs::create_directories(root.drive_c("d/inner"));
  const struct {
    const char* what;
    std::function<bool(std::function<void()> while_held)> hold;
  } openers[] = {
      {"open_folder_no_follow",
       [](const std::function<void()>& held) {
         std::error_code ec;
         const fs::folder_handle f = fs::open_folder_no_follow(fs::path("C:\\d\\inner"), ec);
         return hold(f, held);
       }},
      {"open_folder",
       [&](const std::function<void()>& held) {
         std::error_code ec;
         const fs::folder_handle f = d.open_folder("inner", ec);
         return hold(f, held);
       }},
      {"create_folder",
       [&](const std::function<void()>& held) {
         std::error_code ec;
         bool made = false;
         const fs::folder_handle f = d.create_folder("made", fs::perms(0755), made, ec);
         return hold(f, held);
       }},
      {"take_private_folder",
       [](const std::function<void()>& held) {
         std::error_code ec;
         bool made = false;
         std::string aside;
         const fs::folder_handle f = fs::take_private_folder(fs::path("C:\\d\\taken"), ".aside-", made, aside, ec);
         return hold(f, held);
       }},
      {"create_file",
       [&](const std::function<void()>& held) {
         std::error_code ec;
         const fs::file_handle f = d.create_file("new", fs::perms(0644), ec);
         return hold(f, held);
       }},
      {"open_file",
       [&](const std::function<void()>& held) {
         std::error_code ec;
         const fs::file_handle f = d.open_file("existing", ec);
         return hold(f, held);
       }},
      {"open_stream",
       [&](const std::function<void()>& held) {
         std::error_code ec;
         fs::read_stream stream;
         {
           const fs::file_handle f = d.open_file("existing", ec);
           if (!f || !f.open_stream(stream)) return false;
         }
         // The stream reads the file on its own once the handle is gone.
         std::string text;
         std::getline(stream, text);
         return hold(text == "x" ? &stream : nullptr, held);
       }},
      {"open_append",
       [&](const std::function<void()>& held) {
         std::error_code ec;
         const fs::file_handle f = d.open_append("journal", ec);
         return hold(f, held);
       }},
      {"temporary_file",
       [&](const std::function<void()>& held) {
         std::error_code ec;
         const fs::temporary_file t = fs::temporary_file::make(d, "target", fs::perms(0644), ec);
         return hold(t, held);
       }},
      {"temporary_file::stream",
       [&](const std::function<void()>& held) {
         std::error_code ec;
         fs::temporary_file t = fs::temporary_file::make(d, "target", fs::perms(0644), ec);
         return hold(t.stream(), held);
       }},
  };
  const std::string mark = root.path().string();
  for (const auto& opener : openers) {
    SCOPED_TRACE(opener.what);
    std::string seen;
    ASSERT_TRUE(opener.hold([&] { seen = descriptors_of_a_started_program(); }));
    ASSERT_NE(seen.find("/proc/"), std::string::npos) << seen;  // the listing's own descriptor: ls ran
    EXPECT_EQ(seen.find(mark), std::string::npos) << seen;
  }
}

}  // namespace
