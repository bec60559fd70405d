// Values that Windows keeps in HKEY_LOCAL_MACHINE about itself, seeded from machine.json.
#include "registry_seed.h"

#include <string>
#include <vector>

#include "text.h"
#include "winapi/registry.h"

namespace qorv::winapi::detail {
namespace {

void insert_missing(RegistryStore& store, std::int64_t key, std::wstring_view name, DWORD type, const std::string& data) {
  Statement s(store,
              "INSERT OR IGNORE INTO vals(key, name, sort_key, type, data) VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, key).bind_text(2, to_utf8(name)).bind_blob(3, sort_key(name)).bind(4, type).bind_blob(5, data);
  s.step();
}

std::string sz(const std::wstring& text) { return to_utf16le(text) + std::string(2, '\0'); }

std::string dword(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

}  // namespace

void seed_machine_values(RegistryStore& store, const MachineInfo& info) {
  if (store.machine_values_seeded()) return;
  std::int64_t key = RegistryStore::kMachineRoot;
  bool present = true;
  for (const wchar_t* part : {L"SOFTWARE", L"Microsoft", L"Windows NT", L"CurrentVersion"}) {
    auto child = store.find_child(key, part);
    present = present && child.has_value();
    key = child ? *child : store.create_child(key, part, L"");
  }
  if (present) {
    // The key comes only from a seed whose transaction committed (this call's may still roll
    // back): done for good, so a value deleted later stays deleted.
    store.note_machine_values_seeded();
    return;
  }
  const std::wstring build = std::to_wstring(info.os_build);
  insert_missing(store, key, L"CurrentBuild", REG_SZ, sz(build));
  insert_missing(store, key, L"CurrentBuildNumber", REG_SZ, sz(build));
  insert_missing(store, key, L"UBR", REG_DWORD, dword(info.os_ubr));
  insert_missing(store, key, L"CurrentMajorVersionNumber", REG_DWORD, dword(info.os_major));
  insert_missing(store, key, L"CurrentMinorVersionNumber", REG_DWORD, dword(info.os_minor));
  if (!info.os_product_name.empty()) insert_missing(store, key, L"ProductName", REG_SZ, sz(info.os_product_name));
}

}  // namespace qorv::winapi::detail
