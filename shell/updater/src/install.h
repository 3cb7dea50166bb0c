// Installing a verified package by the kind of this installation, and the
// checks of the AppImage file an AppImage installation replaces.
#pragma once

#include <expected>
#include <filesystem>

#include "updater/updater.h"

namespace updater {

// The running AppImage named by APPIMAGE: a regular, executable file owned by
// this user (no link).
std::expected<std::filesystem::path, Error> running_appimage();

// Checks the file's format for the package kind, then installs it.
std::expected<void, Error> install_package(const Settings& settings, const std::filesystem::path& file);

}  // namespace updater
