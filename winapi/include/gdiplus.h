#pragma once
#include <windows.h>

#include "winapi/gdiplus.h"
