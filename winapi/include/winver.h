#pragma once
#include "winapi/version_resource.h"
