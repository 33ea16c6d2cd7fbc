// service_benchmark: the face service's own cost on the simulated device, side by side in one
// run, on the camera rig at 60 frames per second with the co-processor answering at once:
//   - overhead per authentication attempt: from the camera handing over a complete frame set
//     to the co-processor request being issued (median and 99th percentile over at least 300
//     attempts; target 99th percentile <= 0.5 ms);
//   - time to unlock: authenticate called to onAuthenticated, each unlock started with the
//     service at rest (the previous one's clean-up done), against the floor of the rig: the
//     camera's open plus the time the rig needs for its first complete dot+flood set (target
//     median at most 2 ms above it);
//   - where the unlock's time goes, stage by stage (median and 90th percentile);
//   - the simulation's own share of it, measured apart: the simulated co-processor's work inside
//     its driver calls, the simulated secure world's work on the auto-calibration commands, the
//     simulated camera stack's delivery of the set after the rig's frame clock made it, and the
//     in-process HIDL dispatch (one round trip of a call that does nothing, standing for the
//     unlock's two hops: the call to the binder thread and the callback to the client). What is
//     left above the floor is the service's own.
// It prints every figure with its target and fails (exit 1) only on a wide margin: a 99th
// percentile above 10 times its target, or a median unlock more than three frame periods above
// its floor.

#include <host/face_callback_recorder.h>
#include <host/properties.h>
#include <host/temp_dir.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "biometrics/face/hardware/nir_camera.h"
#include "coprocessor/nimbra_authenticator.h"
#include "coprocessor/nimbra_authenticator_impl.h"
#include "coprocessor/nimbra_driver_adapter.h"
#include "device/face_scenes.h"
#include "device/face_service.h"
#include "device/forwarding_authenticator.h"
#include "device/simulated_device.h"
#include "sim/trustzone/trustzone.h"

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
using nimbra::NimbraAuthenticator;
using nimbra::PelorinResult;

constexpr int kTuningFrames = 320;  // attempts of the overhead run after the first decision
constexpr int kMinAttempts = 300;
constexpr int kUnlocks = 30;
constexpr int kRoundTrips = 200;
constexpr int kFps = 60;  // the rate the service opens the camera at for an unlock
constexpr double kFramePeriodMs = 1000.0 / kFps;
// The rig's first complete set: its sensor exposes at once when the repeating request starts,
// dot first, and alternates dot and flood from exposure to exposure, so a dot+flood set is
// complete with its second exposure, one frame period after the request's start.
// Auto-exposure still searches then, but the first unconverged set after an open passes.
constexpr int kExposuresPerSet = 2;
constexpr double kFirstSetMs = (kExposuresPerSet - 1) * kFramePeriodMs;
constexpr double kAboveFloorTargetMs = 2.0;
constexpr double kOverheadTargetMs = 0.5;
constexpr uint32_t kOwner = 21;
constexpr const char* kAutocalApp = "autocal";

// The moments of one unlock on the steady clock, each set the first time it happens.
struct Marks {
  Clock::time_point call;           // authenticate called
  Clock::time_point open_begin;     // the body opens the camera (the token is asked for just before)
  Clock::time_point open_end;
  Clock::time_point capture_begin;  // the first CaptureFrame: the repeating request starts
  Clock::time_point capture_end;    // the first complete frame set handed over
  Clock::time_point token;          // the keymaster stamps its verification token
  Clock::time_point request_begin;  // the first co-processor request
  Clock::time_point request_end;
  Clock::time_point delivered;      // onAuthenticated arrives at the client
  Clock::time_point woke;           // the client's waiting thread sees it
  Clock::time_point close_end;      // the body's last clean-up, the camera's close, is done
  Clock::duration driver{0};        // spent in the driver during the first request
  Clock::duration secure_world{0};  // spent in the secure world's auto-calibration application
};

// What the wrappers see: the camera and the authenticator are called inside the operation body
// on the main pool, the keymaster on its own thread, the callback on the client's.
struct Timeline {
  std::mutex mutex;
  std::condition_variable changed;
  Clock::time_point frame_done;
  bool frame_pending = false;
  std::vector<double> overhead_ms;
  // The unlock the client called last and the one whose body runs; -1 outside the unlock runs.
  int unlock = -1;
  int body = -1;
  bool in_first_request = false;
  std::vector<Marks> marks;

  // Unlock `index`'s marks, or null outside the unlock runs. Called with `mutex` held.
  Marks* At(int index) {
    if (index < 0 || index >= static_cast<int>(marks.size())) return nullptr;
    return &marks[static_cast<size_t>(index)];
  }
  // Sets `field` of unlock `index` unless it is set already. Called with `mutex` held.
  void MarkLocked(int index, Clock::time_point Marks::*field) {
    Marks* m = At(index);
    if (m != nullptr && m->*field == Clock::time_point()) m->*field = Clock::now();
  }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class MeasuringCamera : public NirCamera {
 public:
  MeasuringCamera(std::unique_ptr<NirCamera> inner, Timeline* timeline)
      : inner_(std::move(inner)), timeline_(timeline) {}
  bool Open(CameraFramerate framerate) override {
    {
      std::lock_guard<std::mutex> lock(timeline_->mutex);
      // Bodies run one at a time and open the camera after their call: this is the latest one.
      timeline_->body = timeline_->unlock;
      timeline_->MarkLocked(timeline_->body, &Marks::open_begin);
    }
    const bool opened = inner_->Open(framerate);
    std::lock_guard<std::mutex> lock(timeline_->mutex);
    timeline_->MarkLocked(timeline_->body, &Marks::open_end);
    return opened;
  }
  bool Close() override {
    const bool closed = inner_->Close();
    {
      std::lock_guard<std::mutex> lock(timeline_->mutex);
      timeline_->MarkLocked(timeline_->body, &Marks::close_end);
    }
    timeline_->changed.notify_all();
    return closed;
  }
  void Cancel() override { inner_->Cancel(); }
  NirFrame CaptureFrame(Debug* debug) override {
    {
      std::lock_guard<std::mutex> lock(timeline_->mutex);
      timeline_->MarkLocked(timeline_->body, &Marks::capture_begin);
    }
    NirFrame frame = inner_->CaptureFrame(debug);
    std::lock_guard<std::mutex> lock(timeline_->mutex);
    if (frame.Success()) timeline_->MarkLocked(timeline_->body, &Marks::capture_end);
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
      Marks* m = timeline_->At(timeline_->body);
      timeline_->in_first_request = m != nullptr && m->request_begin == Clock::time_point();
      timeline_->MarkLocked(timeline_->body, &Marks::request_begin);
    }
    PelorinResult result = ForwardingAuthenticator::Authenticate(
        dot_left, dot_right, flood_left, flood_right, profile_id, calibration, auxiliary,
        frame_selection_time_ms, challenge, token);
    std::lock_guard<std::mutex> lock(timeline_->mutex);
    timeline_->MarkLocked(timeline_->body, &Marks::request_end);
    timeline_->in_first_request = false;
    return result;
  }

 private:
  Timeline* const timeline_;
};

// The co-processor's driver as the simulated device serves it, timed: what the first request of
// an unlock spends in it is the simulated co-processor's own work.
class MeasuringDriverAdapter : public nimbra::NimbraDriverAdapter {
 public:
  MeasuringDriverAdapter(std::unique_ptr<nimbra::NimbraDriverAdapter> inner, Timeline* timeline)
      : inner_(std::move(inner)), timeline_(timeline) {}
  int CallIoctl(int fd, unsigned long request) override {
    const Clock::time_point start = Clock::now();
    const int result = inner_->CallIoctl(fd, request);
    Count(Clock::now() - start);
    return result;
  }
  int CallIoctl(int fd, unsigned long request, unsigned long arg) override {
    const Clock::time_point start = Clock::now();
    const int result = inner_->CallIoctl(fd, request, arg);
    Count(Clock::now() - start);
    return result;
  }

 private:
  void Count(Clock::duration spent) {
    std::lock_guard<std::mutex> lock(timeline_->mutex);
    Marks* m = timeline_->At(timeline_->body);
    if (timeline_->in_first_request && m != nullptr) m->driver += spent;
  }

  const std::unique_ptr<nimbra::NimbraDriverAdapter> inner_;
  Timeline* const timeline_;
};

// The framework's callback, noting when the unlock's decision arrives.
class MeasuringCallback : public host::FaceCallbackRecorder {
 public:
  explicit MeasuringCallback(Timeline* timeline) : timeline_(timeline) {}
  android::hardware::Return<void> onAuthenticated(uint64_t device_id, uint32_t face_id,
                                                  int32_t user_id,
                                                  const hidl_vec<uint8_t>& token) override {
    {
      std::lock_guard<std::mutex> lock(timeline_->mutex);
      timeline_->MarkLocked(timeline_->unlock, &Marks::delivered);
    }
    return FaceCallbackRecorder::onAuthenticated(device_id, face_id, user_id, token);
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
  host::device::SimulatedDevice* const booted = device.get();
  host::device::FaceServiceOptions options;
  options.wrap_camera = [&timeline](std::unique_ptr<NirCamera> camera) {
    return std::unique_ptr<NirCamera>(new MeasuringCamera(std::move(camera), &timeline));
  };
  // The device's own client, made again over the timed driver (the one offered is not used yet).
  options.wrap_authenticator = [&timeline, booted](std::unique_ptr<NimbraAuthenticator>) {
    std::unique_ptr<NimbraAuthenticator> timed(new nimbra::NimbraAuthenticatorImpl(
        std::make_unique<MeasuringDriverAdapter>(booted->coprocessor().CreateDriverAdapter(),
                                                 &timeline),
        booted->AuthenticatorOptions()));
    return std::unique_ptr<NimbraAuthenticator>(
        new MeasuringAuthenticator(std::move(timed), &timeline));
  };
  std::unique_ptr<host::device::FaceService> service =
      host::device::FaceService::Start(device.get(), data.path(), &error, options);
  if (service == nullptr) return Fail(error);

  auto face = service->Client();
  android::sp<MeasuringCallback> callback = new MeasuringCallback(&timeline);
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

  // The in-process HIDL dispatch alone: a call the service answers at once.
  std::vector<double> round_trip_ms;
  for (int i = 0; i < kRoundTrips; ++i) {
    const Clock::time_point start = Clock::now();
    if (face->userActivity().withDefault(Status::INTERNAL_ERROR) != Status::OK) {
      return Fail("userActivity failed");
    }
    round_trip_ms.push_back(Ms(Clock::now() - start));
  }

  // The keymaster stamps each verification token with the device's uptime when it answers.
  device->keymaster().SetClockSource([&timeline, booted] {
    {
      std::lock_guard<std::mutex> lock(timeline.mutex);
      timeline.MarkLocked(timeline.unlock, &Marks::token);
    }
    return booted->UptimeMs();
  });

  // Time to unlock: one decision per authentication, each from rest.
  {
    std::lock_guard<std::mutex> lock(timeline.mutex);
    timeline.marks.assign(kUnlocks, Marks());
  }
  for (int i = 0; i < kUnlocks; ++i) {
    callback->Clear();
    const std::chrono::nanoseconds secure_before = host::trustzone::CommandTime(kAutocalApp);
    {
      std::lock_guard<std::mutex> lock(timeline.mutex);
      timeline.unlock = i;
      timeline.MarkLocked(i, &Marks::call);
    }
    if (face->authenticate(1000 + i).withDefault(Status::INTERNAL_ERROR) != Status::OK ||
        !callback->WaitForKind(Kind::kAuthenticated, &end, 0, std::chrono::seconds(10)) ||
        end.face_id != 1) {
      return Fail("an unlock failed");
    }
    std::unique_lock<std::mutex> lock(timeline.mutex);
    timeline.MarkLocked(i, &Marks::woke);
    // The body releases the co-processor and closes the camera after its decision.
    if (!timeline.changed.wait_for(lock, std::chrono::seconds(10), [&] {
          return timeline.marks[static_cast<size_t>(i)].close_end != Clock::time_point();
        })) {
      return Fail("an unlock did not close the camera");
    }
    timeline.marks[static_cast<size_t>(i)].secure_world =
        host::trustzone::CommandTime(kAutocalApp) - secure_before;
  }
  std::vector<Marks> marks;
  {
    std::lock_guard<std::mutex> lock(timeline.mutex);
    marks = timeline.marks;
    timeline.unlock = -1;
    timeline.body = -1;
    timeline.marks.clear();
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

  // Stage durations over the unlocks, in milliseconds.
  auto stage = [&marks](Clock::time_point Marks::*from, Clock::time_point Marks::*to) {
    std::vector<double> out;
    for (const Marks& m : marks) out.push_back(Ms(m.*to - m.*from));
    return out;
  };
  const std::vector<double> unlock_ms = stage(&Marks::call, &Marks::delivered);
  const std::vector<double> open_ms = stage(&Marks::open_begin, &Marks::open_end);
  const std::vector<double> first_set_ms = stage(&Marks::capture_begin, &Marks::capture_end);
  const double round_trip = Percentile(round_trip_ms, 0.5);
  std::vector<double> floor_ms;
  std::vector<double> excess;
  std::vector<double> driver_ms;
  std::vector<double> secure_ms;
  std::vector<double> camera_stack_ms;
  std::vector<double> simulation_ms;
  std::vector<double> own_excess;
  for (size_t i = 0; i < marks.size(); ++i) {
    floor_ms.push_back(open_ms[i] + kFirstSetMs);
    excess.push_back(unlock_ms[i] - floor_ms[i]);
    driver_ms.push_back(Ms(marks[i].driver));
    secure_ms.push_back(Ms(marks[i].secure_world));
    camera_stack_ms.push_back(first_set_ms[i] - kFirstSetMs);
    simulation_ms.push_back(driver_ms[i] + secure_ms[i] + camera_stack_ms[i] + round_trip);
    own_excess.push_back(excess[i] - simulation_ms[i]);
  }
  const double overhead_median = Percentile(overhead, 0.5);
  const double overhead_p99 = Percentile(overhead, 0.99);
  const double excess_median = Percentile(excess, 0.5);
  std::printf("service overhead per attempt (frame set complete -> co-processor request), %zu "
              "attempts: median %.3f ms, p99 %.3f ms (target p99 <= %.1f ms; fails above %.1f "
              "ms)\n",
              overhead.size(), overhead_median, overhead_p99, kOverheadTargetMs,
              10 * kOverheadTargetMs);
  std::printf("time to unlock (authenticate called -> onAuthenticated), %d unlocks from rest: "
              "median %.1f ms, p90 %.1f ms\n",
              kUnlocks, Percentile(unlock_ms, 0.5), Percentile(unlock_ms, 0.9));
  std::printf("  floor: camera open + %.1f ms to the rig's first complete dot+flood set (%d "
              "exposures at %d fps, the first at the request's start): median %.1f ms\n",
              kFirstSetMs, kExposuresPerSet, kFps, Percentile(floor_ms, 0.5));
  std::printf("  above the floor: median %.1f ms, p90 %.1f ms (target median <= %.1f ms; fails "
              "above %.1f ms)\n",
              excess_median, Percentile(excess, 0.9), kAboveFloorTargetMs, 3 * kFramePeriodMs);
  std::printf("  of it the simulation's own, measured apart: median %.1f ms (co-processor's work "
              "in its driver %.2f ms, secure world's auto-calibration commands %.2f ms, camera "
              "stack after the frame clock %.2f ms, HIDL round trip %.2f ms)\n",
              Percentile(simulation_ms, 0.5), Percentile(driver_ms, 0.5),
              Percentile(secure_ms, 0.5), Percentile(camera_stack_ms, 0.5), round_trip);
  std::printf("  above the floor less the simulation's own: median %.1f ms, p90 %.1f ms (target "
              "median <= %.1f ms)\n",
              Percentile(own_excess, 0.5), Percentile(own_excess, 0.9), kAboveFloorTargetMs);

  struct Stage {
    const char* name;
    std::vector<double> ms;
    const char* note;
  };
  const Stage stages[] = {
      {"bring-up: call -> camera open starts", stage(&Marks::call, &Marks::open_begin),
       "binder thread, task, main pool, START, start-up and token asked for"},
      {"camera open", open_ms, "in the floor"},
      {"camera open -> first capture", stage(&Marks::open_end, &Marks::capture_begin),
       "pacer, attempt report"},
      {"first frame set: request starts -> set handed over", first_set_ms,
       "one frame period of it in the floor"},
      {"token fetch: asked (before the open) -> keymaster answers",
       stage(&Marks::open_begin, &Marks::token), "beside the camera"},
      {"frame set -> co-processor request", stage(&Marks::capture_end, &Marks::request_begin),
       "start-up and token waited for"},
      {"co-processor request", stage(&Marks::request_begin, &Marks::request_end),
       "driver calls and the client around them"},
      {"callback delivery: answer -> onAuthenticated",
       stage(&Marks::request_end, &Marks::delivered),
       "auto-calibration stash, debug entry, finish, HIDL"},
  };
  std::printf("stages, median (p90) over %d unlocks:\n", kUnlocks);
  for (const Stage& s : stages) {
    std::printf("  %-58s %6.2f ms (%6.2f)  %s\n", s.name, Percentile(s.ms, 0.5),
                Percentile(s.ms, 0.9), s.note);
  }
  std::printf("outside the unlock: client wake-up after onAuthenticated %.2f ms; clean-up after "
              "it (co-processor release, camera close) %.2f ms\n",
              Percentile(stage(&Marks::delivered, &Marks::woke), 0.5),
              Percentile(stage(&Marks::delivered, &Marks::close_end), 0.5));
  service.reset();
  device.reset();
  if (overhead_p99 > 10 * kOverheadTargetMs) return Fail("the attempt overhead is far off target");
  if (excess_median > 3 * kFramePeriodMs) return Fail("unlocks are far above the floor");
  return 0;
}
