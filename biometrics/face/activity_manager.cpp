// Spaces out the captures of one authentication and decides when a flickering acquisition code is
// steady enough to report. The pacer carries its attempt count and last attempt time from one call
// to the next, and shares a mutex, condition variable and cancelled flag with the task's
// cancellation. The debouncer is independent of it: codes go into a fixed-length history, and the
// threshold check counts them there, so a code must be added before it can count towards its own
// threshold.
#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/activity_manager.h"

#include <android-base/logging.h>

#include <algorithm>
#include <cstddef>

namespace android {
namespace biometrics {
namespace face {

namespace {

using ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int64_t kFastSpacingMs = 100;
constexpr int64_t kMinimumIdleWaitMs = 75;
constexpr milliseconds kSettleTime{180};
constexpr CameraFramerate kIdleFramerate = CameraFramerate::k30Fps;

// Must be no smaller than the largest look-back in the table, or GetCount's clamp would shorten
// that row's view.
constexpr size_t kWindowSize = 12;

struct DebounceRow {
  uint64_t look_back;
  uint64_t threshold;
};

// Rows of the codes 6 (FACE_TOO_HIGH) to 21 (SENSOR_DIRTY), indexed by code - 6.
constexpr int32_t kFirstRowCode = 6;
constexpr DebounceRow kDebounceTable[] = {
    {7, 3},   // FACE_TOO_HIGH
    {7, 3},   // FACE_TOO_LOW
    {7, 3},   // FACE_TOO_RIGHT
    {7, 3},   // FACE_TOO_LEFT
    {0, 0},   // POOR_GAZE
    {0, 0},   // NOT_DETECTED
    {0, 0},   // TOO_MUCH_MOTION
    {0, 0},   // RECALIBRATE
    {0, 0},   // TOO_DIFFERENT
    {0, 0},   // TOO_SIMILAR
    {7, 3},   // PAN_TOO_EXTREME
    {7, 3},   // TILT_TOO_EXTREME
    {7, 3},   // ROLL_TOO_EXTREME
    {0, 0},   // FACE_OBSCURED
    {0, 0},   // START
    {12, 8},  // SENSOR_DIRTY
};
constexpr int32_t kRowCount = static_cast<int32_t>(sizeof(kDebounceTable) / sizeof(DebounceRow));

// The code's row, or null for codes outside the table (vendor and unknown codes included).
const DebounceRow* FindRow(FaceAcquiredInfo code) {
  // Compared before subtracting: a code near the bottom of the range must not wrap.
  const int32_t value = static_cast<int32_t>(code);
  // SENSOR_DIRTY, 21, gives index 15, the last of the 16 rows; 22 gives 16 and has no row.
  if (value < kFirstRowCode || value - kFirstRowCode >= kRowCount) return nullptr;
  return &kDebounceTable[value - kFirstRowCode];
}

}  // namespace

ActivityManager::ActivityManager(thread::TaskMonitor::Task& task, int fast_attempts,
                                 milliseconds idle_spacing)
    : fast_attempts_(fast_attempts),
      idle_spacing_(idle_spacing),
      signal_(std::make_shared<Signal>()) {
  // Runs the signal at once when the task is already cancelled.
  std::shared_ptr<Signal> signal = signal_;
  task.Subscribe([signal] { signal->Cancel(); });
}

ActivityManager::~ActivityManager() = default;

void ActivityManager::Signal::Cancel() {
  LOG(INFO) << "ActivityManager::Cancel invoked";
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // Set under the mutex, so a waiter cannot test the flag, miss the notification and then sleep
  // on. It is never reset.
  cancelled = true;
  cv.notify_all();
}

void ActivityManager::Cancel() { signal_->Cancel(); }

void ActivityManager::WaitUntil(std::unique_lock<std::recursive_mutex>& lock,
                                steady_clock::time_point deadline) {
  // Repeated after every wake-up (spurious ones included) until the deadline has passed.
  while (!signal_->cancelled && steady_clock::now() < deadline) {
    // Releases only one level of the recursive mutex, so the calling thread must hold it exactly
    // once or Cancel could not get in.
    signal_->cv.wait_until(lock, deadline);
  }
}

void ActivityManager::MaybeThrottleNextAttempt(NirCamera& camera, Debug& debug) {
  Stopwatch* watch = debug.GetWatch(&debug.attempt_idle_);
  watch->Start();
  std::unique_lock<std::recursive_mutex> lock(signal_->mutex);

  // With three fast attempts, calls one to three are fast and the fourth is the first to idle.
  const bool idle = attempt_count_ >= fast_attempts_;
  int64_t wait_ms = 0;
  if (attempt_count_ > 0) {
    const int64_t elapsed_ms =
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - last_attempt_time_).count();
    if (!idle) {
      // 40 ms after the last attempt this leaves 60 ms; after 130 ms it is -30 and the wait is
      // skipped.
      wait_ms = kFastSpacingMs - elapsed_ms;
    } else {
      // With a spacing of 500 ms and 480 ms elapsed, the remaining 20 ms is raised to 75.
      wait_ms = std::max<int64_t>(idle_spacing_.count() - elapsed_ms, kMinimumIdleWaitMs);
    }
  }

  // Read before the switch to idling, since this is the rate restored afterwards.
  const CameraFramerate previous = camera.GetFramerate();
  if (idle && !camera.UpdateFramerate(kIdleFramerate)) {
    LOG(ERROR) << "Unable to update idling framerate";
  }

  if (wait_ms >= 1) WaitUntil(lock, steady_clock::now() + milliseconds(wait_ms));

  if (!idle) {
    last_attempt_time_ = steady_clock::now();
  } else {
    // Reached after a cancellation too, because the wait merely returns early, so the camera is
    // not left at the idle rate.
    if (!camera.UpdateFramerate(previous)) LOG(ERROR) << "Unable to revert idling framerate";
    // Stamped before settling, so the settle time counts towards the next attempt's spacing.
    last_attempt_time_ = steady_clock::now();
    WaitUntil(lock, steady_clock::now() + kSettleTime);
  }

  ++attempt_count_;
  watch->Stop();
}

Debouncer::Debouncer() : window_(kWindowSize, FaceAcquiredInfo::GOOD) {}

void Debouncer::AddError(FaceAcquiredInfo code) {
  // One in, one out keeps twelve entries, which GetCount relies on when it steps back from the
  // end.
  window_.push_back(code);
  window_.pop_front();
}

uint64_t Debouncer::GetWindow(FaceAcquiredInfo code) const {
  const DebounceRow* row = FindRow(code);
  return row == nullptr ? 0 : row->look_back;
}

uint64_t Debouncer::GetCount(FaceAcquiredInfo code) const {
  const size_t look_back = static_cast<size_t>(std::min<uint64_t>(kWindowSize, GetWindow(code)));
  return static_cast<uint64_t>(std::count(window_.end() - look_back, window_.end(), code));
}

bool Debouncer::HasReachedThreshold(FaceAcquiredInfo code) const {
  const DebounceRow* row = FindRow(code);
  // Look-back 0 marks a row that is not debounced. For a 7/3 row, the code alternating with GOOD
  // passes at its third occurrence, the fifth code added.
  if (row == nullptr || row->look_back == 0) return true;
  return GetCount(code) >= row->threshold;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
