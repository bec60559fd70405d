#pragma once
// SIDs in their binary and text forms.

#include <string>
#include <string_view>

#include "winapi/base.h"

namespace qorv::winapi::detail {

// Binary form of a text SID ("S-1-5-21-..."), empty when the text is no SID.
std::string sid_from_text(std::wstring_view text);
// Text form of a binary SID, empty when it is no valid SID.
std::wstring sid_to_text(const void* sid);
// Byte length of a valid binary SID, 0 otherwise.
size_t sid_length(const void* sid);
// A malloc'ed copy of a binary SID (freed with FreeSid or LocalFree).
void* sid_copy(const std::string& bytes);

}  // namespace qorv::winapi::detail
