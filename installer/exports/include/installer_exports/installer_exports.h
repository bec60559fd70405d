#pragma once
// The six functions an installer host loads by name from the installer library
// (libqorv_installer_exports.so; Linux cannot load an executable). The host calls
// initialize_installer_logger first, then any of the others, from one thread; every call returns
// when its work is done.
//
// Text results are BSTRs (winapi/bstr.h) that the host frees with SysFreeString, which the library
// exports as well; an empty result is a BSTR of length 0, never null. Integer results: 1 success,
// 0 failure. No call lets an error out: a failure is logged and answered with "" or 0.
//
//   void* library = dlopen("libqorv_installer_exports.so", RTLD_NOW);
//   auto init = reinterpret_cast<BSTR (*)(const WCHAR*)>(dlsym(library, "initialize_installer_logger"));
//   BSTR folder = init(L"/var/log/setup");
//   SysFreeString(folder);

#include <cstdint>

#include "winapi/bstr.h"

extern "C" {

// The machine's region code: from the flag "pipl_cn_enabled" when a flag file sets it ("CN" or
// "US"), else from the region end point; "" when the look-up fails.
BSTR get_geographic_location();
// A new, empty, access-restricted folder in the temporary folder; "" when none could be made.
BSTR get_uninstall_temp_folder();
// Sets the installer library's logging up: into `folder` (NUL-terminated; null reads as empty),
// or, when empty and the flag "logging_enabled" is on, into the default log location. The folder
// logged into, or "".
BSTR initialize_installer_logger(const WCHAR* folder);
// Starts the updater's installer from the update pipeline's next depository.
std::int32_t launch_updater_install();
// The same with one extra argument (NUL-terminated UTF-8; null: no argument).
std::int32_t launch_updater_install_with_argument(const char* argument);
// Removes the product's ProgramData folder with everything in it and creates it again secured.
std::int32_t prepare_updater_folder();

}  // extern "C"
