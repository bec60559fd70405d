#pragma once
#include "winapi/data_protection.h"
#include "winapi/authenticode.h"
