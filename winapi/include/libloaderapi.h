#pragma once
#include "winapi/modules.h"
