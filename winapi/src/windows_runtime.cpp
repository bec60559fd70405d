// Windows Runtime initialisation of a thread.
#include "winapi/windows_runtime.h"

// Maps the two apartment types onto CoInitializeEx and refuses others; RoUninitialize undoes it
// through CoUninitialize.
HRESULT WINAPI RoInitialize(RO_INIT_TYPE type) {
  if (type != RO_INIT_SINGLETHREADED && type != RO_INIT_MULTITHREADED) return E_INVALIDARG;
  return CoInitializeEx(nullptr, type == RO_INIT_MULTITHREADED ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED);
}

void WINAPI RoUninitialize() { CoUninitialize(); }
