// windows.json: where the shell keeps its windows' geometry and the team
// windows it shows, between runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "windows/windows.h"

namespace shell {

// Files larger than this read as empty without being parsed.
inline constexpr std::size_t kMaxWindowsFileBytes = 16 * 1024 * 1024;

// Reads the file's bytes: objects or positional arrays, unknown keys
// ignored whatever their value (nested to any depth; nothing inside them is
// looked at), integers accepted as numbers. Any violation anywhere else (a
// repeated key, trailing data, a missing or mistyped member) gives none.
std::optional<WindowsFile> parse_windows_file(std::string_view bytes);

// The pretty form: two-space indent, members in their fixed order, "main"
// only when there is a main geometry, "geo" only when a window has one,
// numbers in their shortest round-trip form with ".0" on whole ones, and no
// final line break.
std::string serialize_windows_file(const WindowsFile& file);

// Never fails: no path, an unreadable, oversized or malformed file all give
// the empty file. A save still on its way to the disk is read as written.
WindowsFile load_windows_file(const Windows& windows);

// The setup step's read: keeps the file's team windows as the record's
// carry-over until the reopen, and the main window's saved geometry as its
// recorded one until the window reports its own; returns that geometry.
std::optional<Geo> load_at_setup(Windows& windows);

// Hands the record to its writer, which puts it in place through a synced
// temporary sibling renamed over the old file, so that the file is always
// the old or the new one; the caller never waits for the disk. Never fails
// towards its caller; the time of the save is the handing over, and is set
// even when the write fails. Without a path nothing is written and no time
// is set.
void save_windows_file(Windows& windows);

// Waits up to `bound` until every save handed over is on the disk; true when
// they are. For the end of the program.
bool wait_for_windows_saves(const Windows& windows, std::chrono::nanoseconds bound);

}  // namespace shell
