// "machine.json" of a machine root, which the stand-in reads for the machine's identity, users and
// sessions and the storage for the machine's region: any text is read or refused with an error of
// its own; what is read, saved and read again saves to the very same bytes (a fixed point), so
// nothing read is lost or invented by a save.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "fuzz_machine_root.h"
#include "winapi/machine_root.h"

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = qorv::fuzz::own_machine_root() / "machine.json";
  qorv::fuzz::write_file(file, std::string(reinterpret_cast<const char*>(data), size));
  qorv::winapi::MachineInfo info;
  try {
    info = qorv::winapi::load_machine_info();
  } catch (const std::runtime_error&) {
    return 0;  // not JSON: refused
  } catch (const nlohmann::json::exception&) {
    return 0;  // a member of the wrong type: refused
  }
  qorv::winapi::save_machine_info(info);
  const std::string once = read_all(file);
  const auto again = qorv::winapi::load_machine_info();
  qorv::winapi::save_machine_info(again);
  QORV_FUZZ_CHECK(read_all(file) == once);
  QORV_FUZZ_CHECK(again.users.size() == info.users.size() && again.region == info.region &&
                  again.process_user == info.process_user && again.console_user == info.console_user);
  return 0;
}
