// The production values of the settings that test programs replace; nothing
// here reads the environment.
#include "qx-speech/test_settings.h"

namespace speech {

RunnerTimes claude_runner_times() { return {}; }

}  // namespace speech
