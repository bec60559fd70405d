#pragma once
#include "winapi/data_protection.h"
#include "winapi/authenticode.h"
#include "winapi/crypt_query.h"
