#pragma once
// BSTR, the length-prefixed text a COM or export boundary hands over: the pointer points at the
// first character; the four bytes before it hold the text's length in bytes (characters times
// sizeof(WCHAR), terminator excluded) and a WCHAR terminator follows the text. A BSTR may hold
// embedded NULs; SysStringLen, not wcslen, tells its length. Whoever receives one frees it with
// SysFreeString. The functions have C linkage so that a host that loads a library exporting BSTR
// results can free them through the same allocator.

#include "winapi/base.h"

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;

extern "C" {

// A copy of the NUL-terminated text; null for a null text or when memory runs out.
BSTR WINAPI SysAllocString(const OLECHAR* text);
// `length` characters of `text` (which may be null: the characters are then zero) and a terminator.
BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length);
// Frees a BSTR of these functions; null is ignored.
void WINAPI SysFreeString(BSTR text);
// Characters in the BSTR (0 for null).
UINT WINAPI SysStringLen(BSTR text);
// Bytes in the BSTR, terminator excluded (0 for null).
UINT WINAPI SysStringByteLen(BSTR text);

}  // extern "C"
