#pragma once

#include <android/hardware/biometrics/face/1.0/IBiometricsFace.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/StrongPointer.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "biometrics/face/auth_engine.h"
#include "biometrics/face/debug/stats.h"
#include "biometrics/face/debug/debug_entry_buffer.h"
#include "biometrics/face/debug/debug_sink.h"
#include "biometrics/face/enroll/global_user_store.h"
#include "biometrics/face/enroll/manager.h"
#include "biometrics/face/hardware/autocal.h"
#include "biometrics/face/hardware/nir_camera.h"
#include "biometrics/face/thermal_manager.h"
#include "biometrics/face/thread/monitor.h"
#include "biometrics/face/thread/threadpool.h"
#include "coprocessor/deferer.h"

namespace android {
namespace biometrics {
namespace face {

using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;
using ::android::hardware::biometrics::face::V1_0::FaceError;
using ::android::hardware::biometrics::face::V1_0::Feature;
using ::android::hardware::biometrics::face::V1_0::IBiometricsFace;
using ::android::hardware::biometrics::face::V1_0::IBiometricsFaceClientCallback;
using ::android::hardware::biometrics::face::V1_0::OptionalBool;
using ::android::hardware::biometrics::face::V1_0::OptionalUint64;
using ::android::hardware::biometrics::face::V1_0::Status;

constexpr uint64_t kDeviceId = 42;
constexpr uint32_t kFaceId = 1;
constexpr std::chrono::milliseconds kSyncCallTimeout{1800};

// Makes the engine of a user that becomes active. The default makes a NimbraAuthEngine over the
// device's co-processor; the simulated device and tests hand in their own.
using AuthEngineFactory = std::function<std::unique_ptr<AuthEngine>()>;
// The steady clock of the service's own decisions (auto-calibration intervals, the time since the
// last failed unlock, the enrollment time-out); std::chrono::steady_clock when not given.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The face biometrics service. Interface methods run on the one binder thread; every operation
// body runs on `main_thread_`, one at a time, in posting order.
class BiometricsFace : public IBiometricsFace {
 public:
  BiometricsFace();
  BiometricsFace(std::unique_ptr<thread::SerialThreadPool> main_thread,
                 std::unique_ptr<thread::SerialThreadPool> lockout_thread,
                 std::unique_ptr<thread::SerialThreadPool> worker_thread,
                 std::unique_ptr<thread::TaskMonitor> task_monitor,
                 std::shared_ptr<GlobalUserStore> global_user_store,
                 std::unique_ptr<AutoCalibration> autocalibration,
                 std::unique_ptr<std::mt19937> rng_engine, std::unique_ptr<NirCamera> camera,
                 std::unique_ptr<DebugSinkFactory> debug_sink_factory,
                 const std::string& debug_path_override,
                 AuthEngineFactory engine_factory = nullptr, SteadyClock steady_clock = nullptr);

  Return<void> debug(const hidl_handle& handle, const hidl_vec<hidl_string>& options) override;
  ~BiometricsFace() override;

  Return<void> setCallback(const sp<IBiometricsFaceClientCallback>& clientCallback,
                           setCallback_cb _hidl_cb) override;
  Return<Status> setActiveUser(int32_t userId, const hidl_string& storePath) override;
  Return<void> generateChallenge(uint32_t challengeTimeoutSec,
                                 generateChallenge_cb _hidl_cb) override;
  Return<Status> enroll(const hidl_vec<uint8_t>& hat, uint32_t timeoutSec,
                        const hidl_vec<Feature>& disabledFeatures) override;
  Return<Status> revokeChallenge() override;
  Return<Status> setFeature(Feature feature, bool enabled, const hidl_vec<uint8_t>& hat,
                            uint32_t faceId) override;
  Return<void> getFeature(Feature feature, uint32_t faceId, getFeature_cb _hidl_cb) override;
  Return<void> getAuthenticatorId(getAuthenticatorId_cb _hidl_cb) override;
  Return<Status> cancel() override;
  Return<Status> enumerate() override;
  Return<Status> remove(uint32_t faceId) override;
  Return<Status> authenticate(uint64_t operationId) override;
  Return<Status> userActivity() override;
  Return<Status> resetLockout(const hidl_vec<uint8_t>& hat) override;

  void PostEnableDebugOnMainThread();
  void PostDisableDebugOnMainThread();
  void DisableDebug();
  std::string GetDebugPath(int user_id);
  bool RemoveLeakedProfile(int8_t profile_id);
  bool MaybeRunAutocal(const NirFrame* frame, int interval_seconds);
  void LockoutFor(std::chrono::duration<uint64_t> duration);
  void LockoutPermanently(std::chrono::duration<uint64_t> duration);

 private:
  struct SetActiveUserCall;

  // Operation bodies (main pool).
  void SetCallbackBody(sp<IBiometricsFaceClientCallback> callback);
  void SetActiveUserBody(int32_t user_id, const std::string& store_path,
                         thread::TaskMonitor::Ticket ticket,
                         const std::shared_ptr<SetActiveUserCall>& call);
  void CancelBody(thread::TaskMonitor::Ticket ticket);
  void AuthenticateBody(thread::TaskMonitor::Task task, uint64_t operation_id);
  void EnrollBody(thread::TaskMonitor::Task task, EnrollmentStatsReport report,
                  hidl_vec<uint8_t> hat, uint32_t timeout_sec, bool require_attention,
                  bool require_diversity);
  void GenerateChallengeBody(thread::TaskMonitor::Ticket ticket,
                             std::promise<GenerateChallengeResult> promise);
  void RevokeChallengeBody(std::promise<bool> promise);
  void SetFeatureBody(std::promise<bool> promise, Feature feature, bool enabled,
                      hidl_vec<uint8_t> hat);
  void GetFeatureBody(std::promise<GetFeatureResult> promise, Feature feature);
  void EnumerateBody(thread::TaskMonitor::Task task);
  void RemoveBody(thread::TaskMonitor::Task task, uint32_t face_id);
  void ResetLockoutBody(hidl_vec<uint8_t> hat);
  void LockoutTimerBody(std::chrono::steady_clock::time_point deadline, uint64_t generation);
  void LockoutExpiryBody(uint64_t generation);

  // Debug consent step of a user that just became active, inside the switch's body.
  void ApplyDebugConsentOnMainThread(const std::shared_ptr<UserManager>& user_manager);
  // Starts the co-processor and registers its release; false (logged) when there is no engine
  // or the start-up failed.
  bool BracketEngine(util::Deferer* deferer, bool gaze_detection);
  // Stores a copy of a debug entry on the worker pool.
  void PostDebugEntry(const PelorinDebugEntry& entry, bool is_enrollment);
  // Clears any lockout and wakes the timer; the caller reports onLockoutChanged(0).
  void ClearLockout();

  std::chrono::steady_clock::time_point Now() const;
  std::shared_ptr<UserManager> GetUserManager() const;
  sp<IBiometricsFaceClientCallback> GetCallback();
  void SendLockoutChanged(uint64_t duration_ms);
  void SendAcquired(int user_id, FaceAcquiredInfo info, int32_t vendor_code);
  void SendEnrollResult(int user_id, uint32_t remaining);
  void SendCanceled(int user_id);
  // Acknowledges the cancellation a call made (`ticket`) and sends the CANCELED that an
  // operation it ended without a word still owes its client.
  void AcknowledgeCancellation(thread::TaskMonitor::Ticket ticket);

  std::unique_ptr<thread::SerialThreadPool> main_thread_;
  std::unique_ptr<thread::SerialThreadPool> lockout_thread_;
  std::unique_ptr<thread::SerialThreadPool> worker_thread_;
  std::unique_ptr<thread::TaskMonitor> task_monitor_;
  std::shared_ptr<GlobalUserStore> global_user_store_;
  std::shared_ptr<UserManager> user_manager_;
  std::mutex lockout_mutex_;
  std::condition_variable lockout_cv_;
  bool locked_out_ = false;
  // Every lockout and every clearing starts a new generation; a timer or an expiry acts only
  // while its own generation is current, so a stale timer cannot end a newer lockout.
  uint64_t lockout_generation_ = 0;
  // Set by the destructor: no lockout timer or expiry is posted any more.
  bool shutting_down_ = false;
  std::mutex callback_mutex_;
  sp<IBiometricsFaceClientCallback> callback_;
  std::unique_ptr<AuthEngine> engine_;
  std::unique_ptr<AutoCalibration> autocalibration_;
  std::unique_ptr<std::mt19937> rng_engine_;
  std::unique_ptr<NirCamera> camera_;
  std::unique_ptr<DebugSinkFactory> debug_sink_factory_;
  std::unique_ptr<DebugSink> debug_sink_;
  std::string debug_path_override_;
  bool run_autocal_ = false;
  std::chrono::steady_clock::time_point last_autocal_time_;
  DebugEntryBuffer debug_entry_buffer_;
  std::chrono::steady_clock::time_point last_failure_time_;
  int32_t unlock_sequence_ = 0;
  ThermalManager thermal_manager_;
  AuthEngineFactory engine_factory_;
  SteadyClock steady_clock_;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
