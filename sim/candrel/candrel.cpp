// The solver library: its one entry, Autocalibrate, fits a calibration to serialised matches.
#include "sim/candrel/candrel.h"

#include <cstdint>
#include <mutex>

#include "biometrics/face/hardware/calibration_types.h"
#include "sim/candrel/solver.h"
#include "sim/trustzone/autocal_vision.h"

namespace {

using android::biometrics::face::_calibration;

std::mutex g_mutex;
int g_calls = 0;
size_t g_last_bytes = 0;

}  // namespace

// 1 with `result` filled when the matches fit; 0 otherwise (`result` untouched).
extern "C" int Autocalibrate(const _calibration* initial, const uint8_t* matches, uint32_t size,
                             _calibration* result) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_calls;
    g_last_bytes = size;
  }
  if (initial == nullptr || matches == nullptr || result == nullptr) return 0;
  std::vector<host::autocal::Match> parsed;
  if (!host::autocal::ParseMatches(matches, size, &parsed)) return 0;
  _calibration fitted;
  if (!host::candrel::FitCalibration(*initial, parsed, &fitted)) return 0;
  *result = fitted;
  return 1;
}

namespace host {
namespace candrel {

int CallCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls;
}

size_t LastMatchBytes() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_last_bytes;
}

void ResetCounters() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls = 0;
  g_last_bytes = 0;
}

}  // namespace candrel
}  // namespace host
