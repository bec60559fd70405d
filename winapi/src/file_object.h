#pragma once
// Open files of the handle table that know the folder they were opened in.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "descriptors/descriptor.h"
#include "process_object.h"

namespace qorv::winapi::detail {

// An open file or folder, with the folder and name it was opened by, so that a rename moves the
// item that was opened and not whatever the name leads to later, and a file's signature
// ("<name>.p7s") is read from the folder the file was opened in.
class FileObject : public Stream {
 public:
  FileObject(descriptors::descriptor fd, descriptors::descriptor parent_fd, std::string name)
      : Stream(std::move(fd), ObjectKind::file), parent_fd_(std::move(parent_fd)), name_(std::move(name)) {}
  int parent_fd() const { return parent_fd_.get(); }
  const std::string& name() const { return name_; }

 private:
  descriptors::descriptor parent_fd_;
  std::string name_;
};

// A program opened by open_program_file: judged on this open file for a start as `runner_uid`
// (-1: as this process's own user), and started only from it.
class ProgramFile : public FileObject {
 public:
  ProgramFile(descriptors::descriptor fd, descriptors::descriptor parent_fd, std::string name, std::string path,
              std::int64_t runner_uid)
      : FileObject(std::move(fd), std::move(parent_fd), std::move(name)), path_(std::move(path)), runner_uid_(runner_uid) {}
  // The Linux path it was opened by: only its name (argv[0], the image name), never opened again.
  const std::string& path() const { return path_; }
  std::int64_t runner_uid() const { return runner_uid_; }

 private:
  std::string path_;
  std::int64_t runner_uid_;
};

class Token;
// The uid a start with `token` (null: none) runs as: the token's user's where this process may
// switch to it (it runs as root and the user has a real uid of another), else -1 (this process's).
std::int64_t runner_uid_of(const Token* token);

// Where a judged start leads past its program, judged by the same walk for `runner_uid`.
//
// The PATH a judged start gets: the full folders of `path_variable` that the walk accepts, in
// their order, else those of the system's own list ("/usr/local/sbin" to "/bin") that it accepts:
// a program the start runs by name is looked for only where no other user may put one.
std::string accepted_path(const std::string& path_variable, std::int64_t runner_uid);

// The interpreter of the "#!" script open as `script_fd`: the full path its first line names,
// opened by the walk (a binary program, never another script), or for "/usr/bin/env NAME" the
// program NAME in the first folder of `path_variable` that has it, walked the same way. `fd` is
// started in place of the script, `leading` the arguments before the script's /dev/fd name (the
// interpreter as written and its one argument, as the kernel reads the line; NAME alone for env).
// ERROR_SUCCESS, else the error with the reason in `why`: ERROR_BAD_EXE_FORMAT for a first line
// that names none this way (none the kernel finds in the first 256 bytes, a relative path, env
// with no word, an option, a setting or more than one word),
// ERROR_FILE_NOT_FOUND when NAME is in none of the folders, the walk's own errors otherwise.
struct ScriptStart {
  descriptors::descriptor fd;
  std::vector<std::string> leading;
};
// What the kernel and the loader read of the ELF program open as `program_fd` before any of its
// code runs, each name as written: the loader the kernel opens (the first PT_INTERP), the folders
// the loader searches first for libraries (DT_RUNPATH, DT_RPATH) and the libraries it is told to
// open (DT_NEEDED, DT_AUDIT, DT_DEPAUDIT, DT_FILTER, DT_AUXILIARY), the dynamic section and its
// names read where they are loaded. ERROR_SUCCESS (`elf` false for a file that is no ELF program),
// or ERROR_BAD_EXE_FORMAT with the reason in `why` for a header the kernel would not start (a
// table entry of another size than its own, no entry, a loader name out of 2 to 4096 bytes or
// with no NUL at its end) or whose names cannot be read.
struct ProgramLeads {
  bool elf = false;
  std::string loader;
  std::vector<std::string> runpath;
  std::vector<std::string> rpath;
  std::vector<std::string> libraries;
};
DWORD read_program_leads(int program_fd, ProgramLeads& leads, std::string& why);

// The ELF program open as `program_fd` judged by what it leads to, by the walk for `runner_uid`:
// its loader a full path the walk opens; each library folder, $ORIGIN put in (the folder of the
// opened file), a full path to a folder no other user may add entries to (or a missing one only
// such users could make); a library named with a slash a file the walk opens. ERROR_SUCCESS for a
// file that is no ELF program, else the first refusal: ERROR_BAD_EXE_FORMAT for a name that is no
// full path (or one with another of the loader's $ names), the walk's error otherwise.
DWORD judge_binary(int program_fd, std::int64_t runner_uid, std::string& why);

// judge_binary for a program binary; for a "#!" script its interpreter (open_interpreter, env's
// NAME looked up in the system's own folders) and then that interpreter.
DWORD judge_leads(int program_fd, std::int64_t runner_uid, std::string& why);

// The program binary at the Linux path `linux_path` opened by the walk and judged by judge_leads
// for this process's user, for a program started by its path: only root or this user can have put
// what stands there, or what it leads to. ERROR_SUCCESS, else the error with the reason in `why`.
DWORD judge_program(const std::string& linux_path, std::string& why);

DWORD open_interpreter(int script_fd, std::int64_t runner_uid, const std::string& path_variable, ScriptStart& start,
                       std::string& why);

}  // namespace qorv::winapi::detail
