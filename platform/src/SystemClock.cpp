/*
 * Reads elapsed time from CLOCK_BOOTTIME, which counts suspend, and uptime from CLOCK_MONOTONIC,
 * which on Linux does not; milliseconds truncate, so 1,999,999 ns gives 1.
 */
#include <utils/SystemClock.h>

#include <time.h>

namespace android {

static int64_t Now(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t elapsedRealtimeNano() { return Now(CLOCK_BOOTTIME); }
int64_t elapsedRealtime() { return elapsedRealtimeNano() / 1000000; }
int64_t uptimeMillis() { return Now(CLOCK_MONOTONIC) / 1000000; }

}  // namespace android
