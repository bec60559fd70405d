#pragma once
#include "winapi/wts.h"
