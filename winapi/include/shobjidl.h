#pragma once
#include "winapi/com.h"
#include "winapi/shell_link.h"
