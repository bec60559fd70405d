#pragma once
#include "test_support/log_capture.h"

namespace qorv::util_test {
using qorv::test::LogCapture;
}  // namespace qorv::util_test
