#pragma once

// Scripted peers of the service for tests that need answers the real co-processor and camera
// do not give on demand: an engine whose every answer is scripted and recorded, and a camera
// that serves frame statuses from a script and can hold a capture until it is released or
// cancelled. The service under test is the real one, reached through IBiometricsFace.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "biometrics/face/auth_engine.h"
#include "biometrics/face/debug/debug_sink.h"
#include "biometrics/face/hardware/calibration_types.h"
#include "biometrics/face/hardware/nir_camera.h"

namespace android {
namespace biometrics {
namespace face {
namespace test {

// A latch a scripted peer can wait on: the test sees it reached, then lets it go.
class Gate {
 public:
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    reached_ = false;
    released_ = false;
  }
  // Blocks while armed until released; returns at once when not armed.
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!armed_) return;
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    armed_ = false;
  }
  bool WaitReached(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return reached_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool reached_ = false;
  bool released_ = false;
};

// What the scripted engine answers and what it was asked. Shared by the test and every engine
// the service makes, so it outlives user switches.
struct EngineScript {
  std::mutex mutex;
  std::condition_variable released;  // notified at every Release
  bool initialize_ok = true;
  bool begin_enrollment_ok = true;
  bool unenroll_ok = true;
  bool set_feature_ok = true;
  bool reset_lockout_ok = true;
  bool revoke_ok = true;
  std::optional<uint64_t> challenge = 1234;
  std::optional<bool> attention;  // what GetFeature answers; empty: error
  std::deque<AuthenticateResult> authenticate_results;  // empty: accepted with `token`
  std::deque<AddEnrollmentResult> enroll_results;       // empty: the next pose of `poses`
  std::optional<CompleteEnrollmentResult> complete_result;  // empty: success with profile 3
  std::vector<uint8_t> token = std::vector<uint8_t>(69, 0x5a);
  Gate authenticate_gate;
  Gate revoke_gate;
  Gate complete_gate;  // CompleteEnrollment, before it answers

  int engines_made = 0;
  int initialize_calls = 0;
  int release_calls = 0;
  int authenticate_calls = 0;
  int add_enrollment_calls = 0;
  int calibration_updates = 0;
  std::vector<int> unenrolled;
  std::vector<std::pair<int, bool>> set_features;  // profile, enabled
  std::vector<uint64_t> challenges_seen;           // operation ids handed to Authenticate
};

class ScriptedEngine : public AuthEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->engines_made;
  }

  std::future<bool> Initialize() override { return Initialize(true); }
  std::future<bool> Initialize(bool) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->initialize_calls;
    return Ready(script_->initialize_ok);
  }
  std::future<bool> Release() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->release_calls;
    script_->released.notify_all();
    return Ready(true);
  }
  GenerateChallengeResult GenerateChallenge() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->challenge.has_value() ? GenerateChallengeResult::FromChallenge(*script_->challenge)
                                          : GenerateChallengeResult::Error();
  }
  bool RevokeChallenge() override {
    script_->revoke_gate.Pass();
    std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->revoke_ok;
  }
  bool BeginEnrollment(const Hat&) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->begin_enrollment_ok;
  }
  AddEnrollmentResult AddEnrollment(NirFrame&, Debug*, const Hat&) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    const int n = script_->add_enrollment_calls++;
    if (!script_->enroll_results.empty()) {
      AddEnrollmentResult result = script_->enroll_results.front();
      script_->enroll_results.pop_front();
      return result;
    }
    // A face turning through the grid: centre first, then every bucket once.
    static constexpr float kPoses[][2] = {{0, 0},    {-10, 0},  {10, 0},   {0, 10},   {0, -10},
                                          {-10, 10}, {10, 10},  {-10, -10}, {10, -10}, {-20, 0},
                                          {20, 0},   {0, 20},   {0, -20},  {-20, 10}, {20, 10},
                                          {-20, -10}, {20, -10}, {-10, 20}, {10, 20},  {-10, -20},
                                          {10, -20}, {-20, 20}, {20, 20},  {-20, -20}, {20, -20}};
    const auto& pose = kPoses[n % 25];
    return AddEnrollmentResult::Success(static_cast<int16_t>(n), pose[0], pose[1], std::nullopt);
  }
  CompleteEnrollmentResult CompleteEnrollment(std::vector<int16_t>, const Hat&) override {
    script_->complete_gate.Pass();
    std::lock_guard<std::mutex> lock(script_->mutex);
    if (script_->complete_result.has_value()) return *script_->complete_result;
    return CompleteEnrollmentResult::Success(3, 1, 0x1122334455667788ull);
  }
  bool Unenroll(int8_t profile) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->unenrolled.push_back(profile);
    return script_->unenroll_ok;
  }
  AuthenticateResult Authenticate(int8_t, NirFrame&, int, std::chrono::milliseconds,
                                  uint64_t challenge, Debug*,
                                  std::shared_future<VerifyAuthorizationResult>&) override {
    script_->authenticate_gate.Pass();
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->authenticate_calls;
    script_->challenges_seen.push_back(challenge);
    if (!script_->authenticate_results.empty()) {
      AuthenticateResult result = script_->authenticate_results.front();
      script_->authenticate_results.pop_front();
      return result;
    }
    return AuthenticateResult::Accepted(hardware::hidl_vec<uint8_t>(script_->token),
                                        std::nullopt);
  }
  bool UpdateCalibration(const _calibration&, bool) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->calibration_updates;
    return true;
  }
  bool ResetLockout(int8_t, const Hat&) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->reset_lockout_ok;
  }
  bool EnableDebug() override { return true; }
  bool DisableDebug() override { return true; }
  // An entry with debug data naming the attempt of the handle.
  PelorinDebugEntry GetDebugInfo(nimbra::DebugHandle handle, bool) override {
    PelorinDebugEntry entry;
    entry.mutable_debug_data()->set_command("AUTHENTICATE");
    entry.mutable_debug_data()->set_session_number(static_cast<int32_t>(handle.session_number));
    entry.mutable_debug_data()->set_attempt_number(static_cast<int32_t>(handle.attempt_number));
    return entry;
  }
  bool SetFeature(int profile, Feature, bool enabled, const Hat&) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->set_features.emplace_back(profile, enabled);
    return script_->set_feature_ok;
  }
  GetFeatureResult GetFeature(int, Feature feature) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    if (feature != Feature::REQUIRE_ATTENTION || !script_->attention.has_value()) {
      return GetFeatureResult();
    }
    return GetFeatureResult::Success(*script_->attention);
  }
  std::shared_future<VerifyAuthorizationResult> AuthorizeAuthentication() override {
    std::promise<VerifyAuthorizationResult> promise;
    promise.set_value(VerifyAuthorizationResult());
    return promise.get_future().share();
  }

 private:
  static std::future<bool> Ready(bool value) {
    std::promise<bool> promise;
    promise.set_value(value);
    return promise.get_future();
  }

  std::shared_ptr<EngineScript> script_;
};

// Operations release the co-processor and close the camera at their scope exit, after the
// client heard the outcome: these wait until every start-up has had its release and every open
// its close.
inline bool WaitEngineReleased(EngineScript& script) {
  std::unique_lock<std::mutex> lock(script.mutex);
  return script.released.wait_for(lock, std::chrono::seconds(5), [&] {
    return script.release_calls == script.initialize_calls;
  });
}

// Frame statuses in script order, then successes; a capture may be held at the gate until the
// test releases it or the camera is cancelled.
struct CameraScript {
  std::mutex mutex;
  std::condition_variable cv;
  bool open_ok = true;
  bool open = false;
  bool cancelled = false;
  bool hold_captures = false;  // captures wait until released or cancelled
  int held = 0;                // captures waiting right now
  int releases = 0;            // held captures allowed through
  std::deque<NirFrame::FrameStatus> statuses;
  int opens = 0;
  int closes = 0;
  int captures = 0;
  std::vector<CameraFramerate> open_rates;
};

class ScriptedCamera : public NirCamera {
 public:
  explicit ScriptedCamera(std::shared_ptr<CameraScript> script) : script_(std::move(script)) {}

  bool Open(CameraFramerate framerate) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->opens;
    script_->open_rates.push_back(framerate);
    if (!script_->open_ok) return false;
    script_->open = true;
    script_->cancelled = false;
    framerate_ = framerate;
    return true;
  }
  bool Close() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->closes;
    script_->open = false;
    script_->cv.notify_all();
    return true;
  }
  void Cancel() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    if (!script_->open) return;
    script_->cancelled = true;
    script_->cv.notify_all();
  }
  NirFrame CaptureFrame(Debug*) override {
    std::unique_lock<std::mutex> lock(script_->mutex);
    ++script_->captures;
    if (!script_->open) return NirFrame::FromStatus(NirFrame::kFrameCamerasClosed);
    if (script_->hold_captures && !script_->cancelled) {
      ++script_->held;
      script_->cv.notify_all();
      script_->cv.wait(lock, [this] { return script_->cancelled || script_->releases > 0; });
      --script_->held;
      if (!script_->cancelled) --script_->releases;
    }
    if (script_->cancelled) return NirFrame::FromStatus(NirFrame::kFrameCancelled);
    if (!script_->statuses.empty()) {
      const NirFrame::FrameStatus status = script_->statuses.front();
      script_->statuses.pop_front();
      return NirFrame::FromStatus(status);
    }
    return NirFrame::FromStatus(NirFrame::kFrameSuccess);
  }
  bool UpdateFramerate(CameraFramerate framerate) override {
    framerate_ = framerate;
    return true;
  }
  CameraFramerate GetFramerate() override { return framerate_; }

 private:
  std::shared_ptr<CameraScript> script_;
  CameraFramerate framerate_ = CameraFramerate::k30Fps;
};

}  // namespace test
}  // namespace face
}  // namespace biometrics
}  // namespace android

namespace android {
namespace biometrics {
namespace face {
namespace test {

// Gives every user the sink that keeps nothing.
class NoopDebugSinkFactory : public DebugSinkFactory {
 public:
  std::unique_ptr<DebugSink> Create(const std::string&) override {
    return std::make_unique<NoopDebugSink>();
  }
};

inline bool WaitCameraClosed(CameraScript& script) {
  std::unique_lock<std::mutex> lock(script.mutex);
  return script.cv.wait_for(lock, std::chrono::seconds(5),
                            [&] { return script.closes == script.opens; });
}

}  // namespace test
}  // namespace face
}  // namespace biometrics
}  // namespace android
