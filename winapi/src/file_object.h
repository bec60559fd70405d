#pragma once
// Open files of the handle table that know the folder they were opened in.

#include <unistd.h>

#include <cstdint>
#include <string>

#include "process_object.h"

namespace qorv::winapi::detail {

// An open file or folder, with the folder and name it was opened by, so that a rename moves the
// item that was opened and not whatever the name leads to later, and a file's signature
// ("<name>.p7s") is read from the folder the file was opened in.
class FileObject : public Stream {
 public:
  FileObject(int fd, int parent_fd, std::string name) : Stream(fd, ObjectKind::file), parent_fd_(parent_fd), name_(std::move(name)) {}
  ~FileObject() override {
    if (parent_fd_ >= 0) ::close(parent_fd_);
  }
  int parent_fd() const { return parent_fd_; }
  const std::string& name() const { return name_; }

 private:
  int parent_fd_;
  std::string name_;
};

// A program opened by open_program_file: judged on this open file for a start as `runner_uid`
// (-1: as this process's own user), and started only from it.
class ProgramFile : public FileObject {
 public:
  ProgramFile(int fd, int parent_fd, std::string name, std::string path, std::int64_t runner_uid)
      : FileObject(fd, parent_fd, std::move(name)), path_(std::move(path)), runner_uid_(runner_uid) {}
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

}  // namespace qorv::winapi::detail
