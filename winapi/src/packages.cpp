// The package manager of packaged applications, as far as the code base asks it.
#include "winapi/packages.h"

#include <cstddef>
#include <cwchar>
#include <memory>
#include <nlohmann/json.hpp>

#include "root_paths.h"
#include "text.h"
#include "winapi/errors.h"
#include "winapi/machine_root.h"
#include "winapi/shell_operations.h"

namespace qorv::winapi::packages {
namespace {

using nlohmann::json;

// Far more than any machine's catalogue holds: a larger one is refused, not read into memory.
constexpr std::size_t kCatalogueLimit = 8 << 20;

// The catalogue, or null when nothing stands at its name. One that cannot be read whole (a link, a
// FIFO or a folder at the name, past the bound, a name that cannot be looked at) throws with the
// reason and the runtime's code, as one that is not a JSON object does.
json load_catalogue() {
  std::string text;
  try {
    const auto file = machine_root() / "packages.json";
    if (detail::nothing_at(file)) return nullptr;
    text = detail::read_root_file(file, kCatalogueLimit);
  } catch (const std::runtime_error& e) {
    throw runtime_error(HRESULT_FROM_WIN32(ERROR_READ_FAULT), std::string("the package catalogue: ") + e.what());
  }
  json catalogue = json::parse(text, nullptr, false);
  if (catalogue.is_discarded() || !catalogue.is_object())
    throw runtime_error(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), "the package catalogue is not a JSON object");
  return catalogue;
}

std::wstring text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    throw runtime_error(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), std::string("a package lacks the text \"") + key + "\"");
  return detail::from_utf8(it->get<std::string>());
}

}  // namespace

std::vector<Package> find_packages_for_user(const std::wstring& user_sid) {
  std::wstring sid = user_sid;
  if (sid.empty()) {
    std::shared_ptr<const MachineInfo> machine;
    try {
      machine = current_machine_info();
    } catch (const std::runtime_error& e) {
      // The machine's users that cannot be read: no one's packages are known, which is no "none".
      throw runtime_error(HRESULT_FROM_WIN32(ERROR_READ_FAULT), std::string("this process's user: ") + e.what());
    }
    const MachineUser* user = machine->process_account();
    if (user == nullptr) throw runtime_error(HRESULT_FROM_WIN32(ERROR_NONE_MAPPED), "this process's user is unknown");
    sid = user->sid;
  }
  const json catalogue = load_catalogue();
  std::vector<Package> out;
  if (catalogue.is_null() || !catalogue.contains("packages")) return out;
  const json& list = catalogue["packages"];
  if (!list.is_array()) throw runtime_error(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), "\"packages\" is not a list");
  for (const json& entry : list) {
    if (!entry.is_object()) throw runtime_error(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), "a package is not an object");
    if (auto users = entry.find("users"); users != entry.end()) {
      bool listed = false;
      if (users->is_array())
        for (const json& u : *users) listed |= u.is_string() && detail::iequals(detail::from_utf8(u.get<std::string>()), sid);
      if (!listed) continue;
    }
    Package package;
    package.name = text(entry, "name");
    package.full_name = text(entry, "full_name");
    package.installed_location = text(entry, "installed_location");
    while (!package.installed_location.empty() && package.installed_location.back() == L'\\')
      package.installed_location.pop_back();
    if (auto apps = entry.find("app_list_entries"); apps != entry.end() && apps->is_array())
      for (const json& app : *apps) package.app_list_entries.push_back({text(app, "display_name")});
    out.push_back(std::move(package));
  }
  return out;
}

}  // namespace qorv::winapi::packages

HRESULT WINAPI SHLoadIndirectString(PCWSTR source, PWSTR out, UINT chars, void**) {
  if (source == nullptr || out == nullptr || chars == 0) return E_INVALIDARG;
  nlohmann::json catalogue;
  try {
    catalogue = qorv::winapi::packages::load_catalogue();
  } catch (const std::exception&) {
    return E_FAIL;
  }
  const std::string key = qorv::winapi::detail::to_utf8(source);
  if (catalogue.is_null() || !catalogue.contains("indirect_strings") || !catalogue["indirect_strings"].is_object())
    return HRESULT_FROM_WIN32(ERROR_MRM_NAMED_RESOURCE_NOT_FOUND);
  const auto& table = catalogue["indirect_strings"];
  auto it = table.find(key);
  if (it == table.end() || !it->is_string()) return HRESULT_FROM_WIN32(ERROR_MRM_NAMED_RESOURCE_NOT_FOUND);
  const std::wstring value = qorv::winapi::detail::from_utf8(it->get<std::string>());
  if (value.size() + 1 > chars) {
    out[0] = L'\0';
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  std::wmemcpy(out, value.c_str(), value.size() + 1);
  return S_OK;
}
