// Runs camera capture over a set of helpers supplied by the concrete camera. Each attempt starts
// the helpers, waits for them, and lets the first helper's status decide whether to fill the
// frame, retry or give up. Retry limits use two counters: one local to the call, one kept in the
// object across calls. Cancel works through the helpers, and a cancelled status ends the loop like
// any other final status.
#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/hardware/base_native_camera.h"

#include <android-base/logging.h>

#include "biometrics/face/debug/debug.h"
#include "biometrics/face/util/system_props.h"

namespace android {
namespace biometrics {
namespace face {

void BaseNativeCamera::Cancel() {
  // Held throughout, so that Close cannot drop a helper while it is being cancelled.
  std::lock_guard<std::recursive_mutex> lock(helpers_mutex_);
  for (const std::shared_ptr<CameraHelper>& helper : GetActiveCameraHelpers()) {
    if (helper != nullptr) helper->Cancel();
  }
}

NirFrame BaseNativeCamera::CaptureFrame(Debug* debug) {
  CHECK(debug != nullptr);
  ScopedStopwatch acquire = debug->camera_acquire_.AsScoped();
  NirFrame frame;
  uint32_t invalid_in_a_row = 0;
  // Shared with the lambda below, so a failed fill can replace a success already chosen by the
  // switch.
  NirFrame::FrameStatus status = NirFrame::kFrameSuccess;
  // A camera whose filling fails (a fake camera without its image) says so in the frame.
  auto fill = [&] {
    FillFrame(frame);
    if (frame.status != 0 && frame.status != NirFrame::kFrameSuccess) status = frame.status;
  };
  while (true) {
    ++frame_attempts_;
    // Fetched again on each attempt, so a camera closed between retries is noticed; the shared
    // pointers keep these helpers alive for the whole attempt.
    const std::vector<std::shared_ptr<CameraHelper>> helpers = GetActiveCameraHelpers();
    bool closed = helpers.empty();
    for (const auto& helper : helpers) closed = closed || helper == nullptr;
    if (closed) {
      LOG(ERROR) << "Cannot capture frames when the cameras are closed";
      return NirFrame::FromStatus(NirFrame::kFrameCamerasClosed);
    }
    {
      ScopedStopwatch begin = debug->GetWatch(&debug->camera_begin_capture_)->AsScoped();
      // All helpers are started before the first wait, so no camera's start is held up by
      // another's capture.
      for (const auto& helper : helpers) helper->BeginCapture();
    }
    // These locks stay held while the status is read and the images are taken or cleared.
    std::vector<std::unique_lock<std::recursive_mutex>> locks;
    {
      ScopedStopwatch await = debug->GetWatch(&debug->camera_await_capture_)->AsScoped();
      for (const auto& helper : helpers) locks.push_back(helper->AwaitCaptures());
    }
    status = helpers.front()->GetFrameStatus();
    if (!SystemProps::GetInstance()->IsUserBuild()) {
      std::string camera_log;
      for (const auto& helper : helpers) {
        const std::string text = helper->GetDebugString();
        LOG(INFO) << text;
        camera_log += text;
      }
      if (debug->IsDebuggingEnabled()) debug->camera_log_ = camera_log;
    }
    bool done = true;
    switch (status) {
      case NirFrame::kFrameSuccess:
        fill();
        break;
      case NirFrame::kFrameTooClose:
        // Not retried here: the set is dropped, the error cleared, and the caller gets the status
        // without images.
        for (const auto& helper : helpers) {
          helper->ClearLeastRecent();
          helper->ClearRecoverableError();
        }
        break;
      case NirFrame::kFrameInvalid:
        ++dropped_frames_;
        LOG(ERROR) << "Dropping frame: " << dropped_frames_ << "/" << frame_attempts_ << "\n";
        for (const auto& helper : helpers) helper->ClearLeastRecent();
        // With a limit of 20, invalid sets 1 to 20 are retried and the 21st returns a timeout.
        if (invalid_in_a_row >= kMaxInvalidFrames) {
          LOG(ERROR) << "It took too long to capture a valid frame";
          status = NirFrame::kFrameTimedOut;
        } else {
          ++invalid_in_a_row;
          done = false;
        }
        break;
      case NirFrame::kFrameNotConverged: {
        // Counts across calls: the old value 0 passes, 1 to 8 are dropped and retried, and 9
        // upwards pass.
        const uint32_t unconverged = unconverged_count_++;
        if (unconverged == 0) {
          LOG(INFO) << "Passing first unconverged frame.";
          status = NirFrame::kFrameSuccess;
          fill();
        } else if (unconverged < kMaxUnconvergedFrames) {
          for (const auto& helper : helpers) helper->ClearLeastRecent();
          done = false;
        } else {
          // Must be set before fill(), which may overwrite it with a failure.
          status = NirFrame::kFrameSuccess;
          fill();
          LOG(INFO) << "The camera kept searching for convergence past the maximum count allowed. "
                       "Allowing the next frame to go through.";
        }
        break;
      }
      // Other statuses, cancellation included, end the loop and are returned unchanged.
      default:
        break;
    }
    // Released in reverse order of taking.
    while (!locks.empty()) locks.pop_back();
    if (done) break;
  }
  if (status == NirFrame::kFrameCancelled) LOG(INFO) << "BaseNativeCamera::CaptureFrame was cancelled";
  frame.status = status;
  return frame;
}

// Stops at the first closed or refusing helper; those before it have already accepted the new
// rate.
bool BaseNativeCamera::UpdateFramerate(CameraFramerate framerate) {
  for (const std::shared_ptr<CameraHelper>& helper : GetActiveCameraHelpers()) {
    if (helper == nullptr || helper->CaptureAtFramerate(framerate) != 0) return false;
  }
  return true;
}

CameraFramerate BaseNativeCamera::GetFramerate() {
  const std::vector<std::shared_ptr<CameraHelper>> helpers = GetActiveCameraHelpers();
  if (helpers.empty() || helpers.front() == nullptr) return CameraFramerate::k30Fps;
  return helpers.front()->GetFramerate();
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
