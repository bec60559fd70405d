// The logging agent's state file ("elapsedTime" of the user-logging period), which sits in a folder
// the user can write: whatever it holds, loading it leaves the remaining time within the period,
// takes an unsigned "elapsedTime" as an independent JSON reader (nlohmann, no exceptions) reads
// it, keeps the whole period for text that is no JSON or longer than the read's bound, and never
// rewrites the file. The bound at both edges: the input filled out with spaces to exactly the bound
// reads as the input does, one byte more keeps the whole period.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include "qorv_logging/controller_impl_agent.h"
#include "qorv_logging/logging_settings.h"

namespace {

constexpr std::uint64_t kPeriod = 86400;

std::string read_logging_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  const std::string content(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path folder = qorv::fuzz::own_machine_root() / "logging";
  const std::filesystem::path state = folder / "state.json";
  qorv::fuzz::write_file(state, content);

  qorv::logging::LoggingSettings settings("fuzz", "fuzz", qorv::logging::LoggingFlags::InMemory,
                                          (folder / "fuzz.log").string(), state.string(), {}, 2, "%v");
  const auto remaining_after_load = [&] {
    qorv::logging::ControllerImplAgent agent(settings, kPeriod, 600, [] {});
    try {
      agent.Initialize();
    } catch (const std::exception&) {
    }
    return agent.RemainingSeconds();
  };
  if (content.size() <= qorv::logging::kUserLogStateLimit) {
    const std::string full = content + std::string(qorv::logging::kUserLogStateLimit - content.size(), ' ');
    qorv::fuzz::write_file(state, full + " ");
    QORV_FUZZ_CHECK(remaining_after_load() == kPeriod);
    qorv::fuzz::write_file(state, full);
    const std::uint64_t at_bound = remaining_after_load();
    qorv::fuzz::write_file(state, content);
    QORV_FUZZ_CHECK(remaining_after_load() == at_bound);
  }
  const std::uint64_t remaining = remaining_after_load();
  QORV_FUZZ_CHECK(remaining <= kPeriod);
  const auto document = nlohmann::json::parse(content, nullptr, false);
  if (content.size() > qorv::logging::kUserLogStateLimit || document.is_discarded()) {
    QORV_FUZZ_CHECK(remaining == kPeriod);
  } else if (document.is_object() && document.contains("elapsedTime") && document["elapsedTime"].is_number_unsigned()) {
    const auto elapsed = document["elapsedTime"].get<std::uint64_t>();
    QORV_FUZZ_CHECK(remaining == (elapsed < kPeriod ? kPeriod - elapsed : 0));
  }
  QORV_FUZZ_CHECK(read_logging_file(state) == content);
  return 0;
}
