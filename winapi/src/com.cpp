// COM as far as the code base uses it.
#include "winapi/com.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "descriptors/descriptor.h"
#include "text.h"
#include "winapi/machine_root.h"
#include "winapi/path_mapping.h"
#include "winapi/shell_link.h"

using qorv::winapi::ShellLinkData;

// Serves the parts of COM used here: a per-thread initialization count, string property values,
// global memory handles, a stream over such a handle, and a shell link object that loads and saves
// link files. The global memory functions share one mutex and two registries of live blocks, and
// the stream reaches its bytes only through those functions. CoCreateInstance makes shell links,
// and only on a thread whose CoInitializeEx count is above zero. Both object classes count their
// own references, start at one and delete themselves when Release reaches zero.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IPropertyStore = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
const IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const PROPERTYKEY PKEY_AppUserModel_ID = {
    {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};

namespace {

struct Apartment {
  int count = 0;
  DWORD model = 0;
};
// Each thread has its own count, so initializing one thread does not let another create objects.
thread_local Apartment t_apartment;

}  // namespace

// The first call on a thread fixes the model, and repeats with the same value return S_FALSE but
// still count, so each needs its own CoUninitialize. A refused change of model adds nothing to the
// count and must not be balanced.
HRESULT WINAPI CoInitializeEx(LPVOID, DWORD model) {
  if (t_apartment.count > 0) {
    if (t_apartment.model != model) return RPC_E_CHANGED_MODE;
    ++t_apartment.count;
    return S_FALSE;
  }
  t_apartment.count = 1;
  t_apartment.model = model;
  return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize() {
  // Once the count is back at zero the stored model no longer matters, and the next CoInitializeEx
  // may choose another. Surplus calls do nothing.
  if (t_apartment.count > 0) --t_apartment.count;
}

HRESULT WINAPI PropVariantClear(PROPVARIANT* value) {
  if (value == nullptr) return S_OK;
  // Text is the one kind of value freed here; others are just zeroed. Zeroing leaves VT_EMPTY, so
  // clearing twice does no harm.
  if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
  std::memset(value, 0, sizeof(*value));
  return S_OK;
}

HRESULT InitPropVariantFromString(PCWSTR text, PROPVARIANT* value) {
  if (value == nullptr || text == nullptr) return E_INVALIDARG;
  // Whatever the variant held is overwritten without being freed, so a caller reusing one must
  // call PropVariantClear first.
  std::memset(value, 0, sizeof(*value));
  const size_t bytes = (std::wcslen(text) + 1) * sizeof(WCHAR);
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, text, bytes);
  // The type is set only once the copy exists, so running out of memory leaves an empty variant.
  // The copy belongs to the variant until PropVariantClear.
  value->vt = VT_LPWSTR;
  value->pwszVal = copy;
  return S_OK;
}

// ---- Global memory -------------------------------------------------------------------------

namespace {

struct GlobalBlock {
  void* data = nullptr;
  // The size asked for, which is 0 for an empty block even though one byte is allocated behind it.
  size_t size = 0;
  // Only a count for GlobalUnlock's answer; neither GlobalReAlloc nor GlobalFree looks at it.
  int locks = 0;
  bool fixed = false;
};

// Guards both registries and the fields of every block in them. It is not recursive, so code
// holding it must not call a Global function, each of which locks it itself.
std::mutex& global_mutex() {
  static std::mutex m;
  return m;
}
// Holds every live block, fixed or moveable. The set is never destroyed, so destructors that run
// at exit can still free memory through it.
std::set<GlobalBlock*>& global_blocks() {
  static auto* blocks = new std::set<GlobalBlock*>();
  return *blocks;
}

// Maps the data address of each fixed block to its record, because callers hold that address as
// the handle.
std::map<void*, GlobalBlock*>& fixed_blocks() {
  static auto* blocks = new std::map<void*, GlobalBlock*>();
  return *blocks;
}

// The block of a live handle, else null with ERROR_INVALID_HANDLE. Callers hold the mutex.
GlobalBlock* block_of(HGLOBAL memory) {
  if (auto fixed = fixed_blocks().find(memory); fixed != fixed_blocks().end()) return fixed->second;
  // The cast pointer is only compared with the registered ones and not dereferenced, so a stale or
  // foreign handle is turned down without touching its memory.
  auto* block = static_cast<GlobalBlock*>(memory);
  if (global_blocks().count(block) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return block;
}

}  // namespace

HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes) {
  auto* block = new GlobalBlock();
  // At least one byte is requested, so a null result can only mean failure. The memory is zeroed
  // whatever the flags say.
  block->data = std::calloc(1, bytes == 0 ? 1 : bytes);
  if (block->data == nullptr) {
    delete block;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  block->size = bytes;
  // Moveable memory gets the block's address as its handle, which stays the same when
  // GlobalReAlloc moves the data.
  block->fixed = (flags & GMEM_MOVEABLE) == 0;
  std::lock_guard<std::mutex> lock(global_mutex());
  global_blocks().insert(block);
  if (block->fixed) fixed_blocks()[block->data] = block;
  // Fixed memory is its own handle, as on the platform.
  return block->fixed ? block->data : block;
}

HGLOBAL WINAPI GlobalReAlloc(HGLOBAL memory, SIZE_T bytes, UINT) {
  std::lock_guard<std::mutex> lock(global_mutex());
  GlobalBlock* block = block_of(memory);
  if (block == nullptr) return nullptr;
  if (block->fixed) {  // fixed memory cannot move
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // On failure realloc leaves the old memory in place, so the block remains valid with its former
  // size. On success, pointers from earlier GlobalLock calls may be stale, while the handle is
  // not.
  void* data = std::realloc(block->data, bytes == 0 ? 1 : bytes);
  if (data == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The added part is cleared: growing from 100 to 4096 bytes zeroes 3996 bytes from offset 100.
  if (bytes > block->size) std::memset(static_cast<char*>(data) + block->size, 0, bytes - block->size);
  block->data = data;
  block->size = bytes;
  return block;
}

LPVOID WINAPI GlobalLock(HGLOBAL memory) {
  std::lock_guard<std::mutex> lock(global_mutex());
  GlobalBlock* block = block_of(memory);
  if (block == nullptr) return nullptr;
  ++block->locks;
  return block->data;
}

BOOL WINAPI GlobalUnlock(HGLOBAL memory) {
  std::lock_guard<std::mutex> lock(global_mutex());
  GlobalBlock* block = block_of(memory);
  if (block == nullptr) return FALSE;
  if (block->locks > 0) --block->locks;
  // FALSE means both "no locks left" and "bad handle"; the cleared error code tells them apart.
  // After two locks the first unlock returns TRUE and the second FALSE with ERROR_SUCCESS.
  SetLastError(ERROR_SUCCESS);
  return block->locks > 0 ? TRUE : FALSE;
}

SIZE_T WINAPI GlobalSize(HGLOBAL memory) {
  std::lock_guard<std::mutex> lock(global_mutex());
  GlobalBlock* block = block_of(memory);
  // An empty block also answers 0; only a bad handle sets ERROR_INVALID_HANDLE.
  return block == nullptr ? 0 : block->size;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL memory) {
  std::lock_guard<std::mutex> lock(global_mutex());
  GlobalBlock* block = block_of(memory);
  // Failure hands the handle back and success gives null, so a caller tests for null.
  if (block == nullptr) return memory;
  global_blocks().erase(block);
  if (block->fixed) fixed_blocks().erase(block->data);
  std::free(block->data);
  delete block;
  return nullptr;
}

// ---- Streams over global memory --------------------------------------------------------------

namespace {

// The stream's size is what was written or set; the allocation under it grows in whole pages,
// so it may be larger.
class HGlobalStream final : public IStream {
 public:
  HGlobalStream(HGLOBAL memory, bool owns, size_t size) : memory_(memory), owns_(owns), size_(size) {}
  HGLOBAL memory() const { return memory_; }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IStream) {
      *object = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Read(void* buffer, ULONG bytes, ULONG* read) override {
    if (buffer == nullptr && bytes != 0) return STG_E_INVALIDPOINTER;
    // Reading stops at the stream's size, not the allocation's: with size 10 and position 8, a
    // request for 5 bytes gives 2. At or past the end it gives 0, still with S_OK.
    const size_t n = position_ >= size_ ? 0 : std::min<size_t>(bytes, size_ - position_);
    if (n > 0) {
      // Locked afresh on each call, because growing the memory may have moved it since the last
      // one.
      void* data = GlobalLock(memory_);
      if (data == nullptr) return STG_E_READFAULT;
      std::memcpy(buffer, static_cast<char*>(data) + position_, n);
      GlobalUnlock(memory_);
    }
    position_ += n;
    if (read) *read = static_cast<ULONG>(n);
    return S_OK;
  }
  HRESULT Write(const void* buffer, ULONG bytes, ULONG* written) override {
    if (buffer == nullptr && bytes != 0) return STG_E_INVALIDPOINTER;
    if (written) *written = 0;
    const size_t end = position_ + bytes;
    // Room is made before the lock is taken, since growing can move the data and would leave an
    // earlier pointer stale.
    if (!reserve(end)) return STG_E_MEDIUMFULL;
    if (bytes > 0) {
      void* data = GlobalLock(memory_);
      if (data == nullptr) return STG_E_WRITEFAULT;
      std::memcpy(static_cast<char*>(data) + position_, buffer, bytes);
      GlobalUnlock(memory_);
    }
    position_ = end;
    // Overwriting in the middle keeps the size; only a write that ends beyond it extends the
    // stream.
    size_ = std::max(size_, end);
    if (written) *written = bytes;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    // An unknown origin gets base -1 and is refused below. With size 10, a move of -4 from the end
    // lands at 6.
    long long base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<long long>(position_)
                     : origin == STREAM_SEEK_END ? static_cast<long long>(size_) : -1;
    if (base < 0 && origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
    const long long target = base + move.QuadPart;
    if (target < 0) return STG_E_INVALIDFUNCTION;
    // The position may lie past the end; the stream grows only when something is written there. A
    // refused move leaves it unchanged.
    position_ = static_cast<size_t>(target);
    if (position) position->QuadPart = position_;
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER size) override {
    if (!reserve(static_cast<size_t>(size.QuadPart))) return STG_E_MEDIUMFULL;
    // Shrinking keeps the allocation and does not move the position, so a following Read may start
    // past the end and return nothing.
    size_ = static_cast<size_t>(size.QuadPart);
    return S_OK;
  }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (stat == nullptr) return STG_E_INVALIDPOINTER;
    std::memset(stat, 0, sizeof(*stat));
    stat->type = 2;  // STGTY_STREAM
    stat->cbSize.QuadPart = size_;
    return S_OK;
  }

 private:
  // Private, so that the object can go away only through Release.
  ~HGlobalStream() override {
    if (owns_) GlobalFree(memory_);
  }
  bool reserve(size_t bytes) {
    // Fixed memory works as long as the data fits; beyond that GlobalReAlloc refuses it and the
    // caller reports STG_E_MEDIUMFULL.
    if (bytes <= GlobalSize(memory_)) return true;
    constexpr size_t kPage = 4096;
    // Rounds up to whole pages: 5000 bytes become 8192, while exactly 4096 stay 4096.
    const size_t rounded = (bytes + kPage - 1) / kPage * kPage;
    return GlobalReAlloc(memory_, rounded, GMEM_MOVEABLE) != nullptr;
  }
  HGLOBAL memory_;
  bool owns_;
  size_t size_;
  size_t position_ = 0;
  ULONG refs_ = 1;
};

}  // namespace

HRESULT WINAPI CreateStreamOnHGlobal(HGLOBAL memory, BOOL delete_on_release, LPSTREAM* stream) {
  if (stream == nullptr) return E_INVALIDARG;
  *stream = nullptr;
  size_t size = 0;
  if (memory == nullptr) {
    // GlobalAlloc takes the mutex itself, so this branch must run without holding it.
    memory = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (memory == nullptr) return E_OUTOFMEMORY;
  } else {
    std::lock_guard<std::mutex> lock(global_mutex());
    GlobalBlock* block = block_of(memory);
    if (block == nullptr) return E_INVALIDARG;
    // A given block is readable from its first byte to its full size at once.
    size = block->size;
  }
  *stream = new HGlobalStream(memory, delete_on_release != FALSE, size);
  return S_OK;
}

HRESULT WINAPI GetHGlobalFromStream(LPSTREAM stream, HGLOBAL* memory) {
  if (memory == nullptr) return E_INVALIDARG;
  // The cast gives null for a null stream and for any other IStream class. The returned handle
  // still belongs to the stream if it was created to free it.
  auto* ours = dynamic_cast<HGlobalStream*>(stream);
  if (ours == nullptr) return E_INVALIDARG;
  *memory = ours->memory();
  return S_OK;
}

// ---- The shell link class ----------------------------------------------------------------------

namespace {

// Converts Unix time to 100-nanosecond steps since 1601; the constant is 1970 on that scale. One
// second and 500 ns become 10000000 + 5 + 116444736000000000 = 116444736010000005.
ULONGLONG filetime_of(const struct timespec& t) {
  return static_cast<ULONGLONG>(t.tv_sec) * 10000000ull + static_cast<ULONGLONG>(t.tv_nsec) / 100 +
         116444736000000000ull;
}

HRESULT copy_out(const std::wstring& text, LPWSTR buffer, int chars) {
  if (buffer == nullptr || chars <= 0) return E_INVALIDARG;
  // `chars` includes the terminator: "abcdef" into 4 characters gives "abc". Cutting is not
  // reported, and S_FALSE means that the text was empty.
  const size_t n = std::min(text.size(), static_cast<size_t>(chars - 1));
  std::wmemcpy(buffer, text.data(), n);
  buffer[n] = L'\0';
  return text.empty() ? S_FALSE : S_OK;
}

// Turns a null, empty or unconvertible path into false, so that no exception crosses a COM method
// that calls it.
bool linux_path(LPCWSTR windows_path, std::string& out) {
  if (windows_path == nullptr || *windows_path == L'\0') return false;
  try {
    out = qorv::winapi::to_linux_path(std::wstring_view(windows_path));
  } catch (const std::exception&) {
    return false;
  }
  return !out.empty();
}

// `digits` hexadecimal digits from the system's generator, so that a name made from them cannot be
// guessed ahead.
std::string random_hex(std::size_t digits) {
  // An odd count is rounded up to whole bytes and trimmed at the end: 7 digits take 4 bytes, make
  // 8 characters and lose the last.
  std::string bytes((digits + 1) / 2, '\0');
  for (std::size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) break;
  }
  std::string text;
  for (const char c : bytes) {
    text += "0123456789abcdef"[(static_cast<unsigned char>(c) >> 4) & 0xF];
    text += "0123456789abcdef"[static_cast<unsigned char>(c) & 0xF];
  }
  return text.substr(0, digits);
}

// Replaces the file at once: a reader sees the old link or the new one, never part of one. The
// folders on the way are opened without following links, and the new content goes to a fresh
// name made exclusively and renamed onto the link file, so nothing a user planted there (a link
// or a hard link at the file or at any name beside it) is written through.
HRESULT write_whole_file(const std::wstring& windows_path, const std::string& bytes) {
  std::string name;
  const std::string full = qorv::winapi::to_linux_path(std::wstring_view(windows_path));
  const qorv::descriptors::descriptor folder =
      qorv::winapi::open_parent_no_follow(qorv::winapi::walk_anchor(windows_path), full, name);
  // The reason is read from errno, so nothing that could change it may come between opening the
  // folder and these tests.
  if (!folder) {
    if (errno == ELOOP) return HRESULT_FROM_WIN32(ERROR_REPARSE_POINT_ENCOUNTERED);
    return errno == ENOENT || errno == ENOTDIR ? STG_E_FILENOTFOUND : E_ACCESSDENIED;
  }
  std::string temp;
  qorv::descriptors::descriptor fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = name + ".tmp-" + std::to_string(::getpid()) + "-" + random_hex(8);
    fd.reset(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    // Only a name already taken is worth another try with new digits; any other error would
    // repeat.
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return E_ACCESSDENIED;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The process's umask may have narrowed the mode at creation (077 turns 0644 into 0600), so it
  // is set again. Syncing before the rename keeps the final name from pointing at content not yet
  // on disk.
  const bool ok = done == bytes.size() && ::fchmod(fd.get(), 0644) == 0 && ::fsync(fd.get()) == 0;
  fd.reset();
  const bool renamed = ok && ::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) == 0;
  // After any failure the temporary file is removed, and the earlier link file is still as it was.
  if (!renamed) ::unlinkat(folder.get(), temp.c_str(), 0);
  return renamed ? S_OK : STG_E_WRITEFAULT;
}

class ShellLink final : public IShellLinkW, public IPersistFile, public IPropertyStore {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // The class inherits IUnknown three times. The answer for it always goes through IShellLinkW,
    // because COM callers compare these pointers to tell whether two interfaces belong to one
    // object.
    if (iid == IID_IUnknown || iid == IID_IShellLinkW) *object = static_cast<IShellLinkW*>(this);
    else if (iid == IID_IPersistFile) *object = static_cast<IPersistFile*>(this);
    else if (iid == IID_IPropertyStore) *object = static_cast<IPropertyStore*>(this);
    else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // IShellLinkW
  HRESULT GetPath(LPWSTR file, int chars, void*, DWORD) override { return copy_out(data_.target, file, chars); }
  HRESULT SetPath(LPCWSTR file) override { return set(data_.target, file); }
  HRESULT GetDescription(LPWSTR name, int chars) override { return copy_out(data_.description, name, chars); }
  HRESULT SetDescription(LPCWSTR name) override { return set(data_.description, name); }
  HRESULT GetWorkingDirectory(LPWSTR dir, int chars) override { return copy_out(data_.working_dir, dir, chars); }
  HRESULT SetWorkingDirectory(LPCWSTR dir) override { return set(data_.working_dir, dir); }
  HRESULT GetArguments(LPWSTR args, int chars) override { return copy_out(data_.arguments, args, chars); }
  HRESULT SetArguments(LPCWSTR args) override { return set(data_.arguments, args); }
  HRESULT GetIconLocation(LPWSTR icon_path, int chars, int* icon) override {
    if (icon == nullptr) return E_INVALIDARG;
    *icon = data_.icon_index;
    return copy_out(data_.icon_location, icon_path, chars);
  }
  HRESULT SetIconLocation(LPCWSTR icon_path, int icon) override {
    data_.icon_index = icon;
    return set(data_.icon_location, icon_path);
  }
  HRESULT GetShowCmd(int* show) override {
    if (show == nullptr) return E_INVALIDARG;
    *show = data_.show_command;
    return S_OK;
  }
  HRESULT SetShowCmd(int show) override {
    data_.show_command = show;
    dirty_ = true;
    return S_OK;
  }
  HRESULT Resolve(HWND, DWORD) override {
    // A link never loaded, saved or changed has nothing to resolve. Otherwise this only checks
    // that the target exists, answering S_FALSE when it does not; the link itself is left alone.
    if (current_.empty() && !dirty_) return E_FAIL;
    if (data_.target.empty()) return S_OK;
    std::string target;
    struct stat st {};
    return linux_path(data_.target.c_str(), target) && ::stat(target.c_str(), &st) == 0 ? S_OK : S_FALSE;
  }

  // IPersistFile
  HRESULT GetClassID(CLSID* clsid) override {
    if (clsid == nullptr) return E_POINTER;
    *clsid = CLSID_ShellLink;
    return S_OK;
  }
  HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT Load(LPCWSTR file_name, DWORD) override {
    std::string path;
    if (!linux_path(file_name, path)) return E_INVALIDARG;
    std::ifstream in(path, std::ios::binary);
    if (!in) return STG_E_FILENOTFOUND;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto link = qorv::winapi::read_shell_link(bytes.str());
    if (!link) return E_FAIL;
    // The object changes only after the whole file has been parsed, so a failed load keeps the
    // previous contents.
    data_ = std::move(*link);
    current_ = file_name;
    dirty_ = false;
    return S_OK;
  }
  HRESULT Save(LPCWSTR file_name, BOOL remember) override {
    // A null name means the current file; if there is none, the empty path fails the conversion
    // below with E_INVALIDARG.
    const std::wstring target_file = file_name != nullptr ? std::wstring(file_name) : current_;
    std::string path;
    if (!linux_path(target_file.c_str(), path)) return E_INVALIDARG;
    // The target's attributes, size and times go into a copy, so they reach the file without
    // altering the link in memory.
    ShellLinkData data = data_;
    std::string target;
    struct stat st {};
    if (linux_path(data.target.c_str(), target) && ::stat(target.c_str(), &st) == 0) {
      data.target_attributes = S_ISDIR(st.st_mode) ? 0x10 : 0x20;  // directory or archive
      // The field has 32 bits, so a 5 GiB target (5368709120 bytes) is stored as 1073741824.
      data.target_size = static_cast<DWORD>(st.st_size & 0xFFFFFFFF);
      data.creation_time = filetime_of(st.st_ctim);
      data.access_time = filetime_of(st.st_atim);
      data.write_time = filetime_of(st.st_mtim);
    }
    try {
      data.volume_serial = qorv::winapi::current_machine_info()->volume_serial;
    } catch (const std::exception&) {
    }
    if (HRESULT hr = write_whole_file(target_file, qorv::winapi::write_shell_link(data)); FAILED(hr)) return hr;
    // With `remember` false and a name given, the file is just a copy: the current file and the
    // unsaved mark stay as they were.
    if (remember || file_name == nullptr) {
      current_ = target_file;
      dirty_ = false;
    }
    return S_OK;
  }
  HRESULT SaveCompleted(LPCWSTR) override { return S_OK; }
  HRESULT GetCurFile(LPWSTR* file_name) override {
    if (file_name == nullptr) return E_POINTER;
    *file_name = static_cast<LPWSTR>(CoTaskMemAlloc((current_.size() + 1) * sizeof(WCHAR)));
    if (*file_name == nullptr) return E_OUTOFMEMORY;
    std::wmemcpy(*file_name, current_.c_str(), current_.size() + 1);
    return current_.empty() ? S_FALSE : S_OK;
  }

  // IPropertyStore: string values, written into the link file when it is saved.
  HRESULT GetCount(DWORD* count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<DWORD>(data_.properties.size());
    return S_OK;
  }
  HRESULT GetAt(DWORD index, PROPERTYKEY* key) override {
    if (key == nullptr) return E_POINTER;
    if (index >= data_.properties.size()) return E_INVALIDARG;
    *key = data_.properties[index].first;
    return S_OK;
  }
  HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    std::memset(value, 0, sizeof(*value));
    for (const auto& [k, text] : data_.properties)
      if (k.fmtid == key.fmtid && k.pid == key.pid) return InitPropVariantFromString(text.c_str(), value);
    // A missing key is no error: the value stays VT_EMPTY. A found one is a copy the caller
    // releases with PropVariantClear.
    return S_OK;
  }
  HRESULT SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) override {
    if (value.vt != VT_LPWSTR && value.vt != VT_EMPTY) return E_INVALIDARG;
    if (value.vt == VT_LPWSTR && value.pwszVal == nullptr) return E_INVALIDARG;
    auto& props = data_.properties;
    // Any old entry goes first, so a key occurs at most once, and VT_EMPTY simply deletes it. A
    // replaced value moves to the end, which shifts the indexes GetAt uses.
    std::erase_if(props, [&](const auto& p) { return p.first.fmtid == key.fmtid && p.first.pid == key.pid; });
    if (value.vt == VT_LPWSTR) props.push_back({key, value.pwszVal});
    dirty_ = true;
    return S_OK;
  }
  HRESULT Commit() override { return S_OK; }

 private:
  ~ShellLink() override = default;
  // An empty string is accepted and clears the field; null is refused without marking the link
  // changed.
  HRESULT set(std::wstring& field, LPCWSTR text) {
    if (text == nullptr) return E_INVALIDARG;
    field = text;
    dirty_ = true;
    return S_OK;
  }
  ShellLinkData data_;
  // The path of the last Load or remembered Save, as the caller gave it; empty until then.
  std::wstring current_;
  bool dirty_ = false;
  ULONG refs_ = 1;
};

}  // namespace

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  // The shell link is the one class served, and the caller must allow an in-process server.
  if (!(clsid == CLSID_ShellLink) || (context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  auto* link = new ShellLink();
  const HRESULT hr = static_cast<IShellLinkW*>(link)->QueryInterface(iid, object);
  // The new object starts with one reference and a successful query makes it two, so this leaves
  // the caller's one. If the interface is unknown, it drops the count to zero and deletes the
  // object.
  static_cast<IShellLinkW*>(link)->Release();
  return hr;
}
