// The Linux process entry: rebuilds the platform's parameter text from the arguments, calls the
// platform entry and maps its int32 result to an exit status.

#include <cstdlib>
#include <string>

#include "Pindrel/pindrel.h"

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
  std::wstring command_line = pindrel::command_line_from_arguments(argc - 1, argv + 1);
#ifdef QORV_PINDREL_TEST_BUILD
  pindrel::startup_options options;
  read_setting("QORV_TEST_LOCK_ATTEMPT_SECONDS", options.lock_attempt_seconds);
  read_setting("QORV_TEST_LOCK_ATTEMPTS", options.lock_attempts);
  return pindrel::exit_status(pindrel::run_process(command_line, options));
#else
  return pindrel::exit_status(wWinMain(nullptr, nullptr, command_line.data(), 10 /* show as the default */));
#endif
}
