#pragma once
// Captures what the code under test logs, in a temporary working directory
// of the capture's own.
#include "support/runtime_log_capture.h"
#include "support/test_support.h"

namespace duv_test {

// The directory is made first, so that the log is written into it.
class TempDirLogCapture : private ScopedTempCwd, public RuntimeLogCapture {};

}  // namespace duv_test
