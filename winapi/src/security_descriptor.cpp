// Security descriptors of files and folders.
#include "winapi/security_descriptor.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "security_descriptor_value.h"
#include "descriptors/descriptor.h"
#include "descriptors/folder_listing.h"
#include "sqlite_open.h"
#include "sid.h"
#include "text.h"
#include "token_object.h"
#include "winapi/machine_root.h"
#include "winapi/path_mapping.h"

using namespace qorv::winapi::detail;

namespace qorv::winapi::detail {
namespace {

// The name under which the copy keeps a path it withholds: a name another uid cannot list is not
// spelled out there, and one she names herself is found.
std::string withheld_digest(const std::string& path) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(path.data()), path.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

// Whether an ordinary user (Everyone, Users, Authenticated Users, Interactive; not the owner) may
// read the descriptor `d` itself (READ_CONTROL, which every generic right includes): the first entry
// for such a trustee that names the right decides, as the platform's access check does.
bool every_user_reads(const Descriptor& d) {
  if (!d.dacl_present || d.dacl_null) return true;
  constexpr DWORD kReadsDescriptor = READ_CONTROL | GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE;
  for (const auto& ace : d.dacl) {
    if ((ace.flags & INHERIT_ONLY_ACE) || !is_broad_trustee(ace.sid) || (ace.mask & kReadsDescriptor) == 0) continue;
    if (ace.type == ACCESS_DENIED_ACE_TYPE) return false;
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE) return true;
  }
  return false;
}

// Whether every uid can look up `path` (the way GetNamedSecurityInfoW of hers starts): each folder
// above it searchable by others and none of them a link. `folders` keeps the answers of one copy.
bool every_uid_reaches(const std::string& path, std::map<std::string, bool>& folders) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    auto known = folders.find(folder);
    if (known == folders.end()) {
      struct stat st {};
      const bool open = ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) != 0;
      known = folders.emplace(folder, open).first;
    }
    if (!known->second) return false;
  }
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Takes out of a copy being published every record not every uid may read (a digest of its path
// stays, so that she is refused rather than told it has none), and every SACL (read on the platform
// only with a privilege no ordinary user holds).
int leave_out_withheld_descriptors(sqlite3* copy) {
  if (sqlite3_exec(copy, "CREATE TABLE withheld(digest BLOB PRIMARY KEY)", nullptr, nullptr, nullptr) != SQLITE_OK)
    return SQLITE_ERROR;
  struct Row {
    std::string path;
    bool withheld = true;
    std::optional<std::string> without_sacl;  // a published record that held a SACL, as published
  };
  std::vector<Row> rows;
  std::map<std::string, bool> folders;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(copy, "SELECT path, sd FROM descriptors", -1, &s, nullptr);
  int step = SQLITE_DONE;
  while (rc == SQLITE_OK && (step = sqlite3_step(s)) == SQLITE_ROW) {
    Row row;
    if (const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0)))
      row.path.assign(text, static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    const auto* data = static_cast<const char*>(sqlite3_column_blob(s, 1));
    auto d = read_stored_descriptor(std::string(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(s, 1))));
    row.withheld = !d || !every_user_reads(*d) || !every_uid_reaches(row.path, folders);
    if (!row.withheld && d->sacl_present) {
      d->sacl_present = false;
      d->sacl.clear();
      d->control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(d->control & ~SE_SACL_PRESENT);
      row.without_sacl = to_self_relative(*d);
    }
    if (row.withheld || row.without_sacl) rows.push_back(std::move(row));
  }
  sqlite3_finalize(s);
  // A record not looked at is never published unjudged.
  if (rc != SQLITE_OK || step != SQLITE_DONE) return rc != SQLITE_OK ? rc : SQLITE_ERROR;
  for (const Row& row : rows) {
    const std::string second = row.withheld ? withheld_digest(row.path) : *row.without_sacl;
    const char* const withhold[] = {"DELETE FROM descriptors WHERE path = ?1", "INSERT INTO withheld(digest) VALUES (?2)"};
    const char* const strip[] = {"UPDATE descriptors SET sd = ?2 WHERE path = ?1"};
    for (const char* sql : row.withheld ? std::span<const char* const>(withhold) : std::span<const char* const>(strip)) {
      rc = sqlite3_prepare_v2(copy, sql, -1, &s, nullptr);
      if (rc == SQLITE_OK) {
        sqlite3_bind_text(s, 1, row.path.data(), static_cast<int>(row.path.size()), SQLITE_STATIC);
        sqlite3_bind_blob(s, 2, second.data(), static_cast<int>(second.size()), SQLITE_STATIC);
        rc = sqlite3_step(s) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
      }
      sqlite3_finalize(s);
      if (rc != SQLITE_OK) return rc;
    }
  }
  return SQLITE_OK;
}

// <root>/security.db: one row per file or folder that was given a descriptor. A connection per
// call: these calls are rare, and so nothing is held across machine roots or forks. The live file
// is its owner's alone (a lock another uid could take on it would hold every descriptor write up):
// other uids read "security-snapshot.db", the copy the owner publishes after each change, of the
// records every uid may read (leave_out_withheld_descriptors).
class DescriptorStore {
 public:
  DescriptorStore() {
    const std::string path = (machine_root() / "security.db").string();
    bool denied = false;
    int rc = open_private_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   connection_, denied);
    if (rc != SQLITE_OK && denied) {
      // No copy is no descriptor to read, never an empty store.
      unsigned long inode = 0;
      rc = open_published_copy((machine_root() / kPublishedStore).string(), connection_, inode);
      reads_copy_ = true;
    }
    if (rc != SQLITE_OK) throw std::runtime_error("security store");
    db_ = connection_.db;
    if (reads_copy_) return;
    try {
      exec("CREATE TABLE IF NOT EXISTS descriptors(path TEXT PRIMARY KEY, sd BLOB NOT NULL)");
      // A store kept before copies were published, or published whole, gets its first copy of
      // this form now (the form is the live file's user_version).
      struct stat st {};
      if (::fstatat(connection_.folder.get(), kPublishedStore, &st, AT_SYMLINK_NOFOLLOW) != 0 || copy_form() < kCopyForm)
        changed_ = true;
    } catch (...) {
      close_database(connection_);
      throw;
    }
  }
  ~DescriptorStore() {
    if (changed_ && publish_copy(connection_, kPublishedStore, leave_out_withheld_descriptors) == SQLITE_OK &&
        copy_form() < kCopyForm)
      sqlite3_exec(db_, ("PRAGMA user_version = " + std::to_string(kCopyForm)).c_str(), nullptr, nullptr, nullptr);
    close_database(connection_);
  }
  DescriptorStore(const DescriptorStore&) = delete;
  DescriptorStore& operator=(const DescriptorStore&) = delete;

  // Whether this process reads the published copy (it may not write the live store).
  bool reads_copy() const { return reads_copy_; }

  std::optional<std::string> get(const std::string& path) {
    // A record the copy withholds is refused, never read as none.
    if (reads_copy_) {
      sqlite3_stmt* w = prepare("SELECT 1 FROM withheld WHERE digest = ?1");
      const std::string digest = withheld_digest(path);
      sqlite3_bind_blob(w, 1, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
      const int rc = sqlite3_step(w);
      sqlite3_finalize(w);
      if (rc != SQLITE_DONE) throw std::runtime_error("security store");
    }
    sqlite3_stmt* s = prepare("SELECT sd FROM descriptors WHERE path = ?1");
    sqlite3_bind_text(s, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    std::optional<std::string> out;
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(s, 0));
      out = std::string(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_finalize(s);
    // A store that cannot answer (held past the busy wait, damaged) is no answer, never "none kept".
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error("security store");
    return out;
  }
  void put(const std::string& path, const std::string& sd) {
    writable();
    sqlite3_stmt* s = prepare("INSERT OR REPLACE INTO descriptors(path, sd) VALUES (?1, ?2)");
    sqlite3_bind_text(s, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, sd.data(), static_cast<int>(sd.size()), SQLITE_TRANSIENT);
    step_done(s);
  }
  // Publishes the copy again when the store goes if a record lies strictly below the folder.
  void publish_if_any_below(const std::string& folder) {
    if (reads_copy_) return;
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    sqlite3_stmt* s = prepare("SELECT 1 FROM descriptors WHERE substr(path, 1, ?2) = ?1 LIMIT 1");
    sqlite3_bind_text(s, 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 2, static_cast<int>(prefix.size()));
    // A store that cannot answer publishes nothing new: the copy published last stays.
    if (sqlite3_step(s) == SQLITE_ROW) changed_ = true;
    sqlite3_finalize(s);
  }
  // Every record strictly below the folder.
  void drop_below(const std::string& folder) {
    writable();
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    sqlite3_stmt* s = prepare("DELETE FROM descriptors WHERE substr(path, 1, ?2) = ?1");
    sqlite3_bind_text(s, 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 2, static_cast<int>(prefix.size()));
    step_done(s);
  }

 private:
  static constexpr char kPublishedStore[] = "security-snapshot.db";
  // The form of the copy this build publishes (1: records withheld), kept as the live file's
  // user_version once published.
  static constexpr int kCopyForm = 1;
  int copy_form() noexcept {
    sqlite3_stmt* s = nullptr;
    int form = 0;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      form = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return form;
  }
  // Another uid's store is read from its copy and never written.
  void writable() {
    if (reads_copy_) throw std::runtime_error("security store");
    changed_ = true;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error("security store");
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error("security store");
    return s;
  }
  static void step_done(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw std::runtime_error("security store");
  }
  Database connection_;
  sqlite3* db_ = nullptr;  // connection_'s
  bool reads_copy_ = false;
  bool changed_ = false;  // published when the store goes
};


// rwx bits of the rights a mask grants.
unsigned mode_bits(DWORD mask) {
  unsigned bits = 0;
  if (mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) bits |= 4;
  if (mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) bits |= 2;
  if (mask & (FILE_EXECUTE | GENERIC_EXECUTE | GENERIC_ALL)) bits |= 1;
  return bits;
}

DWORD errno_error(int e);

// Gives the item opened as `fd` (any descriptor of it, O_PATH included) the mode its access list
// means for everyone but the owner. The change goes to the opened item, never through a name: what
// is swapped in for the name meanwhile is not touched. Links are left alone. ERROR_SUCCESS, or the
// error of a change the system refuses (another uid's item, an immutable one): the item keeps its
// bits and the caller must not answer success for it. With `owner_writes_only`, no one but the
// owner is given writing, whatever the list grants: the bits of a folder a tree reset is inside.
DWORD apply_mode(int fd, const Descriptor& d, bool owner_writes_only = false) {
  struct stat st {};
  if (!d.dacl_present) return ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0) return errno_error(errno);
  if (S_ISLNK(st.st_mode)) return ERROR_SUCCESS;
  unsigned allowed = 0, denied = 0;
  if (d.dacl_null) allowed = 7;
  for (const auto& ace : d.dacl) {
    if ((ace.flags & INHERIT_ONLY_ACE) || !is_broad_trustee(ace.sid)) continue;
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE) allowed |= mode_bits(ace.mask);
    else if (ace.type == ACCESS_DENIED_ACE_TYPE) denied |= mode_bits(ace.mask);
  }
  unsigned others = allowed & ~denied;
  mode_t owner = st.st_mode & S_IRWXU;
  if (S_ISDIR(st.st_mode)) owner = S_IRWXU;
  else owner |= S_IRUSR | S_IWUSR;
  if (!S_ISDIR(st.st_mode) && !(st.st_mode & S_IXUSR)) others &= ~1u;
  if (owner_writes_only) others &= ~2u;
  // fchmod refuses an O_PATH descriptor; its /proc name reaches the very item it holds.
  if (::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), owner | (others << 3) | others) != 0)
    return errno_error(errno);
  return ERROR_SUCCESS;
}

// The item `name` of the opened folder `parent`, without following a link: an O_PATH descriptor.
descriptors::descriptor open_item(int parent, const char* name) {
  return descriptors::descriptor(::openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// What a child inherits from its folder's entries (container or file).
std::vector<Ace> inherit(const std::vector<Ace>& parent, bool container) {
  std::vector<Ace> out;
  for (const auto& ace : parent) {
    Ace child = ace;
    if (!container) {
      if (!(ace.flags & OBJECT_INHERIT_ACE)) continue;
      child.flags = INHERITED_ACE;
    } else if (ace.flags & CONTAINER_INHERIT_ACE) {
      child.flags = static_cast<BYTE>((ace.flags & ~INHERIT_ONLY_ACE) | INHERITED_ACE);
      if (ace.flags & NO_PROPAGATE_INHERIT_ACE)
        child.flags = INHERITED_ACE;
    } else if ((ace.flags & OBJECT_INHERIT_ACE) && !(ace.flags & NO_PROPAGATE_INHERIT_ACE)) {
      child.flags = static_cast<BYTE>(ace.flags | INHERIT_ONLY_ACE | INHERITED_ACE);
    } else {
      continue;
    }
    out.push_back(child);
  }
  return out;
}

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string sid_of_user() {
  return sid_from_text(effective_token()->user_sid);
}

// The descriptor the item has: its record, else what it inherits from the nearest folder above
// with a record, else one made from its mode.
Descriptor effective_descriptor(DescriptorStore& store, const std::string& path, const struct stat& st) {
  // A record that cannot be read is refused, never taken for none: else the next change would
  // write a descriptor made from the mode over what was kept.
  if (auto bytes = store.get(path)) {
    if (auto d = read_stored_descriptor(*bytes)) return *d;
    throw std::runtime_error("security store");
  }
  std::vector<std::string> chain;  // folders from the item's parent upwards
  std::string folder = path;
  while (folder != "/") {
    folder = parent_of(folder);
    chain.push_back(folder);
    if (auto bytes = store.get(folder)) {
      auto ancestor = read_stored_descriptor(*bytes);
      if (!ancestor) throw std::runtime_error("security store");
      Descriptor d;
      d.owner = ancestor->owner;
      d.group = ancestor->group;
      d.dacl_present = true;
      d.control = SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED;
      std::vector<Ace> aces = ancestor->dacl;
      for (size_t level = chain.size() - 1; level > 0; --level) aces = inherit(aces, true);
      d.dacl = inherit(aces, S_ISDIR(st.st_mode));
      return d;
    }
  }
  Descriptor d;
  d.owner = d.group = sid_of_user();
  d.dacl_present = true;
  d.control = SE_DACL_PRESENT;
  d.dacl.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, d.owner});
  DWORD others = 0;
  if (st.st_mode & S_IROTH) others |= FILE_GENERIC_READ;
  if (st.st_mode & S_IWOTH) others |= FILE_GENERIC_WRITE;
  if (st.st_mode & S_IXOTH) others |= FILE_GENERIC_EXECUTE;
  if (others != 0) d.dacl.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, others, sid_from_text(L"S-1-1-0")});
  return d;
}

DWORD errno_error(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_INVALID_PARAMETER;
  }
}

// Maps the object name; ERROR_SUCCESS or the error to answer.
DWORD linux_object(LPCWSTR object, SE_OBJECT_TYPE type, std::string& path, struct stat& st) {
  if (object == nullptr || *object == L'\0' || type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  try {
    path = qorv::winapi::to_linux_path(std::wstring_view(object));
  } catch (const std::exception&) {
    return ERROR_PATH_NOT_FOUND;
  }
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  if (::lstat(path.c_str(), &st) != 0) return errno_error(errno);
  return ERROR_SUCCESS;
}

// The new descriptor of an item: its current one with the parts the caller gives replaced.
DWORD merge(Descriptor& d, SECURITY_INFORMATION information, PSID owner, PSID group, PACL dacl) {
  if (information & OWNER_SECURITY_INFORMATION) {
    if (sid_length(owner) == 0) return ERROR_INVALID_OWNER;
    d.owner.assign(static_cast<const char*>(owner), sid_length(owner));
  }
  if (information & GROUP_SECURITY_INFORMATION) {
    if (sid_length(group) == 0) return ERROR_INVALID_PARAMETER;
    d.group.assign(static_cast<const char*>(group), sid_length(group));
  }
  if (information & DACL_SECURITY_INFORMATION) {
    d.dacl_present = true;
    d.dacl_null = dacl == nullptr;
    d.dacl.clear();
    if (dacl != nullptr) {
      auto aces = read_acl(dacl);
      if (!aces) return ERROR_INVALID_ACL;
      // An explicit list replaces the item's own entries; inherited ones are not kept.
      for (auto& ace : *aces)
        if (!(ace.flags & INHERITED_ACE)) d.dacl.push_back(ace);
    }
    d.control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(d.control | SE_DACL_PRESENT);
    if (information & PROTECTED_DACL_SECURITY_INFORMATION)
      d.control = static_cast<SECURITY_DESCRIPTOR_CONTROL>((d.control | SE_DACL_PROTECTED) & ~SE_DACL_AUTO_INHERITED);
    else if (information & UNPROTECTED_DACL_SECURITY_INFORMATION)
      d.control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(d.control & ~SE_DACL_PROTECTED);
  }
  return ERROR_SUCCESS;
}

// An open's errno as an error number: running out of descriptors included.
DWORD open_error(int e) { return e == EMFILE || e == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : errno_error(e); }

// The levels below a reset folder that are reset; a folder at the last level with anything in it
// fails the reset (ERROR_FILENAME_EXCED_RANGE), what lies below left as it was. A walk holds a
// descriptor per level: another user's folder nested without end would else spend them all, and
// the stack with them.
constexpr int kMaxResetDepth = 256;

// A tree reset's walk: the progress callback, and the first error met, which the reset answers.
struct Walk {
  FN_PROGRESS progress = nullptr;
  PROG_INVOKE_SETTING invoke = ProgressInvokeNever;
  PVOID args = nullptr;
  DWORD error = ERROR_SUCCESS;

  // Keeps the first error for the answer.
  void fail(DWORD status) {
    if (status != ERROR_SUCCESS && error == ERROR_SUCCESS) error = status;
  }
  // Tells the callback what happened to `object`; an error is kept for the answer.
  void report(const std::wstring& object, DWORD status, bool set) {
    fail(status);
    if (progress == nullptr || invoke != ProgressInvokeEveryObject) return;
    std::wstring name = object;
    progress(name.data(), status, &invoke, args, set ? TRUE : FALSE);
  }
};

// The names in the opened folder, read whole before any is acted on (the listing is closed again,
// so a deep walk holds one descriptor per level). ERROR_SUCCESS or the error.
DWORD names_in(int folder, std::vector<std::string>& names) {
  {
    const descriptors::folder_listing listing(descriptors::descriptor(::fcntl(folder, F_DUPFD_CLOEXEC, 0)));
    if (!listing) return open_error(errno);
    ::rewinddir(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
  }
  // In the order of their names, as the platform's file system lists them.
  std::sort(names.begin(), names.end());
  return ERROR_SUCCESS;
}

// What an item below a folder with the descriptor `folder` has when it has no record of its own
// (as effective_descriptor finds it, without looking the chain up again).
Descriptor inherited_from(const Descriptor& folder, bool container) {
  Descriptor d;
  d.owner = folder.owner;
  d.group = folder.group;
  d.dacl_present = true;
  d.control = SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED;
  d.dacl = inherit(folder.dacl, container);
  return d;
}

void reset_entries_then_folder(int item, const std::string& path, const Descriptor& descriptor,
                               const std::wstring& object, int depth, Walk& walk);

// Every item below the opened folder `folder` (at `path`, named `object`, with the descriptor
// `descriptor`; its entries at level `depth`, none with a record of its own) takes the mode of
// what it now inherits. Each is opened from its folder's descriptor
// without following: a link is neither followed nor changed, a name gone meanwhile is passed over,
// and a folder is entered through its own descriptor, so whatever is renamed or planted at a name
// during the walk never leads it out of the folders it holds.
void reset_modes_below(int folder, const std::string& path, const Descriptor& descriptor, const std::wstring& object,
                       int depth, Walk& walk) {
  std::vector<std::string> names;
  if (DWORD e = names_in(folder, names); e != ERROR_SUCCESS) {
    // The reset folder's own listing failing is the answer's, not an entry's to tell of.
    return depth > 1 ? walk.report(object, e, false) : walk.fail(e);
  }
  if (names.empty()) return;
  if (depth > kMaxResetDepth) return walk.report(object, ERROR_FILENAME_EXCED_RANGE, false);
  for (const std::string& name : names) {
    const std::wstring item_object = object + L"\\" + from_utf8(name);
    const descriptors::descriptor item = open_item(folder, name.c_str());
    if (!item) {
      const int err = errno;
      // A name gone since the listing has nothing to change; any other failure fails the reset.
      walk.report(item_object, err == ENOENT ? ERROR_SUCCESS : open_error(err), false);
      continue;
    }
    struct stat st {};
    if (::fstat(item.get(), &st) != 0) {
      walk.report(item_object, errno_error(errno), false);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      walk.report(item_object, ERROR_SUCCESS, false);
      continue;
    }
    // A file's bits are those of every name it has. One with another name that another uid could
    // have given it (hers, or one its group or others may write: all the system lets her link) may
    // be a file of anyone's outside the tree, linked in while its folder stood open: left as it is.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 &&
        (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
      walk.report(item_object, ERROR_ACCESS_DENIED, false);
      continue;
    }
    const bool folder_of_ours = S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    const Descriptor item_descriptor = inherited_from(descriptor, S_ISDIR(st.st_mode));
    // A folder to be entered gets writing for others only once its entries are done (below).
    DWORD status = apply_mode(item.get(), item_descriptor, folder_of_ours);
    const bool set = status == ERROR_SUCCESS;
    // A folder whose bits stay as they were is not entered; nor is one another uid owns: she can
    // move it, or what is in it, out of the tree at any moment once the walk is inside, and the
    // walk would go on changing what is no longer below the reset folder. Either fails the reset.
    if (set && S_ISDIR(st.st_mode) && !folder_of_ours) status = ERROR_ACCESS_DENIED;
    walk.report(item_object, status, set);
    if (status != ERROR_SUCCESS || !folder_of_ours) continue;
    reset_entries_then_folder(item.get(), path + "/" + name, item_descriptor, item_object, depth + 1, walk);
  }
}

// The entries of the opened folder `item` (given its bits but writing for its owner only), then the
// folder's own bits. Were others given writing in it first, another uid could rename, link or
// plant names in it while the walk is inside and choose what it changes next.
void reset_entries_then_folder(int item, const std::string& path, const Descriptor& descriptor,
                               const std::wstring& object, int depth, Walk& walk) {
  if (const descriptors::descriptor below(::openat(item, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); !below) {
    // The callback hears of entries below only, as of every other entry.
    const DWORD e = open_error(errno);
    depth > 1 ? walk.report(object, e, false) : walk.fail(e);
  } else {
    reset_modes_below(below.get(), path, descriptor, object, depth, walk);
  }
  walk.fail(apply_mode(item, descriptor));
}

// The folder holding the item at `path`, walked from the item's drive (or share) without following
// a link on the way; `name` gets the item's name in it. None with errno on failure.
descriptors::descriptor open_parent_of(LPCWSTR object, const std::string& path, std::string& name) {
  const std::string anchor = qorv::winapi::walk_anchor(std::wstring_view(object));
  if (path != anchor) return qorv::winapi::open_parent_no_follow(anchor, path, name);
  // The drive's own folder: the machine root (or "/") above it is trusted as it is.
  const std::string parent = parent_of(path);
  name = path.substr(parent == "/" ? 1 : parent.size() + 1);
  if (name.empty()) name = ".";
  return descriptors::descriptor(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Gives the opened item `item` (at `path`, named `object`) the new descriptor, and with `reset_tree`
// resets everything below it through the walk. The item is the one opened, whatever is at its name.
DWORD set_opened(int item, const std::string& path, const std::wstring& object, SECURITY_INFORMATION information,
                 PSID owner, PSID group, PACL dacl, bool reset_tree, Walk& walk) {
  struct stat st {};
  // A link in place of the item would point the change elsewhere, or nowhere: refused.
  if (::fstat(item, &st) != 0 || S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;
  try {
    DescriptorStore store;
    // Another uid of the root's may not write the store: the item keeps its bits too.
    if (store.reads_copy()) return ERROR_ACCESS_DENIED;
    Descriptor d = effective_descriptor(store, path, st);
    if (DWORD e = merge(d, information, owner, group, dacl); e != ERROR_SUCCESS) return e;
    // Bits the system refuses to change leave the item as it was, its record included.
    const bool walk_below = reset_tree && S_ISDIR(st.st_mode);
    if (DWORD e = apply_mode(item, d, walk_below); e != ERROR_SUCCESS) return e;
    try {
      store.put(path, to_self_relative(d));
    } catch (const std::exception&) {
      // A record that cannot be written (a full disk) leaves the item as it was: its bits go back.
      ::chmod(("/proc/self/fd/" + std::to_string(item)).c_str(), st.st_mode & 07777);
      throw;
    }
    if (walk_below) {
      store.drop_below(path);
      reset_entries_then_folder(item, path, d, object, 1, walk);
      return walk.error;
    }
  } catch (const std::exception&) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

// The object's Windows name without trailing separators, as the walk's names begin with it.
std::wstring trimmed_object(LPCWSTR object) {
  std::wstring name(object);
  while (name.size() > 1 && (name.back() == L'\\' || name.back() == L'/')) name.pop_back();
  return name;
}

DWORD set_named(LPCWSTR object, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID owner, PSID group,
                PACL dacl, bool reset_tree, Walk& walk) {
  std::string path;
  struct stat st {};
  if (DWORD e = linux_object(object, type, path, st); e != ERROR_SUCCESS) return e;
  // The item is opened once, through folders opened without following links; what is changed is
  // that item, whatever is swapped in for a name meanwhile.
  std::string name;
  descriptors::descriptor item;
  {
    const descriptors::descriptor parent = open_parent_of(object, path, name);
    if (!parent) return errno == ELOOP ? ERROR_ACCESS_DENIED : errno_error(errno);
    item = open_item(parent.get(), name.c_str());
  }
  if (!item) return errno == ELOOP ? ERROR_ACCESS_DENIED : errno_error(errno);
  return set_opened(item.get(), path, trimmed_object(object), information, owner, group, dacl, reset_tree, walk);
}

template <typename T>
void put_out(T* out, T value) {
  if (out != nullptr) *out = value;
}

}  // namespace
}  // namespace qorv::winapi::detail

namespace qorv::winapi {

bool store_file_descriptor(const std::string& linux_path, PSECURITY_DESCRIPTOR descriptor) {
  auto d = read_descriptor(descriptor);
  if (!d) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  try {
    DescriptorStore store;
    store.put(linux_path, to_self_relative(*d));
    // Its bits before the store goes, so that the copy then published is judged on them. Just
    // made by the caller; a link swapped in for its name is not followed.
    const descriptors::descriptor item(::open(linux_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (item) apply_mode(item.get(), *d);
  } catch (const std::exception&) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

void descriptor_copy_follows_folder(const std::string& linux_path) noexcept {
  try {
    // No store kept: no copy to follow, and none is started here.
    struct stat st {};
    if (::lstat((machine_root() / "security.db").c_str(), &st) != 0) return;
    DescriptorStore store;
    store.publish_if_any_below(linux_path);
  } catch (const std::exception&) {
    // The copy published last stays; the next descriptor write publishes again.
  }
}

}  // namespace qorv::winapi

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                 PSECURITY_DESCRIPTOR* descriptor, PULONG bytes) {
  if (text == nullptr || descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  Descriptor d;
  if (DWORD e = parse_sddl(text, d); e != ERROR_SUCCESS) {
    SetLastError(e);
    return FALSE;
  }
  const std::string block = to_self_relative(d);
  *descriptor = local_copy(block);
  if (*descriptor == nullptr) return FALSE;
  put_out(bytes, static_cast<ULONG>(block.size()));
  return TRUE;
}

BOOL WINAPI ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor, DWORD revision,
                                                                 SECURITY_INFORMATION information, LPWSTR* text,
                                                                 PULONG chars) {
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  auto d = read_descriptor(descriptor);
  if (!d) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  const std::wstring out = format_sddl(*d, information);
  auto* buffer = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (out.size() + 1) * sizeof(WCHAR)));
  if (buffer == nullptr) return FALSE;
  std::memcpy(buffer, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
  *text = buffer;
  put_out(chars, static_cast<ULONG>(out.size() + 1));
  return TRUE;
}

namespace {

// Pointers into a descriptor of either form: the part's address, or null when absent.
const unsigned char* part_of(PSECURITY_DESCRIPTOR descriptor, int field) {
  const auto* p = static_cast<const unsigned char*>(descriptor);
  WORD control = static_cast<WORD>(p[2] | (p[3] << 8));
  if (control & SE_SELF_RELATIVE) {
    DWORD offset = 0;
    std::memcpy(&offset, p + 4 + 4 * field, 4);
    return offset == 0 ? nullptr : p + offset;
  }
  const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
  const void* parts[] = {sd->Owner, sd->Group, sd->Sacl, sd->Dacl};
  return static_cast<const unsigned char*>(parts[field]);
}

bool valid_descriptor(PSECURITY_DESCRIPTOR descriptor) {
  if (descriptor == nullptr || static_cast<const BYTE*>(descriptor)[0] != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  return true;
}

WORD control_of(PSECURITY_DESCRIPTOR descriptor) {
  const auto* p = static_cast<const unsigned char*>(descriptor);
  return static_cast<WORD>(p[2] | (p[3] << 8));
}

}  // namespace

BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl, LPBOOL defaulted) {
  if (!valid_descriptor(descriptor) || present == nullptr || dacl == nullptr || defaulted == nullptr) {
    if (descriptor != nullptr) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const WORD control = control_of(descriptor);
  *present = (control & SE_DACL_PRESENT) ? TRUE : FALSE;
  *dacl = *present ? reinterpret_cast<PACL>(const_cast<unsigned char*>(part_of(descriptor, 3))) : nullptr;
  *defaulted = (control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, LPBOOL defaulted) {
  if (!valid_descriptor(descriptor) || owner == nullptr || defaulted == nullptr) {
    if (descriptor != nullptr) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *owner = const_cast<unsigned char*>(part_of(descriptor, 0));
  *defaulted = (control_of(descriptor) & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

BOOL WINAPI GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group, LPBOOL defaulted) {
  if (!valid_descriptor(descriptor) || group == nullptr || defaulted == nullptr) {
    if (descriptor != nullptr) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *group = const_cast<unsigned char*>(part_of(descriptor, 1));
  *defaulted = (control_of(descriptor) & SE_GROUP_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL* control,
                                         LPDWORD revision) {
  if (!valid_descriptor(descriptor) || control == nullptr || revision == nullptr) return FALSE;
  *control = control_of(descriptor);
  *revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
  return read_descriptor(descriptor).has_value() ? TRUE : FALSE;
}

DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) {
  auto d = read_descriptor(descriptor);
  return d ? static_cast<DWORD>(to_self_relative(*d).size()) : 0;
}

BOOL WINAPI GetAce(PACL acl, DWORD index, LPVOID* ace) {
  if (acl == nullptr || ace == nullptr || index >= acl->AceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* p = reinterpret_cast<unsigned char*>(acl) + sizeof(ACL);
  for (DWORD k = 0; k < index; ++k) p += reinterpret_cast<ACE_HEADER*>(p)->AceSize;
  *ace = p;
  return TRUE;
}

DWORD WINAPI SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL old, PACL* result) {
  if (result == nullptr || (count > 0 && entries == nullptr)) return ERROR_INVALID_PARAMETER;
  std::vector<Ace> aces;
  if (old != nullptr) {
    auto previous = read_acl(old);
    if (!previous) return ERROR_INVALID_ACL;
    aces = *previous;
  }
  std::vector<Ace> denies;
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_W& e = entries[i];
    std::string sid;
    if (e.Trustee.TrusteeForm == TRUSTEE_IS_SID) {
      const size_t length = sid_length(e.Trustee.ptstrName);
      if (length == 0) return ERROR_INVALID_SID;
      sid.assign(reinterpret_cast<const char*>(e.Trustee.ptstrName), length);
    } else if (e.Trustee.TrusteeForm == TRUSTEE_IS_NAME && e.Trustee.ptstrName != nullptr) {
      BYTE buffer[SECURITY_MAX_SID_SIZE];
      DWORD bytes = sizeof(buffer);
      WCHAR domain[256];
      DWORD domain_chars = 256;
      SID_NAME_USE use;
      if (!LookupAccountNameW(nullptr, e.Trustee.ptstrName, buffer, &bytes, domain, &domain_chars, &use))
        return ERROR_NONE_MAPPED;
      sid.assign(reinterpret_cast<const char*>(buffer), sid_length(buffer));
    } else {
      return ERROR_INVALID_PARAMETER;
    }
    const BYTE flags = static_cast<BYTE>(e.grfInheritance & 0x1F);
    auto drop_trustee = [&](BYTE type) {
      std::erase_if(aces, [&](const Ace& a) { return a.sid == sid && a.type == type && !(a.flags & INHERITED_ACE); });
    };
    switch (e.grfAccessMode) {
      case SET_ACCESS:
        drop_trustee(ACCESS_ALLOWED_ACE_TYPE);
        drop_trustee(ACCESS_DENIED_ACE_TYPE);
        aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
        break;
      case GRANT_ACCESS:
        aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
        break;
      case DENY_ACCESS:
        denies.push_back(Ace{ACCESS_DENIED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
        break;
      case REVOKE_ACCESS:
        drop_trustee(ACCESS_ALLOWED_ACE_TYPE);
        drop_trustee(ACCESS_DENIED_ACE_TYPE);
        break;
      default:
        return ERROR_INVALID_PARAMETER;
    }
  }
  // Explicit denials come first, as the platform orders a canonical list.
  aces.insert(aces.begin(), denies.begin(), denies.end());
  *result = static_cast<PACL>(local_copy(acl_bytes(aces)));
  return *result == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
}

namespace qorv::winapi::detail {

DWORD hand_out_descriptor(Descriptor d, SECURITY_INFORMATION information, PSID* owner, PSID* group, PACL* dacl,
                          PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (!(information & OWNER_SECURITY_INFORMATION)) d.owner.clear();
  if (!(information & GROUP_SECURITY_INFORMATION)) d.group.clear();
  if (!(information & DACL_SECURITY_INFORMATION)) {
    d.dacl_present = false;
    d.control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(d.control & ~SE_DACL_PRESENT);
  }
  if (!(information & SACL_SECURITY_INFORMATION)) {
    d.sacl_present = false;
    d.control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(d.control & ~SE_SACL_PRESENT);
  }
  *descriptor = local_copy(to_self_relative(d));
  if (*descriptor == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  BOOL present = FALSE, defaulted = FALSE;
  if (owner) GetSecurityDescriptorOwner(*descriptor, owner, &defaulted);
  if (group) GetSecurityDescriptorGroup(*descriptor, group, &defaulted);
  if (dacl) GetSecurityDescriptorDacl(*descriptor, &present, dacl, &defaulted);
  if (sacl) *sacl = reinterpret_cast<PACL>(const_cast<unsigned char*>(part_of(*descriptor, 2)));
  return ERROR_SUCCESS;
}

}  // namespace qorv::winapi::detail

DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR object, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
                                   PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                   PSECURITY_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) return ERROR_INVALID_PARAMETER;
  std::string path;
  struct stat st {};
  if (DWORD e = linux_object(object, type, path, st); e != ERROR_SUCCESS) return e;
  Descriptor d;
  try {
    DescriptorStore store;
    d = effective_descriptor(store, path, st);
  } catch (const std::exception&) {
    return ERROR_ACCESS_DENIED;
  }
  return hand_out_descriptor(std::move(d), information, owner, group, dacl, sacl, descriptor);
}

DWORD WINAPI SetNamedSecurityInfoW(LPWSTR object, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID owner,
                                   PSID group, PACL dacl, PACL) {
  Walk none;
  return set_named(object, type, information, owner, group, dacl, false, none);
}

DWORD WINAPI TreeResetNamedSecurityInfoW(LPWSTR object, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
                                         PSID owner, PSID group, PACL dacl, PACL, BOOL keep_explicit,
                                         FN_PROGRESS progress, PROG_INVOKE_SETTING invoke, PVOID args) {
  Walk walk{progress, invoke, args};
  return set_named(object, type, information, owner, group, dacl, keep_explicit == FALSE, walk);
}

namespace qorv::winapi {

DWORD tree_reset_held_folder(int folder, LPCWSTR object, SECURITY_INFORMATION information, PSID owner, PSID group,
                             PACL dacl, BOOL keep_explicit, FN_PROGRESS progress, PROG_INVOKE_SETTING invoke,
                             PVOID args) {
  if (object == nullptr || *object == L'\0') return ERROR_INVALID_PARAMETER;
  std::string path;
  try {
    path = to_linux_path(std::wstring_view(object));
  } catch (const std::exception&) {
    return ERROR_PATH_NOT_FOUND;
  }
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  struct stat st {};
  if (::fstat(folder, &st) != 0) return ERROR_INVALID_HANDLE;
  if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
  Walk walk{progress, invoke, args};
  return set_opened(folder, path, trimmed_object(object), information, owner, group, dacl, keep_explicit == FALSE,
                    walk);
}

}  // namespace qorv::winapi
