#pragma once
#include "winapi/known_folders.h"
#include "winapi/shell_icons.h"
