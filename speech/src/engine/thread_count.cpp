// Reads the processor layout for the recogniser thread count.
#include "engine/thread_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace speech {
namespace {

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t start = text.find_first_not_of(kSpace);
  // Text of blanks alone ends here, before the length is computed from a position that does not
  // exist.
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "quota period" of cgroup v2's cpu.max, as a processor count; absent for "max".
std::optional<long> cgroup_quota() {
  std::string path = "/sys/fs/cgroup/cpu.max";
  if (auto membership = read_text("/proc/self/cgroup")) {
    std::istringstream lines(*membership);
    for (std::string line; std::getline(lines, line);) {
      // The cgroup v2 entry starts with "0::", and substr(3) keeps the slash: "0::/a" leads to
      // "/sys/fs/cgroup/a/cpu.max". The root entry "0::/" is just four characters long and keeps
      // the default path.
      if (line.starts_with("0::") && line.size() > 4) path = "/sys/fs/cgroup" + line.substr(3) + "/cpu.max";
    }
  }
  auto text = read_text(path.c_str());
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string quota;
  long period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
  // Whole processors, rounded down but at least one: "250000 100000" gives 2, and "50000 100000"
  // gives 0, raised to 1.
  long limit = std::stol(quota) / period;
  return std::max(limit, 1L);
}

// The affinity mask comes first, as it counts only the processors this process may run on; the
// online count stands in when that call fails. A quota can lower the result but not raise it.
std::optional<long> available_processors() {
  std::optional<long> count;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    count = CPU_COUNT(&set);
  } else if (long online = sysconf(_SC_NPROCESSORS_ONLN); online > 0) {
    count = online;
  }
  if (count) {
    if (auto quota = cgroup_quota()) count = std::min(*count, *quota);
  }
  return count;
}

}  // namespace

size_t count_physical_cores(std::string_view cpuinfo) {
  std::set<std::pair<std::string, std::string>> cores;
  std::optional<std::string> physical_id;
  std::optional<std::string> core_id;
  // The loop also runs with start at the very end, so text ending in a newline yields one more
  // empty line, which closes the last block.
  for (size_t start = 0; start <= cpuinfo.size();) {
    size_t end = std::min(cpuinfo.find('\n', start), cpuinfo.size());
    std::string_view line = trim_ascii(cpuinfo.substr(start, end - start));
    start = end + 1;
    if (line.empty()) {
      // The set merges hardware threads that share a core. A block without a physical id is filed
      // under an empty one, and a block without a core id adds nothing.
      if (core_id) cores.emplace(physical_id.value_or(""), *core_id);
      physical_id.reset();
      core_id.reset();
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim_ascii(line.substr(0, colon));
    std::string value(trim_ascii(line.substr(colon + 1)));
    if (key == "physical id") physical_id = value;
    if (key == "core id") core_id = value;
  }
  return cores.size();
}

// Known cores take precedence over the processor count. 16 cores give 6 threads; no cores and 3
// processors give 3 / 2 = 1, as does knowing neither.
int32_t thread_count_from(size_t physical_cores, std::optional<long> processors) {
  long n = 1;
  if (physical_cores > 0) {
    n = static_cast<long>(std::min<size_t>(physical_cores, 64));
  } else if (processors) {
    n = std::max(1L, *processors / 2);
  }
  return static_cast<int32_t>(std::clamp(n, 1L, 6L));
}

int32_t recogniser_thread_count() {
  // The processor layout does not change while the service runs: it is read once.
  static const size_t cores = [] {
    auto cpuinfo = read_text("/proc/cpuinfo");
    return cpuinfo ? count_physical_cores(*cpuinfo) : 0;
  }();
  // Only the core count is cached. Without one, affinity and quota are read anew on each call.
  return thread_count_from(cores, cores > 0 ? std::nullopt : available_processors());
}

}  // namespace speech
