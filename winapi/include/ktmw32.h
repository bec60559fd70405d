#pragma once
#include "winapi/transactions.h"
