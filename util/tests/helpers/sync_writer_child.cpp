// Writes a file through synchronized_file_writer in an endless loop until killed. Each content is
// self-checking: "<n>:" followed by n % 26 + 'a' repeated (n % 5000 + 1000) times.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/synchronized_file_writer.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  qorv::util::file::synchronized_file_writer writer(argv[1]);
  for (unsigned long n = 1;; ++n) {
    std::string content = std::to_string(n) + ":" + std::string(n % 5000 + 1000, static_cast<char>('a' + n % 26));
    bool backup = (n % 2) == 0;
    if (writer.write(content, backup, {}) != 0) return 3;
    if (n == 1) {
      std::fputs("ready\n", stdout);  // the parent kills only once writes are under way
      std::fflush(stdout);
    }
  }
}
