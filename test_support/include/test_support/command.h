#pragma once
// Runs independent checker programs (iconv, unzip, openssl, python3 ...) from tests.

#include <string>
#include <vector>

namespace qorv::test {

struct CommandResult {
  int exit_code = -1;   // exit status, or -1 when the program could not be run or was killed
  std::string out;      // standard output
};

// Runs argv[0] found on PATH, never through a shell. `input` is written to its standard input.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {});

// True when the program is on PATH.
bool have_program(const std::string& name);

// Writes `data` to `path`, making its missing folders as create_folders does; a file it makes is
// 0644 and one that was there keeps its mode, whatever the test's umask.
void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);

}  // namespace qorv::test
