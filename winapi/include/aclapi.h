#pragma once
// Access lists and named-object security.
#include "winapi/security_descriptor.h"
