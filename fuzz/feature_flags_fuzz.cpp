// The feature-flag files. The first byte picks the file: "qorv_features.cfg" lines or the JSON
// cache "features_cache.json". From the lines, the store holds exactly the names of the lines that
// match, each with the value of the last matching line; from the cache, only names listed as
// strings, each switched on. Deep or malformed JSON is refused with an error line.

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include "qorv_util/feature_flags_loader.h"

namespace flags = qorv::util::feature_flags;

namespace {

void check_lines(const std::string& text) {
  std::map<std::string, bool> expected;
  std::istringstream split(text);
  std::string line, name, value;
  while (std::getline(split, line, '\n')) {
    if (!flags::list_loader::match_line(line, name, value)) continue;
    QORV_FUZZ_CHECK(name.size() >= 2 && name.size() < line.size());
    QORV_FUZZ_CHECK(name.find('=') == std::string::npos && value.find('=') == std::string::npos);
    expected[name] = flags::list_loader::parse_value(value);
  }
  std::istringstream lines(text);
  flags::list_loader::parse_lines(lines);
  QORV_FUZZ_CHECK(flags::features::instance()->snapshot() == expected);
}

void check_cache(const std::string& text) {
  static const std::string file = (qorv::fuzz::own_machine_root() / "features_cache.json").string();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  chmod(file.c_str(), 0600);
  flags::json_loader::load(file);
  for (const auto& [name, value] : flags::features::instance()->snapshot()) {
    QORV_FUZZ_CHECK(value);
    // Every name came from the text (escapes aside, its first byte is there unless escaped).
    QORV_FUZZ_CHECK(name.empty() || text.find(name.front()) != std::string::npos || text.find('\\') != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1024 * 1024) return 0;
  qorv::fuzz::format_and_drop_log_lines();
  flags::features::destroy();
  flags::features::create();
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    check_cache(text);
  } else {
    check_lines(text);
  }
  flags::features::destroy();
  return 0;
}
