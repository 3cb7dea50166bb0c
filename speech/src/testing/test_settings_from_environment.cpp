// Test programs only: the claude runner timers from TESSAVAR_SPEECH_CLAUDE_TIMERS,
// a text like "answer=200,idle=300,sweep=50,grace=100" (milliseconds), in
// place of the service's production values.
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "qx-speech/test_settings.h"

namespace speech {

RunnerTimes claude_runner_times() {
  RunnerTimes times;
  const char* text = std::getenv("TESSAVAR_SPEECH_CLAUDE_TIMERS");
  if (!text) return times;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto item = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    auto equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    auto name = item.substr(0, equals);
    auto number = item.substr(equals + 1);
    long long ms = 0;
    if (std::from_chars(number.data(), number.data() + number.size(), ms).ec != std::errc{} || ms < 0) continue;
    std::chrono::milliseconds value(ms);
    if (name == "answer") times.answer_timeout = value;
    if (name == "idle") times.idle_limit = value;
    if (name == "sweep") times.sweep_interval = value;
    if (name == "grace") times.stop_grace = value;
  }
  return times;
}

}  // namespace speech
