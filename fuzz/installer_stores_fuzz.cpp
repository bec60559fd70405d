// The installer's two stores reading files other programs can write: "CrossSupportedDevices.json"
// (device ownership) and "app_permissions.json". The first byte picks the store, the rest is the
// file. Ownership loads exactly when the text is a JSON object, then answers each member's boolean
// (true for anything else); permissions load or refuse. Whatever loaded is written and read back
// with the same answers; nothing is thrown.

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app_permissions/app_permissions.h"
#include "fuzz_check.h"
#include "fuzz_logging.h"
#include "fuzz_machine_root.h"
#include "installer/device_ownership.h"

namespace {

void put(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

void check_ownership(const std::string& text) {
  static const std::string file = (qorv::fuzz::own_machine_root() / "CrossSupportedDevices.json").string();
  put(file, text);
  qorv::installer::device_ownership_impl store(file);
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  const bool object = !parsed.is_discarded() && parsed.is_object();
  QORV_FUZZ_CHECK(store.load_from_disk(false) == object);
  if (!object) {
    QORV_FUZZ_CHECK(store.get_device_owner("model"));
    return;
  }
  auto answer = [](const std::string& key, const nlohmann::json& value) {
    return key.empty() || !value.is_boolean() || value.get<bool>();
  };
  for (const auto& [key, value] : parsed.items()) QORV_FUZZ_CHECK(store.get_device_owner(key) == answer(key, value));
  QORV_FUZZ_CHECK(store.write_to_disk());
  qorv::installer::device_ownership_impl again(file);
  QORV_FUZZ_CHECK(again.load_from_disk(false));
  for (const auto& [key, value] : parsed.items()) QORV_FUZZ_CHECK(again.get_device_owner(key) == answer(key, value));
}

using permissions = qorv::app_permissions::app_permissions_impl;
using getter = bool (permissions::*)();
const getter kGetters[] = {&permissions::get_analytics, &permissions::get_travio, &permissions::get_sso,
                           &permissions::get_backlight, &permissions::get_update, &permissions::get_qorvvoice,
                           &permissions::get_vextor, &permissions::get_device_recommendation, &permissions::get_dfu,
                           &permissions::get_zimbro, &permissions::get_orbelle};

void check_permissions(const std::string& text) {
  static const std::string file = (qorv::fuzz::own_machine_root() / "app_permissions.json").string();
  put(file, text);
  permissions store(file);
  if (!store.load_from_disk(false)) {
    for (getter get : kGetters) QORV_FUZZ_CHECK((store.*get)());
    return;
  }
  QORV_FUZZ_CHECK(store.write_to_disk());
  permissions again(file);
  QORV_FUZZ_CHECK(again.load_from_disk(false));
  for (getter get : kGetters) QORV_FUZZ_CHECK((again.*get)() == (store.*get)());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorv::fuzz::format_and_drop_log_lines();
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_ownership(text);
  } else {
    check_permissions(text);
  }
  return 0;
}
