#pragma once

#include <cstdint>

namespace android {

// Time since boot, deep sleep included.
int64_t elapsedRealtime();      // milliseconds
int64_t elapsedRealtimeNano();  // nanoseconds
// Time since boot, deep sleep excluded.
int64_t uptimeMillis();

}  // namespace android
