#pragma once
#include "winapi/process.h"
