#pragma once
#include "winapi/services.h"
