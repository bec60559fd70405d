#pragma once
#include "winapi/known_folders.h"
