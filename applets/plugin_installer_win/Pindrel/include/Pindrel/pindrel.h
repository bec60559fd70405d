#pragma once
// The plug-in installer utility's entry: start-up, the one plug-in request, shutdown, exit code.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "Pindrel/unique_process_lock.h"

// The process entry as the platform calls it. Only `command_line` (the caller's parameter text,
// without the program name) is used; returns the int32 result that becomes the exit code.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous_instance, LPWSTR command_line, int show_command);

namespace pindrel {

// The entry's own results besides the plug-in library's: the lock was not obtained (the HRESULT
// form of "already exists"), an exception escaped the plug-in request.
inline constexpr int32_t RESULT_LOCK_NOT_OBTAINED = static_cast<int32_t>(0x800700B7);
inline constexpr int32_t RESULT_EXCEPTION = static_cast<int32_t>(0x80070507);

struct startup_options {
  int64_t lock_attempt_seconds = LOCK_ATTEMPT_SECONDS;
  uint32_t lock_attempts = LOCK_ATTEMPTS;
  // The plug-in request given the hand-over text; empty means InstallPlugIns.
  std::function<int32_t(const std::wstring&)> request;
};

// Everything wWinMain does, with the lock's waits given. Runs on the main thread, once.
int32_t run_process(const std::wstring& command_line, const startup_options& options);

// L"/" L"priv-admin" followed directly by the caller's text.
std::wstring make_hand_over_text(const std::wstring& command_line);

// The Linux exit status of a result: the result when it lies in 0..255, else 255.
int exit_status(int32_t result);

// The platform's parameter text rebuilt from a Linux argument vector (without argv[0]): the
// arguments joined by one blank, each quoted by the platform's rules where it needs quoting.
std::wstring command_line_from_arguments(int argc, const char* const* argv);

// One line saying that nothing serves the updater service's pipe, so that each status note of
// the run waits out its time and is dropped; empty when a server is there. Only the socket's
// presence is looked at: a serving process sees nothing of it.
std::string updater_service_absence();

}  // namespace pindrel
