// Named pipes over Unix sockets and the peer-process queries.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <filesystem>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "test_support/unix_socket_server.h"
#include "winapi/path_mapping.h"

namespace {

// Each row must fail with its own code. CREATE_NEW on \\.\pipe\x gives the parameter error
// although nothing serves x either, so a bad disposition outranks a missing server.
TEST(NamedPipe, OpenErrors) {
  qorv::test::TempMachineRoot root;
  struct Row {
    const char* path;
    DWORD creation;
    DWORD error;
  } rows[] = {
      {"\\\\.\\pipe\\nobody", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"\\\\.\\pipe\\", OPEN_EXISTING, ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\x", CREATE_NEW, ERROR_INVALID_PARAMETER},
      {"\\\\.\\mailslot\\x", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& row : rows) {
    // Clears the code of the previous row, so a call that fails without setting one shows up as 0
    // here.
    SetLastError(0);
    EXPECT_EQ(CreateFileA(row.path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, row.creation, 0, nullptr),
              INVALID_HANDLE_VALUE)
        << row.path;
    EXPECT_EQ(GetLastError(), row.error) << row.path;
  }
  EXPECT_FALSE(WaitNamedPipeA("\\\\.\\pipe\\nobody", NMPWAIT_USE_DEFAULT_WAIT));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(NamedPipe, PeerOfAConnectedPipeIsTheListeningProcess) {
  qorv::test::TempMachineRoot root;
  // The server has to listen before the open below. It listens on "peer" while the client asks for
  // "//./PIPE/Peer", so the open succeeds only if slashes and letter case are folded.
  qorv::test::UnixSocketServer server(qorv::winapi::pipe_socket_path("peer"));
  HANDLE pipe = CreateFileA("//./PIPE/Peer", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  // The open above has already returned on this same thread, so connecting cannot depend on the
  // server having accepted.
  int fd = server.accept(qorv::test::hung_ms());
  ASSERT_GE(fd, 0);
  ULONG server_pid = 0, client_pid = 0;
  EXPECT_TRUE(GetNamedPipeServerProcessId(pipe, &server_pid));
  EXPECT_TRUE(GetNamedPipeClientProcessId(pipe, &client_pid));
  // Both ends of the connection live in this test process, so both queries answer its own pid.
  EXPECT_EQ(server_pid, static_cast<ULONG>(::getpid()));
  EXPECT_EQ(client_pid, static_cast<ULONG>(::getpid()));
  // Bytes go through the handle like through the platform's pipe.
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(pipe, "ping", 4, &written, nullptr));
  char buffer[4];
  EXPECT_TRUE(qorv::test::read_exact(fd, buffer, 4, qorv::test::hung_ms()));
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_GE(qorv::winapi::pipe_descriptor(pipe), 0);
  EXPECT_TRUE(CloseHandle(pipe));
  // Closing the handle has to close the client's socket, which the server's end sees as end of
  // stream; fd itself still belongs to the test.
  EXPECT_TRUE(qorv::test::wait_closed(fd, qorv::test::hung_ms()));
  EXPECT_FALSE(GetNamedPipeServerProcessId(pipe, &server_pid));
  ::close(fd);
}

// A server that cannot take the call answers at once with the platform's error: a socket file its
// server left behind (bound, never listened on) is no pipe; a server whose one waiting place is
// taken by a caller it has not accepted yet is busy.
TEST(NamedPipe, ConnectionsAServerCannotTakeFailAtOnce) {
  qorv::test::TempMachineRoot root;
  // Closing a bound Unix socket does not remove its file, so the name "gone" still exists but
  // nothing answers there.
  const int left = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(left, 0);
  ASSERT_EQ(qorv::winapi::bind_socket_file(left, qorv::winapi::pipe_socket_path("gone")), 0);
  ::close(left);
  // With a backlog of 0 Linux still queues one connection, which the open below takes and the test
  // never accepts. It must come before the loop, or "full" would have room.
  qorv::test::UnixSocketServer server(qorv::winapi::pipe_socket_path("full"), 0);
  HANDLE waiting = CreateFileA("\\\\.\\pipe\\full", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(waiting, INVALID_HANDLE_VALUE);
  const struct {
    const char* path;
    DWORD error;
  } refused[] = {{"\\\\.\\pipe\\gone", ERROR_FILE_NOT_FOUND}, {"\\\\.\\pipe\\full", ERROR_PIPE_BUSY}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(CreateFileA(r.path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), r.error);
  }
  EXPECT_TRUE(CloseHandle(waiting));
}

// A socket address holds 107 bytes of path; a user's machine root may be much longer (spaces and
// letters of any script included), and its pipes work all the same.
TEST(NamedPipe, RootLongerThanASocketAddressHolds) {
  qorv::test::TempDir base;
  std::filesystem::path root = base.path();
  // Each folder name is 102 bytes in UTF-8 (22 for the words, 80 for the x's), so with slashes the
  // three add 309 bytes, far past 107, while each stays under the usual 255-byte limit for one
  // name.
  for (int i = 0; i < 3; ++i) root /= "Ærøskøbing maskine " + std::string(80, 'x');
  const char* old_root = std::getenv("QORV_MACHINE_ROOT");
  // Copied before setenv, which may invalidate the text getenv points to; afterwards old_root
  // serves only as a null test.
  const std::string saved_root = old_root ? old_root : "";
  setenv("QORV_MACHINE_ROOT", root.c_str(), 1);
  const std::string path = qorv::winapi::pipe_socket_path("Quorvex_Tovrin_Updater");
  // The path comes back whole and in lower case, so its length has to be dealt with at bind and
  // connect, not by shortening the name.
  EXPECT_EQ(path, (root / "objects/pipes/quorvex_tovrin_updater").string());
  {
    qorv::test::UnixSocketServer server(path);
    // If this wait left a connection of its own in the queue, accept would return that one first
    // and the ping would not arrive on it.
    EXPECT_TRUE(WaitNamedPipeA("\\\\.\\pipe\\quorvex_tovrin_updater", NMPWAIT_USE_DEFAULT_WAIT));
    HANDLE pipe = CreateFileA("\\\\.\\pipe\\Quorvex_Tovrin_Updater", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    const int fd = server.accept(qorv::test::hung_ms());
    ASSERT_GE(fd, 0);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(pipe, "ping", 4, &written, nullptr));
    char buffer[4];
    EXPECT_TRUE(qorv::test::read_exact(fd, buffer, 4, qorv::test::hung_ms()));
    EXPECT_EQ(std::string(buffer, 4), "ping");
    CloseHandle(pipe);
    ::close(fd);
  }
  // saved_root is empty both for an unset variable and for one set to nothing, so the null test
  // decides between restoring and removing.
  if (old_root) setenv("QORV_MACHINE_ROOT", saved_root.c_str(), 1);
  else unsetenv("QORV_MACHINE_ROOT");
}

TEST(NamedPipe, ProcessTimesAndImageOfThisProcess) {
  qorv::test::TempMachineRoot root;
  HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(::getpid()));
  ASSERT_NE(self, nullptr);
  FILETIME creation{}, exit{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(self, &creation, &exit, &kernel, &user));
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  const uint64_t since1601 = static_cast<uint64_t>(creation.dwHighDateTime) << 32 | creation.dwLowDateTime;
  // Brings the Unix clock to FILETIME's scale: 100 ns units, plus the span from 1601 to 1970. One
  // second past 1970 becomes 10000000 + 116444736000000000.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count() / 100 + 116444736000000000LL;
  EXPECT_LE(since1601, static_cast<uint64_t>(now) + 10000000);  // a tick of rounding
  // 36000000000 units are one hour, so the check expects this test process to have started within
  // the last hour.
  EXPECT_GT(since1601, static_cast<uint64_t>(now) - 36000000000ULL);
  // The process is still running, so it has no exit time and both halves stay zero.
  EXPECT_EQ(exit.dwLowDateTime | exit.dwHighDateTime, 0u);

  char image[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameA(self, 0, image, &size));
  // Going in, size is the buffer's capacity; coming out, it is the length without the terminator.
  EXPECT_EQ(size, std::string(image).size());
  const std::string linux_path = qorv::winapi::to_linux_path(std::string_view(image, size));
  EXPECT_EQ(std::filesystem::path(linux_path), std::filesystem::read_symlink("/proc/self/exe"));
  char tiny[4];
  // size still holds the length of the full path, so it must be reset or the call would be told
  // that tiny is larger than its 4 bytes.
  size = sizeof(tiny);
  EXPECT_FALSE(QueryFullProcessImageNameA(self, 0, tiny, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  CloseHandle(self);
}

TEST(NamedPipe, RegularFilesOpenForReadingOnly) {
  qorv::test::TempMachineRoot root;
  qorv::test::write_file((root.path() / "drive_c" / "data.bin").string(), "abc");
  HANDLE file = CreateFileA("C:\\data.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char buffer[8];
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(file, buffer, sizeof(buffer), &read, nullptr));
  // Eight bytes are asked for and three arrive. The buffer is not terminated, so the string is cut
  // by the returned count.
  EXPECT_EQ(std::string(buffer, read), "abc");
  CloseHandle(file);
  std::filesystem::create_directories(root.path() / "drive_c" / "folder");
  const struct {
    const char* path;
    DWORD access, error;
  } refused[] = {
      {"C:\\data.bin", GENERIC_WRITE, ERROR_NOT_SUPPORTED},
      {"C:\\missing.bin", GENERIC_READ, ERROR_FILE_NOT_FOUND},
      {"C:\\folder", GENERIC_READ, ERROR_ACCESS_DENIED},
  };
  // data.bin was just read, so its refusal comes from the write access alone. Linux itself lets a
  // folder be opened read-only, so that refusal has to be made by the call.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(CreateFileA(r.path, r.access, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), r.error);
  }
}

}  // namespace
