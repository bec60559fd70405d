#pragma once
#include "winapi/shell_operations.h"
