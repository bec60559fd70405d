/*
 * Checks the Windows security calls (SIDs, tokens, sessions, impersonation, launching as another
 * user) against a machine described by a JSON file. The SID test needs no machine. The others
 * create a temporary machine root, write machine.json into it and then make the calls, whose
 * answers must follow from the users, console session and process entries written there. Writing
 * the file again within a test changes what later calls answer, so the order of writes and calls
 * matters. The last test writes its own file because it needs a real uid, and it runs only as
 * root.
 */
#include <gtest/gtest.h>
#include <sddl.h>
#include <userenv.h>
#include <windows.h>
#include <wtsapi32.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "winapi/machine_root.h"

namespace {

namespace fs = std::filesystem;

// Gives two lowercase digits for each byte in memory order, high half first, so 0x1f becomes "1f".
// Multi-byte fields therefore show their byte order in the expected strings.
std::string sid_hex(const void* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    // Read as unsigned: a negative char such as 0xe9 would make c >> 4 a negative index into
    // digits.
    unsigned char c = static_cast<const unsigned char*>(data)[i];
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Converts each text to binary and back. The binary is a revision byte, the count of
// sub-authorities, the authority in six big-endian bytes, then each sub-authority in four
// little-endian bytes: S-1-5-18 is 01, 01, 000000000005, 12000000, and 1001 (0x3e9) ends as
// e9030000. The text that comes back can differ from the input: a lowercase s returns as S. Of the
// refused texts, 4294967296 is one past 32 bits, 18446744073709551617 would wrap to 1, and the
// longest has 16 sub-authorities where 15 is the limit.
TEST(Sid, TextAndBinaryForms) {
  const struct {
    const wchar_t* text;
    const char* binary;  // nullptr: not a SID
    const wchar_t* back;
  } cases[] = {
      {L"S-1-5-18", "010100000000000512000000", L"S-1-5-18"},
      {L"S-1-5-32-544", "01020000000000052000000020020000", L"S-1-5-32-544"},
      {L"S-1-5-21-1-2-3-1001", "010500000000000515000000010000000200000003000000e9030000", L"S-1-5-21-1-2-3-1001"},
      {L"s-1-1-0", "010100000000000100000000", L"S-1-1-0"},
      {L"S-1-0x123456789ABC-7", "0101123456789abc07000000", L"S-1-0x123456789ABC-7"},
      {L"S-1-5-4294967295", "0101000000000005ffffffff", L"S-1-5-4294967295"},
      {L"S-1-5-4294967296", nullptr, nullptr},
      // Past 64 bits: refused, not wrapped round to a small number.
      {L"S-1-5-18446744073709551617", nullptr, nullptr},
      {L"S-1-18446744073709551621-7", nullptr, nullptr},
      {L"S-1-5-0x10000000000000001", nullptr, nullptr},
      {L"S-1-5", nullptr, nullptr},
      {L"S-2-5-18", nullptr, nullptr},
      {L"S-1-5-", nullptr, nullptr},
      {L"X-1-5-18", nullptr, nullptr},
      {L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr, nullptr},
      {L"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    PSID sid = nullptr;
    BOOL ok = ConvertStringSidToSidW(c.text, &sid);
    if (c.binary == nullptr) {
      // The address difference is the index of the case, so a failure names its row in the table.
      EXPECT_FALSE(ok) << &c - cases;
      EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
      // A refused text leaves no SID to convert back or free.
      continue;
    }
    ASSERT_TRUE(ok) << &c - cases;
    EXPECT_EQ(sid_hex(sid, GetLengthSid(sid)), c.binary);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
    EXPECT_EQ(std::wstring(text), c.back);
    // The text and the SID are separate allocations, and both conversion calls hand theirs over to
    // be released with LocalFree.
    LocalFree(text);
    LocalFree(sid);
  }
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID interactive = nullptr, parsed = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &interactive));
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-4", &parsed));
  EXPECT_TRUE(EqualSid(interactive, parsed));
  // Each SID goes back through the call that matches its origin: FreeSid for
  // AllocateAndInitializeSid, LocalFree for the one converted from text.
  FreeSid(interactive);
  LocalFree(parsed);
}

// Writes the whole machine.json anew, so nothing of an earlier call's settings stays. The process
// session follows from the service flag: 0 for a service, 1 otherwise. An empty console_user means
// nobody is logged on. The names are pasted into the JSON unescaped, so they must hold no quotes
// or backslashes.
void write_machine(const qorv::test::TempMachineRoot& root, const std::string& process_user, bool service,
                   const std::string& console_user, bool elevated = true) {
  qorv::test::write_file((root.path() / "machine.json").string(), R"({
    "computer_name": "QORV-PC",
    "users": [{"name": "SYSTEM", "domain": "NT AUTHORITY", "sid": "S-1-5-18", "profile": "C:\\Windows\\system32\\config\\systemprofile"},
              {"name": "alice", "sid": "S-1-5-21-10-20-30-1001", "uid": -1},
              {"name": "bob", "sid": "S-1-5-21-10-20-30-1002", "uid": -1}],
    "console_session": {"id": 1, "user": ")" + console_user + R"("},
    "process": {"user": ")" + process_user + R"(", "session": )" + (service ? "0" : "1") +
                                                                     R"(, "service": )" + (service ? "true" : "false") +
                                                                     R"(, "elevated": )" + (elevated ? "true" : "false") + "}}");
}

// Walks the token's groups as the callers do: the last of INTERACTIVE and SERVICE decides.
bool counts_as_service() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  DWORD size = 0;
  // The first call passes no buffer and must fail, leaving in size the bytes that the second call
  // needs.
  EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<unsigned char> buffer(size);
  EXPECT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), size, &size));
  // The groups are already copied into buffer, so the token can go. Their Sid pointers are used in
  // the loop below, so buffer has to live until the loop ends.
  CloseHandle(token);
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID interactive, service;
  AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &interactive);
  AllocateAndInitializeSid(&nt, 1, SECURITY_SERVICE_RID, 0, 0, 0, 0, 0, 0, 0, &service);
  // A token with neither group counts as a service, the same answer as when the token cannot be
  // opened.
  bool answer = true;
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    // There is no break after a match, so a later SERVICE entry can still overturn an earlier
    // INTERACTIVE one, and the reverse.
    if (EqualSid(groups->Groups[i].Sid, interactive)) answer = false;
    else if (EqualSid(groups->Groups[i].Sid, service)) answer = true;
  }
  FreeSid(interactive);
  FreeSid(service);
  return answer;
}

TEST(Tokens, ServiceDetectionFromTheProcessTokenGroups) {
  qorv::test::TempMachineRoot root;
  write_machine(root, "alice", false, "alice");
  EXPECT_FALSE(counts_as_service());
  write_machine(root, "SYSTEM", true, "alice");
  EXPECT_TRUE(counts_as_service());
  write_machine(root, "SYSTEM", false, "alice");  // the system account outside the service manager
  EXPECT_TRUE(counts_as_service());
}

TEST(Tokens, TokenUserSessionAndElevation) {
  qorv::test::TempMachineRoot root;
  write_machine(root, "alice", false, "alice", false);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // Room for the TOKEN_USER structure and the SID its pointer leads to, which is returned in the
  // same buffer. The SID here takes 28 bytes: 8 of header and five sub-authorities of 4.
  unsigned char buffer[128];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
  EXPECT_EQ(std::wstring(text), L"S-1-5-21-10-20-30-1001");
  LocalFree(text);
  // Starts at a value that is not the expected one, so a call that succeeds without writing the
  // session is noticed.
  DWORD session = 99;
  ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &size));
  EXPECT_EQ(session, 1u);
  TOKEN_ELEVATION elevation{};
  ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size));
  EXPECT_EQ(elevation.TokenIsElevated, 0u);
  // Without the right to query, and with a handle of another kind.
  HANDLE no_query = nullptr;
  // The token opens, but with duplicate access only; the refusal comes at the query that follows.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &no_query));
  EXPECT_FALSE(GetTokenInformation(no_query, TokenUser, buffer, sizeof(buffer), &size));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_FALSE(GetTokenInformation(event, TokenUser, buffer, sizeof(buffer), &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // An unelevated token does not get the debug privilege.
  HANDLE adjust = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &adjust));
  TOKEN_PRIVILEGES wanted{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &wanted.Privileges[0].Luid));
  // The call succeeds even when it could not enable the privilege. Only the last error tells the
  // two apart, so it must be read before any other call replaces it.
  EXPECT_TRUE(AdjustTokenPrivileges(adjust, FALSE, &wanted, sizeof(wanted), nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
  for (HANDLE h : {token, no_query, event, adjust}) CloseHandle(h);
}

TEST(Sessions, ConsoleSessionAndItsUser) {
  qorv::test::TempMachineRoot root;
  write_machine(root, "SYSTEM", true, "bob");
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(sessions[0].SessionId, 0u);
  EXPECT_NE(sessions[0].State, WTSActive);
  EXPECT_EQ(sessions[1].SessionId, 1u);
  EXPECT_EQ(sessions[1].State, WTSActive);
  EXPECT_EQ(std::wstring(sessions[1].pWinStationName), L"Console");
  WTSFreeMemory(sessions);
  LPWSTR name = nullptr;
  DWORD bytes = 0;
  ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 1, WTSUserName, &name, &bytes));
  EXPECT_EQ(std::wstring(name), L"bob");
  // The size is in bytes and includes the terminator: three letters and a null make four WCHARs.
  EXPECT_EQ(bytes, 4 * sizeof(WCHAR));
  WTSFreeMemory(name);
  // The version argument must be 1; with 2 the call is refused.
  EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &sessions, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Nobody logged on: no active session and no token.
  write_machine(root, "SYSTEM", true, "");
  ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
  // Checks every session listed rather than a fixed index, as the number of sessions is not what
  // matters here.
  for (DWORD i = 0; i < count; ++i) EXPECT_NE(sessions[i].State, WTSActive);
  WTSFreeMemory(sessions);
  HANDLE token = nullptr;
  EXPECT_FALSE(WTSQueryUserToken(1, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  // Only a service may ask for a user's token.
  write_machine(root, "alice", false, "bob");
  // Bob is on the console this time, so the refusal comes from the caller being alice in an
  // ordinary process, not from a missing user.
  EXPECT_FALSE(WTSQueryUserToken(1, &token));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
}

TEST(Tokens, ImpersonatingTheConsoleUserOnOneThread) {
  qorv::test::TempMachineRoot root;
  write_machine(root, "SYSTEM", true, "bob");
  HANDLE user = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &user));
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(user, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &copy));
  HANDLE thread_token = nullptr;
  // Before any impersonation the thread has no token of its own, and the call says so instead of
  // falling back to the process token.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread_token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  ASSERT_TRUE(ImpersonateLoggedOnUser(copy));
  wchar_t name[64];
  DWORD chars = 0;
  EXPECT_FALSE(GetUserNameW(nullptr, &chars));  // size first
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Counts the terminator: "bob" and a null. The next call passes this same count as its buffer
  // size, so it also proves that the size asked for is enough.
  EXPECT_EQ(chars, 4u);
  ASSERT_TRUE(GetUserNameW(name, &chars));
  EXPECT_EQ(std::wstring(name), L"bob");
  std::wstring other_thread;
  // Joined at once, so other_thread is written before it is read, and the name is taken while this
  // thread still impersonates bob.
  std::thread([&] {
    wchar_t n[64];
    DWORD c = 64;
    if (GetUserNameW(n, &c)) other_thread = n;
  }).join();
  EXPECT_EQ(other_thread, L"SYSTEM");  // impersonation is the calling thread's alone
  // TRUE has the access check made as the process, SYSTEM, rather than as the impersonated bob.
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread_token));
  ASSERT_TRUE(RevertToSelf());
  // The count is both input and output. It still holds the value for "bob", too small for
  // "SYSTEM", which needs seven with its terminator.
  chars = 64;
  ASSERT_TRUE(GetUserNameW(name, &chars));
  EXPECT_EQ(std::wstring(name), L"SYSTEM");

  // The account's SID by name, sizes first, as the callers ask.
  DWORD sid_bytes = 0, domain_chars = 0;
  SID_NAME_USE use;
  // The name is given in capitals although the machine file has "bob": account names match without
  // regard to case. Both needed sizes come back from this one failing call.
  EXPECT_FALSE(LookupAccountNameW(nullptr, L"BOB", nullptr, &sid_bytes, nullptr, &domain_chars, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<unsigned char> sid(sid_bytes);
  std::vector<wchar_t> domain(domain_chars);
  ASSERT_TRUE(LookupAccountNameW(nullptr, L"BOB", sid.data(), &sid_bytes, domain.data(), &domain_chars, &use));
  EXPECT_EQ(use, SidTypeUser);
  // Bob's entry names no domain, so he belongs to the computer itself.
  EXPECT_EQ(std::wstring(domain.data()), L"QORV-PC");
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(sid.data(), &text));
  EXPECT_EQ(std::wstring(text), L"S-1-5-21-10-20-30-1002");
  LocalFree(text);
  wchar_t account[32], account_domain[32];
  DWORD account_chars = 32, account_domain_chars = 32;
  ASSERT_TRUE(LookupAccountSidW(nullptr, sid.data(), account, &account_chars, account_domain, &account_domain_chars, &use));
  EXPECT_EQ(std::wstring(account), L"bob");
  PSID unknown = nullptr;
  ConvertStringSidToSidW(L"S-1-5-21-9-9-9-500", &unknown);
  // The lookup before this one overwrote both counts, so they are set back to the real buffer
  // sizes.
  account_chars = account_domain_chars = 32;
  EXPECT_FALSE(LookupAccountSidW(nullptr, unknown, account, &account_chars, account_domain, &account_domain_chars, &use));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  LocalFree(unknown);
  EXPECT_FALSE(LookupAccountNameW(nullptr, L"nobody", nullptr, &sid_bytes, nullptr, &domain_chars, &use));
  // An unknown name gets its own error even with null buffers, where a known one got
  // ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  for (HANDLE h : {user, copy, thread_token}) CloseHandle(h);
}

TEST(Tokens, LaunchAsTheConsoleUserWithTheUsersEnvironment) {
  qorv::test::TempMachineRoot root;
  write_machine(root, "SYSTEM", true, "bob");
  auto script = root.drive_c("t/who.exe");
  // The script writes what it finds in its environment to a file beside itself, which the test
  // reads once the process has ended.
  qorv::test::write_file(script.string(), "#!/bin/sh\nprintf '%s|%s' \"$USERNAME\" \"$USERPROFILE\" > \"$(dirname \"$0\")/who.txt\"\nexit 0\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  HANDLE user = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(1, &user));
  LPVOID environment = nullptr;
  // FALSE keeps this process's own variables out of the block, so the values checked below have to
  // come from bob's token.
  ASSERT_TRUE(CreateEnvironmentBlock(&environment, user, FALSE));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // Kept in a writable string because CreateProcessAsUserW takes a non-const command line and may
  // alter it.
  std::wstring line = L"\"C:\\t\\who.exe\"";
  ASSERT_TRUE(CreateProcessAsUserW(user, nullptr, line.data(), nullptr, nullptr, FALSE,
                                   CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, environment, nullptr, &si, &pi));
  DestroyEnvironmentBlock(environment);
  // The wait must come before who.txt is read, or the file might be missing or half written.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD session = 0;
  EXPECT_TRUE(ProcessIdToSessionId(pi.dwProcessId, &session));
  EXPECT_EQ(session, 1u);
  EXPECT_EQ(qorv::test::read_file(root.drive_c("t/who.txt").string()), "bob|C:\\Users\\bob");
  // An impersonation token cannot start a process.
  HANDLE impersonation = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(user, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenImpersonation, &impersonation));
  // Given the same pi as the launch above, whose two handles are closed at the end, so a refused
  // call must leave them as they were.
  EXPECT_FALSE(CreateProcessAsUserW(impersonation, nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                    &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_BAD_TOKEN_TYPE);
  for (HANDLE h : {user, impersonation, pi.hProcess, pi.hThread}) CloseHandle(h);
}

// The program runs with the user's uid, gid and groups only: a uid without an entry in the user
// database gets its own number as its one group, never the groups of the root that started it.
TEST(Tokens, LaunchAsAUserWithARealUidSwitchesUidOnlyAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  struct user_case {
    int uid;
    const char* expected;  // id -u, then id -G
  };
  for (const user_case c : {user_case{65534, "65534\n65534\n"}, user_case{48213, "48213\n48213\n"}}) {
    SCOPED_TRACE(c.uid);
    qorv::test::TempMachineRoot root;
    // The launched program runs under another uid, which needs read and search rights on the root
    // folder to get to the script.
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    // Written here rather than through write_machine, which gives its users uid -1; this test
    // needs dave to have the uid of the case.
    qorv::test::write_file((root.path() / "machine.json").string(), R"({
      "users": [{"name": "SYSTEM", "domain": "NT AUTHORITY", "sid": "S-1-5-18", "uid": 0},
                {"name": "dave", "sid": "S-1-5-21-1-2-3-1001", "uid": )" + std::to_string(c.uid) + R"(}],
      "console_session": {"id": 1, "user": "dave"},
      "process": {"user": "SYSTEM", "session": 0, "service": true}})");
    auto script = root.drive_c("t/id.exe");
    qorv::test::write_file(script.string(), "#!/bin/sh\nid -u\nid -G\n");
    // Others need read as well as execute: the shell named on the script's first line opens the
    // file as the new uid.
    fs::permissions(script, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(1, &token));
    // TRUE makes the pipe's handles inheritable. The launch must also pass TRUE for inheriting
    // handles, or the child would have no standard output to write to.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE out_read, out_write;
    ASSERT_TRUE(CreatePipe(&out_read, &out_write, &sa, 0));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out_write;
    PROCESS_INFORMATION pi{};
    std::wstring line = L"C:\\t\\id.exe";
    ASSERT_TRUE(CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    // The parent's copy of the write end must be closed before reading. While it is open the pipe
    // never reports its end, and the read loop below would wait for ever after the child exits.
    CloseHandle(out_write);
    char buffer[32];
    DWORD got = 0;
    std::string out;
    while (ReadFile(out_read, buffer, sizeof(buffer), &got, nullptr) && got > 0) out.append(buffer, got);
    // The output arrives in pieces of up to 32 bytes and is compared only once the pipe has ended.
    // Both lines show the same number: the uid, then the single group.
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    for (HANDLE h : {token, out_read, pi.hProcess, pi.hThread}) CloseHandle(h);
  }
}

}  // namespace
