#pragma once
// Waits, named mutexes and events. Named objects ("Global\name", "Local\name" or a bare name, which
// is Local) live as files under <root>/objects/ and are shared by every process using that root.
// Ownership of a mutex is a flock, so the death of a holder frees it and the next waiter gets
// WAIT_ABANDONED at once. An object lives while any process holds a handle to it: a name whose
// last handle went is created afresh (and not ERROR_ALREADY_EXISTS). Programs started through
// CreateProcessW hold none of this process's objects once they run (their descriptors close on
// exec; Linux lets the parent go on a moment before that).
//
// A named object keeps the security descriptor it was created with (GetSecurityInfo reads it).
// Opening an existing one, by an Open call or a Create call that finds it, checks the access asked
// for against that descriptor's DACL for the calling thread's token (generic rights mapped as on
// the platform): what is not granted fails with ERROR_ACCESS_DENIED. The Create calls without Ex
// ask for all access. The handle keeps the access it was opened with.
//
// The object's files grant other Linux uids what its descriptor grants ordinary users: all of
// them (0666) when it gives Everyone, Users, Authenticated Users or Interactive any right or has a
// null DACL, else nothing (0600; so too without a descriptor). A Create or Open call waits at most
// 2 s for another process creating or opening the same name, then fails with ERROR_TIMEOUT.

#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/handles.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
inline constexpr DWORD WAIT_IO_COMPLETION = 0x000000C0;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD CREATE_MUTEX_INITIAL_OWNER = 0x1;
inline constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x1;
inline constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x2;

// Names longer than this many characters fail with ERROR_FILENAME_EXCED_RANGE, as on the platform.
inline constexpr DWORD QORV_MAX_OBJECT_NAME = MAX_PATH;

// Mutexes are owned by the waiting thread and count recursive waits. A holder process that dies
// frees the mutex (WAIT_ABANDONED to the next); a holder thread that ends inside a living process
// keeps it until the process ends.
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name);
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCSTR name);
HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access);
HANDLE WINAPI OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
BOOL WINAPI ReleaseMutex(HANDLE mutex);

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCSTR name);
HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access);
HANDLE WINAPI OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
HANDLE WINAPI OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
BOOL WINAPI SetEvent(HANDLE event);
BOOL WINAPI ResetEvent(HANDLE event);

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WINAPI WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
// With wait_all the objects are waited for one after the other within the one time-out, not
// taken at one instant as the platform does; the code base waits for one of several only.
DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
void WINAPI Sleep(DWORD milliseconds);
DWORD WINAPI GetTickCount();
ULONGLONG WINAPI GetTickCount64();
