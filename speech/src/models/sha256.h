// SHA-256 of a whole file, as lower-case hexadecimal text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace speech {

// Reads the file in 1 MiB pieces; the error is the read's.
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

}  // namespace speech
