// "machine.json" of a machine root, which the stand-in reads for the machine's identity, users and
// sessions and the storage for the machine's region: any text is read or refused with an error of
// its own; what is read, saved and read again saves to the very same bytes (a fixed point), so
// nothing read is lost or invented by a save. And what is saved keeps what the text gave (read by
// nlohmann): a member the saved form holds, given in the text as a string, a boolean or a small
// whole number, is saved with that value; the users saved are the text's users that have a name
// and a SID, in order.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "fuzz_machine_root.h"
#include "winapi/machine_root.h"

namespace {

std::string read_machine_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every member of `saved` that `given` holds with the same kind (a string, a boolean, a whole number
// 0..2^31-1) has the given value; users are matched in order among those with a name and a SID.
void check_kept(const nlohmann::json& saved, const nlohmann::json& given, const std::string& where) {
  if (saved.is_object() && given.is_object()) {
    for (const auto& [key, value] : saved.items())
      if (given.contains(key)) check_kept(value, given[key], where + "/" + key);
  } else if (saved.is_array() && given.is_array() && where == "/users") {
    std::vector<nlohmann::json> named;
    for (const auto& user : given)
      if (user.is_object() && user.contains("name") && user["name"].is_string() && user["name"] != "" &&
          user.contains("sid") && user["sid"].is_string() && user["sid"] != "")
        named.push_back(user);
    QORV_FUZZ_CHECK(saved.size() == named.size());
    for (std::size_t i = 0; i < named.size(); ++i) check_kept(saved[i], named[i], where + "/user");
  } else if (saved.is_string() && given.is_string()) {
    QORV_FUZZ_CHECK(saved == given);
  } else if (saved.is_boolean() && given.is_boolean()) {
    QORV_FUZZ_CHECK(saved == given);
  } else if (saved.is_number_integer() && given.is_number_integer() && given >= 0 && given <= 0x7fffffff) {
    QORV_FUZZ_CHECK(saved == given);
  }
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
  const auto given = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(data), size));
  qorv::winapi::save_machine_info(info);
  const std::string once = read_machine_file(file);
  check_kept(nlohmann::json::parse(once), given, "");
  const auto again = qorv::winapi::load_machine_info();
  qorv::winapi::save_machine_info(again);
  QORV_FUZZ_CHECK(read_machine_file(file) == once);
  QORV_FUZZ_CHECK(again.users.size() == info.users.size() && again.region == info.region &&
                  again.process_user == info.process_user && again.console_user == info.console_user);
  return 0;
}
