#pragma once
#include <windows.h>

#include "winapi/gdiplus_imaging.h"
