#pragma once
// Terminal-services sessions from machine.json: session 0 (services) and the console session,
// active when a user is logged on to it.

#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/handles.h"

#define WTS_CURRENT_SERVER_HANDLE (static_cast<HANDLE>(nullptr))
inline constexpr DWORD WTS_CURRENT_SESSION = 0xFFFFFFFF;

enum WTS_CONNECTSTATE_CLASS {
  WTSActive,
  WTSConnected,
  WTSConnectQuery,
  WTSShadow,
  WTSDisconnected,
  WTSIdle,
  WTSListen,
  WTSReset,
  WTSDown,
  WTSInit
};

enum WTS_INFO_CLASS {
  WTSInitialProgram,
  WTSApplicationName,
  WTSWorkingDirectory,
  WTSOEMId,
  WTSSessionId,
  WTSUserName,
  WTSWinStationName,
  WTSDomainName,
  WTSConnectState
};

struct WTS_SESSION_INFOW {
  DWORD SessionId;
  LPWSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
};
using PWTS_SESSION_INFOW = WTS_SESSION_INFOW*;

// 0xFFFFFFFF when no session is attached to the console.
DWORD WINAPI WTSGetActiveConsoleSessionId();
BOOL WINAPI WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* sessions,
                                  DWORD* count);
BOOL WINAPI WTSQuerySessionInformationW(HANDLE server, DWORD session, WTS_INFO_CLASS info_class, LPWSTR* buffer,
                                        DWORD* bytes);
void WINAPI WTSFreeMemory(PVOID memory);
// The primary token of the user logged on to a session. Only a service or the local system account
// may ask (else ERROR_PRIVILEGE_NOT_HELD); a session without a user gives ERROR_NO_TOKEN.
BOOL WINAPI WTSQueryUserToken(ULONG session, PHANDLE token);
