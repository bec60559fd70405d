#pragma once
#include "winapi/com.h"
