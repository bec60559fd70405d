#include "winapi/packages.h"

#include <sys/stat.h>

#include <cerrno>
#include <cwchar>
#include <fstream>
#include <nlohmann/json.hpp>

#include "text.h"
#include "winapi/errors.h"
#include "winapi/machine_root.h"
#include "winapi/shell_operations.h"

namespace qorv::winapi::packages {
namespace {

using nlohmann::json;

// The catalogue, or null when the machine has none. Throws for one that cannot be read.
json load_catalogue() {
  const auto file = machine_root() / "packages.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // Only nothing at the name is no catalogue; a name that cannot be opened may hide one.
    struct stat named {};
    if (::lstat(file.c_str(), &named) != 0 && errno == ENOENT) return nullptr;
    throw runtime_error(HRESULT_FROM_WIN32(ERROR_READ_FAULT), "the package catalogue cannot be read");
  }
  json catalogue = json::parse(in, nullptr, false);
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
    auto machine = current_machine_info();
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
