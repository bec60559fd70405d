#pragma once
#include "winapi/windows_runtime.h"
