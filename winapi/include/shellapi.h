#pragma once
#include "winapi/shell_operations.h"
#include "winapi/shell_icons.h"
