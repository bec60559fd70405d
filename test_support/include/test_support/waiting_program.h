#pragma once
// A program started as some machine root's, or as no root's, that runs until the test ends: it
// waits on its standard input, a pipe whose writing end only this object holds, so it ends with the
// test whatever ends the test. For tests of what a process look-up sees; the program is a "#!"
// script such as "#!/bin/sh\nread line\n" (write_waiting_script).
//
//   qorv::test::WaitingProgram other(other_root / "drive_c/Windows/explorer.exe", other_root.string());
//   ASSERT_TRUE(other.wait_until_named("explorer.exe"));
//   ... this root's look-up by name finds none

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qorv::test {

// Writes `path` (its folders made as create_folders does) as a script that waits on its standard
// input, mode 0755.
void write_waiting_script(const std::filesystem::path& path);

class WaitingProgram {
 public:
  // Starts `program` with QORV_MACHINE_ROOT=`root` (none at all when empty) in the working folder
  // `folder` (this process's when empty); as the second user (second_user.h) when `other_user`.
  // pid() is -1 when it could not be started.
  explicit WaitingProgram(const std::filesystem::path& program, const std::string& root = {},
                          const std::filesystem::path& folder = {}, bool other_user = false);
  // Kills and reaps it.
  ~WaitingProgram();
  WaitingProgram(const WaitingProgram&) = delete;
  WaitingProgram& operator=(const WaitingProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Until the kernel names it `name` (it runs that script now); false only for a hung start.
  bool wait_until_named(const std::string& name) const;
  // Ends it and leaves it unreaped: an ended process that still shows in the process table.
  bool end_unreaped();
  // Waits until something else ends it, and reaps it: its wait status (-1 when there is none to reap).
  int reap();

 private:
  pid_t pid_ = -1;
  int writer_ = -1;
};

}  // namespace qorv::test
