#pragma once
#include "winapi/data_protection.h"
