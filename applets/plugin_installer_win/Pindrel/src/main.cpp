// The Linux process entry: rebuilds the platform's parameter text from the arguments, calls the
// platform entry and maps its int32 result to an exit status (writing the whole result to standard
// error when the status cannot hold it).

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Pindrel/pindrel.h"
#include "winapi/curl_support.h"
#include "winapi/machine_root.h"

namespace {

// The exit status has 8 bits: a result it cannot hold is also told in full on standard error.
int finish(int32_t result) {
  const int status = pindrel::exit_status(result);
  if (status != result) std::fprintf(stderr, "result: %d (0x%X)\n", result, static_cast<uint32_t>(result));
  return status;
}

}  // namespace

#ifdef QORV_PINDREL_TEST_BUILD
namespace {

// Only the test build reads these, to make the single-instance waits short.
template <class T>
void read_setting(const char* name, T& value) {
  if (const char* text = std::getenv(name)) {
    char* end = nullptr;
    const long long parsed = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && parsed >= 0) value = static_cast<T>(parsed);
  }
}

}  // namespace
#endif

int main(int argc, char** argv) {
  // A root that cannot be used would otherwise end in an exception or a long wait for the lock.
  if (const std::string problem = qorv::winapi::machine_root_problem(); !problem.empty()) {
    std::fprintf(stderr, "pindrel: %s\n", problem.c_str());
    return 255;
  }
  // When no updater service runs, the run waits on each status note: one line up front says why
  // (the log, when on, tells every connection attempt).
  if (const std::string absent = pindrel::updater_service_absence(); !absent.empty())
    std::fprintf(stderr, "pindrel: %s\n", absent.c_str());
  // Unless its first use says otherwise, OpenSSL frees all its state in an exit handler: time at
  // the end of every run spent on memory the process gives back anyway.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // The update pipeline initialises libcurl on every run; loading it meanwhile keeps it off the way.
  qorv::winapi::start_loading_curl();
  std::wstring command_line = pindrel::command_line_from_arguments(argc - 1, argv + 1);
#ifdef QORV_PINDREL_TEST_BUILD
  pindrel::startup_options options;
  read_setting("QORV_TEST_LOCK_ATTEMPT_SECONDS", options.lock_attempt_seconds);
  read_setting("QORV_TEST_LOCK_ATTEMPTS", options.lock_attempts);
  return finish(pindrel::run_process(command_line, options));
#else
  return finish(wWinMain(nullptr, nullptr, command_line.data(), 10 /* show as the default */));
#endif
}
