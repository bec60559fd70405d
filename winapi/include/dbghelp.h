#pragma once
#include "winapi/dbghelp.h"
