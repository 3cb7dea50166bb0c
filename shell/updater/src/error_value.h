// The failed outcome that the updater's steps hand back.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "updater/updater.h"

namespace updater {

inline std::unexpected<Error> fail(ErrorKind kind, std::string detail) {
  return std::unexpected(Error{.kind = kind, .detail = std::move(detail)});
}

}  // namespace updater
