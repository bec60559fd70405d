// The one way this code base starts a program from a privileged process.
#include "qorv_platform/checked_program.h"

#include <exception>
#include <mutex>

#include "qorv_util/api_utils.h"
#include "qorv_util/platform_win.h"
#include "utils/log.h"
#include "winapi/program_file.h"

namespace qorv::platform {
namespace {

// Opens a program file once, judges that open file, and later starts the process from the same
// handle. open() applies the signature rule to the handle and returns an object that keeps it;
// create_process() launches from it, and the destructor closes it, so the object must live until
// the launch is done. A process-wide hook, guarded by a mutex, runs just before a launch. The hook
// and its mutex are function-local statics, built at their first use.
std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const std::string&)>& hook() {
  static std::function<void(const std::string&)> function;
  return function;
}

}  // namespace

std::shared_ptr<const checked_program> checked_program::open(const std::string& path, signature_rule rule,
                                                             HANDLE token, refusal* why) {
  // Set before any work, so an early return reports the place; the later outcomes overwrite it. A
  // caller that passes null gets no reason.
  if (why != nullptr) *why = refusal::place;
  std::string reason;
  HANDLE file = INVALID_HANDLE_VALUE;
  try {
    file = winapi::open_program_file(util::platform::to_wstring(path), token, &reason);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (file == INVALID_HANDLE_VALUE) {
    QORV_LOG_ERROR("Program '%s' is not started: %s\n", path.c_str(), reason.c_str());
    return nullptr;
  }
  // From here the object owns the handle: a refusal below drops the last reference, and the
  // destructor closes the file.
  std::shared_ptr<const checked_program> program(new checked_program(path, file));
  // Only the rule none starts as accepted. The other rules need their check to return true, and an
  // exception from a check counts as a refusal.
  bool accepted = rule == signature_rule::none;
  try {
    if (rule == signature_rule::internal) accepted = api::IsInternalClient(path, file);
    if (rule == signature_rule::trusted) accepted = api::VerifyFileSignature(path, file);
  } catch (const std::exception& e) {
    QORV_LOG_WARN("Signature of '%s' could not be read: %s\n", path.c_str(), e.what());
    accepted = false;
  }
  if (!accepted) {
    if (why != nullptr) *why = refusal::signature;
    return nullptr;
  }
  if (why != nullptr) *why = refusal::none;
  return program;
}

bool checked_program::place_is_trusted(const std::string& path, std::string* reason) {
  std::string why;
  bool trusted = false;
  try {
    trusted = winapi::judge_program_place(util::platform::to_wstring(path), &why) != FALSE;
  } catch (const std::exception& e) {
    why = e.what();
  }
  // Written only on a refusal; after a success the caller's string is unchanged.
  if (!trusted && reason != nullptr) *reason = why;
  return trusted;
}

checked_program::~checked_program() { CloseHandle(file_); }

void checked_program::set_before_start_hook_for_test(std::function<void(const std::string&)> function) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  hook() = std::move(function);
}

BOOL checked_program::create_process(HANDLE token, LPWSTR command_line, BOOL inherit_handles, DWORD flags,
                                     LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW startup,
                                     LPPROCESS_INFORMATION info) const {
  std::function<void(const std::string&)> function;
  {
    std::lock_guard<std::mutex> lock(hook_mutex());
    // Copied under the lock but called after it is released, so a hook that replaces itself does
    // not deadlock on the mutex.
    function = hook();
  }
  if (function) function(path_);
  return winapi::create_process_from_file(file_, token, command_line, inherit_handles, flags, environment,
                                          current_directory, startup, info);
}

}  // namespace qorv::platform
