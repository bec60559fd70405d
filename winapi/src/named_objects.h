#pragma once
// Where named kernel objects live: <root>/objects/global/ for "Global\" names, and
// <root>/objects/session_<id>/ for "Local\" and bare names (the session of this process).

#include <string>

#include "winapi/base.h"

namespace qorv::winapi::detail {

// The file path (without suffix) that stands for an object name, or an error code: 87 for a null
// or empty name, 206 for a name longer than MAX_PATH.
DWORD named_object_path(const wchar_t* name, std::string& path);

}  // namespace qorv::winapi::detail
