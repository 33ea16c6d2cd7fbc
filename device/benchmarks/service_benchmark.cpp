// service_benchmark: the face service's own cost on the simulated device, side by side in one
// run, on the camera rig at 60 frames per second with the co-processor answering at once:
//   - overhead per authentication attempt: from the camera handing over a complete frame set
//     to the co-processor request being issued (median and 99th percentile over at least 300
//     attempts; target 99th percentile <= 0.5 ms);
//   - time to unlock: authenticate called to onAuthenticated, against the physical floor (the
//     camera's start plus one frame set at the rig's rate; target within one frame period).
// It prints its figures and fails (exit 1) only on a wide margin: a 99th percentile above
// 10 times its target, or a median unlock more than three frame periods above its floor.

#include <host/face_callback_recorder.h>
#include <host/properties.h>
#include <host/temp_dir.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "biometrics/face/hardware/nir_camera.h"
#include "coprocessor/nimbra_authenticator.h"
#include "device/face_scenes.h"
#include "device/face_service.h"
#include "device/forwarding_authenticator.h"
#include "device/simulated_device.h"

namespace {

using android::biometrics::face::CameraFramerate;
using android::biometrics::face::Debug;
using android::biometrics::face::NirCamera;
using android::biometrics::face::NirFrame;
using android::hardware::hidl_vec;
using android::hardware::biometrics::face::V1_0::OptionalUint64;
using android::hardware::biometrics::face::V1_0::Status;
using Clock = std::chrono::steady_clock;
using Kind = host::FaceCallbackRecorder::Kind;
using nimbra::DebugHandle;
using nimbra::NimbraAuthenticator;
using nimbra::PelorinFeatures;
using nimbra::PelorinPose;
using nimbra::PelorinResult;
using nimbra::pelorin::MigrationResult;

constexpr int kTuningFrames = 320;  // attempts of the overhead run after the first decision
constexpr int kMinAttempts = 300;
constexpr int kUnlocks = 30;
constexpr double kFramePeriodMs = 1000.0 / 60;
constexpr double kOverheadTargetMs = 0.5;
constexpr uint32_t kOwner = 21;

// What the two wrappers see, shared between the camera (main pool) and the authenticator
// (main pool too: both run inside the operation body).
struct Timeline {
  std::mutex mutex;
  Clock::time_point frame_done;
  bool frame_pending = false;
  std::vector<double> overhead_ms;
  double last_open_ms = 0;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class MeasuringCamera : public NirCamera {
 public:
  MeasuringCamera(std::unique_ptr<NirCamera> inner, Timeline* timeline)
      : inner_(std::move(inner)), timeline_(timeline) {}
  bool Open(CameraFramerate framerate) override {
    const auto start = Clock::now();
    const bool opened = inner_->Open(framerate);
    std::lock_guard<std::mutex> lock(timeline_->mutex);
    timeline_->last_open_ms = Ms(Clock::now() - start);
    return opened;
  }
  bool Close() override { return inner_->Close(); }
  void Cancel() override { inner_->Cancel(); }
  NirFrame CaptureFrame(Debug* debug) override {
    NirFrame frame = inner_->CaptureFrame(debug);
    std::lock_guard<std::mutex> lock(timeline_->mutex);
    timeline_->frame_done = Clock::now();
    timeline_->frame_pending = frame.Success();
    return frame;
  }
  bool UpdateFramerate(CameraFramerate framerate) override {
    return inner_->UpdateFramerate(framerate);
  }
  CameraFramerate GetFramerate() override { return inner_->GetFramerate(); }

 private:
  std::unique_ptr<NirCamera> inner_;
  Timeline* timeline_;
};

class MeasuringAuthenticator : public host::device::ForwardingAuthenticator {
 public:
  MeasuringAuthenticator(std::unique_ptr<NimbraAuthenticator> inner, Timeline* timeline)
      : ForwardingAuthenticator(std::move(inner)), timeline_(timeline) {}

  PelorinResult Authenticate(int dot_left, int dot_right, int flood_left, int flood_right,
                             int8_t profile_id, int calibration, int auxiliary,
                             int frame_selection_time_ms, uint64_t challenge,
                             const VerificationToken& token) override {
    {
      std::lock_guard<std::mutex> lock(timeline_->mutex);
      if (timeline_->frame_pending) {
        timeline_->overhead_ms.push_back(Ms(Clock::now() - timeline_->frame_done));
        timeline_->frame_pending = false;
      }
    }
    return ForwardingAuthenticator::Authenticate(dot_left, dot_right, flood_left, flood_right,
                                                 profile_id, calibration, auxiliary,
                                                 frame_selection_time_ms, challenge, token);
  }

 private:
  Timeline* const timeline_;
};

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1,
                                static_cast<size_t>(fraction * static_cast<double>(values.size())));
  return values[index];
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "service_benchmark: %s\n", why.c_str());
  return 1;
}

bool WaitEnd(host::FaceCallbackRecorder* callback, host::FaceCallbackRecorder::Event* out,
             bool enrollment) {
  for (size_t i = 0;; ++i) {
    host::FaceCallbackRecorder::Event event;
    if (!callback->WaitForEvent(i, &event, std::chrono::seconds(60))) return false;
    if (event.kind == Kind::kError || event.kind == Kind::kAuthenticated ||
        (enrollment && event.kind == Kind::kEnrollResult && event.remaining == 0)) {
      *out = event;
      return true;
    }
  }
}

}  // namespace

int main() {
  std::string error;
  std::unique_ptr<host::device::SimulatedDevice> device =
      host::device::SimulatedDevice::Boot(host::device::DeviceOptions(), &error);
  if (device == nullptr) return Fail(error);
  host::TemporaryDirectory data("service_benchmark");
  Timeline timeline;
  host::device::FaceServiceOptions options;
  options.wrap_camera = [&timeline](std::unique_ptr<NirCamera> camera) {
    return std::unique_ptr<NirCamera>(new MeasuringCamera(std::move(camera), &timeline));
  };
  options.wrap_authenticator = [&timeline](std::unique_ptr<NimbraAuthenticator> authenticator) {
    return std::unique_ptr<NimbraAuthenticator>(
        new MeasuringAuthenticator(std::move(authenticator), &timeline));
  };
  std::unique_ptr<host::device::FaceService> service =
      host::device::FaceService::Start(device.get(), data.path(), &error, options);
  if (service == nullptr) return Fail(error);

  auto face = service->Client();
  android::sp<host::FaceCallbackRecorder> callback = new host::FaceCallbackRecorder();
  if (!face->setCallback(callback, [](const OptionalUint64&) {}).isOk() ||
      face->setActiveUser(0, service->UserStorePath(0)).withDefault(Status::INTERNAL_ERROR) !=
          Status::OK) {
    return Fail("the service did not take the user");
  }
  OptionalUint64 challenge{};
  if (!face->generateChallenge(600, [&](const OptionalUint64& r) { challenge = r; }).isOk()) {
    return Fail("no challenge");
  }
  const std::vector<uint8_t> token = device->gatekeeper().MintPasswordToken(1, challenge.value);
  host::FaceCallbackRecorder::Event end;
  {
    host::device::HeadTurn head(device->camera_rig(), kOwner);
    callback->Clear();
    if (face->enroll(hidl_vec<uint8_t>(token), 60, {}).withDefault(Status::INTERNAL_ERROR) !=
            Status::OK ||
        !WaitEnd(callback.get(), &end, true) || end.kind != Kind::kEnrollResult) {
      return Fail("the enrollment did not complete");
    }
  }
  host::device::ShowPerson(device->camera_rig(), kOwner, 2);

  // Time to unlock: one decision per authentication.
  std::vector<double> unlock_ms;
  std::vector<double> floor_ms;
  for (int i = 0; i < kUnlocks; ++i) {
    callback->Clear();
    const auto start = Clock::now();
    if (face->authenticate(1000 + i).withDefault(Status::INTERNAL_ERROR) != Status::OK ||
        !callback->WaitForKind(Kind::kAuthenticated, &end, 0, std::chrono::seconds(10)) ||
        end.face_id != 1) {
      return Fail("an unlock failed");
    }
    unlock_ms.push_back(Ms(Clock::now() - start));
    std::lock_guard<std::mutex> lock(timeline.mutex);
    floor_ms.push_back(timeline.last_open_ms + kFramePeriodMs);
  }

  // Overhead per attempt: frame-selection tuning keeps one authentication capturing.
  host::SetSystemProperty("persist.vendor.pelorin.selection_tuning_frames",
                          std::to_string(kTuningFrames));
  {
    std::lock_guard<std::mutex> lock(timeline.mutex);
    timeline.overhead_ms.clear();
  }
  callback->Clear();
  if (face->authenticate(5000).withDefault(Status::INTERNAL_ERROR) != Status::OK ||
      !callback->WaitForKind(Kind::kAuthenticated, &end, 0, std::chrono::seconds(120))) {
    return Fail("the tuning authentication did not end");
  }
  std::vector<double> overhead;
  {
    std::lock_guard<std::mutex> lock(timeline.mutex);
    overhead = timeline.overhead_ms;
  }
  if (static_cast<int>(overhead.size()) < kMinAttempts) {
    return Fail("only " + std::to_string(overhead.size()) + " attempts reached the co-processor");
  }

  std::vector<double> excess;
  for (size_t i = 0; i < unlock_ms.size(); ++i) excess.push_back(unlock_ms[i] - floor_ms[i]);
  const double overhead_median = Percentile(overhead, 0.5);
  const double overhead_p99 = Percentile(overhead, 0.99);
  const double unlock_median = Percentile(unlock_ms, 0.5);
  const double floor_median = Percentile(floor_ms, 0.5);
  const double excess_median = Percentile(excess, 0.5);
  std::printf("service overhead per attempt (frame set complete -> co-processor request), %zu "
              "attempts: median %.3f ms, p99 %.3f ms (target p99 <= %.1f ms)\n",
              overhead.size(), overhead_median, overhead_p99, kOverheadTargetMs);
  std::printf("time to unlock, %d unlocks: median %.1f ms; floor (camera start + one frame set "
              "at 60 fps) median %.1f ms; above the floor: median %.1f ms, p90 %.1f ms (target "
              "<= one frame period, %.1f ms)\n",
              kUnlocks, unlock_median, floor_median, excess_median, Percentile(excess, 0.9),
              kFramePeriodMs);
  service.reset();
  device.reset();
  if (overhead_p99 > 10 * kOverheadTargetMs) return Fail("the attempt overhead is far off target");
  if (excess_median > 3 * kFramePeriodMs) return Fail("unlocks are far above the floor");
  return 0;
}
