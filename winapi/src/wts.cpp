// Terminal-services sessions from machine.json.
#include "winapi/wts.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "handle_table.h"
#include "text.h"
#include "token_object.h"
#include "winapi/machine_root.h"

namespace qorv::winapi::detail {
namespace {

// One row of the list that sessions() builds afresh for each call. An empty user means nobody is
// logged on there. The rows are filled by position, so a change in the order of the fields must be
// matched in sessions().
struct SessionRecord {
  DWORD id;
  std::wstring station;
  WTS_CONNECTSTATE_CLASS state;
  std::wstring user;
};

// Session 0 is listed in every case, without a user; the console session follows if there is one.
// With console_session 2 and console_user "ann" the rows are {0, Services, WTSDisconnected} and
// {2, Console, WTSActive, ann}; with no user the second is WTSConnected.
std::vector<SessionRecord> sessions(const MachineInfo& info) {
  std::vector<SessionRecord> out = {{0, L"Services", WTSDisconnected, L""}};
  // 0xFFFFFFFF means that no session is attached to the console. A console id of 0 is left out
  // too, as it would list session 0 twice.
  if (info.console_session != 0xFFFFFFFF && info.console_session != 0) {
    // A console session is active only with a user logged on to it.
    out.push_back({info.console_session, L"Console", info.console_user.empty() ? WTSConnected : WTSActive,
                   info.console_user});
  }
  return out;
}

// Keeps C++ exceptions from leaving the Win32 entry points: one thrown while the body runs becomes
// FALSE with ERROR_PATH_NOT_FOUND. A body that fails by returning FALSE sets its own last error
// first, and that one stays.
template <typename F>
BOOL guarded(F&& body) {
  try {
    return body();
  } catch (const std::exception&) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
}

}  // namespace
}  // namespace qorv::winapi::detail

using namespace qorv::winapi::detail;
using qorv::winapi::current_machine_info;

// Does not go through guarded(), whose FALSE would read as session 0 here; failure is answered
// with 0xFFFFFFFF and no last error is set.
DWORD WINAPI WTSGetActiveConsoleSessionId() {
  try {
    return current_machine_info()->console_session;
  } catch (const std::exception&) {
    return 0xFFFFFFFF;
  }
}

BOOL WINAPI WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* list,
                                  DWORD* count) {
  return guarded([&]() -> BOOL {
    if (server != WTS_CURRENT_SERVER_HANDLE) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (reserved != 0 || version != 1 || list == nullptr || count == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    auto records = sessions(*current_machine_info());
    // One block: the records, then the station names they point to.
    size_t bytes = records.size() * sizeof(WTS_SESSION_INFOW);
    // The + 1 is each name's terminator: "Services" and "Console" need 9 + 8 = 17 characters after
    // the two records.
    for (const auto& r : records) bytes += (r.station.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<unsigned char*>(std::malloc(bytes));
    if (block == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    auto* infos = reinterpret_cast<WTS_SESSION_INFOW*>(block);
    // The names start right behind the last record. The pointers in the records lead into this
    // same block, so one WTSFreeMemory releases everything and the names must not be freed singly.
    auto* text = reinterpret_cast<wchar_t*>(block + records.size() * sizeof(WTS_SESSION_INFOW));
    for (size_t i = 0; i < records.size(); ++i) {
      std::memcpy(text, records[i].station.c_str(), (records[i].station.size() + 1) * sizeof(WCHAR));
      infos[i] = WTS_SESSION_INFOW{records[i].id, text, records[i].state};
      text += records[i].station.size() + 1;
    }
    *list = infos;
    *count = static_cast<DWORD>(records.size());
    return TRUE;
  });
}

BOOL WINAPI WTSQuerySessionInformationW(HANDLE server, DWORD session, WTS_INFO_CLASS info_class, LPWSTR* buffer,
                                        DWORD* bytes) {
  return guarded([&]() -> BOOL {
    if (server != WTS_CURRENT_SERVER_HANDLE) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (buffer == nullptr || bytes == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    auto info = current_machine_info();
    // The process may run in a session that is neither 0 nor the console's; the search below then
    // finds nothing and the call fails with ERROR_FILE_NOT_FOUND.
    if (session == WTS_CURRENT_SESSION) session = info->process_session;
    const SessionRecord* record = nullptr;
    // Kept in a named variable because record points into it until the answer is built.
    auto records = sessions(*info);
    for (const auto& r : records)
      if (r.id == session) record = &r;
    if (record == nullptr) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    std::vector<unsigned char> data;
    auto put_text = [&data](const std::wstring& text) {
      // The reported byte count includes the terminator: "ann" takes 4 * sizeof(WCHAR) bytes, and
      // an empty text still takes one character, so the block is never empty.
      data.resize((text.size() + 1) * sizeof(WCHAR));
      std::memcpy(data.data(), text.c_str(), data.size());
    };
    auto put_dword = [&data](DWORD value) {
      data.resize(sizeof(DWORD));
      std::memcpy(data.data(), &value, sizeof(DWORD));
    };
    // Null when the lookup finds no account; the user and domain queries then succeed with an
    // empty text.
    const auto* user = info->find_user_by_name(record->user);
    switch (info_class) {
      case WTSUserName: put_text(user ? user->name : L""); break;
      case WTSDomainName: put_text(user ? user->domain : L""); break;
      case WTSWinStationName: put_text(record->station); break;
      case WTSSessionId: put_dword(record->id); break;
      case WTSConnectState: put_dword(static_cast<DWORD>(record->state)); break;
      default:
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    void* out = std::malloc(data.size());
    if (out == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    std::memcpy(out, data.data(), data.size());
    *buffer = static_cast<LPWSTR>(out);
    *bytes = static_cast<DWORD>(data.size());
    return TRUE;
  });
}

// Both calls above hand out one malloc block, so free() fits either; null is allowed.
void WINAPI WTSFreeMemory(PVOID memory) { std::free(memory); }

// Only a service or a process running as the local system account gets a token.
// WTS_CURRENT_SESSION is not translated here: no listed session has that id, so it ends in
// ERROR_NO_TOKEN.
BOOL WINAPI WTSQueryUserToken(ULONG session, PHANDLE token) {
  return guarded([&]() -> BOOL {
    if (token == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    auto info = current_machine_info();
    const auto* me = info->process_account();
    if (!info->service && !(me && me->sid == L"S-1-5-18")) {
      SetLastError(ERROR_PRIVILEGE_NOT_HELD);
      return FALSE;
    }
    for (const auto& r : sessions(*info)) {
      if (r.id != session || r.user.empty()) continue;
      auto user = user_token(r.user, r.id, false, false);
      // Ids are unique in the list, so no later row could match; leave the loop and report
      // ERROR_NO_TOKEN.
      if (!user) break;
      *token = HandleTable::instance().insert(user, 0x000F01FF);
      return TRUE;
    }
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  });
}
