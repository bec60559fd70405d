// What a process snapshot reads of another process: its /proc stat line (a name of any bytes the
// process chose, spaces and ')' among them) and its environment, where QORV_MACHINE_ROOT says
// which machine root it is of. The first byte chooses: 0 the rest is an environment, 1 a stat
// line, anything else a process name written into a stat line as the kernel writes it. The root
// named is the first entry of that name, as a reading of its own finds it; a stat line is taken
// only whole, with the fields after the name's last ')', and any name comes back as written.

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "machine_processes.h"

namespace {

using qorv::winapi::detail::ProcessStat;

// The first "QORV_MACHINE_ROOT=" entry's value, found by searching the block with a NUL put first.
std::string first_root(std::string_view environment) {
  const std::string block = std::string(1, '\0') + std::string(environment);
  const std::string key = std::string(1, '\0') + "QORV_MACHINE_ROOT=";
  const auto at = block.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  const auto end = block.find('\0', start);
  return block.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    const auto named = qorv::winapi::detail::machine_root_in_environment(rest);
    const std::string expected = first_root(rest);
    QORV_FUZZ_CHECK(named.has_value() == !expected.empty());
    if (named) QORV_FUZZ_CHECK(*named == expected && named->find('\0') == std::string::npos);
    return 0;
  }
  if (data[0] == 1) {
    ProcessStat stat;
    if (!qorv::winapi::detail::parse_stat_line(rest, stat)) return 0;
    const auto open = rest.find('(');
    const auto close = rest.rfind(')');
    QORV_FUZZ_CHECK(open != std::string_view::npos && close != std::string_view::npos && open < close);
    QORV_FUZZ_CHECK(stat.comm == rest.substr(open + 1, close - open - 1));
    // The state and the parent's id lead the fields after the name.
    std::istringstream fields(std::string(rest.substr(close + 1)));
    std::string state;
    long long parent = -1;
    fields >> state >> parent;
    QORV_FUZZ_CHECK(state == std::string(1, stat.state) && parent == stat.parent);
    return 0;
  }
  // A name as the kernel writes it (the second field), the number of threads the 20th: 20 fields
  // and more are taken, as older kernels write fewer than today's 52.
  const std::string comm(rest.substr(0, 64));
  const pid_t parent = static_cast<pid_t>(size * 7919 % 4194304);
  const std::uint32_t threads = static_cast<std::uint32_t>(data[0]);
  const int fields = 20 + data[0] % 33;
  std::string line = "4242 (" + comm + ") S " + std::to_string(parent);
  for (int field = 5; field <= fields; ++field) line += " " + std::to_string(field == 20 ? threads : 0u);
  line += "\n";
  ProcessStat stat;
  QORV_FUZZ_CHECK(qorv::winapi::detail::parse_stat_line(line, stat));
  QORV_FUZZ_CHECK(stat.comm == comm && stat.state == 'S' && stat.parent == parent && stat.threads == threads);
  return 0;
}
