#pragma once
// The registry, kept in <root>/registry.db (SQLite). Key and value names are case-insensitive and
// keep the spelling they were created with; subkeys enumerate sorted as the platform sorts them
// (upper-cased UTF-16 code units), values in the order they were first written. String data is
// stored as UTF-16LE with its terminator, as on the platform; at this API a character counts
// sizeof(WCHAR) = 4 bytes in every byte count. HKEY_CURRENT_USER is HKEY_USERS\<SID of this
// process's user>, HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes, and the 32-bit view
// (KEY_WOW64_32KEY) of HKEY_LOCAL_MACHINE\SOFTWARE is its WOW6432Node subkey. Writes to
// HKEY_LOCAL_MACHINE or another user's hive need an elevated process (machine.json), else 5.
// Every call is one transaction, so several processes may write at once and nothing is torn.

#include "winapi/base.h"
#include "winapi/errors.h"

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003)))

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = 0x20019;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 0x1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 0x2;

// Restrictions of RegGetValueW.
inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_DWORD = 0x00000018;
inline constexpr DWORD RRF_RT_QWORD = 0x00000048;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;
inline constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;
inline constexpr DWORD RRF_SUBKEY_WOW6464KEY = 0x00010000;
inline constexpr DWORD RRF_SUBKEY_WOW6432KEY = 0x00020000;

// Limits of the platform: a key name component has at most 255 characters, a value name 16383.
inline constexpr DWORD QORV_MAX_KEY_NAME = 255;
inline constexpr DWORD QORV_MAX_VALUE_NAME = 16383;

LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM access, PHKEY result);
LSTATUS WINAPI RegOpenKeyW(HKEY key, LPCWSTR sub_key, PHKEY result);
LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR key_class, DWORD options,
                               REGSAM access, const SECURITY_ATTRIBUTES* attributes, PHKEY result,
                               LPDWORD disposition);
LSTATUS WINAPI RegCreateKeyW(HKEY key, LPCWSTR sub_key, PHKEY result);
// The key opened for `transaction` (transactions.h): the values set or deleted through it wait for
// the transaction's commit. RegCreateKeyTransactedW makes a missing key (and its missing parents)
// at the commit, and says REG_CREATED_NEW_KEY then; `extended` must be null.
LSTATUS WINAPI RegCreateKeyTransactedW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR key_class, DWORD options,
                                       REGSAM access, const SECURITY_ATTRIBUTES* attributes, PHKEY result,
                                       LPDWORD disposition, HANDLE transaction, PVOID extended);
LSTATUS WINAPI RegOpenKeyTransactedW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM access, PHKEY result,
                                     HANDLE transaction, PVOID extended);
LSTATUS WINAPI RegCloseKey(HKEY key);
LSTATUS WINAPI RegFlushKey(HKEY key);

LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD data_bytes);
LSTATUS WINAPI RegGetValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name, DWORD flags, LPDWORD type,
                            PVOID data, LPDWORD data_bytes);
LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD data_bytes);
LSTATUS WINAPI RegSetKeyValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name, DWORD type, LPCVOID data,
                               DWORD data_bytes);
LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR value_name);
LSTATUS WINAPI RegDeleteKeyValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name);
LSTATUS WINAPI RegDeleteKeyW(HKEY key, LPCWSTR sub_key);
LSTATUS WINAPI RegDeleteKeyExW(HKEY key, LPCWSTR sub_key, REGSAM access, DWORD reserved);
LSTATUS WINAPI RegDeleteTreeW(HKEY key, LPCWSTR sub_key);

LSTATUS WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD reserved,
                             LPWSTR key_class, LPDWORD class_chars, PFILETIME last_write);
LSTATUS WINAPI RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD name_chars);
LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR value_name, LPDWORD value_name_chars,
                             LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_bytes);
LSTATUS WINAPI RegQueryInfoKeyW(HKEY key, LPWSTR key_class, LPDWORD class_chars, LPDWORD reserved,
                                LPDWORD sub_keys, LPDWORD max_sub_key_chars, LPDWORD max_class_chars,
                                LPDWORD values, LPDWORD max_value_name_chars, LPDWORD max_value_bytes,
                                LPDWORD security_descriptor_bytes, PFILETIME last_write);

// Expands %NAME% references from the process environment (names case-insensitive); the result
// count includes the terminator. Used for REG_EXPAND_SZ data.
DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD destination_chars);
