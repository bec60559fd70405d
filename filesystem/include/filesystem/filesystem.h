#pragma once
// The whole file-system layer.

#include "filesystem/filesystem_code_converter.h"
#include "filesystem/directory_iterator.h"
#include "filesystem/file_status.h"
#include "filesystem/filesystem_error.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
