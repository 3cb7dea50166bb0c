// The secure random source for keys and nonces: the program's one cryptographic
// generator, which ends the program when it fails.
#pragma once

#include "common/secure_random.h"

namespace relaykit {

using common::secure_random;
using common::secure_random_bytes;

}  // namespace relaykit
