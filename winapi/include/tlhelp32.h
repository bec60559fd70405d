#pragma once
#include "winapi/toolhelp.h"
