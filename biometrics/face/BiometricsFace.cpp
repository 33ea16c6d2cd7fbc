// Serves a face-recognition HAL: binder threads call the interface methods, which check arguments,
// post a matching body to the main pool and either wait a bounded time for its answer or return
// while results arrive through the client callback. The bodies share one engine, one camera and
// the current user's state, and rely on the main pool running them one after another. A lockout
// pool waits out temporary lockouts, and a worker pool stores debug entries. A client needs
// setCallback to hear results and setActiveUser before anything that uses the engine, because the
// engine is created by the user switch.
#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/BiometricsFace.h"

#include <android-base/logging.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "biometrics/face/activity_manager.h"
#include "biometrics/face/camera_factory.h"
#include "biometrics/face/debug_command.h"
#include "biometrics/face/debug/debug.h"
#include "biometrics/face/debug/dump_writers.h"
#include "biometrics/face/debug/stats.h"
#include "biometrics/face/enrollment_manager.h"
#include "biometrics/face/hardware/logical_camera.h"
#include "biometrics/face/nimbra_auth_engine.h"
#include "biometrics/face/util/system_props.h"

namespace android {
namespace biometrics {
namespace face {

namespace {

using std::chrono::steady_clock;
using Task = thread::TaskMonitor::Task;

// The delivery status of a client callback is read and dropped: a client that has gone away
// changes nothing in the service.
template <typename R>
void IgnoreDelivery(R&& result) {
  (void)result.isOk();
}

// Waits for a synchronous method's body; false when it did not answer in time.
template <typename T>
bool AwaitBody(std::future<T>& future) {
  // The futures passed in come from promises that a main-pool body fulfils. After a timeout the
  // caller just drops its future: the shared state lives on with the promise, so a late set_value
  // does no harm and its result is discarded.
  return future.wait_for(kSyncCallTimeout) == std::future_status::ready;
}

// Lockout timers never wait longer than this; a co-processor duration beyond it is a lockout
// nobody will see expire anyway, and the clamp keeps the deadline arithmetic from overflowing.
constexpr uint64_t kMaxLockoutSeconds = 100ull * 365 * 24 * 3600;

// Gives the wall-clock time at which a lockout ends, for the log line in LockoutFor. It holds the
// time of day without a date, so a 36-hour lockout reads like one that ends within the day. The
// text is empty when the local time cannot be worked out.
std::string LocalTimeAfter(uint64_t seconds) {
  const std::time_t until =
      std::time(nullptr) + static_cast<std::time_t>(std::min(seconds, kMaxLockoutSeconds));
  std::tm local{};
  char text[16] = "";
  // "%T" yields eight characters such as "14:05:09" plus the terminator, which fits the 16-byte
  // buffer.
  if (localtime_r(&until, &local) != nullptr) std::strftime(text, sizeof(text), "%T", &local);
  return text;
}

}  // namespace

// One setActiveUser call shared by the waiting binder thread and the posted body. The caller
// either gets the body's answer, or gives up before the body began (the body then changes
// nothing), or gives up while it runs (the body then completes the switch itself, consent step
// included), so a late body never leaves a half-switched user.
struct BiometricsFace::SetActiveUserCall {
  // Guards abandoned and the decision to fulfil the promise. Both sides take it, so "the caller
  // gave up" and "the body answered" can never both happen for one call.
  std::mutex mutex;
  std::promise<Status> promise;
  // Set once by the binder thread when its wait runs out. The body reads it twice: before it
  // changes anything, and again before it answers.
  bool abandoned = false;
};

// The camera kind is picked here, once, from system properties. Nothing replaces camera_ later, so
// a property change takes effect only with a new service object.
BiometricsFace::BiometricsFace()
    : BiometricsFace(std::make_unique<thread::SerialThreadPool>(),
                     std::make_unique<thread::SerialThreadPool>(),
                     std::make_unique<thread::SerialThreadPool>(),
                     std::make_unique<thread::TaskMonitor>(),
                     std::make_shared<GlobalUserStore>(kGlobalUserStoreDir),
                     std::make_unique<AutoCalibration>(), std::make_unique<std::mt19937>(),
                     PropertyBasedCameraFactory<LogicalCamera>(
                         SystemProps::GetInstance()->ShouldUseFakeCamera(),
                         SystemProps::GetInstance()->GetFakeCameraPath())
                         .Create(),
                     std::make_unique<DirectoryDebugSinkFactory>(), "") {}

// Takes its collaborators from outside, so each can be substituted. The pointers must not be null,
// or the checks below abort the process. The two callables may be empty: an empty engine factory
// gets a default, and an empty clock makes Now() read the real steady clock. No engine exists yet
// when this returns.
BiometricsFace::BiometricsFace(std::unique_ptr<thread::SerialThreadPool> main_thread,
                               std::unique_ptr<thread::SerialThreadPool> lockout_thread,
                               std::unique_ptr<thread::SerialThreadPool> worker_thread,
                               std::unique_ptr<thread::TaskMonitor> task_monitor,
                               std::shared_ptr<GlobalUserStore> global_user_store,
                               std::unique_ptr<AutoCalibration> autocalibration,
                               std::unique_ptr<std::mt19937> rng_engine,
                               std::unique_ptr<NirCamera> camera,
                               std::unique_ptr<DebugSinkFactory> debug_sink_factory,
                               const std::string& debug_path_override,
                               AuthEngineFactory engine_factory, SteadyClock steady_clock)
    : main_thread_(std::move(main_thread)),
      lockout_thread_(std::move(lockout_thread)),
      worker_thread_(std::move(worker_thread)),
      task_monitor_(std::move(task_monitor)),
      global_user_store_(std::move(global_user_store)),
      autocalibration_(std::move(autocalibration)),
      rng_engine_(std::move(rng_engine)),
      camera_(std::move(camera)),
      debug_sink_factory_(std::move(debug_sink_factory)),
      debug_path_override_(debug_path_override),
      thermal_manager_(::android::hardware::thermal::V2_0::TemperatureType::SKIN),
      engine_factory_(std::move(engine_factory)),
      steady_clock_(std::move(steady_clock)) {
  // These run before the first dereference, since the rest of the class uses the pointers without
  // testing them again.
  CHECK(main_thread_.get());
  CHECK(lockout_thread_.get());
  CHECK(worker_thread_.get());
  CHECK(task_monitor_.get());
  CHECK(global_user_store_.get());
  CHECK(autocalibration_.get());
  CHECK(rng_engine_.get());
  CHECK(camera_.get());
  CHECK(debug_sink_factory_.get());
  // A factory is kept rather than one engine because SetActiveUserBody builds a fresh engine at
  // every user switch.
  if (!engine_factory_) {
    engine_factory_ = [] { return std::unique_ptr<AuthEngine>(new NimbraAuthEngine()); };
  }

  main_thread_->StartWorkers(true);
  lockout_thread_->StartWorkers(false);
  worker_thread_->StartWorkers(false);

  std::random_device seed_source("/dev/urandom");
  rng_engine_->seed(seed_source());

  // Keeps debug_sink_ non-null until SetActiveUserBody installs the sink of a real user.
  debug_sink_ = std::make_unique<NoopDebugSink>();

  LOG(INFO) << "BiometricsFace::BiometricsFace(): Initializing calibration";
  // The factory calibration loaded here is handed to each engine that a user switch creates. A
  // failed load does not stop the service: SetActiveUserBody tests for it, logs it and goes on
  // without.
  autocalibration_->LoadFactoryCalibration();
  autocalibration_->LoadTrustZoneApp();
  autocalibration_->LoadCandrel();
  LOG(INFO) << "BiometricsFace::BiometricsFace(): Calibration initialized";

  // Read once. The authenticate, enroll and reset bodies look at this copy, so a later property
  // change does not reach a running service.
  run_autocal_ = SystemProps::GetInstance()->ShouldRunAutocal();
  locked_out_ = false;
}

BiometricsFace::~BiometricsFace() {
  // Bodies still queued or running use the engine, the camera, the lockout state and the
  // debug store: end the active operation and any lockout wait first, then let every pool run
  // dry while all of that still exists. The pools post to each other, so no new lockout timer
  // or expiry is posted from here on.
  {
    // The cleared flag and the new generation both end the loop of a waiting timer. shutting_down_
    // then keeps LockoutTimerBody from posting an expiry and LockoutFor from scheduling another
    // timer.
    std::lock_guard<std::mutex> lock(lockout_mutex_);
    shutting_down_ = true;
    locked_out_ = false;
    ++lockout_generation_;
  }
  lockout_cv_.notify_all();
  task_monitor_->Cancel();
  // The order matters. Main-pool bodies post to the other two pools, so those must still exist
  // while the main pool runs dry. reset() also nulls the pointer before it destroys the pool, so a
  // timer that posted an expiry from here on would go through a null pointer; the shutting_down_
  // test prevents that.
  main_thread_.reset();
  lockout_thread_.reset();
  worker_thread_.reset();
}

// ---------------------------------------------------------------------------------------------
// Helpers

steady_clock::time_point BiometricsFace::Now() const {
  // Used for the autocalibration intervals, the enrollment time limit and the time of the last
  // failure. Lockout deadlines and the selection time read steady_clock directly, so an injected
  // clock does not move them.
  return steady_clock_ ? steady_clock_() : steady_clock::now();
}

// Pairs with the atomic_store in SetActiveUserBody, because binder threads read the pointer while
// the main pool replaces it. The returned copy keeps that user's object alive across a switch. It
// is null until the first switch, so callers have to test it.
std::shared_ptr<UserManager> BiometricsFace::GetUserManager() const {
  return std::atomic_load(&user_manager_);
}

// Hands out a counted copy so the callback is invoked without the mutex held. A slow client then
// does not block setCallback, and a client that calls back into the service cannot deadlock on
// this lock.
sp<IBiometricsFaceClientCallback> BiometricsFace::GetCallback() {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  return callback_;
}

// A duration of zero is what a reset, an expired timer and a user switch send to say that no
// lockout is in force.
void BiometricsFace::SendLockoutChanged(uint64_t duration_ms) {
  sp<IBiometricsFaceClientCallback> callback = GetCallback();
  if (callback != nullptr) IgnoreDelivery(callback->onLockoutChanged(duration_ms));
}

void BiometricsFace::SendAcquired(int user_id, FaceAcquiredInfo info, int32_t vendor_code) {
  sp<IBiometricsFaceClientCallback> callback = GetCallback();
  if (callback != nullptr) IgnoreDelivery(callback->onAcquired(kDeviceId, user_id, info, vendor_code));
}

// Callers pass -1 as the user when no user has been set yet.
void BiometricsFace::SendCanceled(int user_id) {
  sp<IBiometricsFaceClientCallback> callback = GetCallback();
  if (callback != nullptr) {
    IgnoreDelivery(callback->onError(kDeviceId, user_id, FaceError::CANCELED, 0));
  }
}

// Runs on the main pool, for calls that cancel an operation as a side effect. CANCELED goes out
// only when AwaitCancellation returns true, whereas CancelBody sends it in either case.
void BiometricsFace::AcknowledgeCancellation(thread::TaskMonitor::Ticket ticket) {
  // The operation this call cancelled ran before this body on the same pool. When it ended
  // without a word, the client still waits for its end: it hears CANCELED, as after cancel().
  if (task_monitor_->AwaitCancellation(ticket, kSyncCallTimeout)) {
    std::shared_ptr<UserManager> user_manager = GetUserManager();
    SendCanceled(user_manager != nullptr ? user_manager->user_id() : -1);
  }
}

// The enroll loop calls this with counts of one or more only. The end of an enrollment is reported
// through Task::FinishEnroll instead.
void BiometricsFace::SendEnrollResult(int user_id, uint32_t remaining) {
  sp<IBiometricsFaceClientCallback> callback = GetCallback();
  if (callback != nullptr) {
    IgnoreDelivery(callback->onEnrollResult(kDeviceId, kFaceId, user_id, remaining));
  }
}

// Raising the generation makes both a waiting timer and an expiry already queued on the main pool
// stale, so neither can report the end of a lockout that was cleared here. The wake-up lets the
// timer leave the lockout pool at once instead of sleeping to its deadline.
void BiometricsFace::ClearLockout() {
  {
    std::lock_guard<std::mutex> lock(lockout_mutex_);
    locked_out_ = false;
    ++lockout_generation_;
  }
  lockout_cv_.notify_all();
}

// Starts the engine for one body and ties its release to the caller's deferer, so the engine stays
// usable until the caller's scope ends. Call it on the main pool, where engine_ is replaced. When
// it returns false the caller must not use the engine, but still has to answer its client.
bool BiometricsFace::BracketEngine(util::Deferer* deferer, bool gaze_detection) {
  if (engine_ == nullptr) {
    LOG(ERROR) << "No active user: the co-processor is not started";
    return false;
  }
  std::future<bool> startup =
      gaze_detection ? engine_->Initialize() : engine_->Initialize(false);
  // Registered before the result is known, so a start-up that fails is followed by a release too.
  deferer->Defer([this] { (void)engine_->Release(); });
  if (!startup.get()) {
    LOG(ERROR) << "Unable to initialize Nimbra";
    return false;
  }
  return true;
}

// Called from the authenticate and enroll loops after debug_entry_buffer_ has been told which kind
// of operation began. The entry is copied because the caller's object is gone by the time the
// worker pool runs.
void BiometricsFace::PostDebugEntry(const PelorinDebugEntry& entry, bool is_enrollment) {
  // The ticket ties the entry to this moment's user, consent and enrollment (a user switch or a
  // clear that follows drops it instead of receiving it), without holding this thread back.
  DebugEntryBuffer::Ticket ticket = debug_entry_buffer_.TakeTicket();
  worker_thread_->ScheduleMoveOnly(
      new auto([this, copy = entry, is_enrollment, ticket = std::move(ticket)]() mutable {
        debug_entry_buffer_.Add(std::move(copy), is_enrollment, ticket);
      }));
}

// User 10 gets "/data/vendor_ce/10/facedata". An override replaces the path for every user, so
// separate users then share one directory.
std::string BiometricsFace::GetDebugPath(int user_id) {
  if (!debug_path_override_.empty()) {
    LOG(INFO) << "Override debug path for testing: " << debug_path_override_;
    return debug_path_override_;
  }
  return "/data/vendor_ce/" + std::to_string(user_id) + "/facedata";
}

// Passed to CleanupLeakedUsers by EnrollBody, which calls it once the engine has started. The
// result tells the store whether the profile was really freed.
bool BiometricsFace::RemoveLeakedProfile(int8_t profile_id) {
  if (engine_ == nullptr || !engine_->Unenroll(profile_id)) {
    LOG(ERROR) << "Could not cleanup leaked profile: " << static_cast<int>(profile_id);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Debug switches

void BiometricsFace::PostEnableDebugOnMainThread() {
  std::promise<bool> promise;
  std::future<bool> enabled = promise.get_future();
  main_thread_->ScheduleMoveOnly(new auto([this, promise = std::move(promise)]() mutable {
    promise.set_value(engine_ != nullptr && engine_->EnableDebug());
  }));
  std::shared_ptr<UserManager> user_manager = GetUserManager();
  if (user_manager != nullptr) user_manager->SetConsentedToDebug(true);
  if (!AwaitBody(enabled)) {
    LOG(ERROR) << "BiometricsFace::EnableDebug: Timeout";
  } else if (enabled.get()) {
    LOG(INFO) << "BiometricsFace::EnableDebug successful.";
  } else {
    LOG(ERROR) << "BiometricsFace::EnableDebug failed.";
  }
}

// DisableDebug touches the engine, so it has to run on the main pool. After a timeout the body
// stays queued: debug is still switched off once the running operation ends, although the log has
// already reported a timeout.
void BiometricsFace::PostDisableDebugOnMainThread() {
  std::promise<void> promise;
  std::future<void> done = promise.get_future();
  main_thread_->ScheduleMoveOnly(new auto([this, promise = std::move(promise)]() mutable {
    DisableDebug();
    promise.set_value();
  }));
  if (!AwaitBody(done)) {
    LOG(ERROR) << "BiometricsFace::DisableDebug: Timeout";
    return;
  }
  LOG(INFO) << "BiometricsFace::DisableDebug successful.";
}

// Needs the main pool. Consent is withdrawn first, so a debug() call on a binder thread is refused
// content while the engine and the buffer are still being cleaned up.
void BiometricsFace::DisableDebug() {
  std::shared_ptr<UserManager> user_manager = GetUserManager();
  if (user_manager != nullptr) user_manager->SetConsentedToDebug(false);
  if (engine_ != nullptr) (void)engine_->DisableDebug();
  debug_entry_buffer_.Clear();
}

// Brings the engine that a user switch has just created in line with the consent stored for that
// user. Without consent it also clears the buffer, so entries of the previous user do not stay
// behind.
void BiometricsFace::ApplyDebugConsentOnMainThread(
    const std::shared_ptr<UserManager>& user_manager) {
  if (user_manager->IsConsentedToDebug()) {
    if (engine_ != nullptr && engine_->EnableDebug()) {
      LOG(INFO) << "BiometricsFace::EnableDebug successful.";
    } else {
      LOG(ERROR) << "BiometricsFace::EnableDebug failed.";
    }
  } else {
    DisableDebug();
    LOG(INFO) << "BiometricsFace::DisableDebug successful.";
  }
}

// ---------------------------------------------------------------------------------------------
// Interface methods (binder thread)

Return<void> BiometricsFace::setCallback(const sp<IBiometricsFaceClientCallback>& clientCallback,
                                         setCallback_cb _hidl_cb) {
  LOG(INFO) << "Setting callback";
  // Stored before the answer: an operation that the client starts as soon as it has the answer
  // must find its callback.
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback_ = clientCallback;
  }
  LOG(INFO) << "Set callback";
  _hidl_cb(OptionalUint64{Status::OK, kDeviceId});
  return ::android::hardware::Void();
}

Return<Status> BiometricsFace::setActiveUser(int32_t userId, const hidl_string& storePath) {
  const std::string store_path = storePath;
  // Checked before anything is cancelled, so a bad request leaves the running operation alone. The
  // store directory must be readable, writable and searchable for this process.
  if (userId < 0 || access(store_path.c_str(), R_OK | W_OK | X_OK) != 0) {
    LOG(ERROR) << "BiometricsFace::setActiveUser(): Invalid user " << userId << " or store path "
               << store_path;
    return Status::ILLEGAL_ARGUMENT;
  }
  std::shared_ptr<UserManager> current = GetUserManager();
  // Setting the same user again succeeds without cancelling the active operation or rebuilding the
  // engine. Clients may therefore repeat the call freely.
  if (current != nullptr && current->user_id() == userId) {
    LOG(INFO) << "BiometricsFace::setActiveUser(): Completed";
    return Status::OK;
  }

  LOG(INFO) << "BiometricsFace::setActiveUser(): Cancelling active task";
  // The cancelled body runs before the switch on the main pool; the switch acknowledges it
  // there, so the binder thread waits for one bounded answer only.
  const thread::TaskMonitor::Ticket ticket = task_monitor_->Cancel();

  LOG(INFO) << "Operation scheduled: setActiveUser " << userId;
  auto call = std::make_shared<SetActiveUserCall>();
  std::future<Status> answer = call->promise.get_future();
  main_thread_->Schedule([this, userId, store_path, ticket, call]() {
    SetActiveUserBody(userId, store_path, ticket, call);
  });

  // The body may answer between the end of the wait and the moment the lock is taken, so the
  // future is polled once more under the mutex. If the answer is there it is used. If not,
  // abandoned is set under that same lock, and the body will not fulfil the promise afterwards.
  bool delivered = AwaitBody(answer);
  if (!delivered) {
    std::lock_guard<std::mutex> lock(call->mutex);
    delivered = answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!delivered) call->abandoned = true;
  }
  if (!delivered) {
    LOG(ERROR) << "BiometricsFace::setActiveUser(): Timeout updating active user";
    return Status::INTERNAL_ERROR;
  }
  // Does not block, because delivered is true only when the future was found ready.
  const Status status = answer.get();
  if (status != Status::OK) return status;
  LOG(INFO) << "BiometricsFace::setActiveUser(): Completed";
  return Status::OK;
}

// Cancels the active operation first, so the body gets its turn on the main pool soon enough to
// answer within the wait. The requested challenge timeout is ignored. The client gets
// INTERNAL_ERROR with a zero challenge both on a timeout and when the engine fails.
Return<void> BiometricsFace::generateChallenge(uint32_t /*challengeTimeoutSec*/,
                                               generateChallenge_cb _hidl_cb) {
  const thread::TaskMonitor::Ticket ticket = task_monitor_->Cancel();
  LOG(INFO) << "Operation scheduled: generateChallenge";
  std::promise<GenerateChallengeResult> promise;
  std::future<GenerateChallengeResult> answer = promise.get_future();
  main_thread_->ScheduleMoveOnly(new auto([this, ticket, promise = std::move(promise)]() mutable {
    GenerateChallengeBody(ticket, std::move(promise));
  }));
  OptionalUint64 result{Status::INTERNAL_ERROR, 0};
  if (!AwaitBody(answer)) {
    LOG(ERROR) << "generateChallenge: Timeout waiting for challenge value";
  } else {
    const GenerateChallengeResult challenge = answer.get();
    if (challenge.IsOk()) result = OptionalUint64{Status::OK, challenge.Challenge()};
    LOG(INFO) << "Operation finished: generateChallenge";
  }
  _hidl_cb(result);
  return ::android::hardware::Void();
}

// OK means only that the enrollment was queued; its progress and outcome arrive through the
// callback. Attention and diversity are required unless listed: a list holding just
// REQUIRE_DIVERSITY leaves require_attention true and require_diversity false.
Return<Status> BiometricsFace::enroll(const hidl_vec<uint8_t>& hat, uint32_t timeoutSec,
                                      const hidl_vec<Feature>& disabledFeatures) {
  EnrollmentStatsReport report = Stats::StartEnrollmentReport();
  // The argument belongs to the binder call and ends with it, while the body runs later. The body
  // therefore needs a copy of the token.
  hidl_vec<uint8_t> token = hat;
  bool require_attention = true;
  bool require_diversity = true;
  for (Feature feature : disabledFeatures) {
    if (feature == Feature::REQUIRE_ATTENTION) require_attention = false;
    if (feature == Feature::REQUIRE_DIVERSITY) require_diversity = false;
  }
  Task task = task_monitor_->Start("enroll", GetCallback().get());
  if (!task.IsValid()) return Status::INTERNAL_ERROR;
  main_thread_->ScheduleMoveOnly(new auto(
      [this, task = std::move(task), report = std::move(report), token = std::move(token),
       timeoutSec, require_attention, require_diversity]() mutable {
        EnrollBody(std::move(task), std::move(report), std::move(token), timeoutSec,
                   require_attention, require_diversity);
      }));
  return Status::OK;
}

// Unlike generateChallenge, this does not cancel the active operation, so its body waits behind
// whatever is running. INTERNAL_ERROR after a timeout does not mean the challenge survived: the
// queued body still revokes it later.
Return<Status> BiometricsFace::revokeChallenge() {
  LOG(INFO) << "Operation scheduled: revokeChallenge";
  std::promise<bool> promise;
  std::future<bool> answer = promise.get_future();
  main_thread_->ScheduleMoveOnly(new auto([this, promise = std::move(promise)]() mutable {
    RevokeChallengeBody(std::move(promise));
  }));
  if (!AwaitBody(answer)) {
    LOG(ERROR) << "revokeChallenge: Timeout waiting for challenge to revoke";
    return Status::INTERNAL_ERROR;
  }
  if (!answer.get()) {
    LOG(INFO) << "Operation failed: revokeChallenge";
    return Status::INTERNAL_ERROR;
  }
  LOG(INFO) << "Operation finished: revokeChallenge";
  return Status::OK;
}

Return<Status> BiometricsFace::setFeature(Feature feature, bool enabled,
                                          const hidl_vec<uint8_t>& hat, uint32_t faceId) {
  // The face id and the enrollment are checked on the binder thread, so these refusals come back
  // at once, without waiting behind an operation on the main pool.
  if (faceId != kFaceId) return Status::ILLEGAL_ARGUMENT;
  std::shared_ptr<UserManager> user_manager = GetUserManager();
  if (user_manager == nullptr || !user_manager->IsEnrolled()) return Status::NOT_ENROLLED;
  LOG(INFO) << "Operation scheduled: setFeature";
  std::promise<bool> promise;
  std::future<bool> answer = promise.get_future();
  main_thread_->ScheduleMoveOnly(
      new auto([this, promise = std::move(promise), feature, enabled, token = hat]() mutable {
        SetFeatureBody(std::move(promise), feature, enabled, std::move(token));
      }));
  if (!AwaitBody(answer)) {
    LOG(ERROR) << "setFeature: Timeout";
    return Status::INTERNAL_ERROR;
  }
  if (!answer.get()) {
    LOG(ERROR) << "Operation failed: setFeature";
    return Status::INTERNAL_ERROR;
  }
  LOG(INFO) << "Operation finished: setFeature";
  return Status::OK;
}

// HIDL expects the result callback to run exactly once per call. The two early refusals therefore
// return right after it, and the other outcomes share the single call at the end.
Return<void> BiometricsFace::getFeature(Feature feature, uint32_t faceId, getFeature_cb _hidl_cb) {
  if (faceId != kFaceId) {
    _hidl_cb(OptionalBool{Status::ILLEGAL_ARGUMENT, false});
    return ::android::hardware::Void();
  }
  std::shared_ptr<UserManager> user_manager = GetUserManager();
  if (user_manager == nullptr || !user_manager->IsEnrolled()) {
    _hidl_cb(OptionalBool{Status::NOT_ENROLLED, false});
    return ::android::hardware::Void();
  }
  LOG(INFO) << "Operation scheduled: getFeature";
  std::promise<GetFeatureResult> promise;
  std::future<GetFeatureResult> answer = promise.get_future();
  main_thread_->ScheduleMoveOnly(new auto([this, promise = std::move(promise), feature]() mutable {
    GetFeatureBody(std::move(promise), feature);
  }));
  OptionalBool result{Status::INTERNAL_ERROR, false};
  if (!AwaitBody(answer)) {
    LOG(ERROR) << "getFeature: Timeout";
  } else {
    const GetFeatureResult state = answer.get();
    if (state.IsOk()) {
      result = OptionalBool{Status::OK, state.IsEnabled()};
      LOG(INFO) << "Operation finished: getFeature";
    } else {
      LOG(ERROR) << "Operation failed: getFeature";
    }
  }
  _hidl_cb(result);
  return ::android::hardware::Void();
}

// Answered from the user's stored state without the main pool, so it does not wait for a running
// operation. The id is 0 when no user is set.
Return<void> BiometricsFace::getAuthenticatorId(getAuthenticatorId_cb _hidl_cb) {
  std::shared_ptr<UserManager> user_manager = GetUserManager();
  _hidl_cb(OptionalUint64{Status::OK,
                          user_manager != nullptr ? user_manager->authenticator_id() : 0});
  return ::android::hardware::Void();
}

Return<Status> BiometricsFace::cancel() {
  LOG(INFO) << "Canceling last operation";
  // Signals the active operation right here on the binder thread, where the camera's cancel hook
  // can break off a capture. CancelBody is queued behind that operation, so its CANCELED callback
  // cannot come before the operation's body has returned.
  const thread::TaskMonitor::Ticket ticket = task_monitor_->Cancel();
  main_thread_->Schedule([this, ticket]() { CancelBody(ticket); });
  return Status::OK;
}

Return<Status> BiometricsFace::enumerate() {
  Task task = task_monitor_->Start("enumerate", GetCallback().get());
  if (!task.IsValid()) return Status::INTERNAL_ERROR;
  main_thread_->ScheduleMoveOnly(new auto(
      [this, task = std::move(task)]() mutable { EnumerateBody(std::move(task)); }));
  return Status::OK;
}

Return<Status> BiometricsFace::remove(uint32_t faceId) {
  Task task = task_monitor_->Start("remove", GetCallback().get());
  if (!task.IsValid()) return Status::INTERNAL_ERROR;
  main_thread_->ScheduleMoveOnly(new auto([this, task = std::move(task), faceId]() mutable {
    RemoveBody(std::move(task), faceId);
  }));
  return Status::OK;
}

// The task is registered before the body is queued, so a cancel() that arrives while the body
// still waits is seen by its first VerifyCancelled, before the engine or camera is started. Apart
// from an invalid task, the outcome reaches the client through the callback only.
Return<Status> BiometricsFace::authenticate(uint64_t operationId) {
  Task task = task_monitor_->Start("authenticate(" + std::to_string(operationId) + ")",
                                   GetCallback().get());
  if (!task.IsValid()) return Status::INTERNAL_ERROR;
  main_thread_->ScheduleMoveOnly(new auto([this, task = std::move(task), operationId]() mutable {
    AuthenticateBody(std::move(task), operationId);
  }));
  return Status::OK;
}

Return<Status> BiometricsFace::userActivity() { return Status::OK; }

// Does not cancel the active operation and always returns OK. A refused token is only logged; the
// client recognises success by the onLockoutChanged(0) that ResetLockoutBody sends.
Return<Status> BiometricsFace::resetLockout(const hidl_vec<uint8_t>& hat) {
  hidl_vec<uint8_t> token = hat;
  LOG(INFO) << "Operation scheduled: resetLockout";
  main_thread_->ScheduleMoveOnly(new auto([this, token = std::move(token)]() mutable {
    ResetLockoutBody(std::move(token));
  }));
  return Status::OK;
}

Return<void> BiometricsFace::debug(const hidl_handle& handle,
                                   const hidl_vec<hidl_string>& options) {
  if (SystemProps::GetInstance()->IsUserBuild()) {
    LOG(ERROR) << "Debug dumps are disabled on user builds.";
    return ::android::hardware::Void();
  }
  LOG(INFO) << "Debug: dump initiated";
  const DebugCommand command = ParseDebugOptions(options);

  const native_handle_t* native = handle.getNativeHandle();
  if (native == nullptr) {
    LOG(ERROR) << "Debug: invalid hidl_handle";
    return ::android::hardware::Void();
  }
  std::shared_ptr<UserManager> user_manager = GetUserManager();
  if (user_manager == nullptr) {
    LOG(ERROR) << "Debug: Invoked without an active user set.";
    return ::android::hardware::Void();
  }
  // Tested before enable, so a command that carries both switches debug off.
  if (command.disable) {
    PostDisableDebugOnMainThread();
    return ::android::hardware::Void();
  }
  if (command.enable) {
    PostEnableDebugOnMainThread();
    return ::android::hardware::Void();
  }

  const DebugDescriptors descriptors = SelectDebugDescriptors(*native);
  if (!descriptors.valid) return ::android::hardware::Void();
  // Consent is recorded by the enable command and withdrawn by the disable command or by removing
  // the face. A request whose descriptors need consent is refused in between.
  if (descriptors.needs_consent && !user_manager->IsConsentedToDebug()) {
    LOG(ERROR) << "Debug: Content can only be requested with user consent.";
    return ::android::hardware::Void();
  }
  DumpDebugEntries(&debug_entry_buffer_, command.dump, descriptors.text_fd,
                   descriptors.binary_fd);
  return ::android::hardware::Void();
}

// ---------------------------------------------------------------------------------------------
// Bodies of the method layer (main pool)

void BiometricsFace::SetActiveUserBody(int32_t user_id, const std::string& store_path,
                                       thread::TaskMonitor::Ticket ticket,
                                       const std::shared_ptr<SetActiveUserCall>& call) {
  // Acknowledged also when the caller stopped waiting: the cancellation is this call's, and
  // the previous user's operation is reported as ended before anything of the new user.
  AcknowledgeCancellation(ticket);
  {
    // Held just for this test and not during the switch, so the waiting caller can still give up
    // while the switch runs. From here on the switch is completed in any case.
    std::lock_guard<std::mutex> lock(call->mutex);
    if (call->abandoned) {
      LOG(ERROR) << "setActiveUser " << user_id << " dropped: its caller stopped waiting";
      return;
    }
  }
  LOG(INFO) << "Operation started: setActiveUser " << user_id;
  // Binder threads see the new user as soon as the pointer is stored, while the engine and debug
  // store are still being replaced. Main-pool bodies never meet that mixed state, since they wait
  // for this one to end.
  auto user_manager = std::make_shared<UserManager>(user_id, store_path, global_user_store_);
  std::atomic_store(&user_manager_, user_manager);
  const std::string debug_path = GetDebugPath(user_id);
  debug_sink_ = debug_sink_factory_->Create(debug_path);
  // Destroys the previous user's engine. Nothing is using it, because operations run on this pool
  // and release the engine through their deferers before they return.
  engine_ = engine_factory_();
  CHECK(engine_.get());
  // A new engine has not received any calibration yet, so it gets the factory set before its first
  // use. Neither a missing nor a refused calibration fails the user switch.
  if (autocalibration_->factory_calibration_loaded()) {
    if (!engine_->UpdateCalibration(autocalibration_->factory_calibration(), true)) {
      LOG(ERROR) << "The engine did not take the factory calibration";
    }
  } else {
    LOG(ERROR) << "Not setting calibration. No factory calibration loaded.";
  }
  // Added in 64 bits and then capped, so a huge property value cannot wrap into a small or
  // negative size. A value of 5 gives a capacity of 25.
  const uint64_t capacity =
      static_cast<uint64_t>(SystemProps::GetInstance()->SelectionTuningFrames()) + 20;
  debug_entry_buffer_.Initialize(
      debug_path, static_cast<int>(std::min<uint64_t>(capacity, std::numeric_limits<int>::max())),
      static_cast<uint32_t>((*rng_engine_)()));
  // A lockout, its timer or a queued expiry belongs to the previous user. It is ended before the
  // new user's first operation can run, and the client is told so.
  ClearLockout();
  SendLockoutChanged(0);
  LOG(INFO) << "Operation finished: setActiveUser " << user_id;
  // The consent step runs here, before the answer: the new user never runs with the previous
  // user's debug setting, whether or not the caller is still waiting.
  ApplyDebugConsentOnMainThread(user_manager);
  std::lock_guard<std::mutex> lock(call->mutex);
  // Tested under the mutex that the caller holds when it gives up. If the caller has left, the
  // promise stays unset and the finished switch simply stands.
  if (!call->abandoned) call->promise.set_value(Status::OK);
}

void BiometricsFace::CancelBody(thread::TaskMonitor::Ticket ticket) {
  LOG(INFO) << "Operation started: cancel";
  (void)task_monitor_->AwaitCancellation(ticket, kSyncCallTimeout);
  // The active user is read here and not in cancel(), so the callback names the user who is
  // current when this body runs. CANCELED is sent even if no operation was active, because
  // cancel() has no other answer.
  std::shared_ptr<UserManager> user_manager = GetUserManager();
  const int user_id = user_manager != nullptr ? user_manager->user_id() : -1;
  LOG(INFO) << "Invoking cancel callback";
  SendCanceled(user_id);
  LOG(INFO) << "Operation finished: cancel";
}

// ---------------------------------------------------------------------------------------------
// Authenticate

bool BiometricsFace::MaybeRunAutocal(const NirFrame* frame, int interval_seconds) {
  // Runs an autocalibration if more than interval_seconds have passed since the last attempt, and
  // blocks until it has a result. Time is counted in whole seconds and must exceed the interval:
  // with 600, an age of 600.9 seconds counts as 600 and is skipped, while 601 runs. The frame may
  // be null, as when ResetLockoutBody calls. True means the engine took the new calibration.
  const auto now = Now();
  const double elapsed = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(now - last_autocal_time_).count());
  if (elapsed <= interval_seconds) {
    LOG(INFO) << "Not running autocal. (Last run: " << elapsed << " seconds ago.)";
    return false;
  }
  LOG(INFO) << "Triggering autocal run. (Last run: " << elapsed << " seconds ago.)";
  // Stamped before the run, so a failed attempt also uses up the interval and is not repeated on
  // the next frame.
  last_autocal_time_ = now;
  std::unique_ptr<AutoCalibrationInvocation> invocation = autocalibration_->Start(frame);
  if (invocation == nullptr || !invocation->WaitForResult()) {
    LOG(ERROR) << "Autocal was unsuccessful.";
    return false;
  }
  const _calibration calibration = invocation->GetLatestCalibrationResult();
  if (engine_ != nullptr && engine_->UpdateCalibration(calibration, false)) {
    LOG(ERROR) << "Autocal succeeded, calibration updated.";
    return true;
  }
  LOG(ERROR) << "Couldn't update calibration.";
  return false;
}

void BiometricsFace::AuthenticateBody(Task task, uint64_t operation_id) {
  // Numbers the unlocks for the statistics. After the largest int32_t the next number is 0, which
  // avoids a signed overflow.
  const int32_t sequence_index = unlock_sequence_;
  unlock_sequence_ = sequence_index < std::numeric_limits<int32_t>::max() ? sequence_index + 1 : 0;

  UnlockStatsReport operation_report = Stats::StartUnlockReport();
  // Lets an early exit, such as a missing enrollment, be recorded against the whole operation.
  // Inside the loop the task is bound to each attempt's own report instead.
  task.Bind(&operation_report);
  operation_report.SetSequenceIndex(sequence_index);
  Debug debug("authenticate");
  ActivityManager pacer(task, 6, std::chrono::milliseconds(125));

  std::shared_ptr<UserManager> user_manager = GetUserManager();
  const int user_id = user_manager != nullptr ? user_manager->user_id() : -1;
  // The callback still gets an error with the user id, or -1, so the client is not left waiting
  // for an operation that never starts.
  if (user_manager == nullptr || engine_ == nullptr || !user_manager->IsEnrolled()) {
    task.FinishWithError(user_id, "User is not enrolled", FaceError::UNABLE_TO_PROCESS);
    return;
  }
  if (task.VerifyCancelled()) return;
  SendAcquired(user_id, FaceAcquiredInfo::START, 0);

  // The guard is made before the futures so that the futures go first at scope exit: the
  // keymaster thread is joined and the start-up answered before the engine is released and the
  // camera closed.
  util::Deferer deferer;
  // The engine starts in the background while the camera opens, and its result is not read until
  // the first usable frame. The two start-up times overlap instead of adding up.
  std::future<bool> startup = engine_->Initialize();
  deferer.Defer([this] { (void)engine_->Release(); });
  // A shared future, because every attempt in the loop passes the same token result to the engine.
  std::shared_future<VerifyAuthorizationResult> token = engine_->AuthorizeAuthentication();

  debug.camera_startup_.Start();
  if (!camera_->Open(CameraFramerate::k60Fps)) {
    task.FinishWithError(user_id, "Unable to open the camera", FaceError::UNABLE_TO_PROCESS);
    return;
  }
  // Registered only after a successful Open, so a camera that failed to open is not closed. The
  // engine's release is already registered at that point and also covers the failure path.
  deferer.Defer([this] { (void)camera_->Close(); });
  debug.camera_startup_.Stop();
  NirCamera* camera = camera_.get();
  // Lets cancel() on another thread interrupt a capture that this loop is waiting for. The raw
  // pointer stays valid because the destructor drains the main pool before camera_ goes away.
  task.Subscribe([camera] { camera->Cancel(); });

  // TIMEOUT stands for "no decision yet". If the loop uses up its attempts without one, this value
  // is still here and is reported after the loop.
  AuthenticateResult final_result =
      AuthenticateResult::FromHardError(FaceError::TIMEOUT, std::nullopt);
  // 64-bit so that no property value can wrap the limit.
  const uint64_t tuning_frames = SystemProps::GetInstance()->SelectionTuningFrames();
  // With no tuning frames there are 15 attempts. With 3 there are 18, so a decision on the 15th
  // attempt still leaves three frames to collect.
  const uint64_t attempt_limit = tuning_frames + 15;
  Debouncer debouncer;
  bool engine_ready = false;
  bool selection_started = false;
  bool collecting = false;
  bool autocal_ran = false;
  uint64_t collected = 0;
  steady_clock::time_point selection_start;
  const int aux_fd = autocalibration_->GetSecureAutocalPayload().data_fd;

  bool deliver = false;
  for (uint64_t attempt = 0; attempt < attempt_limit && !deliver; ++attempt) {
    Debug attempt_debug("authentication_attempt");
    pacer.MaybeThrottleNextAttempt(*camera_, debug);
    UnlockStatsReport attempt_report = Stats::StartUnlockReport();
    task.Bind(&attempt_report);
    attempt_report.SetSequenceIndex(sequence_index);
    attempt_report.SetRetryIndex(static_cast<int>(std::min<uint64_t>(attempt, INT32_MAX)));
    if (task.VerifyCancelled()) return;

    NirFrame frame = camera_->CaptureFrame(&debug);
    if (!frame.Success()) {
      switch (frame.status) {
        // Uses up one attempt but does not end the operation, and does not need the engine. The
        // client hears SENSOR_DIRTY only once the debouncer has counted it often enough, so a
        // single reading stays silent.
        case NirFrame::kFrameTooClose: {
          LOG(INFO) << "Proximity sensor fired." << "SENSOR_DIRTY";
          debouncer.AddError(FaceAcquiredInfo::SENSOR_DIRTY);
          if (debouncer.HasReachedThreshold(FaceAcquiredInfo::SENSOR_DIRTY)) {
            SendAcquired(user_id, FaceAcquiredInfo::SENSOR_DIRTY, 0);
          } else {
            LOG(INFO) << "Filtering frame error: SENSOR_DIRTY, frequency: "
                      << debouncer.GetCount(FaceAcquiredInfo::SENSOR_DIRTY) << "/"
                      << debouncer.GetWindow(FaceAcquiredInfo::SENSOR_DIRTY);
          }
          continue;
        }
        case NirFrame::kFrameCertificateError:
          task.FinishWithVendorError(user_id, 0);
          return;
        case NirFrame::kFrameSensorCrack:
          task.FinishWithVendorError(user_id, 1);
          return;
        default:
          task.FinishWithError(user_id, "Unable to capture image", FaceError::UNABLE_TO_PROCESS);
          return;
      }
    }

    // get() may be called only once on a std::future, so engine_ready keeps later attempts away
    // from it. A failed start-up ends the operation here, before the engine sees a frame.
    if (!engine_ready) {
      debug.nimbra_startup_.Start();
      if (!startup.get()) {
        task.FinishWithError(user_id, "Unable to initialize Nimbra", FaceError::HW_UNAVAILABLE);
        return;
      }
      debug.nimbra_startup_.Stop();
      debug_entry_buffer_.StartUnlock();
      engine_ready = true;
    }

    std::chrono::milliseconds selection_time{0};
    // The first usable frame starts the clock and passes a selection time of zero. Later frames
    // pass the time since that one.
    if (!selection_started) {
      selection_started = true;
      selection_start = steady_clock::now();
    } else {
      selection_time = std::chrono::duration_cast<std::chrono::milliseconds>(
          steady_clock::now() - selection_start);
    }

    AuthenticateResult result =
        engine_->Authenticate(user_manager->profile_id(), frame, aux_fd, selection_time,
                              operation_id, &debug, token);
    if (run_autocal_) autocalibration_->MaybeStashImages(frame);

    {
      Stopwatch* watch = attempt_debug.GetWatch(&attempt_debug.nimbra_debug_handle_);
      watch->Start();
      if (result.HasDebugHandle()) {
        PelorinDebugEntry entry = engine_->GetDebugInfo(result.GetDebugHandle(), false);
        debug_sink_->Log(entry, &debug);
        PostDebugEntry(entry, false);
      }
      watch->Stop();
    }

    // A lockout met while collecting ends the operation as a lockout: the co-processor
    // refuses from now on, and the client must hear so instead of the earlier decision.
    const bool lockout = result.IsHardError() &&
                         (result.GetHardError() == FaceError::LOCKOUT ||
                          result.GetHardError() == FaceError::LOCKOUT_PERMANENT);
    // After the first decision, further frames are captured only to fill the debug store. With
    // tuning_frames at 3, a decision on attempt 4 is followed by attempts 5, 6 and 7, and the
    // third of them sets deliver. A hard error other than a lockout stops the collecting early,
    // and the earlier decision is still delivered.
    if (collecting && !lockout) {
      ++collected;
      if (collected >= tuning_frames || result.IsHardError()) deliver = true;
      continue;
    }

    if (result.IsOk()) {
      // This copy is what the client gets at the end. Frames collected later do not overwrite it.
      final_result = result;
      const bool accepted = result.IsAuthenticated();
      attempt_report.SetResult(accepted ? kUnlockSuccess : kUnlockRejected);
      // The intervals differ by outcome: at most about once a day after an accepted face, and only
      // if the property allows it, but every ten minutes or so after a rejected one.
      if (run_autocal_) {
        if (accepted) {
          if (SystemProps::GetInstance()->ShouldRunAutocalOnSuccess()) {
            MaybeRunAutocal(&frame, 86400);
          }
        } else {
          last_failure_time_ = Now();
          MaybeRunAutocal(&frame, 600);
        }
      }
      if (tuning_frames == 0) {
        deliver = true;
      } else {
        collecting = true;
      }
      continue;
    }

    if (result.IsHardError()) {
      // For a lockout, the lockout state and its onLockoutChanged message are handled before the
      // error ends the task, so the client learns the duration before it sees the operation fail.
      const FaceError error = result.GetHardError();
      std::string message = "Unable to authenticate";
      if (error == FaceError::LOCKOUT_PERMANENT) {
        LockoutPermanently(std::chrono::duration<uint64_t>(result.GetLockoutDuration()));
        message = "User is locked out permanently";
      } else if (error == FaceError::LOCKOUT) {
        LockoutFor(std::chrono::duration<uint64_t>(result.GetLockoutDuration()));
        message = "User is locked out";
      }
      task.FinishWithError(user_id, message, error);
      last_failure_time_ = Now();
      return;
    }

    FaceAcquiredInfo code = result.GetSoftError();
    LOG(INFO) << "Acquisition warning: " << ToString(code);
    // The frame decides whether SENSOR_DIRTY holds. A detected smudge turns any warning into
    // SENSOR_DIRTY, and a SENSOR_DIRTY without a smudge becomes NOT_DETECTED. Other warnings
    // without a smudge pass unchanged.
    if (result.ShouldRunSmudgeDetection()) {
      if (autocalibration_->IsSmudgeDetected(frame)) {
        LOG(INFO) << "Smudge detected; converting warning into SENSOR_DIRTY";
        code = FaceAcquiredInfo::SENSOR_DIRTY;
      } else if (code == FaceAcquiredInfo::SENSOR_DIRTY) {
        LOG(INFO) << "Reported SENSOR_DIRTY, but no smudge detected; converting warning into "
                     "NOT_DETECTED";
        code = FaceAcquiredInfo::NOT_DETECTED;
      }
    }
    attempt_report.SetSoftError(code);
    // Counted after the conversion, so the debouncer, the report and the client all see the same
    // code.
    debouncer.AddError(code);
    if (debouncer.HasReachedThreshold(code)) {
      SendAcquired(user_id, code, 0);
    } else {
      LOG(INFO) << "Filtering soft error: " << ToString(code)
                << ", frequency: " << debouncer.GetCount(code) << "/" << debouncer.GetWindow(code);
    }
    if (code == FaceAcquiredInfo::RECALIBRATE) {
      task.FinishWithError(user_id, "User re-enrollment is required",
                           FaceError::UNABLE_TO_PROCESS);
      return;
    }
    // Attempts count from 0, so this starts with the eleventh. The flag is set even if the run
    // fails or is skipped, which limits it to one try per operation.
    if (run_autocal_ && attempt >= 10 && !autocal_ran && result.ShouldRunAutocal()) {
      MaybeRunAutocal(&frame, 0);
      autocal_ran = true;
    }
  }

  // The last attempt's report was local to the loop body and no longer exists, so the task must
  // not stay bound to it.
  task.Unbind();
  if (final_result.IsHardError() && final_result.GetHardError() == FaceError::TIMEOUT) {
    // The operation-wide report carries the time-out; the attempt reports are gone.
    task.Bind(&operation_report);
    task.FinishWithError(user_id, "Reached acquisition retry limit", FaceError::TIMEOUT);
    last_failure_time_ = Now();
    return;
  }
  const bool accepted = final_result.IsAuthenticated();
  if (!accepted) LOG(ERROR) << "Identified a non-enrolled face for user: " << user_id;
  ScopedStopwatch finish_watch = debug.finish_authenticate_.AsScoped();
  // A rejected face is reported as face id 0 through the same call as a match.
  task.FinishAuth(user_id, accepted ? kFaceId : 0, final_result.GetToken());
}

// ---------------------------------------------------------------------------------------------
// Enroll

void BiometricsFace::EnrollBody(Task task, EnrollmentStatsReport report_arg,
                                hidl_vec<uint8_t> hat, uint32_t timeout_sec,
                                bool require_attention, bool require_diversity) {
  EnrollmentStatsReport report = std::move(report_arg);
  task.Bind(&report);
  std::shared_ptr<UserManager> user_manager = GetUserManager();
  if (user_manager == nullptr || engine_ == nullptr) {
    task.FinishWithError(-1, "User does not exist", FaceError::UNABLE_TO_PROCESS);
    return;
  }
  const int user_id = user_manager->user_id();
  // Taken before the engine and camera start, so start-up time counts against the client's time
  // limit.
  const auto start_time = Now();
  if (task.VerifyCancelled()) return;
  // A second enrollment of an enrolled user would end in a refused user-state write, whose
  // rollback must not touch the enrollment that is in use: refuse before anything starts.
  if (user_manager->IsEnrolled()) {
    task.FinishWithError(user_id, "User is already enrolled", FaceError::UNABLE_TO_PROCESS);
    return;
  }

  Debug debug("enroll");
  util::Deferer deferer;
  // Asked before any hardware is started and again before each frame, so an enrollment also ends
  // if the device heats up while it runs.
  if (thermal_manager_.GetThrottlingStatus(false) >= 4) {
    task.FinishWithVendorError(user_id, 3);
    return;
  }
  std::future<bool> startup = engine_->Initialize(false);
  deferer.Defer([this] { (void)engine_->Release(); });

  debug.camera_startup_.Start();
  if (!camera_->Open(CameraFramerate::k30Fps)) {
    task.FinishWithError(user_id, "Unable to open camera", FaceError::UNABLE_TO_PROCESS);
    return;
  }
  NirCamera* camera = camera_.get();
  task.Subscribe([camera] { camera->Cancel(); });
  deferer.Defer([this] { (void)camera_->Close(); });
  debug.camera_startup_.Stop();
  debug.nimbra_startup_.Start();
  // Waited for before the loop, unlike in AuthenticateBody, because the profile cleanup and
  // BeginEnrollment below already need a running engine.
  if (!startup.get()) {
    task.FinishWithError(user_id, "Unable to initialize Nimbra", FaceError::HW_UNAVAILABLE);
    return;
  }
  debug.nimbra_startup_.Stop();

  // Frees profiles left behind by leaked users before the new enrollment begins, so they do not
  // take up room in the co-processor.
  global_user_store_->CleanupLeakedUsers(
      [this](int8_t profile_id) { return RemoveLeakedProfile(profile_id); });

  if (!engine_->BeginEnrollment(hat)) {
    task.FinishWithError(user_id, "Unable to begin the enroll operation",
                         FaceError::UNABLE_TO_PROCESS);
    return;
  }
  report.SetStartupDurations(debug.camera_startup_, debug.nimbra_startup_);
  debug_entry_buffer_.StartEnrollment();
  EnrollmentManager buckets;
  buckets.SetDiversityRequired(require_diversity);
  std::unordered_map<int16_t, int> attempt_map;
  // Starts at 25, so a lower value shows that at least one pose has reduced the count. The
  // time-out branch below relies on this.
  int last_remaining = 25;
  bool autocal_done = false;

  while (!buckets.IsEnrollmentComplete()) {
    if (task.VerifyCancelled()) return;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(Now() - start_time);
    // Whole seconds are compared, so a limit of 75 still lets a frame through at 75.9 seconds and
    // ends at 76. If poses have already lowered the count, the loop is left and the enrollment is
    // completed with what was gathered; otherwise the client gets TIMEOUT.
    if (static_cast<uint64_t>(elapsed.count()) > timeout_sec) {
      if (last_remaining < 25) {
        SendAcquired(user_id, FaceAcquiredInfo::VENDOR, 140);
        break;
      }
      task.FinishWithError(user_id, FaceError::TIMEOUT);
      return;
    }
    if (thermal_manager_.GetThrottlingStatus(false) >= 4) {
      task.FinishWithVendorError(user_id, 3);
      return;
    }

    Debug attempt_debug = debug.Copy("enrollment_attempt");
    NirFrame frame = camera_->CaptureFrame(&attempt_debug);
    if (!frame.Success()) {
      switch (frame.status) {
        case NirFrame::kFrameTooClose:
          LOG(INFO) << "Proximity sensor fired." << "SENSOR_DIRTY";
          // Retries have no count limit here. The time limit, a cancellation or the thermal check
          // ends the loop if the sensor keeps firing.
          continue;
        case NirFrame::kFrameCertificateError:
          task.FinishWithVendorError(user_id, 0);
          return;
        case NirFrame::kFrameSensorCrack:
          task.FinishWithVendorError(user_id, 1);
          return;
        default:
          task.FinishWithError(user_id, "Unable to capture image", FaceError::UNABLE_TO_PROCESS);
          return;
      }
    }

    AddEnrollmentResult result = engine_->AddEnrollment(frame, &attempt_debug, hat);
    if (result.IsHardError()) {
      const FaceError error = result.GetHardError();
      task.FinishWithError(user_id,
                           error == FaceError::TIMEOUT
                               ? "User timed out trying to complete enrollment"
                               : "Unable to add enrollment entry",
                           error);
      return;
    }
    report.AddExecutionDurations(attempt_debug.camera_acquire_, attempt_debug.nimbra_enroll_);

    if (result.HasDebugHandle()) {
      const nimbra::DebugHandle handle = result.GetDebugHandle();
      PelorinDebugEntry entry = engine_->GetDebugInfo(handle, true);
      debug_sink_->Log(entry, &attempt_debug);
      // Remembers which attempt produced each embedding, so AddEnrollmentState can relate the
      // saved ids to their debug entries. A repeated id keeps its latest attempt.
      attempt_map[result.GetEmbeddingId()] = static_cast<int>(handle.attempt_number);
      PostDebugEntry(entry, true);
    }

    // One try per enrollment, on the first frame the engine accepts. The flag is set even if the
    // calibration fails, so it is not repeated with every later pose.
    if (!autocal_done && run_autocal_ && !result.IsSoftError()) {
      MaybeRunAutocal(&frame, 0);
      autocal_done = true;
    }

    if (!result.IsSoftError()) {
      report.AppendSoftError(FaceAcquiredInfo::GOOD);
      SendAcquired(user_id, FaceAcquiredInfo::GOOD, 0);
      const AddEnrollmentPoseResult pose = buckets.AddEnrollmentPose(
          result.GetEmbeddingId(), result.GetPan(), result.GetTilt());
      for (const PoseBucket& bucket : pose.filled_buckets) {
        // The bucket index is carried in the vendor code: bucket 0 is sent as 101 and bucket 3 as
        // 104.
        SendAcquired(user_id, FaceAcquiredInfo::VENDOR, 101 + bucket.index);
      }
      // Progress is sent only when the count changes and is not yet zero. Counts of 24, 24, 23 and
      // 0 give the client 24 and 23; the final success is reported by FinishEnroll.
      if (pose.remaining_buckets_required >= 1 &&
          pose.remaining_buckets_required != last_remaining) {
        SendEnrollResult(user_id, static_cast<uint32_t>(pose.remaining_buckets_required));
      }
      last_remaining = pose.remaining_buckets_required;
      continue;
    }

    FaceAcquiredInfo code = result.GetSoftError();
    if (result.ShouldRunSmudgeDetection()) {
      if (autocalibration_->IsSmudgeDetected(frame)) {
        LOG(INFO) << "Smudge detected; converting warning into SENSOR_DIRTY";
        code = FaceAcquiredInfo::SENSOR_DIRTY;
      } else if (code == FaceAcquiredInfo::SENSOR_DIRTY) {
        LOG(INFO) << "Reported SENSOR_DIRTY, but no smudge detected; converting warning into "
                     "NOT_DETECTED";
        code = FaceAcquiredInfo::NOT_DETECTED;
      }
    }
    report.AppendSoftError(code);
    // The two pose warnings are replaced by a vendor message chosen from the measured pan and
    // tilt. Other warnings go out unchanged and, unlike in AuthenticateBody, without a debouncer.
    if (code == FaceAcquiredInfo::PAN_TOO_EXTREME || code == FaceAcquiredInfo::TILT_TOO_EXTREME) {
      SendAcquired(user_id, FaceAcquiredInfo::VENDOR,
                   EnrollmentManager::GetExtremePoseMessage(result.GetPan(), result.GetTilt()));
    } else {
      LOG(INFO) << "Acquisition warning: " << ToString(code);
      SendAcquired(user_id, code, 0);
    }
  }

  // The last point at which a cancellation ends the enrollment without a trace. CompleteEnrollment
  // below creates a profile, and from then on each failure has to remove it again.
  if (task.VerifyCancelled()) return;
  const std::vector<int16_t> ids = buckets.GetIdsToSave(20);
  LOG(INFO) << ids.size() << "unique embeddings are being enrolled.";
  debug_entry_buffer_.AddEnrollmentState(ids, attempt_map);
  const CompleteEnrollmentResult completed = engine_->CompleteEnrollment(ids, hat);
  if (!completed.IsOk()) {
    task.FinishWithError(user_id, "Unable to complete enrollment", completed.GetHardError());
    return;
  }
  const int8_t profile_id = completed.profile_id();
  // The enrollment holds only with the attention setting the client asked for: without it
  // attention is a security feature missing, and a setting left stricter than asked is a
  // success reported for something the device does not do. Either way it is rolled back.
  if (!engine_->SetFeature(profile_id, Feature::REQUIRE_ATTENTION, require_attention, hat)) {
    LOG(ERROR) << "Unable to set the attention requirement of the new profile. Rolling back "
                  "enroll.";
    (void)engine_->Unenroll(profile_id);
    task.FinishWithError(user_id, "Unable to set the attention requirement",
                         FaceError::UNABLE_TO_PROCESS);
    return;
  }
  // Written last, so the user counts as enrolled only after the engine holds a complete profile
  // with the requested attention setting. If this write fails, the profile would belong to nobody,
  // hence the rollback.
  if (!user_manager->Enroll(profile_id, completed.embedding_version(),
                            completed.authenticator_id())) {
    (void)engine_->Unenroll(profile_id);
    task.FinishWithError(user_id, "Unable to update enrollment state. Rolling back enroll.",
                         FaceError::UNABLE_TO_PROCESS);
    return;
  }
  task.FinishEnroll(user_id);
}

// ---------------------------------------------------------------------------------------------
// Challenges, features, enumerate, remove, lockout

void BiometricsFace::GenerateChallengeBody(thread::TaskMonitor::Ticket ticket,
                                           std::promise<GenerateChallengeResult> promise) {
  LOG(INFO) << "Operation started: generateChallenge";
  // Comes before the engine is started, so the client hears the end of the cancelled operation
  // even if the start-up then fails.
  AcknowledgeCancellation(ticket);
  util::Deferer deferer;
  if (!BracketEngine(&deferer, true)) {
    promise.set_value(GenerateChallengeResult::Error());
    return;
  }
  // The caller may continue as soon as the promise is set, while the engine is released only when
  // the deferer goes out of scope. The next body cannot run into that release, because it waits
  // for this one on the same pool.
  promise.set_value(engine_->GenerateChallenge());
}

void BiometricsFace::RevokeChallengeBody(std::promise<bool> promise) {
  LOG(INFO) << "Operation work started: revokeChallenge";
  util::Deferer deferer;
  if (!BracketEngine(&deferer, true)) {
    // Every path must set the promise. Otherwise the binder thread in revokeChallenge would not
    // get a proper answer.
    promise.set_value(false);
    return;
  }
  promise.set_value(engine_->RevokeChallenge());
  LOG(INFO) << "Operation work finished: revokeChallenge";
}

void BiometricsFace::SetFeatureBody(std::promise<bool> promise, Feature feature, bool enabled,
                                    hidl_vec<uint8_t> hat) {
  LOG(INFO) << "Operation started: setFeature";
  util::Deferer deferer;
  std::shared_ptr<UserManager> user_manager = GetUserManager();
  // The user is tested first, so the engine is not started for a request that has no profile to
  // act on.
  if (user_manager == nullptr || !BracketEngine(&deferer, true)) {
    promise.set_value(false);
    return;
  }
  promise.set_value(engine_->SetFeature(user_manager->profile_id(), feature, enabled, hat));
}

void BiometricsFace::GetFeatureBody(std::promise<GetFeatureResult> promise, Feature feature) {
  LOG(INFO) << "Operation started: getFeature";
  util::Deferer deferer;
  std::shared_ptr<UserManager> user_manager = GetUserManager();
  if (user_manager == nullptr || !BracketEngine(&deferer, true)) {
    promise.set_value(GetFeatureResult());
    return;
  }
  promise.set_value(engine_->GetFeature(user_manager->profile_id(), feature));
}

void BiometricsFace::EnumerateBody(Task task) {
  // Answered from the stored enrollment state without starting the engine. With no user set, the
  // client still gets an empty list, for user -1.
  std::shared_ptr<UserManager> user_manager = GetUserManager();
  if (user_manager == nullptr) {
    task.FinishEnumerate(-1, hidl_vec<uint32_t>());
    return;
  }
  hidl_vec<uint32_t> faces;
  if (user_manager->IsEnrolled()) faces = hidl_vec<uint32_t>{kFaceId};
  task.FinishEnumerate(user_manager->user_id(), std::move(faces));
}

void BiometricsFace::RemoveBody(Task task, uint32_t face_id) {
  std::shared_ptr<UserManager> user_manager = GetUserManager();
  const int user_id = user_manager != nullptr ? user_manager->user_id() : -1;
  // Face id 0 is accepted as well as kFaceId and removes the same single enrollment. Any other id
  // is refused.
  if (user_manager == nullptr || engine_ == nullptr || !user_manager->IsEnrolled() ||
      (face_id != 0 && face_id != kFaceId)) {
    task.FinishWithError(user_id, "User does not exist", FaceError::UNABLE_TO_PROCESS);
    return;
  }
  util::Deferer deferer;
  if (!BracketEngine(&deferer, true)) {
    task.FinishWithError(user_id, "Unable to initialize Nimbra", FaceError::HW_UNAVAILABLE);
    return;
  }
  // The user manager frees the profile only once the user's files are gone: a profile freed
  // while files still name it would go to the next user who enrolls, and unlock both.
  if (!user_manager->Unenroll(
          [this](int8_t profile_id) { return engine_->Unenroll(profile_id); })) {
    task.FinishWithError(user_id, "Unable to remove the user", FaceError::UNABLE_TO_PROCESS);
    return;
  }
  // Runs only after the removal has succeeded. The debug consent and the stored entries belong to
  // the removed face, so they are dropped before the client is told.
  DisableDebug();
  task.FinishRemove(user_id);
}

void BiometricsFace::ResetLockoutBody(hidl_vec<uint8_t> hat) {
  LOG(INFO) << "Operation started: resetLockout";
  util::Deferer deferer;
  std::shared_ptr<UserManager> user_manager = GetUserManager();
  // On this and the next failure the client gets no message and any lockout timer keeps running,
  // so the lockout state is unchanged.
  if (user_manager == nullptr || !BracketEngine(&deferer, true)) return;
  if (!engine_->ResetLockout(user_manager->profile_id(), hat)) {
    LOG(ERROR) << "Could not reset lockout";
    return;
  }
  // The state is cleared before the message goes out, so a timer that runs out at the same moment
  // cannot report the same end again.
  ClearLockout();
  SendLockoutChanged(0);
  LOG(INFO) << "Operation finished: resetLockout";
  // A failure within the last 30 seconds triggers the calibration, without a frame since none was
  // captured here. If the last run was 30 minutes ago, the one-hour interval makes MaybeRunAutocal
  // skip it; after two hours it runs.
  if (run_autocal_ &&
      Now() - last_failure_time_ < std::chrono::seconds(30)) {
    LOG(INFO) << "Lockout reset. Running deferred autocalibration.";
    MaybeRunAutocal(nullptr, 3600);
  }
}

void BiometricsFace::LockoutFor(std::chrono::duration<uint64_t> duration) {
  // The client is told milliseconds: 30 seconds become 30000. A value too large to multiply is
  // reported as the largest uint64_t instead of wrapping round to a short lockout.
  const uint64_t seconds = duration.count();
  const uint64_t milliseconds = seconds > std::numeric_limits<uint64_t>::max() / 1000
                                    ? std::numeric_limits<uint64_t>::max()
                                    : seconds * 1000;
  SendLockoutChanged(milliseconds);
  LOG(ERROR) << "Locking out user until: " << LocalTimeAfter(seconds);
  // The clamp is 3,153,600,000 seconds, about 3.15e18 nanoseconds. That leaves room to add the
  // current time within a signed 64-bit nanosecond count, which ends near 9.22e18.
  const auto deadline =
      steady_clock::now() + std::chrono::seconds(std::min(seconds, kMaxLockoutSeconds));
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(lockout_mutex_);
    if (shutting_down_) return;
    // This number identifies the lockout. The timer and its expiry carry it along and do nothing
    // once the member has moved on.
    generation = ++lockout_generation_;
  }
  // A timer of an earlier lockout gives way to this one.
  lockout_cv_.notify_all();
  lockout_thread_->Schedule(
      [this, deadline, generation]() { LockoutTimerBody(deadline, generation); });
}

void BiometricsFace::LockoutPermanently(std::chrono::duration<uint64_t> duration) {
  {
    // Starts no timer, so this lockout lasts until ClearLockout is called by a successful reset or
    // a user switch.
    std::lock_guard<std::mutex> lock(lockout_mutex_);
    locked_out_ = true;
    ++lockout_generation_;
  }
  // A pending temporary timer must not end this lockout.
  lockout_cv_.notify_all();
  LOG(ERROR) << "User is locked out permanently.";
  SendLockoutChanged(duration.count());
}

// Waits on the lockout pool until the deadline passes or the lockout is replaced. If generation 7
// is waiting when a second lockout raises the number to 8, it wakes, finds the mismatch and
// returns without posting, which frees the pool for timer 8. A timer that is already stale when it
// starts does not wait at all.
void BiometricsFace::LockoutTimerBody(steady_clock::time_point deadline, uint64_t generation) {
  std::unique_lock<std::mutex> lock(lockout_mutex_);
  if (generation == lockout_generation_) {
    locked_out_ = true;
    // Condition variables can wake without cause, so the deadline, flag and generation are tested
    // again after each wait. The mutex is released while waiting, so a reset or a new lockout can
    // get in.
    while (steady_clock::now() < deadline && locked_out_ && generation == lockout_generation_) {
      lockout_cv_.wait_until(lock, deadline);
    }
  }
  LOG(INFO) << "Observed lockout completion";
  // The expiry is handed to the main pool, where it takes its turn with resets and user switches
  // instead of racing them. The lock is still held here, so the destructor cannot set
  // shutting_down_ between this test and the post.
  if (locked_out_ && generation == lockout_generation_ && !shutting_down_) {
    main_thread_->Schedule([this, generation]() { LockoutExpiryBody(generation); });
  }
}

void BiometricsFace::LockoutExpiryBody(uint64_t generation) {
  LOG(INFO) << "Operation started: lockoutExpiry";
  {
    // The state is tested again because bodies queued ahead of this one may have ended or replaced
    // the lockout after the timer posted it.
    std::lock_guard<std::mutex> lock(lockout_mutex_);
    if (generation != lockout_generation_ || !locked_out_) {
      // A reset, a user change or a newer lockout came first; they did their own reporting.
      LOG(INFO) << "Operation finished: lockoutExpiry";
      return;
    }
    locked_out_ = false;
    ++lockout_generation_;
  }
  // Sent after the lock is released, so a slow client does not hold up other users of the lockout
  // state.
  SendLockoutChanged(0);
  LOG(INFO) << "Operation finished: lockoutExpiry";
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
