#pragma once
#include "winapi/registry.h"
