/*
 * Fixes two glibc malloc thresholds for the whole process, which also switches off their automatic
 * adjustment.
 */
#include "common/heap_settings.h"

#include <malloc.h>

namespace common {

namespace {

constexpr int kOwnMappingFrom = 1 << 20;
constexpr int kKeptAtTop = 64 << 20;

}  // namespace

void keep_heap_for_large_messages() {
  (void)mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  (void)mallopt(M_TRIM_THRESHOLD, kKeptAtTop);
}

}  // namespace common
