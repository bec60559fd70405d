#pragma once
// Small functions many parts of the system call: whole-string UTF-8/UTF-16 conversion, the
// running executable's path and folder (behind a provider that callers may replace), the process
// id, the processor count, the UTC time as compact text and a file permission change. None keeps
// state except the publisher-name constant; all run on the calling thread.

#include <cstdint>
#include <string>
#include <vector>

namespace qorv::util::platform {

// Text that does not convert (invalid UTF-8, a lone surrogate) gives an empty string.
std::string to_utf8(const std::wstring& text);
std::string to_utf8(const wchar_t* text);  // a null pointer gives an empty string
std::wstring to_wstring(const std::string& text);

std::uint32_t get_current_process_id();
// Logical processors of the machine.
std::uint32_t processor_count();
// The current UTC time as "yyyymmddThhmmss", e.g. 20260212T173249.
std::string utc_timestamp();
// Sets the file's permission as _wchmod would: with the write bit (0x80) the file becomes
// writable, without it read-only. 0 on success, else the C runtime's errno value (2: no such file).
// No link is followed: a link at the path is left as it is, one on the way fails (EINVAL).
int make_writable(const std::string& path, int mode);

// Running processes of this machine (the machine root in use: another root's are never seen) by the
// file name of their executable (no folder), compared as the platform compares file names:
// ordinal, ignoring case. Ids in snapshot order.
std::vector<std::uint32_t> find_process_ids(const std::string& executable_name);
// Those named any of `executable_names`, from one look at the process table.
std::vector<std::uint32_t> find_process_ids(const std::vector<std::string>& executable_names);
bool is_process_running(const std::string& executable_name);
// Terminates (exit code 15) every process of that name it can open, retrying a refused one with
// the debug privilege enabled for the moment of the open; the ids of those terminated.
std::vector<std::uint32_t> kill(const std::string& executable_name);

// The user of the console session, else the account this process runs under; "" when neither.
std::string username();

// The signer name expected on peer executables of the suite.
extern const std::wstring expected_publisher_name;

}  // namespace qorv::util::platform

namespace qorv::util::process {

class IExecutablePathProvider {
 public:
  virtual ~IExecutablePathProvider() = default;
  // Full path of the running executable; empty when the system gives none.
  virtual std::wstring executable_path() const = 0;
};

class WinExecutablePathProvider : public IExecutablePathProvider {
 public:
  std::wstring executable_path() const override;
};

// The executable's folder as UTF-8; empty when the provider gives no path.
std::string get_executable_directory(const IExecutablePathProvider& provider);
// The executable's full path as UTF-8; empty when the system gives none.
std::string get_executable_path();

}  // namespace qorv::util::process
