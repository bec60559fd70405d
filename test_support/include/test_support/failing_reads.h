#pragma once
// Reads that fail as a failing disk's would, for one file of a test's own: include in exactly one
// source of a test program. It defines the program's `read`, which answers an I/O error for every
// read of the armed file (by inode) from `readable_bytes` on, and is the kernel's otherwise.
//
//   qorv::test::FailingReads failing(path, 64 << 10);  // armed for the object's life
//   ... the code under test copies `path` ...
//   EXPECT_GT(failing.failed(), 0);

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace qorv::test::failing_reads {
inline std::atomic<ino_t> inode{0};
inline std::atomic<off_t> readable{0};
inline std::atomic<int> failed{0};
}  // namespace qorv::test::failing_reads

extern "C" ssize_t read(int fd, void* buffer, size_t length) {
  namespace armed = qorv::test::failing_reads;
  const ino_t failing = armed::inode.load();
  struct stat st {};
  if (failing != 0 && ::fstat(fd, &st) == 0 && st.st_ino == failing && ::lseek(fd, 0, SEEK_CUR) >= armed::readable) {
    ++armed::failed;
    errno = EIO;
    return -1;
  }
  return ::syscall(SYS_read, fd, buffer, length);
}

namespace qorv::test {

class FailingReads {
 public:
  FailingReads(const std::string& path, off_t readable_bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    failing_reads::failed = 0;
    failing_reads::readable = readable_bytes;
    failing_reads::inode = st.st_ino;
  }
  ~FailingReads() { failing_reads::inode = 0; }
  FailingReads(const FailingReads&) = delete;
  FailingReads& operator=(const FailingReads&) = delete;
  // How many reads of the file failed so far.
  int failed() const { return failing_reads::failed.load(); }
};

}  // namespace qorv::test
