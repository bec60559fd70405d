#pragma once
#include "winapi/minidump.h"
