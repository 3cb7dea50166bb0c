// The built-in list of the components the service ships, with their licences.
#pragma once

#include "common/json.h"

namespace speech {

// The built-in manifest read as JSON; null if its text could not be read.
common::json::Value licence_manifest();

}  // namespace speech
