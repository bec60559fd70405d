#pragma once
#include "winapi/narrow_files.h"
