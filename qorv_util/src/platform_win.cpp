// Small functions many parts of the system call: text, user, executable, processes.
#include "qorv_util/platform_win.h"

#include <windows.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include "filesystem/file_status.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "utils/string/string_utils.h"

namespace qorv::util::platform {

namespace fs = qorv::filesystem;

const std::wstring expected_publisher_name = L"Qorv Peripherals Inc.";

std::string to_utf8(const std::wstring& text) {
  try {
    return utils::string::to_utf8(text);
  } catch (const std::range_error&) {
    return std::string();
  }
}

std::string to_utf8(const wchar_t* text) { return text == nullptr ? std::string() : to_utf8(std::wstring(text)); }

std::wstring to_wstring(const std::string& text) {
  try {
    return utils::string::to_wstring(text);
  } catch (const std::range_error&) {
    return std::wstring();
  }
}

std::uint32_t get_current_process_id() { return GetCurrentProcessId(); }

std::uint32_t processor_count() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

std::string utc_timestamp() {
  // Not std::time: glibc reads it from the coarse clock, a tick behind the clock every other
  // program reads, so a stamp taken after another's could name the second before it.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[80] = {};
  std::strftime(text, sizeof(text), "%Y%m%dT%H%M%S", &utc);
  return text;
}

int make_writable(const std::string& path, int mode) {
  constexpr int kWriteBit = 0x80;  // _S_IWRITE
  const fs::path target(path);
  std::error_code ec;
  // No link on the way is followed: the mode of whatever a planted link names never changes.
  if ((mode & kWriteBit) != 0) {
    fs::permissions(target, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
  } else {
    fs::permissions(target, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove | fs::perm_options::nofollow, ec);
  }
  if (!ec) return 0;
  switch (ec.value()) {
    case 2:
    case 3: return ENOENT;
    case 5: return EACCES;
    default: return EINVAL;
  }
}

}  // namespace qorv::util::platform

namespace qorv::util::process {

std::wstring WinExecutablePathProvider::executable_path() const {
  wchar_t buffer[260] = {};
  const DWORD length = GetModuleFileNameW(nullptr, buffer, 260);
  if (length == 0) return std::wstring();
  return std::wstring(buffer, length < 260 ? length : 259);
}

std::string get_executable_directory(const IExecutablePathProvider& provider) {
  const std::wstring path = provider.executable_path();
  if (path.empty()) return std::string();
  return qorv::filesystem::path(path).parent_path().string();
}

std::string get_executable_path() {
  const std::wstring path = WinExecutablePathProvider().executable_path();
  if (path.empty()) return std::string();
  return qorv::filesystem::path(path).string();
}

}  // namespace qorv::util::process
