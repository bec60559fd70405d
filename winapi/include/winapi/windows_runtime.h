#pragma once
// Windows Runtime initialisation of a thread (roapi.h). The runtime shares the thread's COM
// apartment, as on the platform: a multithreaded initialisation of a thread that is in a
// single-threaded apartment answers RPC_E_CHANGED_MODE, a repeated one S_FALSE, and each
// successful call is undone by one RoUninitialize.

#include "winapi/com.h"

enum RO_INIT_TYPE { RO_INIT_SINGLETHREADED = 0, RO_INIT_MULTITHREADED = 1 };

HRESULT WINAPI RoInitialize(RO_INIT_TYPE type);
void WINAPI RoUninitialize();
