// capture_benchmark: the logical camera on the simulated rig at 60 frames per second, in real
// time. Captures kSets frame sets back to back and reports, per set, the latency from
// CaptureFrame to its return, and what the capture loop adds beyond waiting for the exposures
// (the whole call less the wait of AwaitCaptures), as median and 99th percentile against the
// rig's frame period. A set is two exposures, so a capture that finds no image queued waits up
// to two frame periods.
//
// Each figure is printed with its target. Back to back, every capture waits for the next two
// exposures, so the latency's target is one set period. Fails (exit 1) only on a wide margin: a
// loop overhead above kOverheadLimitUs at the 99th percentile (the target is kOverheadTargetUs),
// or a median latency beyond three set periods.

#include <host/properties.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "biometrics/face/debug/debug.h"
#include "biometrics/face/hardware/logical_camera.h"
#include "sim/camera/camera_rig.h"

namespace {

using android::biometrics::face::CameraFramerate;
using android::biometrics::face::Debug;
using android::biometrics::face::LogicalCamera;
using android::biometrics::face::NirFrame;

constexpr int kSets = 320;
constexpr double kFramePeriodUs = 1e6 / 60;
constexpr double kSetPeriodUs = 2 * kFramePeriodUs;
constexpr double kOverheadTargetUs = 500;
constexpr double kOverheadLimitUs = 2000;
constexpr double kLatencyLimitUs = 3 * kSetPeriodUs;

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  return values[index];
}

// One run at the build type given; false when a capture failed.
bool Run(const char* build_type, std::vector<double>* latencies, std::vector<double>* overheads) {
  host::ScopedProperty build("ro.build.type", build_type);
  LogicalCamera camera;
  if (!camera.Open(CameraFramerate::k60Fps)) return false;
  for (int i = 0; i < kSets + 1; ++i) {
    Debug debug("benchmark");
    const auto start = std::chrono::steady_clock::now();
    NirFrame frame = camera.CaptureFrame(&debug);
    const auto end = std::chrono::steady_clock::now();
    if (!frame.Success()) {
      std::fprintf(stderr, "capture %d failed with status %d\n", i, frame.status);
      return false;
    }
    if (i == 0) continue;  // the first one waits for the stream to start
    latencies->push_back(std::chrono::duration<double, std::micro>(end - start).count());
    overheads->push_back(static_cast<double>(debug.camera_acquire_.Duration() -
                                             debug.camera_await_capture_.Duration()));
  }
  camera.Close();
  return true;
}

}  // namespace

int main() {
  // Real watches for the loop's stages; the secure path is the TrustZone's business, not this.
  host::SetSystemProperty("vendor.pelorin.debug", "true");
  host::SetSystemProperty("vendor.pelorin.use_secure_camera", "false");
  host::camera::ScopedCameraRig rig;
  rig->SetClock(host::camera::CameraRig::Clock::kRealTime, 1.0);
  rig->SetAeConvergenceFrames(0);

  bool ok = true;
  // A user build (production) logs no per-pass debug text; a userdebug build does.
  for (const char* build_type : {"user", "userdebug"}) {
    std::vector<double> latencies;
    std::vector<double> overheads;
    if (!Run(build_type, &latencies, &overheads)) return 1;
    const double latency_median = Percentile(latencies, 0.5);
    const double latency_p99 = Percentile(latencies, 0.99);
    const double overhead_median = Percentile(overheads, 0.5);
    const double overhead_p99 = Percentile(overheads, 0.99);
    std::printf("capture at 60 fps, %s build, %d sets: frame period %.0f us, set period %.0f us\n",
                build_type, kSets, kFramePeriodUs, kSetPeriodUs);
    std::printf("  latency CaptureFrame to return: median %.0f us (target <= %.0f us, one set "
                "period; fails above %.0f us), p99 %.0f us\n",
                latency_median, kSetPeriodUs, kLatencyLimitUs, latency_p99);
    std::printf("  capture loop beyond the wait:   median %.0f us, p99 %.0f us (target p99 < %.0f "
                "us; fails above %.0f us)\n",
                overhead_median, overhead_p99, kOverheadTargetUs, kOverheadLimitUs);
    if (overhead_p99 > kOverheadLimitUs) {
      std::fprintf(stderr, "the capture loop adds %.0f us at p99\n", overhead_p99);
      ok = false;
    }
    if (latency_median > kLatencyLimitUs) {
      std::fprintf(stderr, "median latency %.0f us is beyond three set periods\n", latency_median);
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
