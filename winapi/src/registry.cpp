// The registry, kept in <root>/registry.db.
#include "winapi/registry.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "handle_table.h"
#include "registry_seed.h"
#include "registry_store.h"
#include "text.h"
#include "winapi/machine_root.h"
#include "winapi/transactions.h"

namespace qorv::winapi::detail {
namespace {

// One of these bits in a request is enough to make it a write: open_key and use_key test the mask
// with `&`, not for equality. The read rights and the WOW64 view bits stay out of it, so that a
// process without elevation can still open machine keys for reading.
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// A kernel transaction: the value changes made through its keys, waiting for the commit. Any
// thread; `mutex` guards the rest.
class Transaction : public KernelObject {
 public:
  ObjectKind kind() const override { return ObjectKind::transaction; }
  struct Change {
    // A change names its key by hive and path, not by row, because the row may not exist yet.
    // CommitTransaction walks the path again when it replays the change.
    std::int64_t hive = 0;
    std::vector<std::wstring> path;  // the key, below the hive's root
    bool create = false;             // the key is made at the commit when missing
    bool remove = false;             // the value is deleted; else set
    std::wstring name;
    DWORD type = REG_NONE;
    // The caller's bytes unconverted, unlike StoredValue::data; write_value turns strings into
    // UTF-16 at the commit.
    std::string data;
  };
  std::mutex mutex;
  // Goes from true to false once, at the commit or the rollback, and never back. CommitTransaction
  // clears it before it writes, so a commit that fails cannot be tried again on the same handle.
  bool active = true;
  // Kept in the order of the calls and replayed in that order, so of two changes to one value the
  // later one wins.
  std::vector<Change> changes;
};

// An opened key: its row, the hive it lies in and its path below the hive's root. A key opened
// for a transaction writes into it; its row is 0 while its creation waits for the commit.
class RegKey : public KernelObject {
 public:
  ObjectKind kind() const override { return ObjectKind::registry_key; }
  // The row can vanish while the handle stays open, so resolve_base looks it up again on each use.
  std::int64_t id = 0;
  std::int64_t hive = 0;
  // The path after any WOW64 mapping, so it can hold a WOW6432Node element the caller never wrote.
  std::vector<std::wstring> path;
  // The rights granted at the opening, with generic rights already mapped and the view bits
  // removed. Later calls compare against these alone and do not ask about elevation again.
  REGSAM access = 0;
  // Shared ownership: the transaction outlives its own handle for as long as a key opened in it is
  // still around.
  std::shared_ptr<Transaction> transaction;
  bool create_at_commit = false;
};

// What an HKEY means for the length of one call, the same shape for predefined and opened keys.
// `predefined` tells the callers whether the rights come from `access` or from the account and the
// path.
struct Base {
  std::int64_t id = 0;
  std::int64_t hive = 0;
  std::vector<std::wstring> path;
  REGSAM access = 0;
  bool predefined = false;
};

// Data of these types is converted between WCHARs and stored UTF-16; data of other types passes
// through byte for byte.
bool is_string_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK; }

// Replaces generic rights by registry rights. MAXIMUM_ALLOWED turns into full access or only
// KEY_READ depending on `may_write`, so it does not itself cause a refusal on opening. The view
// bits are dropped at the end since they choose a path and grant nothing: GENERIC_READ with
// KEY_WOW64_32KEY comes out as KEY_READ.
REGSAM map_generic(REGSAM access, bool may_write) {
  REGSAM out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (access & (GENERIC_READ | GENERIC_EXECUTE)) out |= KEY_READ;
  if (access & GENERIC_WRITE) out |= KEY_WRITE;
  if (access & GENERIC_ALL) out |= KEY_ALL_ACCESS;
  if (access & MAXIMUM_ALLOWED) out |= may_write ? KEY_ALL_ACCESS : KEY_READ;
  return out & ~KEY_WOW64_RES;
}

// Writes below HKEY_LOCAL_MACHINE, HKEY_USERS itself and other users' hives need elevation.
bool write_allowed(const MachineInfo& info, std::int64_t hive, const std::vector<std::wstring>& path) {
  if (info.elevated) return true;
  // Without elevation every path in the machine hive ends here, and so does HKEY_USERS itself,
  // whose path is empty. The check for empty must come before `path[0]` is read below.
  if (hive != RegistryStore::kUsersRoot || path.empty()) return false;
  const MachineUser* me = info.process_account();
  return me != nullptr && iequals(path[0], me->sid);
}

// With no known account the current user falls back to the .DEFAULT hive, so HKEY_CURRENT_USER
// still has a path to resolve to.
std::wstring current_user_sid(const MachineInfo& info) {
  const MachineUser* me = info.process_account();
  return me ? me->sid : L".DEFAULT";
}

// The row of a path below a root, creating missing keys when asked.
std::optional<std::int64_t> walk(RegistryStore& store, std::int64_t from, const std::vector<std::wstring>& parts,
                                 bool create, bool* created, std::wstring_view key_class = {}) {
  // With no parts the loop does not run and the starting row is the answer, which is how an empty
  // subkey means the key itself.
  std::int64_t id = from;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto child = store.find_child(id, parts[i]);
    if (!child) {
      if (!create) return std::nullopt;
      // The class goes to the last key of the path only; parents made on the way get an empty one.
      child = store.create_child(id, parts[i], i + 1 == parts.size() ? key_class : std::wstring_view());
      // Once a part is missing, the parts below it are missing too, so `created` is true exactly
      // when the last key is new.
      if (created) *created = true;
    }
    id = *child;
  }
  return id;
}

// Declared ahead because resolve_base needs it, while its body needs walk and write_value, which
// is defined further down.
void ensure_loaded_hives(RegistryStore& store, const MachineInfo& info);

// Turns a handle into a row, a hive and a path. Predefined keys are matched by their number and
// get KEY_ALL_ACCESS as a placeholder, so callers must look at `predefined` before they trust
// `access`. Other values go through the handle table.
LSTATUS resolve_base(RegistryStore& store, const MachineInfo& info, HKEY key, Base& base) {
  const auto value = reinterpret_cast<ULONG_PTR>(key);
  base = Base{};
  base.predefined = true;
  base.access = KEY_ALL_ACCESS;
  switch (value) {
    case 0x80000002:
      seed_machine_values(store, info);
      base.id = base.hive = RegistryStore::kMachineRoot;
      return ERROR_SUCCESS;
    case 0x80000003:
      ensure_loaded_hives(store, info);
      base.id = base.hive = RegistryStore::kUsersRoot;
      return ERROR_SUCCESS;
    case 0x80000001: {
      ensure_loaded_hives(store, info);
      base.hive = RegistryStore::kUsersRoot;
      // The current user is an alias for a key below HKEY_USERS. With the SID as first path
      // element, write_allowed can recognise the user's own hive.
      base.path = {current_user_sid(info)};
      // The user's hive is loaded (exists) whenever the user is known.
      base.id = *walk(store, base.hive, base.path, true, nullptr);
      return ERROR_SUCCESS;
    }
    case 0x80000000: {
      base.hive = RegistryStore::kMachineRoot;
      // HKEY_CLASSES_ROOT is an alias too. Because its path starts with SOFTWARE, apply_wow64 and
      // the elevation rule for the machine hive treat it like the same key reached through
      // HKEY_LOCAL_MACHINE.
      base.path = {L"SOFTWARE", L"Classes"};
      // A walk that may create returns a row or throws, never an empty optional, so the result is
      // dereferenced without a test.
      base.id = *walk(store, base.hive, base.path, true, nullptr);
      return ERROR_SUCCESS;
    }
    default:
      break;
  }
  base.predefined = false;
  // The cast also turns away live handles of another kind, such as a transaction's, which then
  // count as invalid handles.
  auto object = std::dynamic_pointer_cast<RegKey>(HandleTable::instance().get(key));
  if (!object) return ERROR_INVALID_HANDLE;
  // Another handle or another process may have deleted the key since it was opened. Without this
  // test a later write would attach values to a row that is gone.
  if (!store.key_exists(object->id)) return ERROR_KEY_DELETED;
  base.id = object->id;
  base.hive = object->hive;
  base.path = object->path;
  base.access = object->access;
  return ERROR_SUCCESS;
}

// Splits at backslashes and drops empty parts, so `A\\B\` with a doubled and a trailing separator
// gives A and B. A null or empty subkey gives no parts and succeeds; a leading backslash is
// refused.
LSTATUS split_sub_key(LPCWSTR sub_key, std::vector<std::wstring>& parts) {
  parts.clear();
  if (sub_key == nullptr) return ERROR_SUCCESS;
  std::wstring_view text(sub_key);
  if (!text.empty() && text[0] == L'\\') return ERROR_BAD_PATHNAME;
  std::wstring cur;
  for (wchar_t c : text) {
    if (c == L'\\') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      // The moved-from string has an unspecified value, so it is cleared before it collects the
      // next part.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  // The limit applies to each part on its own, not to the whole path.
  for (const auto& p : parts)
    if (p.size() > QORV_MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// The 32-bit view of HKLM\SOFTWARE is HKLM\SOFTWARE\WOW6432Node.
bool apply_wow64(std::int64_t hive, std::vector<std::wstring>& path) {
  if (hive != RegistryStore::kMachineRoot || path.empty() || !iequals(path[0], L"SOFTWARE")) return false;
  // A path that already names the 32-bit node is left alone, so the node is not inserted twice
  // when a subkey is opened below a key that was itself remapped.
  if (path.size() >= 2 && iequals(path[1], L"WOW6432Node")) return false;
  // {SOFTWARE, Classes} becomes {SOFTWARE, WOW6432Node, Classes}. The result true tells open_key
  // that the path no longer runs through the parent's row.
  path.insert(path.begin() + 1, L"WOW6432Node");
  return true;
}

// Holds the new key object before it has a handle; the API functions insert it into the handle
// table once everything else has succeeded.
struct OpenResult {
  std::shared_ptr<RegKey> key;
  bool created = false;
};

// With `defer_create`, a missing key is judged as a creation would judge it and answered with
// row 0 and `created`, but not made: a transaction makes it at its commit.
LSTATUS open_key(RegistryStore& store, const MachineInfo& info, HKEY parent, LPCWSTR sub_key, REGSAM access,
                 bool create, std::wstring_view key_class, OpenResult& result, bool defer_create = false) {
  Base base;
  if (LSTATUS rc = resolve_base(store, info, parent, base); rc != ERROR_SUCCESS) return rc;
  std::vector<std::wstring> parts;
  if (LSTATUS rc = split_sub_key(sub_key, parts); rc != ERROR_SUCCESS) return rc;
  // Two forms of the same target: `full` starts at the hive's root and serves the rights check and
  // the key object, `parts` starts at the parent's row and serves the ordinary lookup.
  std::vector<std::wstring> full = base.path;
  full.insert(full.end(), parts.begin(), parts.end());
  // The mapping inserts an element near the front of the path, so a remapped key has to be
  // searched from the hive's root and not from the parent.
  const bool remapped = (access & KEY_WOW64_32KEY) && apply_wow64(base.hive, full);

  const bool may_write = write_allowed(info, base.hive, full);
  REGSAM granted = map_generic(access, may_write);
  // For a caller that may not write, MAXIMUM_ALLOWED has already shrunk to KEY_READ and passes
  // here when the key is only opened. An explicit write right does not shrink; it is refused.
  if (!may_write && ((granted & kWriteRights) || create)) return ERROR_ACCESS_DENIED;

  std::optional<std::int64_t> id;
  bool created = false;
  if (remapped) {
    id = walk(store, base.hive, full, false, nullptr);
  } else {
    id = walk(store, base.id, parts, false, nullptr);
  }
  if (!id) {
    if (!create) return ERROR_FILE_NOT_FOUND;
    // The parent's own rights matter only when a key has to be made. A predefined parent carries
    // no real rights, and write_allowed has judged it above.
    if (!base.predefined && !(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    if (defer_create) {
      // Row 0 stands for a key that has no row yet. The caller is still told that it was created,
      // since that is what the commit is meant to bring about.
      id = 0;
      created = true;
    } else {
      id = remapped ? walk(store, base.hive, full, true, &created, key_class)
                  : walk(store, base.id, parts, true, &created, key_class);
    }
  }
  auto key = std::make_shared<RegKey>();
  key->id = *id;
  key->hive = base.hive;
  // The mapped path is kept, so that a later open below this key, or a transacted change through
  // it, lands in the same view.
  key->path = std::move(full);
  key->access = granted;
  result.key = std::move(key);
  result.created = created;
  return ERROR_SUCCESS;
}

// Names how a call starts in transact; a call begun as `read` can still end as a write.
enum class Access { read, write };

// Runs one call as one transaction under the store's process lock. A read runs in a read
// transaction, which other processes' writers do not hold up; should it find that it must write
// after all (a hive of the user not made yet), it runs again as a write.
LSTATUS transact(const std::function<LSTATUS(RegistryStore&, const MachineInfo&)>& body,
                 Access access = Access::write) {
  try {
    auto info = current_machine_info();
    // The shared pointer keeps this store alive for the whole call. It is declared before the
    // lock, so the lock is released first and the mutex is never destroyed while held.
    std::shared_ptr<RegistryStore> held = RegistryStore::current();
    RegistryStore& store = *held;
    std::lock_guard<std::mutex> lock(store.mutex());
    // At most two passes: one in the mode asked for, and after NeedsWrite a second one with
    // `write` set. The lock is held across both.
    for (bool write = access == Access::write;; write = true) {
      store.begin(write);
      LSTATUS rc;
      try {
        // The body may run twice, so it must not leave effects outside the store before its last
        // chance to throw NeedsWrite. The bodies here resolve the key first and fill the caller's
        // results or insert handles afterwards.
        rc = body(store, *info);
      } catch (const NeedsWrite&) {
        store.rollback();
        // A write pass that still asks for writing would loop forever. The exception thrown here
        // reaches the outer handler and ends as ERROR_REGISTRY_IO_FAILED.
        if (write) throw StoreError{SQLITE_READONLY};
        continue;
      } catch (...) {
        store.rollback();
        throw;
      }
      // ERROR_MORE_DATA is an ordinary answer about the buffer, so what the call made on the way
      // is kept. Other failures undo everything: a lookup that ends in ERROR_FILE_NOT_FOUND also
      // drops a user hive made during that call, and the next call makes it again.
      if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
        store.commit();
      } else {
        store.rollback();
      }
      return rc;
    }
  } catch (const StoreError&) {
    // The functions built on this have a C interface that reports by code, so exceptions are
    // turned into codes here and do not reach the caller.
    return ERROR_REGISTRY_IO_FAILED;
  } catch (const Withheld&) {
    return ERROR_ACCESS_DENIED;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::exception&) {
    return ERROR_REGISTRY_IO_FAILED;  // no usable machine root
  }
}

// Resolves `key` (predefined or opened) and checks that it grants `needed`.
LSTATUS use_key(RegistryStore& store, const MachineInfo& info, HKEY key, REGSAM needed, Base& base) {
  if (LSTATUS rc = resolve_base(store, info, key, base); rc != ERROR_SUCCESS) return rc;
  if (base.predefined) {
    // For a predefined key the account and the path decide, because its `access` is only a
    // placeholder. Reading is not restricted.
    if ((needed & kWriteRights) && !write_allowed(info, base.hive, base.path)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
  }
  // All the needed bits must be there, not just one. Elevation is not asked again, since open_key
  // judged it when it granted these rights.
  if ((base.access & needed) != needed) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// String data is kept as the caller gave it, as the platform keeps it: every character as its
// UTF-16 units (a lone surrogate as itself), and the bytes of a last, partial WCHAR after them. The
// count of those bytes (0 to 3) sits above the value type in the type column.
DWORD type_of(std::int64_t column) { return static_cast<DWORD>(column & 0xFFFFFFFF); }
// The inverse of the packing in write_value. REG_SZ (1) with two spare bytes is kept as
// 0x200000001: the low half gives type 1, and the bits above it give 2.
std::size_t tail_of(std::int64_t column) { return static_cast<std::size_t>((column >> 32) & 3); }

// Writes each unit low byte first. U+1F600 less 0x10000 is 0xF600; its upper bits give 0xD800 |
// 0x3D = 0xD83D and its low ten bits 0xDC00 | 0x200 = 0xDE00, stored as the bytes 3D D8 00 DE.
std::string to_stored_utf16(std::wstring_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto put = [&out](std::uint32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
  };
  for (const wchar_t wc : text) {
    auto c = static_cast<std::uint32_t>(wc);
    if (c > 0x10FFFF) c = 0xFFFD;  // no UTF-16 form
    if (c >= 0x10000) {
      c -= 0x10000;
      put(0xD800 | (c >> 10));
      put(0xDC00 | (c & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

// The way back: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An odd byte at
// the end is ignored, since only whole units are counted.
std::wstring from_stored_utf16(std::string_view bytes) {
  std::wstring out;
  const std::size_t units = bytes.size() / 2;
  auto unit = [&bytes](std::size_t i) {
    // The casts to unsigned char matter: where plain char is signed, a byte such as 0xD8 would
    // otherwise be extended to a negative number and spoil the upper bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                      (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const std::uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        // Skips the low half, which has just been used up together with the high one.
        ++i;
        continue;
      }
    }
    // Reached by ordinary units and by surrogates without a partner, which come back as the single
    // characters they were stored from.
    out += static_cast<wchar_t>(u);
  }
  return out;
}

// One row of the values table, taken apart. `data` is the stored form; text and api_bytes make the
// form that callers of the API see.
struct StoredValue {
  std::wstring name;
  DWORD type = REG_NONE;
  std::string data;      // as stored: strings in UTF-16LE
  std::size_t tail = 0;  // bytes of a partial WCHAR at the end of a string's data
  // The string's whole characters.
  std::wstring text() const { return from_stored_utf16(std::string_view(data).substr(0, data.size() - tail)); }
};

// Reads columns by position, so a query handed to it must select name, type and data in this
// order, and must stand on a row.
StoredValue stored_value(Statement& s) {
  const std::int64_t type = s.column_int(1);
  std::string data = s.column_blob(2);
  // Bounded by the data's length, so that `data.size() - tail` cannot wrap below zero for a short
  // row.
  const std::size_t tail = std::min(tail_of(type), data.size());
  return StoredValue{from_utf8(s.column_text(0)), type_of(type), std::move(data), tail};
}

// Finds the value by the sort key of its name, the same key that write_value uses to detect an
// existing value. The name in the result is the spelling in the store, not the one asked for.
std::optional<StoredValue> read_value(RegistryStore& store, std::int64_t key, std::wstring_view name) {
  Statement s(store, "SELECT name, type, data FROM vals WHERE key = ?1 AND sort_key = ?2");
  s.bind(1, key).bind_blob(2, sort_key(name));
  if (!s.step()) return std::nullopt;
  return stored_value(s);
}

// The value's data as the API hands it out (strings as WCHARs, a partial one as its bytes).
std::string api_bytes(const StoredValue& value) {
  if (!is_string_type(value.type)) return value.data;
  const std::wstring text = value.text();
  // Sizes reported to callers come from this form, not from the stored one. With a WCHAR of four
  // bytes, "AB" takes 4 bytes in the store and 8 here.
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(WCHAR)) +
         value.data.substr(value.data.size() - value.tail);
}

// Three outcomes share one size variable: without a buffer it receives the size needed, with too
// small a buffer it receives the size needed along with ERROR_MORE_DATA and nothing is copied, and
// otherwise the data is copied and it receives the size written.
LSTATUS copy_data(const std::string& bytes, LPBYTE data, LPDWORD data_bytes) {
  if (data != nullptr && data_bytes == nullptr) return ERROR_INVALID_PARAMETER;
  if (data_bytes == nullptr) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(bytes.size());
  if (data == nullptr) {
    *data_bytes = needed;
    return ERROR_SUCCESS;
  }
  if (*data_bytes < needed) {
    *data_bytes = needed;
    return ERROR_MORE_DATA;
  }
  if (needed) std::memcpy(data, bytes.data(), needed);
  *data_bytes = needed;
  return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of `chars` characters (with room for the terminator).
LSTATUS copy_name(const std::wstring& name, LPWSTR buffer, LPDWORD chars) {
  if (buffer == nullptr || chars == nullptr) return ERROR_INVALID_PARAMETER;
  // `>=` leaves room for the terminator: a name of 3 characters needs a buffer of 4. On failure
  // the count is left as it was, while success reports the length without the terminator.
  if (name.size() >= *chars) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

LSTATUS write_value(RegistryStore& store, std::int64_t key, LPCWSTR value_name, DWORD type, const BYTE* data,
                    DWORD data_bytes) {
  // A null name and an empty name both mean the key's default value.
  std::wstring name = value_name ? value_name : L"";
  if (name.size() > QORV_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  if (data == nullptr && data_bytes != 0) return ERROR_NOACCESS;
  // A call running as a read can get here through ensure_loaded_hives, so permission to write is
  // settled before the value's row is touched.
  store.require_write();
  std::string stored;
  std::size_t tail = 0;
  if (is_string_type(type)) {
    // Only whole characters are converted; 10 bytes with a WCHAR of four bytes give 2 characters
    // and a tail of 2. The bytes are copied with memcpy because the caller's buffer need not be
    // aligned for WCHAR.
    std::wstring text(data_bytes / sizeof(WCHAR), L'\0');
    if (!text.empty()) std::memcpy(text.data(), data, text.size() * sizeof(WCHAR));
    stored = to_stored_utf16(text);
    tail = data_bytes % sizeof(WCHAR);
    stored.append(reinterpret_cast<const char*>(data) + text.size() * sizeof(WCHAR), tail);
  } else if (data_bytes) {
    stored.assign(reinterpret_cast<const char*>(data), data_bytes);
  }
  // Overwriting updates the row in place: its id and the first spelling of the name stay, so
  // RegEnumValueW keeps listing the value at its old position.
  Statement s(store,
              "INSERT INTO vals(key, name, sort_key, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
              "ON CONFLICT(key, sort_key) DO UPDATE SET type = excluded.type, data = excluded.data");
  s.bind(1, key).bind_text(2, to_utf8(name)).bind_blob(3, sort_key(name));
  // The tail's length is packed above the 32 bits of the type, where type_of and tail_of find it
  // again.
  s.bind(4, static_cast<std::int64_t>(type) | (static_cast<std::int64_t>(tail) << 32)).bind_blob(5, stored);
  s.step();
  store.touch(key);
  return ERROR_SUCCESS;
}

LSTATUS delete_value(RegistryStore& store, std::int64_t key, LPCWSTR value_name) {
  std::wstring name = value_name ? value_name : L"";
  Statement s(store, "DELETE FROM vals WHERE key = ?1 AND sort_key = ?2");
  s.bind(1, key).bind_blob(2, sort_key(name));
  s.step();
  // The count belongs to the most recent change on the connection, so no other statement may come
  // between the DELETE and this test.
  if (sqlite3_changes(store.db()) == 0) return ERROR_FILE_NOT_FOUND;
  store.touch(key);
  return ERROR_SUCCESS;
}

// Both statements collect the subtree by following `parent` links in the keys table. The values
// must go first, because once the keys are deleted there is nothing left to find them by.
void delete_tree_rows(RegistryStore& store, std::int64_t id, bool keep_top) {
  Statement values(store,
                   "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
                   "DELETE FROM vals WHERE key IN t");
  values.bind(1, id);
  values.step();
  Statement keys(store,
                 "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
                 "DELETE FROM keys WHERE id IN t AND (?2 = 0 OR id <> ?1)");
  // With `keep_top` the starting key's row survives, but its values have already gone with the
  // rest.
  keys.bind(1, id).bind(2, keep_top ? 1 : 0);
  keys.step();
}

bool has_subkeys(RegistryStore& store, std::int64_t id) {
  Statement s(store, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
  s.bind(1, id);
  return s.step();
}

// Covers only the two fixed roots. The users' hives lie one level lower, and the deleting
// functions test for them through the parent.
bool is_hive_top(std::int64_t id) { return id == RegistryStore::kMachineRoot || id == RegistryStore::kUsersRoot; }

// Expands with a first guess at the size and a second call when the result is longer: a text of 8
// characters starts with a buffer of 9, and if 20 are reported the buffer grows to 20 and the call
// is repeated. If expansion fails, the text is returned as it was.
std::wstring expand(const std::wstring& text) {
  std::vector<wchar_t> buffer(text.size() + 1);
  DWORD needed = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  if (needed > buffer.size()) {
    buffer.resize(needed);
    needed = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  }
  if (needed == 0) return text;
  return std::wstring(buffer.data());
}

// The hives of the users logged on (this process's user and the console user) are loaded: they
// exist under HKEY_USERS with their "Volatile Environment" naming the user, as after a logon.
void ensure_loaded_hives(RegistryStore& store, const MachineInfo& info) {
  // A reader of the copy has no hive of a user to read, and makes none.
  if (store.reads_copy()) return;
  // Both accounts may be the same user or missing. A null one is skipped, and the second pass
  // finds the hive that the first one made.
  for (const MachineUser* user : {info.process_account(), info.console_account()}) {
    if (user == nullptr || store.find_child(RegistryStore::kUsersRoot, user->sid)) continue;
    auto hive = walk(store, RegistryStore::kUsersRoot, {user->sid}, true, nullptr);
    auto volatile_environment = walk(store, *hive, {L"Volatile Environment"}, true, nullptr);
    // The size includes the terminator. This is written only when the hive is made; a hive that
    // exists is not touched again.
    write_value(store, *volatile_environment, L"USERNAME", REG_SZ, reinterpret_cast<const BYTE*>(user->name.c_str()),
                static_cast<DWORD>((user->name.size() + 1) * sizeof(WCHAR)));
  }
}

// The key behind `key` when it was opened for a transaction; null otherwise (a predefined key never is).
std::shared_ptr<RegKey> transacted(HKEY key) {
  const auto value = reinterpret_cast<ULONG_PTR>(key);
  // Predefined keys are numbers and not entries of the handle table, so they are sorted out before
  // the lookup.
  if (value >= 0x80000000 && value <= 0x80000003) return nullptr;
  auto object = std::dynamic_pointer_cast<RegKey>(HandleTable::instance().get(key));
  return object && object->transaction ? object : nullptr;
}

// Null both for an unknown handle and for a handle of another kind; the callers answer
// ERROR_INVALID_HANDLE to either.
std::shared_ptr<Transaction> transaction_of(HANDLE handle) {
  return std::dynamic_pointer_cast<Transaction>(HandleTable::instance().get(handle));
}

// A change of a value through a transacted key, judged as the call judges it and kept for the commit.
LSTATUS join(const RegKey& key, LPCWSTR value_name, bool remove, DWORD type, const BYTE* data, DWORD data_bytes) {
  // The right is checked now because the commit does not check it again: it writes by path,
  // without the key object.
  if ((key.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  Transaction::Change change;
  change.name = value_name ? value_name : L"";
  if (change.name.size() > QORV_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  if (!remove && data == nullptr && data_bytes != 0) return ERROR_NOACCESS;
  change.hive = key.hive;
  change.path = key.path;
  // Each change carries the flag, so whichever is replayed first makes the missing key and the
  // later ones find it.
  change.create = key.create_at_commit;
  change.remove = remove;
  change.type = type;
  // A copy, because the caller may free or reuse the buffer long before the commit.
  if (!remove && data_bytes != 0) change.data.assign(reinterpret_cast<const char*>(data), data_bytes);
  Transaction& transaction = *key.transaction;
  std::lock_guard<std::mutex> lock(transaction.mutex);
  // Tested under the same lock as the push below. Otherwise a commit could take the list in
  // between, and a change added after that would be accepted but never written.
  if (!transaction.active) return ERROR_TRANSACTION_NOT_ACTIVE;
  transaction.changes.push_back(std::move(change));
  return ERROR_SUCCESS;
}

// RegCreateKeyTransactedW and RegOpenKeyTransactedW: the key judged now, nothing written.
LSTATUS open_transacted(HKEY key, LPCWSTR sub_key, REGSAM access, bool create, LPWSTR key_class, PHKEY result,
                        LPDWORD disposition, HANDLE transaction, PVOID extended) {
  if (result == nullptr || (create && sub_key == nullptr) || extended != nullptr) return ERROR_INVALID_PARAMETER;
  const std::shared_ptr<Transaction> joined = transaction_of(transaction);
  if (!joined) return ERROR_INVALID_HANDLE;
  {
    // An early answer only. The lock is released before the store is used, so the transaction may
    // still end meanwhile; join tests it again for each change.
    std::lock_guard<std::mutex> lock(joined->mutex);
    if (!joined->active) return ERROR_TRANSACTION_NOT_ACTIVE;
  }
  // Below a key whose creation waits there is no row to start from.
  if (transacted(key)) return ERROR_NOT_SUPPORTED;
  return transact([&](RegistryStore& store, const MachineInfo& info) -> LSTATUS {
    OpenResult opened;
    // The last argument defers creation, so a missing key is judged but not made, and the
    // surrounding call can run as a read.
    LSTATUS rc = open_key(store, info, key, sub_key, access, create, key_class ? key_class : L"", opened, true);
    if (rc != ERROR_SUCCESS) return rc;
    // Both fields are set before the handle is inserted, so no other thread can find the key
    // without its transaction and write straight to the store.
    opened.key->transaction = joined;
    opened.key->create_at_commit = opened.created;
    if (disposition) *disposition = opened.created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = static_cast<HKEY>(HandleTable::instance().insert(opened.key, opened.key->access));
    return ERROR_SUCCESS;
  }, Access::read);
}

}  // namespace
}  // namespace qorv::winapi::detail

using namespace qorv::winapi::detail;
using qorv::winapi::MachineInfo;

LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD, LPWSTR key_class, DWORD, REGSAM access,
                               const SECURITY_ATTRIBUTES*, PHKEY result, LPDWORD disposition) {
  if (result == nullptr || sub_key == nullptr) return ERROR_INVALID_PARAMETER;
  // This function writes at once, which would bypass the parent's transaction, so a transacted
  // parent is refused.
  if (transacted(key)) return ERROR_NOT_SUPPORTED;
  return transact([&](RegistryStore& store, const MachineInfo& info) -> LSTATUS {
    OpenResult opened;
    LSTATUS rc = open_key(store, info, key, sub_key, access, true, key_class ? key_class : L"", opened);
    if (rc != ERROR_SUCCESS) return rc;
    // The handle is inserted last, after every check that can fail has passed, so a refused call
    // leaves no entry in the table.
    if (disposition) *disposition = opened.created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = static_cast<HKEY>(HandleTable::instance().insert(opened.key, opened.key->access));
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegCreateKeyW(HKEY key, LPCWSTR sub_key, PHKEY result) {
  // Unlike the Ex form, a null subkey here means the key itself.
  return RegCreateKeyExW(key, sub_key ? sub_key : L"", 0, nullptr, 0, MAXIMUM_ALLOWED, nullptr, result, nullptr);
}

// Shares its body with RegOpenKeyTransactedW; the difference is the `create` flag and the
// disposition, which only creation reports.
LSTATUS WINAPI RegCreateKeyTransactedW(HKEY key, LPCWSTR sub_key, DWORD, LPWSTR key_class, DWORD, REGSAM access,
                                       const SECURITY_ATTRIBUTES*, PHKEY result, LPDWORD disposition,
                                       HANDLE transaction, PVOID extended) {
  return open_transacted(key, sub_key, access, true, key_class, result, disposition, transaction, extended);
}

LSTATUS WINAPI RegOpenKeyTransactedW(HKEY key, LPCWSTR sub_key, DWORD, REGSAM access, PHKEY result,
                                     HANDLE transaction, PVOID extended) {
  return open_transacted(key, sub_key, access, false, nullptr, result, nullptr, transaction, extended);
}

// The arguments are ignored and the store is not involved. Changes gather in memory, so a
// transaction left open for long holds no lock on the database.
HANDLE WINAPI CreateTransaction(SECURITY_ATTRIBUTES*, GUID*, DWORD, DWORD, DWORD, DWORD, LPWSTR) {
  return HandleTable::instance().insert(std::make_shared<Transaction>());
}

BOOL WINAPI CommitTransaction(HANDLE transaction) {
  const std::shared_ptr<Transaction> ending = transaction_of(transaction);
  if (!ending) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::vector<Transaction::Change> changes;
  {
    std::lock_guard<std::mutex> lock(ending->mutex);
    if (!ending->active) {
      SetLastError(ERROR_TRANSACTION_NOT_ACTIVE);
      return FALSE;
    }
    ending->active = false;
    // The list is taken out and the transaction ended in one step under its mutex, which is
    // released before the store is locked. No thread thus holds both locks here, and a late join
    // sees the transaction as ended.
    changes.swap(ending->changes);
  }
  // Nothing was recorded, so the commit succeeds without opening the store.
  if (changes.empty()) return TRUE;
  // One store transaction: a change that fails rolls every one before it back.
  const LSTATUS rc = transact([&](RegistryStore& store, const MachineInfo&) -> LSTATUS {
    for (const auto& change : changes) {
      // The key is looked up afresh by path. A key that existed when it was opened has `create`
      // false, so if it has been deleted since, the whole commit fails with ERROR_KEY_DELETED.
      const auto id = walk(store, change.hive, change.path, change.create, nullptr);
      if (!id) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
      if (change.remove) {
        delete_value(store, *id, change.name.c_str());  // one gone already is no failure
        continue;
      }
      const LSTATUS written = write_value(store, *id, change.name.c_str(), change.type,
                                          reinterpret_cast<const BYTE*>(change.data.data()),
                                          static_cast<DWORD>(change.data.size()));
      if (written != ERROR_SUCCESS) return written;
    }
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
  if (rc != ERROR_SUCCESS) {
    // The transaction stays ended after a failure, and its changes are dropped along with the
    // local list.
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI RollbackTransaction(HANDLE transaction) {
  const std::shared_ptr<Transaction> ending = transaction_of(transaction);
  if (!ending) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(ending->mutex);
  if (!ending->active) {
    SetLastError(ERROR_TRANSACTION_NOT_ACTIVE);
    return FALSE;
  }
  ending->active = false;
  // Nothing has reached the store before a commit, so forgetting the list is the whole rollback.
  // Keys opened in the transaction stay open, but join refuses further changes through them.
  ending->changes.clear();
  return TRUE;
}

LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD, REGSAM access, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  return transact([&](RegistryStore& store, const MachineInfo& info) -> LSTATUS {
    OpenResult opened;
    // With `create` false a missing key gives ERROR_FILE_NOT_FOUND. A null subkey is allowed and
    // opens the same key again, with rights judged anew.
    LSTATUS rc = open_key(store, info, key, sub_key, access, false, {}, opened);
    if (rc != ERROR_SUCCESS) return rc;
    *result = static_cast<HKEY>(HandleTable::instance().insert(opened.key, opened.key->access));
    return ERROR_SUCCESS;
  }, Access::read);
}

LSTATUS WINAPI RegOpenKeyW(HKEY key, LPCWSTR sub_key, PHKEY result) {
  // MAXIMUM_ALLOWED lets this succeed without elevation too; the handle then only reads.
  return RegOpenKeyExW(key, sub_key, 0, MAXIMUM_ALLOWED, result);
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
  const auto value = reinterpret_cast<ULONG_PTR>(key);
  // Predefined keys are not in the handle table, so closing one succeeds and does nothing.
  if (value >= 0x80000000 && value <= 0x80000003) return ERROR_SUCCESS;
  // The cast keeps a handle of another kind from being removed through this function.
  auto object = std::dynamic_pointer_cast<RegKey>(HandleTable::instance().get(key));
  if (!object) return ERROR_INVALID_HANDLE;
  HandleTable::instance().remove(key);
  return ERROR_SUCCESS;
}

// Each writing call commits before it returns, so nothing waits to be flushed here; the call only
// checks that the key is still good.
LSTATUS WINAPI RegFlushKey(HKEY key) {
  return transact([&](RegistryStore& store, const MachineInfo& info) -> LSTATUS {
    Base base;
    return resolve_base(store, info, key, base);
  }, Access::read);
}

LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD, LPDWORD type, LPBYTE data,
                                LPDWORD data_bytes) {
  if (data != nullptr && data_bytes == nullptr) return ERROR_INVALID_PARAMETER;
  return transact([&](RegistryStore& store, const MachineInfo& info) -> LSTATUS {
    Base base;
    if (LSTATUS rc = use_key(store, info, key, KEY_QUERY_VALUE, base); rc != ERROR_SUCCESS) return rc;
    auto value = read_value(store, base.id, value_name ? value_name : L"");
    if (!value) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    // Set before the data is copied, so the caller learns the type even when the buffer turns out
    // too small.
    if (type) *type = value->type;
    return copy_data(api_bytes(*value), data, data_bytes);
  }, Access::read);
}

LSTATUS WINAPI RegGetValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name, DWORD flags, LPDWORD type, PVOID data,
                            LPDWORD data_bytes) {
  if (data != nullptr && data_bytes == nullptr) return ERROR_INVALID_PARAMETER;
  const DWORD allowed = flags & RRF_RT_ANY;
  if (allowed == 0) return ERROR_INVALID_PARAMETER;
  // An expandable string is only handed out unexpanded when asked.
  if ((allowed & RRF_RT_REG_EXPAND_SZ) && !(flags & RRF_NOEXPAND) && allowed != RRF_RT_ANY) return ERROR_INVALID_PARAMETER;
  // The buffer's size as the caller gave it: a failure may have replaced it with the size needed.
  const DWORD buffer_bytes = data_bytes != nullptr ? *data_bytes : 0;
  auto zero_on_failure = [&] {
    // Clears the size saved above rather than the current `*data_bytes`, which copy_data may have
    // raised beyond the end of the buffer.
    if ((flags & RRF_ZEROONFAILURE) && data != nullptr) std::memset(data, 0, buffer_bytes);
  };
  LSTATUS status = transact([&](RegistryStore& store, const MachineInfo& info) -> LSTATUS {
    Base base;
    std::shared_ptr<RegKey> opened_key;
    if (sub_key != nullptr && *sub_key != L'\0') {
      REGSAM view = (flags & RRF_SUBKEY_WOW6432KEY) ? KEY_WOW64_32KEY : 0;
      OpenResult opened;
      if (LSTATUS rc = open_key(store, info, key, sub_key, KEY_QUERY_VALUE | view, false, {}, opened); rc != ERROR_SUCCESS)
        return rc;
      // Only the row is used from here on; the rights were judged by open_key, so the other fields
      // of `base` can stay empty.
      base.id = opened.key->id;
    } else if (LSTATUS rc = use_key(store, info, key, KEY_QUERY_VALUE, base); rc != ERROR_SUCCESS) {
      return rc;
    }
    auto value = read_value(store, base.id, value_name ? value_name : L"");
    if (!value) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    DWORD stored_type = value->type;
    DWORD reported_type = stored_type;
    bool type_ok = false;
    switch (stored_type) {
      case REG_NONE: type_ok = allowed & RRF_RT_REG_NONE; break;
      case REG_SZ: type_ok = allowed & RRF_RT_REG_SZ; break;
      case REG_EXPAND_SZ:
        if (flags & RRF_NOEXPAND) {
          type_ok = allowed & RRF_RT_REG_EXPAND_SZ;
        } else {
          type_ok = allowed & (RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ);
          // An expanded string is no longer expandable, so it is reported as plain REG_SZ, and a
          // caller that asked only for REG_SZ accepts it.
          reported_type = REG_SZ;
        }
        break;
      case REG_BINARY:
        type_ok = (allowed & RRF_RT_REG_BINARY) ||
                  ((allowed & RRF_RT_DWORD) == RRF_RT_DWORD && value->data.size() == 4) ||
                  ((allowed & RRF_RT_QWORD) == RRF_RT_QWORD && value->data.size() == 8);
        break;
      case REG_DWORD: type_ok = allowed & RRF_RT_REG_DWORD; break;
      case REG_MULTI_SZ: type_ok = allowed & RRF_RT_REG_MULTI_SZ; break;
      case REG_QWORD: type_ok = allowed & RRF_RT_REG_QWORD; break;
      // Types without a flag of their own here, REG_LINK among them, are handed out only to
      // callers that accept any type.
      default: type_ok = allowed == RRF_RT_ANY; break;
    }
    if (!type_ok) return static_cast<LSTATUS>(ERROR_UNSUPPORTED_TYPE);
    // The store keeps whatever length was set, so the fixed size of the numeric types is checked
    // on reading.
    if (stored_type == REG_DWORD && value->data.size() != 4) return static_cast<LSTATUS>(ERROR_DATATYPE_MISMATCH);
    if (stored_type == REG_QWORD && value->data.size() != 8) return static_cast<LSTATUS>(ERROR_DATATYPE_MISMATCH);
    std::string bytes;
    if (is_string_type(stored_type)) {
      // Whole characters only: a partial one at the end, which RegQueryValueExW hands out, is left
      // off here so that a terminator can follow.
      std::wstring text = value->text();
      if (stored_type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
        // Cut at the first null, so that a stored terminator does not take part in the expansion.
        std::wstring plain(text.c_str());
        text = expand(plain);
      }
      // Strings come back terminated even when stored without terminator.
      if (text.empty() || text.back() != L'\0') text.push_back(L'\0');
      // A list ends in two nulls, one for its last string and one for itself. Stored as `a\0b`, it
      // gets one null above and one here; an empty list becomes two nulls.
      if (stored_type == REG_MULTI_SZ && (text.size() < 2 || text[text.size() - 2] != L'\0')) text.push_back(L'\0');
      bytes.assign(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(WCHAR));
    } else {
      bytes = value->data;
    }
    if (type) *type = reported_type;
    return copy_data(bytes, static_cast<LPBYTE>(data), data_bytes);
  }, Access::read);
  // Runs after transact, so it covers store errors and ERROR_MORE_DATA as well as a missing value.
  // The parameter errors at the top return before it.
  if (status != ERROR_SUCCESS) zero_on_failure();
  return status;
}

LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD, DWORD type, const BYTE* data, DWORD data_bytes) {
  // A transacted key never reaches the store here; the change is recorded and the result tells
  // only that it was accepted.
  if (const auto joined = transacted(key)) return join(*joined, value_name, false, type, data, data_bytes);
  return transact([&](RegistryStore& store, const MachineInfo& info) -> LSTATUS {
    Base base;
    if (LSTATUS rc = use_key(store, info, key, KEY_SET_VALUE, base); rc != ERROR_SUCCESS) return rc;
    return write_value(store, base.id, value_name, type, data, data_bytes);
  });
}

LSTATUS WINAPI RegSetKeyValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name, DWORD type, LPCVOID data,
                               DWORD data_bytes) {
  if (const auto joined = transacted(key)) {
    // A recorded change carries the path of the opened key alone, so a subkey cannot be expressed
    // and is refused.
    if (sub_key != nullptr && *sub_key != L'\0') return ERROR_NOT_SUPPORTED;
    return join(*joined, value_name, false, type, static_cast<const BYTE*>(data), data_bytes);
  }
  return transact([&](RegistryStore& store, const MachineInfo& info) -> LSTATUS {
    std::int64_t id;
    if (sub_key != nullptr && *sub_key != L'\0') {
      // The subkey is created when missing, as the platform does.
      OpenResult opened;
      if (LSTATUS rc = open_key(store, info, key, sub_key, KEY_SET_VALUE, true, {}, opened); rc != ERROR_SUCCESS)
        return rc;
      id = opened.key->id;
    } else {
      Base base;
      if (LSTATUS rc = use_key(store, info, key, KEY_SET_VALUE, base); rc != ERROR_SUCCESS) return rc;
      id = base.id;
    }
    // Runs in the same store transaction as the creation above, so if the value is refused, for
    // too long a name for example, the new subkey is rolled back too.
    return write_value(store, id, value_name, type, static_cast<const BYTE*>(data), data_bytes);
  });
}

LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR value_name) {
  // Succeeds even if the value does not exist, because the store is not consulted until the
  // commit.
  if (const auto joined = transacted(key)) return join(*joined, value_name, true, REG_NONE, nullptr, 0);
  return transact([&](RegistryStore& store, const MachineInfo& info) -> LSTATUS {
    Base base;
    if (LSTATUS rc = use_key(store, info, key, KEY_SET_VALUE, base); rc != ERROR_SUCCESS) return rc;
    return delete_value(store, base.id, value_name);
  });
}

LSTATUS WINAPI RegDeleteKeyValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name) {
  if (transacted(key)) return ERROR_NOT_SUPPORTED;
  return transact([&](RegistryStore& store, const MachineInfo& info) -> LSTATUS {
    OpenResult opened;
    // A null or empty subkey splits into no parts, so the value is then deleted from `key` itself.
    if (LSTATUS rc = open_key(store, info, key, sub_key, KEY_SET_VALUE, false, {}, opened); rc != ERROR_SUCCESS)
      return rc;
    return delete_value(store, opened.key->id, value_name);
  });
}

LSTATUS WINAPI RegDeleteKeyExW(HKEY key, LPCWSTR sub_key, REGSAM access, DWORD) {
  if (sub_key == nullptr) return ERROR_INVALID_PARAMETER;
  if (transacted(key)) return ERROR_NOT_SUPPORTED;
  return transact([&](RegistryStore& store, const MachineInfo& info) -> LSTATUS {
    OpenResult opened;
    // From the caller's `access` only the view bits are used, to pick the 32-bit or 64-bit path;
    // the right asked for is always DELETE.
    if (LSTATUS rc = open_key(store, info, key, sub_key, DELETE | (access & KEY_WOW64_RES), false, {}, opened);
        rc != ERROR_SUCCESS)
      return rc;
    const std::int64_t id = opened.key->id;
    // Hive roots cannot go; a key with subkeys neither (RegDeleteTreeW removes trees).
    if (is_hive_top(id) || store.parent_of(id) == RegistryStore::kUsersRoot) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    if (has_subkeys(store, id)) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    // The key has no subkeys at this point, so this removes its values and its own row.
    delete_tree_rows(store, id, false);
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}

LSTATUS WINAPI RegDeleteKeyW(HKEY key, LPCWSTR sub_key) { return RegDeleteKeyExW(key, sub_key, 0, 0); }

LSTATUS WINAPI RegDeleteTreeW(HKEY key, LPCWSTR sub_key) {
  if (transacted(key)) return ERROR_NOT_SUPPORTED;
  return transact([&](RegistryStore& store, const MachineInfo& info) -> LSTATUS {
    OpenResult opened;
    // More than DELETE is asked for, since the values and subkeys of the whole tree go as well.
    // They are judged once here, for the top key, and not for each key below it.
    if (LSTATUS rc = open_key(store, info, key, sub_key, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE,
                              false, {}, opened);
        rc != ERROR_SUCCESS)
      return rc;
    const std::int64_t id = opened.key->id;
    // Without a subkey the key stays and loses its content.
    const bool keep_top = sub_key == nullptr || *sub_key == L'\0' || is_hive_top(id) ||
                          store.parent_of(id) == RegistryStore::kUsersRoot;
    // A hive's top row is kept even when it was named as the subkey; the call then empties it and
    // still succeeds.
    delete_tree_rows(store, id, keep_top);
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}

LSTATUS WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD, LPWSTR key_class,
                             LPDWORD class_chars, PFILETIME last_write) {
  if (name == nullptr || name_chars == nullptr) return ERROR_INVALID_PARAMETER;
  return transact([&](RegistryStore& store, const MachineInfo& info) -> LSTATUS {
    Base base;
    if (LSTATUS rc = use_key(store, info, key, KEY_ENUMERATE_SUB_KEYS, base); rc != ERROR_SUCCESS) return rc;
    // The index is a position in the current order, so deleting a key moves the later ones down by
    // one. A caller that deletes while it lists should stay at index 0 or go from the highest
    // index down.
    Statement s(store, "SELECT name, class, last_write FROM keys WHERE parent = ?1 ORDER BY sort_key LIMIT 1 OFFSET ?2");
    s.bind(1, base.id).bind(2, index);
    if (!s.step()) return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
    std::wstring found = from_utf8(s.column_text(0));
    std::wstring found_class = from_utf8(s.column_text(1));
    auto written = static_cast<std::uint64_t>(s.column_int(2));
    if (LSTATUS rc = copy_name(found, name, name_chars); rc != ERROR_SUCCESS) return rc;
    if (key_class != nullptr) {
      // By now the name has been copied, so a class buffer that is too small returns
      // ERROR_MORE_DATA with the name already filled in.
      if (LSTATUS rc = copy_name(found_class, key_class, class_chars); rc != ERROR_SUCCESS) return rc;
    } else if (class_chars != nullptr) {
      *class_chars = static_cast<DWORD>(found_class.size());
    }
    if (last_write) {
      // FILETIME holds the 64-bit time as two halves: the cast keeps the low 32 bits, the shift
      // gives the high ones.
      last_write->dwLowDateTime = static_cast<DWORD>(written);
      last_write->dwHighDateTime = static_cast<DWORD>(written >> 32);
    }
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  }, Access::read);
}

LSTATUS WINAPI RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD name_chars) {
  // This older form takes the size by value, so the length written back goes to a local copy and
  // the caller relies on the terminator.
  DWORD chars = name_chars;
  return RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR value_name, LPDWORD value_name_chars, LPDWORD,
                             LPDWORD type, LPBYTE data, LPDWORD data_bytes) {
  if (value_name == nullptr || value_name_chars == nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && data_bytes == nullptr) return ERROR_INVALID_PARAMETER;
  return transact([&](RegistryStore& store, const MachineInfo& info) -> LSTATUS {
    Base base;
    if (LSTATUS rc = use_key(store, info, key, KEY_QUERY_VALUE, base); rc != ERROR_SUCCESS) return rc;
    // Values keep the order in which they were first written.
    Statement s(store, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
    s.bind(1, base.id).bind(2, index);
    if (!s.step()) return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
    const StoredValue found = stored_value(s);
    const std::string bytes = api_bytes(found);
    // The name comes first: if it does not fit, type and data stay untouched. If only the data
    // does not fit, the name and the type are already set.
    if (LSTATUS rc = copy_name(found.name, value_name, value_name_chars); rc != ERROR_SUCCESS) return rc;
    if (type) *type = found.type;
    return copy_data(bytes, data, data_bytes);
  }, Access::read);
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY key, LPWSTR key_class, LPDWORD class_chars, LPDWORD, LPDWORD sub_keys,
                                LPDWORD max_sub_key_chars, LPDWORD max_class_chars, LPDWORD values,
                                LPDWORD max_value_name_chars, LPDWORD max_value_bytes,
                                LPDWORD security_descriptor_bytes, PFILETIME last_write) {
  return transact([&](RegistryStore& store, const MachineInfo& info) -> LSTATUS {
    Base base;
    if (LSTATUS rc = use_key(store, info, key, KEY_QUERY_VALUE, base); rc != ERROR_SUCCESS) return rc;
    DWORD key_count = 0, max_key = 0, max_class = 0;
    {
      // The block ends the statement before the next one starts. The longest name is counted in
      // characters without the terminator, so a caller must add one when sizing a buffer for
      // RegEnumKeyExW.
      Statement s(store, "SELECT name, class FROM keys WHERE parent = ?1");
      s.bind(1, base.id);
      while (s.step()) {
        ++key_count;
        max_key = std::max<DWORD>(max_key, static_cast<DWORD>(from_utf8(s.column_text(0)).size()));
        max_class = std::max<DWORD>(max_class, static_cast<DWORD>(from_utf8(s.column_text(1)).size()));
      }
    }
    DWORD value_count = 0, max_name = 0, max_data = 0;
    {
      Statement s(store, "SELECT name, type, data FROM vals WHERE key = ?1");
      s.bind(1, base.id);
      while (s.step()) {
        ++value_count;
        max_name = std::max<DWORD>(max_name, static_cast<DWORD>(from_utf8(s.column_text(0)).size()));
        // Measured in the form in which the data is handed out, so a buffer of this size fits
        // every value of the key; the stored length of a string would be too small.
        max_data = std::max<DWORD>(max_data, static_cast<DWORD>(api_bytes(stored_value(s)).size()));
      }
    }
    std::wstring own_class;
    std::uint64_t written = 0;
    {
      Statement s(store, "SELECT class, last_write FROM keys WHERE id = ?1");
      s.bind(1, base.id);
      if (s.step()) {
        own_class = from_utf8(s.column_text(0));
        written = static_cast<std::uint64_t>(s.column_int(1));
      }
    }
    if (key_class != nullptr) {
      // Done before the other results are written, so a class buffer that is too small leaves them
      // untouched.
      if (LSTATUS rc = copy_name(own_class, key_class, class_chars); rc != ERROR_SUCCESS) return rc;
    } else if (class_chars != nullptr) {
      *class_chars = static_cast<DWORD>(own_class.size());
    }
    if (sub_keys) *sub_keys = key_count;
    if (max_sub_key_chars) *max_sub_key_chars = max_key;
    if (max_class_chars) *max_class_chars = max_class;
    if (values) *values = value_count;
    if (max_value_name_chars) *max_value_name_chars = max_name;
    if (max_value_bytes) *max_value_bytes = max_data;
    if (security_descriptor_bytes) *security_descriptor_bytes = 0;
    if (last_write) {
      last_write->dwLowDateTime = static_cast<DWORD>(written);
      last_write->dwHighDateTime = static_cast<DWORD>(written >> 32);
    }
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  }, Access::read);
}
