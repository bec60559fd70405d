/*
 * Exercises the Windows registry API as implemented over an SQLite file, registry.db, kept in a
 * machine root directory. Each test makes a TempMachineRoot before its first registry call, so it
 * works on a store of its own; QORV_MACHINE_ROOT selects the store, and the saved machine info
 * decides who the process user is and whether HKEY_LOCAL_MACHINE may be written. Most checks write
 * through one call and read back through another, while a few look at the database directly to pin
 * the stored bytes. The later tests cover transactions, then sharing of the store between
 * processes, threads, roots and forked children, and finally roots or databases that cannot be
 * used.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_support/build_paths.h"
#include "test_support/command.h"
#include "test_support/temp_machine_root.h"
#include "winapi/machine_root.h"

namespace {

using qorv::winapi::test::fork_child;
using qorv::winapi::test::wait_child;

// The SID string of the account the current machine root names as the process user. That account
// has to be present, because the result is dereferenced directly, and the root must already be
// selected when this is called.
std::wstring own_sid() { return qorv::winapi::load_machine_info().process_account()->sid; }

// Creates the key, or opens it if it is already there, and hands the caller a handle to close with
// RegCloseKey. A failure is recorded with the path and yields null. EXPECT is used because ASSERT
// needs a function returning void, so the test goes on after a failure here.
HKEY create(HKEY root, const wchar_t* path, REGSAM access = KEY_ALL_ACCESS) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, &key, nullptr), ERROR_SUCCESS) << path;
  return key;
}

// Stores the text as REG_SZ with its terminator counted in the size: "1" is two units, 8 bytes
// with a 4-byte wchar_t. The status is returned unchecked because several tests expect a
// particular refusal.
LSTATUS set_string(HKEY key, const wchar_t* name, const std::wstring& text) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

// Collects the names of the direct subkeys in enumeration order by raising the index until
// ERROR_NO_MORE_ITEMS. The buffer holds 255 characters and a terminator, the longest key name
// allowed. On return `chars` is the length without the terminator, so it has to be set back to the
// capacity before each call.
std::vector<std::wstring> subkeys(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD chars = 256;
    LSTATUS rc = RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    // EXPECT_EQ only records the failure and carries on; without this break an error that repeats
    // for every index would keep the loop running forever.
    if (rc != ERROR_SUCCESS) break;
    names.emplace_back(name, chars);
  }
  return names;
}

// Writes one value of each common type, reads them through both query calls, and then compares the
// string bytes in the database itself. The last step matters because a matching read alone would
// also pass if writing and reading shared the same wrong encoding.
TEST(Registry, ValueTypesRoundTrip) {
  qorv::test::TempMachineRoot root;
  HKEY key = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Types");
  DWORD dword = 0xDEADBEEF;
  ULONGLONG qword = 0x0123456789ABCDEFull;
  const BYTE binary[] = {0, 1, 2, 255};
  // The literal holds ten units: "one", a null, "two", two written nulls and the one the compiler
  // adds. The size passed below drops that last one, so nine units are stored: each string with
  // its terminator, and one more null ending the list.
  const wchar_t multi[] = L"one\0two\0\0";
  ASSERT_EQ(set_string(key, L"Text", L"caf\u00e9 \U0001F600"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"Dword", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dword), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"Qword", 0, REG_QWORD, reinterpret_cast<BYTE*>(&qword), 8), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"Bin", 0, REG_BINARY, binary, 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi),
                           sizeof(multi) - sizeof(WCHAR)),
            ERROR_SUCCESS);

  wchar_t text[32];
  DWORD type = 0, bytes = sizeof(text);
  // The value was written as "Text" and is asked for as "TEXT": value names are matched without
  // regard to case.
  ASSERT_EQ(RegQueryValueExW(key, L"TEXT", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(bytes, 7 * sizeof(WCHAR));  // six characters and the terminator, 4 bytes each
  EXPECT_EQ(std::wstring(text), L"caf\u00e9 \U0001F600");

  DWORD got = 0;
  bytes = 4;
  ASSERT_EQ(RegGetValueW(key, nullptr, L"Dword", RRF_RT_REG_DWORD, &type, &got, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(got, dword);
  ULONGLONG got64 = 0;
  bytes = 8;
  ASSERT_EQ(RegGetValueW(key, nullptr, L"Qword", RRF_RT_QWORD, &type, &got64, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(got64, qword);
  // A 4-byte binary value reads as a DWORD through RRF_RT_DWORD, not through RRF_RT_REG_DWORD.
  bytes = 4;
  EXPECT_EQ(RegGetValueW(key, nullptr, L"Bin", RRF_RT_DWORD, &type, &got, &bytes), ERROR_SUCCESS);
  // The bytes 0, 1, 2, 255 are read with the lowest first, so 255 (0xFF) becomes the top byte and
  // 0 the bottom one.
  EXPECT_EQ(got, 0xFF020100u);
  EXPECT_EQ(RegGetValueW(key, nullptr, L"Bin", RRF_RT_REG_DWORD, &type, &got, &bytes), ERROR_UNSUPPORTED_TYPE);
  // The type filter decides before any data is wanted: an 8-byte number is refused as a string
  // even though no buffer was given.
  EXPECT_EQ(RegGetValueW(key, nullptr, L"Qword", RRF_RT_REG_SZ, &type, nullptr, &bytes), ERROR_UNSUPPORTED_TYPE);
  RegCloseKey(key);

  // The stored form is the platform's: UTF-16LE with the terminator. Checked with Python's sqlite3.
  auto result = qorv::test::run_command(
      {qorv::build::system_python, "-c",
       "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]);"
       "print(','.join(r[0].hex() for r in c.execute(\"select data from vals where name in ('Text','Multi') order by name desc\")))",
       (root.path() / "registry.db").string()});
  // Sorting by name in descending order puts Text before Multi. In Text the emoji, one 4-byte
  // wchar_t in the program, takes two units in the file, 3dd8 and 00de, which are D83D and DE00
  // with the low byte first. Eight units are stored although the API reported seven characters.
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "630061006600e90020003dd800de0000,6f006e0065000000740077006f0000000000\n");
}

// String data comes back as it was given: a lone surrogate stays itself, and a byte count that is
// not a whole number of characters keeps every byte.
TEST(Registry, StringDataReadsBackAsGiven) {
  // Each case is written over the same value "v" and read back through the query call and the
  // enumeration call, once as REG_SZ and once as REG_MULTI_SZ. Comparing raw bytes, not strings,
  // is what makes a replaced surrogate or a dropped odd byte visible.
  qorv::test::TempMachineRoot root;
  HKEY key = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Fidelity");
  // One input: a label for the failure trace, the units, and how many bytes of them to pass. The
  // count can end inside a character: "half a character" passes 4 + 2 = 6 bytes, which is all of
  // 'a' and half of 'b', and "odd byte count" passes 8 + 3 = 11 of its 12.
  struct Case {
    const char* what;
    std::vector<wchar_t> chars;
    DWORD bytes;  // of chars' storage given to the call
  } cases[] = {
      {"lone high surrogate", {L'a', static_cast<wchar_t>(0xD800), L'b', 0}, 4 * sizeof(WCHAR)},
      {"lone low surrogate at the end", {L'a', static_cast<wchar_t>(0xDC05), 0}, 3 * sizeof(WCHAR)},
      {"reversed pair", {static_cast<wchar_t>(0xDC00), static_cast<wchar_t>(0xD800), 0}, 3 * sizeof(WCHAR)},
      {"half a character", {L'a', L'b', 0}, sizeof(WCHAR) + 2},
      {"odd byte count", {L'x', static_cast<wchar_t>(0x1F600), 0}, 2 * sizeof(WCHAR) + 3},
      {"one byte", {L'x', 0}, 1},
  };
  for (const DWORD type : {static_cast<DWORD>(REG_SZ), static_cast<DWORD>(REG_MULTI_SZ)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (type == REG_SZ ? " REG_SZ" : " REG_MULTI_SZ"));
      // Built from pointer and length, since the data contains zero bytes that would end a plain C
      // string at once.
      const std::string given(reinterpret_cast<const char*>(c.chars.data()), c.bytes);
      ASSERT_EQ(RegSetValueExW(key, L"v", 0, type, reinterpret_cast<const BYTE*>(c.chars.data()), c.bytes),
                ERROR_SUCCESS);
      std::vector<BYTE> back(64);
      DWORD bytes = static_cast<DWORD>(back.size());
      DWORD got_type = 0;
      ASSERT_EQ(RegQueryValueExW(key, L"v", nullptr, &got_type, back.data(), &bytes), ERROR_SUCCESS);
      EXPECT_EQ(got_type, type);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), bytes), given);
      wchar_t name[8];
      DWORD name_chars = 8;
      // The query above left the size of the data here, so the full capacity has to be set again
      // before the next call.
      bytes = static_cast<DWORD>(back.size());
      // Index 0 is certain to be "v": every case overwrites the same name, and the key holds no
      // other value until the loop is over.
      ASSERT_EQ(RegEnumValueW(key, 0, name, &name_chars, nullptr, &got_type, back.data(), &bytes), ERROR_SUCCESS);
      EXPECT_EQ(got_type, type);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), bytes), given);
      DWORD max_bytes = 0;
      ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 &max_bytes, nullptr, nullptr),
                ERROR_SUCCESS);
      // As "v" is the only value, the largest data size in the key has to be exactly the byte
      // count given, with nothing rounded up to whole characters and no terminator added.
      EXPECT_EQ(max_bytes, c.bytes);
    }
  }
  // The stored form of a lone surrogate is the unit itself, as on the platform.
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  ASSERT_EQ(RegSetValueExW(key, L"lone", 0, REG_SZ, reinterpret_cast<const BYTE*>(lone), sizeof(lone)), ERROR_SUCCESS);
  RegCloseKey(key);
  auto result = qorv::test::run_command(
      {qorv::build::system_python, "-c",
       "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]);"
       "print(c.execute(\"select data from vals where name = 'lone'\").fetchone()[0].hex())",
       (root.path() / "registry.db").string()});
  ASSERT_EQ(result.exit_code, 0);
  // Three units with the low byte first: 0061, D800 and 0000. A replacement character would show
  // here as fdff.
  EXPECT_EQ(result.out, "610000d80000\n");
}

// A buffer that is too small gets ERROR_MORE_DATA from both query calls, along with the size that
// would do. The text has 300 characters, so with its terminator 301 units are needed against the
// 260 offered.
TEST(Registry, MoreDataReportsTheNeededSize) {
  qorv::test::TempMachineRoot root;
  HKEY key = create(HKEY_CURRENT_USER, L"Software\\Qorv");
  std::wstring long_text(300, L'x');
  ASSERT_EQ(set_string(key, L"Long", long_text), ERROR_SUCCESS);
  std::vector<wchar_t> buffer(260);
  DWORD type = 0, bytes = 260 * sizeof(WCHAR);
  EXPECT_EQ(RegQueryValueExW(key, L"Long", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes),
            ERROR_MORE_DATA);
  EXPECT_EQ(bytes, 301 * sizeof(WCHAR));
  // The failed call replaced the capacity with the needed size, so it has to be put back;
  // otherwise the next call would be told of 301 units in a buffer of 260.
  bytes = 260 * sizeof(WCHAR);
  EXPECT_EQ(RegGetValueW(key, nullptr, L"Long", RRF_RT_REG_SZ, &type, buffer.data(), &bytes), ERROR_MORE_DATA);
  EXPECT_EQ(bytes, 301 * sizeof(WCHAR));
  // Here the reported size is used as intended: the buffer grows to 301 units, and `bytes` already
  // holds the matching capacity for the retry.
  buffer.resize(bytes / sizeof(WCHAR));
  EXPECT_EQ(RegGetValueW(key, nullptr, L"Long", RRF_RT_REG_SZ, &type, buffer.data(), &bytes), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(buffer.data()), long_text);
  // Size only: no buffer.
  bytes = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"Long", nullptr, nullptr, nullptr, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, 301 * sizeof(WCHAR));
  RegCloseKey(key);
}

// With RRF_ZEROONFAILURE a failed read clears the buffer, and the length to clear is the 64 bytes
// the caller offered, not the needed size that comes back in the same variable. Clearing by the
// reported size would wipe 1204 bytes. The block is 64 + 1204 bytes long, so even that overrun
// would stay inside it and be noticed by the loop.
TEST(Registry, ZeroOnFailureClearsOnlyTheCallersBuffer) {
  qorv::test::TempMachineRoot root;
  HKEY key = create(HKEY_CURRENT_USER, L"Software\\Qorv");
  ASSERT_EQ(set_string(key, L"Long", std::wstring(300, L'x')), ERROR_SUCCESS);
  // A small buffer inside a larger block: the bytes after it belong to the caller's other data.
  std::vector<unsigned char> block(64 + 301 * sizeof(WCHAR), 0xAB);
  DWORD type = 0, bytes = 64;
  EXPECT_EQ(RegGetValueW(key, nullptr, L"Long", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, &type, block.data(), &bytes),
            ERROR_MORE_DATA);
  EXPECT_EQ(bytes, 301 * sizeof(WCHAR));
  // Bytes 0 to 63 must be zero, and from byte 64 on the fill pattern must be untouched. ASSERT
  // stops at the first wrong byte, so one mistake does not print a line for each of the rest.
  for (size_t i = 0; i < block.size(); ++i) ASSERT_EQ(block[i], i < 64 ? 0 : 0xAB) << "byte " << i;
  RegCloseKey(key);
}

// Covers two things RegGetValueW does to string data on the way out: it adds a terminator where
// the stored data has none, and it expands REG_EXPAND_SZ when the caller asks for REG_SZ.
TEST(Registry, StringsWithoutTerminatorComeBackTerminatedFromRegGetValue) {
  qorv::test::TempMachineRoot root;
  HKEY key = create(HKEY_CURRENT_USER, L"Software\\Qorv");
  const wchar_t digits[] = {L'2', L'2', L'6', L'3', L'1'};
  ASSERT_EQ(RegSetValueExW(key, L"Build", 0, REG_SZ, reinterpret_cast<const BYTE*>(digits), sizeof(digits)),
            ERROR_SUCCESS);
  wchar_t buffer[16];
  DWORD bytes = sizeof(buffer);
  ASSERT_EQ(RegGetValueW(key, nullptr, L"Build", RRF_RT_REG_SZ, nullptr, buffer, &bytes), ERROR_SUCCESS);
  // Five units were stored and six are reported, because the added terminator counts. The
  // comparison below depends on it, as it reads the buffer up to the first null.
  EXPECT_EQ(bytes, 6 * sizeof(WCHAR));
  EXPECT_EQ(std::wstring(buffer), L"22631");
  // The expansion takes its variables from the process environment. One name is set here and the
  // other, NOPE, is expected to be undefined, so both outcomes show in a single string.
  setenv("QORV_TEST_DIR", "/opt/q", 1);
  const std::wstring expandable = L"%QORV_TEST_DIR%\\bin;%NOPE%";
  ASSERT_EQ(RegSetValueExW(key, L"Path", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expandable.c_str()),
                           static_cast<DWORD>((expandable.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  DWORD type = 0;
  bytes = sizeof(buffer) * 4;
  std::vector<wchar_t> big(64);
  bytes = static_cast<DWORD>(big.size() * sizeof(WCHAR));
  ASSERT_EQ(RegGetValueW(key, nullptr, L"Path", RRF_RT_REG_SZ, &type, big.data(), &bytes), ERROR_SUCCESS);
  // The caller sees REG_SZ because the text is already expanded, even though the stored type is
  // REG_EXPAND_SZ. The unknown %NOPE% stays in the text as written.
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::wstring(big.data()), L"/opt/q\\bin;%NOPE%");
  RegCloseKey(key);
}

// Subkeys come back sorted by their upper-cased names, values in the order they were first
// written. The names mix cases, a digit, an underscore and an accented letter so that a plain byte
// order would give a different list.
TEST(Registry, SubkeysEnumerateInWindowsOrderAndValuesInCreationOrder) {
  qorv::test::TempMachineRoot root;
  HKEY key = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Order");
  // Upper-cased comparison puts "_" (0x5F) after every letter, unlike a lower-case or byte order.
  for (const wchar_t* name : {L"beta", L"Alpha", L"_under", L"zeta", L"a1", L"\u00e9clair", L"ALPHA2"})
    RegCloseKey(create(key, name));
  // The same name in other case is the same key.
  RegCloseKey(create(key, L"BETA"));
  // Compared as A1, ALPHA, ALPHA2, BETA, ZETA, _UNDER and then the accented name: the digit sorts
  // below L, a prefix comes before the longer name, and the accented letter lies above all of
  // ASCII. The spelling returned is the one used at creation, so "beta" stays after the later
  // "BETA".
  const std::vector<std::wstring> expected = {L"a1", L"Alpha", L"ALPHA2", L"beta", L"zeta", L"_under", L"\u00e9clair"};
  EXPECT_EQ(subkeys(key), expected);
  EXPECT_EQ(subkeys(key), expected);  // stable

  for (const wchar_t* name : {L"z", L"a", L"m"}) ASSERT_EQ(set_string(key, name, L"v"), ERROR_SUCCESS);
  ASSERT_EQ(set_string(key, L"A", L"again"), ERROR_SUCCESS);  // overwriting keeps the place and the spelling
  std::vector<std::wstring> values;
  for (DWORD i = 0;; ++i) {
    wchar_t name[16];
    DWORD chars = 16;
    if (RegEnumValueW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    values.emplace_back(name);
  }
  EXPECT_EQ(values, (std::vector<std::wstring>{L"z", L"a", L"m"}));
  DWORD sub_count = 0, value_count = 0, max_sub = 0, max_data = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &sub_count, &max_sub, nullptr, &value_count, nullptr,
                             &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  // Seven subkeys, since "BETA" added none, and three values, since "A" replaced "a". The longest
  // subkey names have six characters with no terminator counted, while the largest data is "again"
  // with its terminator, also six units but measured in bytes.
  EXPECT_EQ(sub_count, 7u);
  EXPECT_EQ(value_count, 3u);
  EXPECT_EQ(max_sub, 6u);
  EXPECT_EQ(max_data, 6 * sizeof(WCHAR));
  // A name buffer one character short answers 234.
  wchar_t small[6];
  // Index 1 is "Alpha", whose five characters and terminator just fit in six. Index 2 is "ALPHA2",
  // which needs seven. The capacity is set again in between because a successful call leaves the
  // name's length in it.
  DWORD chars = 6;
  EXPECT_EQ(RegEnumKeyExW(key, 1, small, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  chars = 6;
  EXPECT_EQ(RegEnumKeyExW(key, 2, small, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  RegCloseKey(key);
}

// A key written through HKEY_CURRENT_USER has to be found under HKEY_USERS below the process
// user's SID. The second path also differs in case ("SOFTWARE", "addin"), so the match without
// regard to case is tested over a whole path.
TEST(Registry, CurrentUserIsTheUsersHiveOfTheProcessUser) {
  qorv::test::TempMachineRoot root;
  HKEY key = create(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\AddIn");
  ASSERT_EQ(set_string(key, L"DisplayName", L"VazuDuderUzazWordAddin"), ERROR_SUCCESS);
  RegCloseKey(key);
  HKEY users = nullptr;
  const std::wstring path = own_sid() + L"\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\addin";
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_READ, &users), ERROR_SUCCESS);
  wchar_t text[64];
  DWORD bytes = sizeof(text);
  ASSERT_EQ(RegGetValueW(users, nullptr, L"DisplayName", RRF_RT_REG_SZ, nullptr, text, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(text), L"VazuDuderUzazWordAddin");
  RegCloseKey(users);
  // The hive shows under HKEY_USERS.
  HKEY all = nullptr;
  // A null subkey opens the root itself, which gives a real handle to enumerate. Exactly one name
  // is expected, the SID of the process user.
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, nullptr, 0, KEY_READ, &all), ERROR_SUCCESS);
  EXPECT_EQ(subkeys(all), std::vector<std::wstring>{own_sid()});
  RegCloseKey(all);
}

// The hives under HKEY_USERS follow from the machine description, not from keys a test creates.
// Here the process runs as SYSTEM while erin holds the console session, and both must have a hive.
TEST(Registry, LoggedOnUsersHaveTheirHivesWithTheVolatileEnvironment) {
  qorv::test::TempMachineRoot root;
  // Written before the first registry call of the test, so the store is set up for these users
  // from the start.
  qorv::test::write_file((root.path() / "machine.json").string(), R"({
    "users": [{"name": "SYSTEM", "domain": "NT AUTHORITY", "sid": "S-1-5-18"},
              {"name": "erin", "sid": "S-1-5-21-7-8-9-1001"}],
    "console_session": {"id": 1, "user": "erin"},
    "process": {"user": "SYSTEM", "session": 0, "service": true}})");
  HKEY users = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, nullptr, 0, KEY_READ, &users), ERROR_SUCCESS);
  EXPECT_EQ(subkeys(users), (std::vector<std::wstring>{L"S-1-5-18", L"S-1-5-21-7-8-9-1001"}));
  wchar_t name[512];
  DWORD bytes = sizeof(name);
  // No code in this test creates the key or the value: they have to come with the hive of the user
  // logged on at the console. The SID is part of the path because HKEY_CURRENT_USER would lead to
  // SYSTEM here.
  ASSERT_EQ(RegGetValueW(users, L"S-1-5-21-7-8-9-1001\\Volatile Environment", L"USERNAME", RRF_RT_REG_SZ, nullptr,
                         name, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name), L"erin");
  RegCloseKey(users);
}

// Checks two ways by which one path leads to another place: HKEY_CLASSES_ROOT is SOFTWARE\Classes
// of the machine hive, and the 32-bit view of SOFTWARE is kept below WOW6432Node.
TEST(Registry, ClassesRootAndThe32BitView) {
  qorv::test::TempMachineRoot root;
  HKEY key = create(HKEY_CLASSES_ROOT, L".qorv");
  RegCloseKey(key);
  HKEY check = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\.QORV", 0, KEY_READ, &check), ERROR_SUCCESS);
  RegCloseKey(check);

  HKEY wow = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor\\App", 0, nullptr, 0,
                            KEY_WRITE | KEY_WOW64_32KEY, nullptr, &wow, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(set_string(wow, L"Version", L"32"), ERROR_SUCCESS);
  RegCloseKey(wow);
  // The key made in the 32-bit view must be missing from the default view and present under the
  // explicit WOW6432Node path. Both halves are needed: the first shows that the write was
  // redirected, the second where it went.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor\\App", 0, KEY_READ, &check), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Vendor\\App", 0, KEY_READ, &check),
            ERROR_SUCCESS);
  RegCloseKey(check);
  wchar_t text[8];
  DWORD bytes = sizeof(text);
  // RegGetValueW opens the subkey itself and so has no access mask for the view;
  // RRF_SUBKEY_WOW6432KEY takes that part, and the plain path then finds the redirected value.
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor\\App", L"Version",
                         RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, text, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(text), L"32");
}

// Follows one small tree through its removal, from a value to a key that still has a subkey to the
// whole tree, and keeps a handle to the leaf open throughout to see what becomes of it.
TEST(Registry, DeletingKeysValuesAndTrees) {
  qorv::test::TempMachineRoot root;
  HKEY key = create(HKEY_CURRENT_USER, L"Software\\Tree\\Leaf");
  ASSERT_EQ(set_string(key, L"v", L"1"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, L"V"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, L"V"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Tree"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Tree"), ERROR_SUCCESS);
  // The open handle now names a deleted key.
  EXPECT_EQ(set_string(key, L"v", L"1"), ERROR_KEY_DELETED);
  // Closing still succeeds although the key is gone: deletion invalidates the key and not the
  // handle, which the caller goes on owning until it is closed.
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tree", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  // RegSetKeyValueW creates the subkey chain.
  DWORD one = 1;
  EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\A\\B", L"n", REG_DWORD, &one, 4), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\A\\B", L"n"), ERROR_SUCCESS);
}

// The new key is made straight after the delete, while the old handle is still open, because that
// is when an identifier freed by the old key could be given to the new one. If handles relied on
// such an identifier, the write through `stale` would land in `fresh`.
TEST(Registry, HandleOfADeletedKeyNeverReachesAKeyMadeAfterIt) {
  qorv::test::TempMachineRoot root;
  HKEY stale = create(HKEY_CURRENT_USER, L"Software\\Old");
  ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Old"), ERROR_SUCCESS);
  HKEY fresh = create(HKEY_CURRENT_USER, L"Software\\Fresh");
  EXPECT_EQ(set_string(stale, L"v", L"meant for the deleted key"), ERROR_KEY_DELETED);
  // With no type, data or size asked for, the call only tells whether the value exists, so this
  // shows that nothing slipped into the new key.
  EXPECT_EQ(RegQueryValueExW(fresh, L"v", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  RegCloseKey(fresh);
  RegCloseKey(stale);
}

// The text of `name` in `path` below HKLM, or "(none)" when the key or the value is missing.
std::wstring machine_text(const wchar_t* path, const wchar_t* name) {
  // The result is "(none)" for any other failure too, such as a value that is not a string or a
  // text of more than 63 characters. Keep test values short, or a present value will look like a
  // missing one.
  wchar_t text[64] = {};
  DWORD bytes = sizeof(text);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, path, name, RRF_RT_REG_SZ, nullptr, text, &bytes) != ERROR_SUCCESS)
    return L"(none)";
  return text;
}

// Values set and deleted through keys of a transaction, one of them made by it, wait for the
// commit and are then there all at once; a rollback leaves nothing; an ended transaction takes no
// more changes.
TEST(RegistryTransaction, ChangesWaitForTheCommitAndComeTogether) {
  // Starts from one committed key holding a value to change and a value to delete. All reads in
  // between go through machine_text, which opens the path anew outside the transaction and so sees
  // only what is committed.
  qorv::test::TempMachineRoot root;
  HKEY held = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Held");
  ASSERT_EQ(set_string(held, L"Old", L"gone at the commit"), ERROR_SUCCESS);
  ASSERT_EQ(set_string(held, L"Version", L"1"), ERROR_SUCCESS);
  RegCloseKey(held);

  HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NE(transaction, nullptr);
  HKEY existing = nullptr, fresh = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegOpenKeyTransactedW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Held", 0, KEY_SET_VALUE | KEY_QUERY_VALUE,
                                  &existing, transaction, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyTransactedW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\New\\Entry", 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &fresh, &disposition, transaction, nullptr),
            ERROR_SUCCESS);
  // The key is reported as newly created although it stays invisible to other readers until the
  // commit.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  const DWORD one = 1;
  EXPECT_EQ(set_string(existing, L"Version", L"2"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(existing, L"Old"), ERROR_SUCCESS);
  // Deleting a value that does not exist is accepted here, unlike outside a transaction, where it
  // answers ERROR_FILE_NOT_FOUND. It does not fail the commit later on either.
  EXPECT_EQ(RegDeleteValueW(existing, L"NeverThere"), ERROR_SUCCESS);
  EXPECT_EQ(set_string(fresh, L"DisplayVersion", L"2"), ERROR_SUCCESS);
  // With a null subkey the write goes to the transacted key itself and joins the transaction. The
  // same call with a subkey name would have to create a key as well, and that is refused below.
  EXPECT_EQ(RegSetKeyValueW(fresh, nullptr, L"NoModify", REG_DWORD, &one, sizeof(one)), ERROR_SUCCESS);
  // Writes of another kind do not join: refused rather than made at once.
  EXPECT_EQ(RegSetKeyValueW(fresh, L"Sub", L"n", REG_DWORD, &one, sizeof(one)), ERROR_NOT_SUPPORTED);
  HKEY below = nullptr;
  EXPECT_EQ(RegCreateKeyExW(existing, L"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &below, nullptr),
            ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegDeleteTreeW(existing, nullptr), ERROR_NOT_SUPPORTED);
  // Nothing yet: the committed registry is what every reader sees.
  EXPECT_EQ(machine_text(L"SOFTWARE\\Qorv\\Held", L"Version"), L"1");
  EXPECT_EQ(machine_text(L"SOFTWARE\\Qorv\\Held", L"Old"), L"gone at the commit");
  HKEY absent = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\New", 0, KEY_READ, &absent), ERROR_FILE_NOT_FOUND);

  ASSERT_TRUE(CommitTransaction(transaction));
  EXPECT_EQ(machine_text(L"SOFTWARE\\Qorv\\Held", L"Version"), L"2");
  EXPECT_EQ(machine_text(L"SOFTWARE\\Qorv\\Held", L"Old"), L"(none)");
  EXPECT_EQ(machine_text(L"SOFTWARE\\Qorv\\New\\Entry", L"DisplayVersion"), L"2");
  DWORD number = 0, bytes = sizeof(number);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\New\\Entry", L"NoModify", RRF_RT_REG_DWORD, nullptr,
                         &number, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(number, 1u);
  // The first commit ended the transaction, so both a second commit and a write through a key
  // opened in it are refused. Version must still read "2" afterwards, which shows that the write
  // was not made directly instead.
  EXPECT_FALSE(CommitTransaction(transaction));
  EXPECT_EQ(GetLastError(), ERROR_TRANSACTION_NOT_ACTIVE);
  EXPECT_EQ(set_string(existing, L"Version", L"3"), static_cast<LSTATUS>(ERROR_TRANSACTION_NOT_ACTIVE));
  EXPECT_EQ(machine_text(L"SOFTWARE\\Qorv\\Held", L"Version"), L"2");
  RegCloseKey(existing);
  RegCloseKey(fresh);
  EXPECT_TRUE(CloseHandle(transaction));

  HANDLE dropped = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_EQ(RegCreateKeyTransactedW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Dropped", 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &fresh, nullptr, dropped, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(set_string(fresh, L"v", L"never"), ERROR_SUCCESS);
  // After the rollback the transaction has ended just as after a commit: committing it fails, and
  // the key created in it is never seen. The key handle and the transaction handle still have to
  // be closed one by one.
  EXPECT_TRUE(RollbackTransaction(dropped));
  EXPECT_FALSE(CommitTransaction(dropped));
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Dropped", 0, KEY_READ, &absent), ERROR_FILE_NOT_FOUND);
  RegCloseKey(fresh);
  CloseHandle(dropped);
  // A handle that is no transaction, and the platform's bad arguments, are refused at the open.
  EXPECT_EQ(RegOpenKeyTransactedW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_SET_VALUE, &absent, nullptr, nullptr),
            ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CommitTransaction(nullptr));
  HANDLE open = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  // Stands in for the extended parameter, which has to be null; its address is passed below just
  // to have a pointer that is not.
  int extended = 0;
  EXPECT_EQ(RegCreateKeyTransactedW(HKEY_LOCAL_MACHINE, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &absent,
                                    nullptr, open, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyTransactedW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_SET_VALUE, nullptr, open, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyTransactedW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_SET_VALUE, &absent, open, &extended),
            ERROR_INVALID_PARAMETER);
  // An open makes no key, now or at the commit: a missing one is not found.
  EXPECT_EQ(RegOpenKeyTransactedW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Missing", 0, KEY_SET_VALUE, &absent, open,
                                  nullptr),
            ERROR_FILE_NOT_FOUND);
  // Committing with no change made succeeds. The failed calls above left the transaction active,
  // so a refused open does not end it.
  EXPECT_TRUE(CommitTransaction(open));
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Missing", 0, KEY_READ, &absent), ERROR_FILE_NOT_FOUND);
  CloseHandle(open);
}

// A change that fails at the commit (its key deleted since it was opened) fails the commit, and
// every change before it in the transaction is rolled back with it.
TEST(RegistryTransaction, ACommitThatFailsChangesNothing) {
  qorv::test::TempMachineRoot root;
  RegCloseKey(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\First"));
  RegCloseKey(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Second"));
  HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  HKEY first = nullptr, second = nullptr, made = nullptr;
  ASSERT_EQ(RegOpenKeyTransactedW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\First", 0, KEY_SET_VALUE, &first, transaction,
                                  nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyTransactedW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Made", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                    &made, nullptr, transaction, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyTransactedW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Second", 0, KEY_SET_VALUE, &second,
                                  transaction, nullptr),
            ERROR_SUCCESS);
  // The order matters: the change to Second is made last, so the ones to First and Made come
  // before the failing one and there is something to undo.
  EXPECT_EQ(set_string(first, L"v", L"new"), ERROR_SUCCESS);
  EXPECT_EQ(set_string(made, L"v", L"new"), ERROR_SUCCESS);
  EXPECT_EQ(set_string(second, L"v", L"new"), ERROR_SUCCESS);
  // Deleted outside the transaction, after its value was accepted, so the failure cannot show
  // before the commit.
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Second"), ERROR_SUCCESS);
  EXPECT_FALSE(CommitTransaction(transaction));
  EXPECT_EQ(GetLastError(), ERROR_KEY_DELETED);
  EXPECT_EQ(machine_text(L"SOFTWARE\\Qorv\\First", L"v"), L"(none)");
  HKEY absent = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Made", 0, KEY_READ, &absent), ERROR_FILE_NOT_FOUND);
  // The failed commit does not release the handles, not even the one to the deleted key or the one
  // to the key that never came to be.
  for (HKEY key : {first, second, made}) RegCloseKey(key);
  CloseHandle(transaction);
}

// Goes through wrong handles, missing arguments, names over the limit and insufficient access,
// each with the code a Windows caller would test for. The order of checks is part of it, as a bad
// argument is reported before the lookup takes place.
TEST(Registry, BadInputGetsTheWindowsErrorCode) {
  qorv::test::TempMachineRoot root;
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(nullptr, L"SOFTWARE", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);  // no root
  EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(0x1234), L"SOFTWARE", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"NoSuchKey", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"\\SOFTWARE", 0, KEY_READ, &key), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, nullptr), ERROR_INVALID_PARAMETER);
  // One character over the limit of 255 for a single key name.
  const std::wstring too_long(256, L'k');
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, too_long.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_INVALID_PARAMETER);
  // One character over the limit of 16383 for a value name, which is far longer than the one for
  // keys.
  const std::wstring long_value(16384, L'v');
  EXPECT_EQ(set_string(HKEY_CURRENT_USER, long_value.c_str(), L"x"), ERROR_INVALID_PARAMETER);
  // A handle of another kind is no key, and a key is no kernel handle.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(RegOpenKeyExW(static_cast<HKEY>(event), L"x", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(static_cast<HKEY>(event)), ERROR_INVALID_HANDLE);
  CloseHandle(event);
  // Creating the key needs rights on its parent; the access asked for only limits the handle that
  // comes back. That is why a key can be created here through a handle that cannot write to it.
  key = create(HKEY_CURRENT_USER, L"Software\\K", KEY_READ);
  // CloseHandle refuses the key and leaves it open: the write below still gets as far as the
  // access check, and RegCloseKey then closes it normally.
  EXPECT_FALSE(CloseHandle(key));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Read access does not write.
  EXPECT_EQ(set_string(key, L"v", L"x"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  DWORD bytes = 4;
  // A data buffer without a size is a bad argument. The value does not exist either, so the code
  // also shows that the arguments are checked first.
  EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, L"missing", nullptr, nullptr, reinterpret_cast<BYTE*>(&bytes), nullptr),
            ERROR_INVALID_PARAMETER);
}

// Elevation comes from the saved machine info, so the test can drop it halfway through. The key is
// made first, which allows both cases to be tried: creating a new key and opening an existing one
// for writing.
TEST(Registry, UnelevatedProcessCannotWriteTheMachineHive) {
  qorv::test::TempMachineRoot root;
  auto info = qorv::winapi::load_machine_info();
  HKEY key = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv");  // made while elevated
  RegCloseKey(key);
  info.elevated = false;
  qorv::winapi::save_machine_info(info);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv", 0, KEY_SET_VALUE, &key), ERROR_ACCESS_DENIED);
  // The predefined root handle is subject to the same rule, though it was never opened with an
  // access mask.
  EXPECT_EQ(set_string(HKEY_LOCAL_MACHINE, L"x", L"y"), ERROR_ACCESS_DENIED);
  // Reading the machine hive needs no elevation; only the access asked for makes the difference
  // from the refused open above.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  // The user's own hive stays writable.
  key = create(HKEY_CURRENT_USER, L"Software\\Mine");
  EXPECT_EQ(set_string(key, L"x", L"y"), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Two child processes race to create the same key and then write 1000 values each under names of
// their own. Any lost or failed write shows in the total of 2000 or in an exit code.
TEST(Registry, TwoProcessesWritingOneKeyLoseNothing) {
  qorv::test::TempMachineRoot root;
  qorv::winapi::load_machine_info();
  // The parent opens the database only after the writers: a database connection never crosses a fork.
  constexpr int kPerProcess = 1000;
  // Builds the body of one child. Its result becomes the exit code, 1 for a failed create and 2
  // for a failed write, because a test failure recorded in the child's memory would never reach
  // the parent.
  auto writer = [](int who) {
    return [who]() -> int {
      HKEY key = nullptr;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Shared", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                          nullptr) != ERROR_SUCCESS)
        return 1;
      for (int i = 0; i < kPerProcess; ++i) {
        std::wstring name = L"p" + std::to_wstring(who) + L"_" + std::to_wstring(i);
        // The number carries the writer and the index, so a value stored under the wrong name is
        // noticed: p2_37 holds 200037.
        DWORD value = static_cast<DWORD>(who * 100000 + i);
        if (RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4) != ERROR_SUCCESS)
          return 2;
      }
      RegCloseKey(key);
      return 0;
    };
  };
  pid_t a = fork_child(writer(1));
  pid_t b = fork_child(writer(2));
  EXPECT_EQ(wait_child(a), 0);
  EXPECT_EQ(wait_child(b), 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Shared", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 2u * kPerProcess);
  for (int who = 1; who <= 2; ++who) {
    // A sample is enough once the count is right. Steps of 37 give 28 values per writer, from
    // index 0 to the last one, 999.
    for (int i = 0; i < kPerProcess; i += 37) {
      std::wstring name = L"p" + std::to_wstring(who) + L"_" + std::to_wstring(i);
      DWORD value = 0, bytes = 4;
      ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &bytes),
                ERROR_SUCCESS);
      EXPECT_EQ(value, static_cast<DWORD>(who * 100000 + i));
    }
  }
  RegCloseKey(key);
}

// A process that points QORV_MACHINE_ROOT elsewhere and back finds each root's own values and
// identity at once, whichever root it used last.
TEST(Registry, SwitchingRootsBackAndForthSeesEachRootsOwnStore) {
  // Selects a root and writes the name of its directory into it, so a later read tells which store
  // answered. This works only as long as the two directory names differ.
  auto mark = [](const std::filesystem::path& root) {
    setenv("QORV_MACHINE_ROOT", root.c_str(), 1);
    HKEY key = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Where");
    EXPECT_EQ(set_string(key, L"Root", root.filename().wstring()), ERROR_SUCCESS);
    RegCloseKey(key);
  };
  // Reads the mark from whichever root the variable names at the moment; it does not choose one
  // itself.
  auto marked = [] {
    wchar_t text[64] = {};
    DWORD bytes = sizeof(text);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Where", L"Root", RRF_RT_REG_SZ, nullptr, text, &bytes),
              ERROR_SUCCESS);
    return std::wstring(text);
  };
  // Tries to create a key in the machine hive, which succeeds only if the current root's identity
  // is elevated. In the second round the key already exists in the first root and is simply
  // opened.
  auto machine_hive_writable = [] {
    HKEY key = nullptr;
    const LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                       &key, nullptr);
    if (rc == ERROR_SUCCESS) RegCloseKey(key);
    return rc == ERROR_SUCCESS;
  };
  qorv::test::TempMachineRoot first;
  qorv::test::TempMachineRoot second;  // restores the variable when it goes
  mark(first.path());
  mark(second.path());
  // The second root is still selected from the last mark, so its identity is the one loaded,
  // changed and saved.
  auto info = qorv::winapi::load_machine_info();
  info.elevated = false;  // in the second root only
  qorv::winapi::save_machine_info(info);
  // In the second round each root is returned to after the other was in use, when a connection or
  // identity kept from before could be picked by mistake. One round would not show that for the
  // first root's return after the second was read.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    setenv("QORV_MACHINE_ROOT", first.path().c_str(), 1);
    EXPECT_EQ(marked(), first.path().filename().wstring());
    EXPECT_TRUE(machine_hive_writable());
    setenv("QORV_MACHINE_ROOT", second.path().c_str(), 1);
    EXPECT_EQ(marked(), second.path().filename().wstring());
    EXPECT_FALSE(machine_hive_writable());
  }
}

// How many of this process's descriptors are open on `file`.
int descriptors_on(const std::filesystem::path& file) {
  // Works by reading the links in /proc/self/fd. Errors are taken as no match: an unreadable link
  // gives an empty path, and if the directory cannot be listed the count is zero.
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    // The comparison is by exact text, so `file` has to be the absolute path as the kernel reports
    // it. Side files SQLite keeps next to the database have other names and do not count.
    if (std::filesystem::read_symlink(entry.path(), link_error) == file) ++count;
  }
  return count;
}

// A child forked after the parent opened the database makes a connection of its own: the parent's
// (whose descriptor it inherits) is never used in it, and both go on working.
TEST(Registry, ForkedChildOpensItsOwnConnection) {
  qorv::test::TempMachineRoot root;
  HKEY key = create(HKEY_CURRENT_USER, L"Software\\Fork");
  ASSERT_EQ(set_string(key, L"Parent", L"before"), ERROR_SUCCESS);
  const std::filesystem::path database = root.path() / "registry.db";
  ASSERT_EQ(descriptors_on(database), 1);
  // The handle `key` is used in the child as it was copied by the fork, so it must not depend on
  // the parent's connection. Each failure has its own exit code, from 1 to 4, to tell which step
  // went wrong.
  pid_t child = fork_child([&]() -> int {
    if (descriptors_on(database) != 1) return 1;
    if (set_string(key, L"Child", L"written") != ERROR_SUCCESS) return 2;
    wchar_t text[16];
    DWORD bytes = sizeof(text);
    if (RegQueryValueExW(key, L"Parent", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &bytes) != ERROR_SUCCESS)
      return 3;
    return descriptors_on(database) == 2 ? 0 : 4;  // the inherited one and its own
  });
  EXPECT_EQ(wait_child(child), 0);
  // The parent's connection, opened before the fork, has to see what the child wrote and then
  // still be able to write.
  wchar_t text[16];
  DWORD bytes = sizeof(text);
  ASSERT_EQ(RegQueryValueExW(key, L"Child", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &bytes), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(text), L"written");
  EXPECT_EQ(set_string(key, L"Parent", L"after"), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Reads take no write lock: while another connection holds the database's write lock, reads of
// every kind answer at once, and a write waits until the lock is let go.
TEST(Registry, ReadsGoOnWhileAnotherConnectionWrites) {
  qorv::test::TempMachineRoot root;
  HKEY key = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Reads");
  ASSERT_EQ(set_string(key, L"Name", L"value"), ERROR_SUCCESS);
  // Made before the lock is taken, so the open further down has a key to find in the user's hive
  // as well.
  HKEY user = create(HKEY_CURRENT_USER, L"Software\\Qorv");
  RegCloseKey(user);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((root.path() / "registry.db").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first change, so the
  // lock is already held when the reads begin.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<bool> reads_done{false};
  // The time limit keeps a regression from hanging the test: if the reads did wait for the lock,
  // it would be released in the end and the measured time would report the failure.
  std::thread holder([&] {
    // Held until the reads are over (or, should they wait for it, for ten seconds).
    const auto until = std::chrono::steady_clock::now() + qorv::test::hung_bound();
    while (!reads_done.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  const auto start = std::chrono::steady_clock::now();
  wchar_t text[16];
  DWORD bytes = sizeof(text);
  EXPECT_EQ(RegQueryValueExW(key, L"Name", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &bytes), ERROR_SUCCESS);
  bytes = sizeof(text);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Reads", L"Name", RRF_RT_REG_SZ, nullptr, text, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(text), L"value");
  HKEY opened = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Qorv", 0, KEY_READ, &opened), ERROR_SUCCESS);
  RegCloseKey(opened);
  HKEY qorv = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv", 0, KEY_READ, &qorv), ERROR_SUCCESS);
  EXPECT_EQ(subkeys(qorv), std::vector<std::wstring>{L"Reads"});
  DWORD values = 0;
  EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 1u);
  // Taken before the flag is raised, so the time covers the reads alone. The limit of five seconds
  // lies well below the ten for which the holder would keep blocked reads waiting.
  const auto read_time = std::chrono::steady_clock::now() - start;
  reads_done = true;
  EXPECT_LT(read_time, std::chrono::seconds(5)) << "the reads waited for the writer";
  // A write waits for the other writer and then goes through.
  EXPECT_EQ(set_string(key, L"Later", L"x"), ERROR_SUCCESS);
  // The thread uses `other` for its COMMIT, so it has to be finished before that connection is
  // closed.
  holder.join();
  sqlite3_close(other);
  RegCloseKey(qorv);
  RegCloseKey(key);
}

// Four threads each open the same key through a handle of their own and write 50 values with
// distinct names, all within one process and one store.
TEST(Registry, ThreadsOfOneProcessShareTheStore) {
  qorv::test::TempMachineRoot root;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      HKEY key = nullptr;
      // No status is checked inside the threads; a create or write that failed leaves values
      // missing, and the count at the end shows it.
      RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Threads", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
      for (DWORD i = 0; i < 50; ++i) {
        std::wstring name = L"t" + std::to_wstring(t) + L"_" + std::to_wstring(i);
        RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4);
      }
      RegCloseKey(key);
    });
  }
  for (auto& thread : threads) thread.join();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Threads", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // Four threads times 50 names, with the thread number in each name so that none overwrites
  // another's.
  EXPECT_EQ(count, 200u);
  RegCloseKey(key);
}

// A store that cannot be opened has to come back as an ordinary error code. Two causes are tried,
// a root directory that cannot exist and a database file with the wrong content.
TEST(Registry, UnusableMachineRootOrDatabaseGivesAnErrorCode) {
  qorv::test::TempMachineRoot root;
  // A root that cannot be made (below a file).
  qorv::test::write_file((root.path() / "file").string(), "x");
  setenv("QORV_MACHINE_ROOT", (root.path() / "file/root").c_str(), 1);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key), ERROR_REGISTRY_IO_FAILED);
  // Named kernel objects depend on the root as well, but report the problem in their own way: a
  // null handle with ERROR_PATH_NOT_FOUND as the last error, not the registry's code.
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"Global\\x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A damaged database file.
  setenv("QORV_MACHINE_ROOT", root.path().c_str(), 1);
  // 4096 letters "g" have the size of a plausible database but not the header every SQLite file
  // begins with, so SQLite cannot read it as one.
  qorv::test::write_file((root.path() / "registry.db").string(), std::string(4096, 'g'));
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_REGISTRY_IO_FAILED);
}

}  // namespace
