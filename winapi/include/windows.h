#pragma once
// Our own stand-in for the platform's umbrella header: the calls the code base makes, served from
// Linux. Each area is a small header under winapi/; a new area adds one include line here.

#include "winapi/base.h"
#include "winapi/errors.h"
#include "winapi/handles.h"
#include "winapi/environment.h"
#include "winapi/registry.h"
#include "winapi/sync.h"
#include "winapi/process.h"
#include "winapi/security.h"
#include "winapi/shell_operations.h"
#include "winapi/system_info.h"
#include "winapi/named_pipe.h"
#include "winapi/authenticode.h"
#include "winapi/files.h"
#include "winapi/security_descriptor.h"
#include "winapi/com.h"
#include "winapi/version.h"
#include "winapi/modules.h"
#include "winapi/narrow_files.h"
#include "winapi/debug_timing.h"
#include "winapi/gdi.h"
