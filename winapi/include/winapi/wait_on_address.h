#pragma once
// Sleeping on a word of this process's memory until another thread changes it and wakes it: the
// platform's WaitOnAddress family. Only 4-byte words (ERROR_INVALID_PARAMETER otherwise); a waiter
// may return without a wake, so callers look at the word again.

#include "winapi/base.h"
#include "winapi/errors.h"

// Sleeps while the 4 bytes at `address` equal those at `compare`, at most `milliseconds`
// (INFINITE: no limit). TRUE when woken or the word differed; FALSE with ERROR_TIMEOUT when the
// time ran out.
BOOL WINAPI WaitOnAddress(volatile void* address, PVOID compare, SIZE_T size, DWORD milliseconds);
void WINAPI WakeByAddressSingle(PVOID address);
void WINAPI WakeByAddressAll(PVOID address);
