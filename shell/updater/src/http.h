// HTTPS requests of the updater over libcurl: the feed into memory, the
// package into a file descriptor with progress. Blocking; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "updater/updater.h"

namespace updater {

// The whole body of a 2xx answer, at most `max_bytes` of it.
std::expected<std::string, Error> fetch_text(const Settings& settings, const std::string& url, std::uint64_t max_bytes);

// Writes the body of a 2xx answer to `fd`, calling `on_chunk` per piece.
std::expected<void, Error> fetch_to_file(const Settings& settings, const std::string& url, int fd,
                                         const ChunkCallback& on_chunk);

}  // namespace updater
