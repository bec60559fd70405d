#pragma once
// Kernel transactions, as far as the registry takes part in them. Values set or deleted through a
// key opened with a transaction (RegCreateKeyTransactedW, RegOpenKeyTransactedW) wait in it, and
// CommitTransaction makes all of them in one transaction of the registry's store, or none: a
// failure (a full disk) leaves every value as it was. A key created through a transaction is made
// at the commit too, with its missing parents.
//
// What the stand-in leaves out: reads through a transacted key see the committed registry, not the
// transaction's own waiting writes; a value deleted through it that is gone by the commit is no
// failure; only RegSetValueExW, RegSetKeyValueW and RegDeleteValueW (without a subkey) join a
// transaction, and every other write through a transacted key fails with ERROR_NOT_SUPPORTED.
// The options, isolation, time-out and description of CreateTransaction are taken and not used.
// A transaction whose last handle closes before it is committed is rolled back.
//
//   HANDLE t = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
//   HKEY key;
//   RegCreateKeyTransactedW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
//                           nullptr, t, nullptr);
//   RegSetValueExW(key, L"A", ...); RegSetValueExW(key, L"B", ...);
//   RegCloseKey(key);
//   if (!CommitTransaction(t)) { /* neither A nor B was written: GetLastError() */ }
//   CloseHandle(t);

#include "winapi/base.h"
#include "winapi/errors.h"

// A new transaction, with nothing in it yet; closed with CloseHandle.
HANDLE WINAPI CreateTransaction(SECURITY_ATTRIBUTES* attributes, GUID* unit_of_work, DWORD options,
                                DWORD isolation_level, DWORD isolation_flags, DWORD timeout, LPWSTR description);
// Makes every waiting change in one store transaction. FALSE, with GetLastError, when none was made
// (the registry call's error, or ERROR_TRANSACTION_NOT_ACTIVE for a transaction committed or rolled
// back already); the transaction has ended either way.
BOOL WINAPI CommitTransaction(HANDLE transaction);
// Drops every waiting change; the transaction ends.
BOOL WINAPI RollbackTransaction(HANDLE transaction);
