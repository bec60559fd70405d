// Runs one proxy auto-config script for one URL: the program that script_answer
// (src/winhttp_proxy.cpp) starts for each evaluation.
//
//   qorv_pac_eval URL HOST < script
//
// Standard output carries one byte, '+', once the engine is ready (the caller's time limit for the
// script starts there), then FindProxyForURL's answer. Exit status 0: answered; 1: the script does
// not compile, answers nothing, is too long or needs more memory than kMaxDataBytes; 2: no engine,
// or called wrongly.
//
// A program of its own, started fresh by exec: libpacparser keeps one engine per process and has
// no deadline, and a copy of a process with threads (fork alone) would inherit locks that those
// threads held, such as the name resolver's that the script's dnsResolve needs.

#include <pacparser.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

namespace {

// As large as a script the caller downloads may be.
constexpr size_t kMaxScriptBytes = size_t{1} << 20;
// The heap and private mappings of the whole program, engine and script: an honest script's run
// takes about 5 MiB; one that grows without end fails its next allocation here instead of taking
// the machine's memory for the seconds its time limit allows.
constexpr rlim_t kMaxDataBytes = rlim_t{64} << 20;

// A sanitizer's shadow memory is data too, mapped before main: under one, no limit can be kept.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLimitMemory = false;
#else
constexpr bool kLimitMemory = true;
#endif

int silent(const char*, va_list) { return 0; }

bool write_all(const char* data, size_t length) {
  while (length > 0) {
    const ssize_t wrote = ::write(STDOUT_FILENO, data, length);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) ::_exit(2);
  const rlimit data{kMaxDataBytes, kMaxDataBytes};
  if (kLimitMemory && ::setrlimit(RLIMIT_DATA, &data) != 0) ::_exit(2);
  std::string script;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ::_exit(2);
    if (got == 0) break;
    if (script.size() + static_cast<size_t>(got) > kMaxScriptBytes) ::_exit(1);
    script.append(buffer, static_cast<size_t>(got));
  }
  pacparser_set_error_printer(silent);
  if (!pacparser_init()) ::_exit(2);
  if (!write_all("+", 1)) ::_exit(2);
  if (!pacparser_parse_pac_string(script.c_str())) ::_exit(1);
  const char* answer = pacparser_find_proxy(argv[1], argv[2]);
  if (answer == nullptr) ::_exit(1);
  // Ended without the engine's clean-up and the sanitizers' exit checks: the answer is all there
  // is to give, and libpacparser 1.3 loses a copy of every URL it evaluates.
  ::_exit(write_all(answer, std::strlen(answer)) ? 0 : 2);
}
