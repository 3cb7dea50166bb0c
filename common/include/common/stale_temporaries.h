// Clean-up of temporary files that a writer killed mid-write left behind: each
// store names its temporary files after the writing process's id, and a file
// whose writer no longer runs can never be finished or renamed by anyone.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace common {

// True while a process with this id exists (also one of another user).
bool process_runs(pid_t pid);

// The writer's id in `name` = `prefix` + <decimal id>, optionally followed by
// "-<decimal number>" when `numbered`; none for any other name.
std::optional<pid_t> writer_of(std::string_view name, std::string_view prefix, bool numbered);

// Removes every entry of `folder` that is not a folder and whose name
// `writer` maps to the id of a process that no longer runs (never our own).
// Errors, a missing folder included, are ignored.
void remove_stale_temporaries(const std::filesystem::path& folder,
                              const std::function<std::optional<pid_t>(std::string_view name)>& writer);

}  // namespace common
