#pragma once

#include <android/hardware/biometrics/face/1.0/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "biometrics/face/debug/debug.h"
#include "biometrics/face/hardware/nir_camera.h"
#include "biometrics/face/thread/monitor.h"

namespace android {
namespace biometrics {
namespace face {

// Paces the attempts of one authentication: the first `fast_attempts` follow each other at a
// short fixed spacing; after that the camera idles at 30 frames per second between attempts and
// is given time to settle at its previous rate before the next capture. A cancellation of the
// task wakes every wait at once and makes later calls skip their waits.
//
// `MaybeThrottleNextAttempt` runs on the operation's thread; `Cancel` on the cancelling thread,
// under the task monitor's lock, so it only sets a flag and notifies.
class ActivityManager {
 public:
  ActivityManager(thread::TaskMonitor::Task& task, int fast_attempts,
                  std::chrono::milliseconds idle_spacing);
  ~ActivityManager();
  ActivityManager(const ActivityManager&) = delete;
  ActivityManager& operator=(const ActivityManager&) = delete;

  void Cancel();

  // Called before each capture; returns when the next attempt may start.
  void MaybeThrottleNextAttempt(NirCamera& camera, Debug& debug);

 private:
  // What the task's cancellation reaches. The subscription holds its own share, so a
  // cancellation that arrives after the pacer is gone touches nothing that was freed.
  struct Signal {
    std::recursive_mutex mutex;
    std::condition_variable_any cv;
    bool cancelled = false;

    void Cancel();
  };

  // Waits with `lock` held on entry until `deadline` passes or the pacer is cancelled.
  void WaitUntil(std::unique_lock<std::recursive_mutex>& lock,
                 std::chrono::steady_clock::time_point deadline);

  const int fast_attempts_;
  const std::chrono::milliseconds idle_spacing_;
  int attempt_count_ = 0;
  std::chrono::steady_clock::time_point last_attempt_time_;
  const std::shared_ptr<Signal> signal_;
};

// Holds back soft acquisition codes that flicker: a code with a row in the table below is sent
// to the client only once it occurred often enough among the latest codes. Every other code is
// reported at once. Used by one thread only.
class Debouncer {
 public:
  using FaceAcquiredInfo = ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;

  // A window of twelve GOOD codes.
  Debouncer();

  // Appends `code` and drops the oldest one.
  void AddError(FaceAcquiredInfo code);
  // The look-back of `code`: how many of the latest codes count; 0 without a row.
  uint64_t GetWindow(FaceAcquiredInfo code) const;
  // Occurrences of `code` among the newest min(12, look-back) codes.
  uint64_t GetCount(FaceAcquiredInfo code) const;
  // True for a code without a row or with look-back 0, else when its count reached its
  // threshold.
  bool HasReachedThreshold(FaceAcquiredInfo code) const;

 private:
  std::deque<FaceAcquiredInfo> window_;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
