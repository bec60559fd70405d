// Takes a named mutex for the tests: "hold" keeps it until a line arrives on standard input, then
// releases it; "die" ends the process while holding it. Prints "locked" once it holds it.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qorv_util/named_mutex.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  qorv::util::NamedMutex mutex(argv[1], 0, false);
  if (!mutex.lock()) return 3;
  std::puts("locked");
  std::fflush(stdout);
  if (std::string(argv[2]) == "die") _exit(0);
  char line[16];
  if (std::fgets(line, sizeof(line), stdin) == nullptr) return 4;
  return mutex.unlock() ? 0 : 5;
}
