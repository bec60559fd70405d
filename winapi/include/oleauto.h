#pragma once
#include "winapi/bstr.h"
