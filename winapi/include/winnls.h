#pragma once
#include "winapi/system_info.h"
