// Settings that only the test programs change. The service links the
// definitions of test_settings.cpp (the production values); a test program
// links its own definitions in their place, which the linker then takes
// instead of the library's.
#pragma once

#include "claude/claude_runner.h"

namespace speech {

// The timers every new claude runner gets.
RunnerTimes claude_runner_times();

}  // namespace speech
