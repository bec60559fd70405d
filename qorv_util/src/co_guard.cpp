// COM and shell helpers of the util library: scoped COM and shell links.
#include "qorv_util/co_guard.h"

#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <shobjidl.h>

#include "filesystem/path.h"
#include "utils/log.h"
#include "utils/string/string_utils.h"

namespace qorv::util::platform {

// Wraps COM, global memory and shell calls so that what they acquire is given back on each way
// out. co_guard and GlobalMemoryLocker tie initialisation and locking to a scope, and make_link
// runs its COM steps as a chain that stops at the first failure before one shared clean-up.
// Failures are logged and reported as false or an empty string.
co_guard::co_guard(std::string guard_name) : name(std::move(guard_name)) {
  const HRESULT hr = CoInitialize(nullptr);
  QORV_LOG_DEBUG("%s: CoInitialize result (hr=0x%x)\n", name.c_str(), static_cast<unsigned>(hr));
  // S_FALSE, meaning COM was already initialised on this thread, is not negative and needs its own
  // CoUninitialize too. A refusal because of another apartment type is negative and must not be
  // balanced.
  initialized = hr >= 0;
}

// Must run on the thread that ran the constructor, since COM counts initialisations per thread.
co_guard::~co_guard() {
  if (!initialized) return;
  QORV_LOG_DEBUG("%s: CoUninitialize\n", name.c_str());
  CoUninitialize();
}

// Members are initialised in the order of their declaration in the class, so data has to be
// declared before locked.
GlobalMemoryLocker::GlobalMemoryLocker(HGLOBAL memory)
    : size(GlobalSize(memory)), data(GlobalLock(memory)), locked(data != nullptr), handle(memory) {}

// Gives back the lock but does not free the block, which stays with its owner.
GlobalMemoryLocker::~GlobalMemoryLocker() { GlobalUnlock(handle); }

namespace {

// Runs the steps in order; the first failing one ends the chain and is logged.
bool and_all(std::initializer_list<std::function<HRESULT()>> steps) {
  for (const auto& step : steps) {
    const HRESULT hr = step();
    // Negative values are failures; S_FALSE and other success codes let the chain go on.
    if (hr < 0) {
      QORV_LOG_WARN("Operation failed: 0x%08x\n", static_cast<unsigned>(hr));
      return false;
    }
  }
  return true;
}

// Callers hand UTF-8 text (paths and ids with any characters); text that is no UTF-8 is logged
// and gives an empty result.
std::wstring UTF8ToUTF16_with_catch(const std::string& text) {
  // Empty input is not logged here. make_link treats the empty result as a failure, whether the
  // text was empty or badly encoded.
  if (text.empty()) return std::wstring();
  try {
    return utils::string::to_wstring(text);
  } catch (const std::exception& e) {
    QORV_LOG_ERROR("%s\n", e.what());
  } catch (...) {
    QORV_LOG_ERROR("%s\n", "Caught unknown exception!");
  }
  return std::wstring();
}

// Takes the pointer by reference and clears it, so null and repeated calls do nothing.
template <typename T>
void release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

}  // namespace

bool make_link(const std::string& target, const std::string& link, const std::string& app_id) {
  // Declared first so that it is destroyed last: COM must stay initialised until the interfaces
  // below are released.
  co_guard guard("util::platform::make_link");
  IShellLinkW* shell_link = nullptr;
  IPropertyStore* store = nullptr;
  IPersistFile* file = nullptr;
  PROPVARIANT value;
  // All zeros is an empty PROPVARIANT, so clearing it at the end is valid even when the chain
  // stopped before filling it.
  std::memset(&value, 0, sizeof(value));
  std::wstring wide_app_id, wide_link;

  // Later steps use pointers that earlier ones obtained, without testing them. That holds because
  // the chain ends at the first failure, so the order must be kept.
  const bool ok = and_all({
      [&] {
        return CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&shell_link));
      },
      [&] {
        qorv::filesystem::path target_path(target);
        target_path.make_preferred();
        shell_link->SetPath(target_path.c_str());
        shell_link->SetWorkingDirectory(target_path.parent_path().c_str());
        return shell_link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store));
      },
      [&] {
        wide_app_id = UTF8ToUTF16_with_catch(app_id);
        return wide_app_id.empty() ? E_FAIL : S_OK;
      },
      [&] { return InitPropVariantFromString(wide_app_id.c_str(), &value); },
      [&] { return store->SetValue(PKEY_AppUserModel_ID, value); },
      [&] { return store->Commit(); },
      [&] { return shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)); },
      [&] {
        wide_link = UTF8ToUTF16_with_catch(link);
        return wide_link.empty() ? E_FAIL : S_OK;
      },
      [&] { return file->Save(wide_link.c_str(), TRUE); },
  });

  // Runs after success and failure alike; interfaces that were never obtained are still null.
  release(file);
  PropVariantClear(&value);
  release(store);
  release(shell_link);
  return ok;
}

std::string get_known_folder_path(REFKNOWNFOLDERID id, HANDLE token) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, token, &raw);
  if (hr != S_OK) {
    QORV_LOG_WARN("SHGetKnownFolderPath failed (hr=0x%x)\n", static_cast<unsigned>(hr));
    // The buffer is to be freed whether or not the call succeeded.
    CoTaskMemFree(raw);
    return std::string();
  }
  // Copies the text, so the buffer can be freed on the next line.
  qorv::filesystem::path folder(raw);
  CoTaskMemFree(raw);
  folder.make_preferred();
  return folder.string();
}

// Works for streams that live on global memory. The memory still belongs to the stream and is not
// freed here. On failure bytes keeps its old content.
bool istream_to_bytes(IStream* stream, std::string& bytes) {
  HGLOBAL memory = nullptr;
  const HRESULT hr = GetHGlobalFromStream(stream, &memory);
  if (hr != S_OK) {
    QORV_LOG_ERROR("Get HGlobal from stream failed. Result: %d!\n", static_cast<int>(hr));
    return false;
  }
  // The stream may hold less than the memory under it (the allocation grows in steps, and a
  // stream can be cut shorter): only what it holds is content.
  STATSTG stat{};
  // STATFLAG_NONAME leaves out the stream's name, which would otherwise be an allocation to free.
  if (stream->Stat(&stat, STATFLAG_NONAME) != S_OK) {
    QORV_LOG_ERROR("Get HGlobal from stream failed. Result: %d!\n", static_cast<int>(E_FAIL));
    return false;
  }
  GlobalMemoryLocker locker(memory);
  if (!locker.locked) {
    QORV_LOG_ERROR("Lock memory failed to fetch data!\n");
    return false;
  }
  const std::size_t size = static_cast<std::size_t>(stat.cbSize.QuadPart);
  // Guards the copy against reading past the block. A stream of 5000 bytes on a block of 8192
  // copies 5000.
  if (size > locker.size) {
    QORV_LOG_ERROR("Lock memory failed to fetch data!\n");
    return false;
  }
  bytes.assign(static_cast<const char*>(locker.data), size);
  return true;
}

}  // namespace qorv::util::platform
