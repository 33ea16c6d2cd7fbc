// The service's method layer and operation bodies, driven through IBiometricsFace as the
// framework calls it: the real service in its own RPC thread, with a scripted engine and camera.

#include "biometrics/face/BiometricsFace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <host/face_callback_recorder.h>
#include <host/hidl.h>
#include <host/log_capture.h>
#include <host/properties.h>
#include <host/temp_dir.h>
#include <cutils/native_handle.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "biometrics/face/biometrics_face_test_support.h"
#include "biometrics/face/enroll/user_files.h"
#include "biometrics/face/service.h"
#include "sim/stats/fake_stats.h"
#include "sim/thermal/fake_thermal.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::host::FaceCallbackRecorder;
using Kind = FaceCallbackRecorder::Kind;
using Event = FaceCallbackRecorder::Event;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The duration that a lockout report carries when no timer will end the lockout. Finite reports
// are in milliseconds (a one-second lockout is reported as 1000), so the largest 64-bit value
// stands apart from them.
constexpr uint64_t kPermanent = std::numeric_limits<uint64_t>::max();

// Boots the service as its main does (registration as "default", the joined RPC thread) and
// plays the framework client against it.
class ServiceTest : public ::testing::Test {
 protected:
  // Registry and properties belong to the whole process, so they are cleared before anything is
  // built on them. The directories and the thermal service come before StartService, because the
  // service is constructed over these paths. A failed ASSERT here returns early: gtest then skips
  // the test body but still runs TearDown, which has to cope with a service that was not started.
  void SetUp() override {
    ::host::hidl::Reset();
    ::host::ClearProperties();
    ASSERT_EQ(mkdir(store_dir(0).c_str(), 0700), 0);
    ASSERT_EQ(mkdir(store_dir(1).c_str(), 0700), 0);
    ASSERT_EQ(mkdir(root_.File("global").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(root_.File("debug").c_str(), 0700), 0);
    // The phone always runs a thermal service; without one every throttling check would wait
    // for it to appear.
    ASSERT_TRUE(thermal_->Start());
    StartService();
  }

  // The service goes first, so its threads have ended before the thermal service they may be
  // asking is taken away. Several tests have already called StopService by now; the second call
  // finds nothing to join.
  void TearDown() override {
    StopService();
    thermal_->Kill();
  }

  // SetUp creates this directory for users 0 and 1. A test that needs another user has to create
  // its directory first, since setActiveUser refuses a missing path.
  std::string store_dir(int user) const { return root_.File("user" + std::to_string(user)); }

  // Needs the directories from SetUp. ServiceMain keeps its thread until the RPC pool is shut
  // down, so it runs on a thread of its own and the test waits on a promise for the object to
  // exist before looking it up as a client.
  void StartService() {
    std::promise<void> made;
    std::future<void> service_made = made.get_future();
    // The promise can only be moved, so the thread's lambda owns it, and is mutable because
    // set_value changes it. The inner factory may refer to it because the outer lambda outlives
    // the ServiceMain call.
    service_thread_ = std::thread([this, made = std::move(made)]() mutable {
      exit_code_ = ServiceMain([this, &made] {
        sp<BiometricsFace> service = MakeService();
        // Stored before set_value: the promise orders this write before the test thread's return
        // from wait(), so made_ needs no lock of its own.
        made_ = service;
        made.set_value();
        return service;
      });
    });
    service_made.wait();
    face_ = IBiometricsFace::getService();
    ASSERT_NE(face_, nullptr);
  }

  // Builds the real service with its outside parts replaced. Both StartService and the
  // failed-registration test use it, each time with a fresh object over the same scripts and
  // directories.
  sp<BiometricsFace> MakeService() {
    // Auto-calibration without its TrustZone application: every run fails, which the service
    // only logs; its files stay inside the test's directory.
    AutoCalibration::Options autocal;
    autocal.factory_calibration_path = root_.File("factory.proto");
    autocal.fallback_factory_calibration_path = root_.File("fallback.proto");
    autocal.app_image_path = root_.File("autocal.mbn");
    autocal.result_path = root_.File("autocal.pb");
    // The engine factory copies the shared pointer, so each engine it makes follows the one script
    // in engine_, and a test can steer an engine that does not exist yet. The camera shares
    // camera_ in the same way. The clock lambda reads clock_s_ through this, so the fixture has to
    // outlive the service; joining in StopService ensures that.
    return new BiometricsFace(
        std::make_unique<thread::SerialThreadPool>(), std::make_unique<thread::SerialThreadPool>(),
        std::make_unique<thread::SerialThreadPool>(), std::make_unique<thread::TaskMonitor>(),
        std::make_shared<GlobalUserStore>(root_.File("global")),
        std::make_unique<AutoCalibration>(autocal), std::make_unique<std::mt19937>(),
        std::make_unique<test::ScriptedCamera>(camera_), std::make_unique<test::NoopDebugSinkFactory>(),
        root_.File("debug"),
        [script = engine_] { return std::unique_ptr<AuthEngine>(new test::ScriptedEngine(script)); },
        [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock_s_.load())); });
  }

  // The service's clock, in whole seconds since the steady clock's epoch.
  void AdvanceClock(int64_t seconds) { clock_s_ += seconds; }

  // The order matters: drop the client's reference, make the joined RPC thread return, then wait
  // for ServiceMain to finish. Only after the join may exit_code_ be read, as the service thread
  // writes it. The joinable() check makes a repeated call harmless.
  void StopService() {
    face_.clear();
    ::host::hidl::ShutdownRpcThreadpools();
    if (service_thread_.joinable()) service_thread_.join();
  }

  void SetCallback() {
    OptionalUint64 answer{};
    ASSERT_TRUE(face_->setCallback(callback_, [&](const OptionalUint64& r) { answer = r; }).isOk());
    EXPECT_EQ(answer.status, Status::OK);
    EXPECT_EQ(answer.value, kDeviceId);
  }

  // Callback, user and the lockout report of the switch, consumed.
  void ActivateUser(int user) {
    // The callback has to be set before the user, or the lockout report of the switch would have
    // nobody to go to. Waiting for that report and clearing it lets tests count their own events
    // from index 0.
    SetCallback();
    ASSERT_EQ(Call(face_->setActiveUser(user, store_dir(user))), Status::OK);
    Event event;
    ASSERT_TRUE(callback_->WaitForKind(Kind::kLockoutChanged, &event));
    EXPECT_EQ(event.duration, 0u);
    callback_->Clear();
  }

  // Enrolls a face as the starting point for other tests, with no feature disabled, so the full
  // set of poses is asked for. It needs an active user. Events are cleared on both sides: before,
  // because the waits search from index 0, and after, so that the caller sees only what its own
  // operation reports.
  void Enroll(int user) {
    callback_->Clear();
    ASSERT_EQ(Call(face_->enroll(Hat(), 60, {})), Status::OK);
    Event event;
    // Asks for progress before completion. An enrollment that ends in an error without a single
    // result fails here, when the wait runs out.
    ASSERT_TRUE(WaitFor(Kind::kEnrollResult, 0, &event));
    ASSERT_TRUE(WaitFinalEnrollResult(&event));
    EXPECT_EQ(event.user_id, user);
    callback_->Clear();
  }

  // onEnrollResult with nothing remaining (the completion), or the first error.
  bool WaitFinalEnrollResult(Event* out) {
    // Walks the recorded events by index and blocks on each one that has not arrived yet. Acquired
    // messages and results with poses still remaining are passed over. It starts at the oldest
    // event, so leftovers of an earlier enrollment must be cleared first. It returns false once no
    // further event arrives in time.
    for (size_t i = 0;; ++i) {
      Event event;
      if (!callback_->WaitForEvent(i, &event)) return false;
      if ((event.kind == Kind::kEnrollResult && event.remaining == 0) ||
          event.kind == Kind::kError) {
        *out = event;
        return true;
      }
    }
  }

  // nth counts from zero among the events of this kind since the last Clear: nth 1 for
  // kLockoutChanged is the second lockout report, whatever else was recorded in between.
  bool WaitFor(Kind kind, size_t nth = 0, Event* out = nullptr) {
    return callback_->WaitForKind(kind, out, nth);
  }

  // The first error or onAuthenticated after `from`.
  Event WaitEnd(size_t from = 0) {
    // `from` is an index into all recorded events and is inclusive, so callers pass the Count()
    // taken before they started the operation. Enrollment results do not end the wait; use this
    // for an enrollment only when it is expected to fail, and WaitFinalEnrollResult otherwise.
    for (size_t i = from;; ++i) {
      Event event;
      if (!callback_->WaitForEvent(i, &event)) {
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
        // a default event goes back for the caller's own checks to trip over.
        ADD_FAILURE() << "no end of operation";
        return Event();
      }
      if (event.kind == Kind::kError || event.kind == Kind::kAuthenticated ||
          event.kind == Kind::kRemoved || event.kind == Kind::kEnumerate) {
        return event;
      }
    }
  }

  // The content has no meaning here: what the engine's script is set to decides whether an
  // operation that takes a token succeeds.
  static hidl_vec<uint8_t> Hat() { return hidl_vec<uint8_t>(std::vector<uint8_t>(69, 1)); }

  // Unwraps a HIDL return value. Reading a Return that failed in transport aborts the process, so
  // the failure is recorded first and withDefault supplies a plain T(). A dead service thus shows
  // as a failed expectation and the test goes on.
  template <typename T>
  static T Call(Return<T> result) {
    EXPECT_TRUE(result.isOk());
    return result.withDefault(T());
  }

  uint64_t AuthenticatorId() {
    // Starts at 1 because 0 is the answer for a user without an enrollment; a callback that was
    // not invoked must not pass for that.
    uint64_t id = 1;
    EXPECT_TRUE(face_->getAuthenticatorId([&](const OptionalUint64& r) {
                  EXPECT_EQ(r.status, Status::OK);
                  id = r.value;
                }).isOk());
    return id;
  }

  ::host::TemporaryDirectory root_{"face_service"};
  // What the engines will do and what they were asked to do. Service threads use it during an
  // operation, so tests take its mutex to change the script. Scripted results are used up one per
  // attempt, and an attempt without one is accepted.
  std::shared_ptr<test::EngineScript> engine_ = std::make_shared<test::EngineScript>();
  // The camera's counterpart: frame statuses are used up one per capture, and a frame without a
  // scripted status is a good one. It also holds the gate that can stop a capture midway.
  std::shared_ptr<test::CameraScript> camera_ = std::make_shared<test::CameraScript>();
  sp<FaceCallbackRecorder> callback_ = new FaceCallbackRecorder();
  sp<::host::FakeThermal> thermal_ = new ::host::FakeThermal();
  // Starts far from zero because the auto-calibration's last run counts as the clock's epoch: at
  // 100000 the first check sees a run 100000 seconds old. Atomic, since service threads read it
  // while the test advances it.
  std::atomic<int64_t> clock_s_{100000};
  sp<IBiometricsFace> face_;
  // A weak reference, so that the fixture can look at the object behind the interface without
  // prolonging its life. A test uses it to see that the service is really destroyed.
  wp<BiometricsFace> made_;
  // Must be joined before the fixture is destroyed; destroying a joinable std::thread terminates
  // the process.
  std::thread service_thread_;
  // Stays at -1 until ServiceMain has returned, so neither expected exit code can be seen by
  // accident.
  int exit_code_ = -1;
};

TEST_F(ServiceTest, StartsRegisteredAndEndsWithExitCodeZero) {
  int policy = 0;
  int priority = 0;
  {
    // The strong reference is confined to this block. If it lived on, the service would survive
    // StopService and the last expectation of the test would fail.
    sp<BiometricsFace> service = made_.promote();
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(::host::hidl::GetMinSchedulerPolicy(service, &policy, &priority));
  }
  EXPECT_EQ(policy, SCHED_FIFO);
  EXPECT_EQ(priority, 98);
  struct sigaction pipe_action {};
  // A null new action makes sigaction only read the current setting. Ignoring SIGPIPE turns a
  // write to a closed pipe into an ordinary error; the debug command depends on that when its
  // reader has gone.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe_action), 0);
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
  EXPECT_TRUE(::host::hidl::IsRegistered(IBiometricsFace::descriptor, "default"));
  ::host::ScopedLogCapture log;
  // Stopped here instead of in TearDown, because the exit code and the closing log line exist only
  // once the service thread has been joined.
  StopService();
  EXPECT_EQ(exit_code_, 0);
  EXPECT_TRUE(log.Contains("BiometricsFace HAL is terminating."));
  EXPECT_EQ(made_.promote(), nullptr);  // the service is gone with its process
}

TEST_F(ServiceTest, RegistrationFailureExitsWithOne) {
  // SetUp has already registered a working service. It has to be gone, and the registry cleared,
  // before the next registration is made to fail.
  StopService();
  ::host::hidl::Reset();
  ::host::ScopedLogCapture log;
  ::host::hidl::FailNextRegistrations(1);
  // Can be joined at once: with the registration refused, ServiceMain returns without ever
  // serving, so nobody has to shut the RPC pool down. The wait also makes exit_code_ readable.
  std::thread([this] {
    exit_code_ = ServiceMain([this] { return MakeService(); });
  }).join();
  EXPECT_EQ(exit_code_, 1);
  EXPECT_TRUE(log.Contains("Error starting the BiometricsFace HAL."));
}

TEST_F(ServiceTest, WithoutAUserEveryOperationAnswersAsForNoEnrollment) {
  SetCallback();
  EXPECT_EQ(AuthenticatorId(), 0u);
  EXPECT_EQ(Call(face_->setFeature(Feature::REQUIRE_ATTENTION, true, Hat(), kFaceId)),
            Status::NOT_ENROLLED);
  // Preset to the opposite of what is expected, so the test notices if the service leaves either
  // field alone or does not answer at all.
  OptionalBool feature{Status::OK, true};
  ASSERT_TRUE(face_->getFeature(Feature::REQUIRE_ATTENTION, kFaceId,
                                [&](const OptionalBool& r) { feature = r; })
                  .isOk());
  EXPECT_EQ(feature.status, Status::NOT_ENROLLED);
  EXPECT_FALSE(feature.value);

  // Enumerating is the exception among the operations: with no user it succeeds with an empty list
  // and reports the user as -1, instead of ending in an error.
  ASSERT_EQ(Call(face_->enumerate()), Status::OK);
  Event event = WaitEnd();
  EXPECT_EQ(event.kind, Kind::kEnumerate);
  EXPECT_EQ(event.user_id, -1);
  EXPECT_THAT(event.face_ids, IsEmpty());

  const struct {
    std::function<Return<Status>()> call;
  } operations[] = {
      {[&] { return face_->authenticate(7); }},
      {[&] { return face_->remove(0); }},
      {[&] { return face_->enroll(Hat(), 10, {}); }},
  };
  for (const auto& operation : operations) {
    const size_t from = callback_->Count();
    // The returned OK only says that the operation was accepted. That it cannot be done comes
    // later, through the callback.
    ASSERT_EQ(Call(operation.call()), Status::OK);
    event = WaitEnd(from);
    EXPECT_EQ(event.kind, Kind::kError);
    EXPECT_EQ(event.error, FaceError::UNABLE_TO_PROCESS);
    EXPECT_EQ(event.user_id, -1);
  }
  EXPECT_EQ(callback_->Count(Kind::kAcquired), 0u);  // no START before "not enrolled"

  const size_t from = callback_->Count();
  ASSERT_EQ(Call(face_->cancel()), Status::OK);
  event = WaitEnd(from);
  EXPECT_EQ(event.error, FaceError::CANCELED);
  EXPECT_EQ(event.user_id, -1);

  // Again preset to a plausible success, so both the status and the zero have to come from the
  // service.
  OptionalUint64 challenge{Status::OK, 1};
  ASSERT_TRUE(face_->generateChallenge(0, [&](const OptionalUint64& r) { challenge = r; }).isOk());
  EXPECT_EQ(challenge.status, Status::INTERNAL_ERROR);
  EXPECT_EQ(challenge.value, 0u);
  // None of the calls above got as far as creating an engine or opening the camera; each was
  // answered from the missing user alone.
  EXPECT_EQ(engine_->engines_made, 0);
  EXPECT_EQ(camera_->opens, 0);
}

TEST_F(ServiceTest, TaskMethodsWithoutCallbackAreRefused) {
  // Errors of these operations normally travel through the callback. With none set, the return
  // value is the only way left to report the refusal.
  EXPECT_EQ(Call(face_->authenticate(1)), Status::INTERNAL_ERROR);
  EXPECT_EQ(Call(face_->enumerate()), Status::INTERNAL_ERROR);
  EXPECT_EQ(Call(face_->remove(1)), Status::INTERNAL_ERROR);
  EXPECT_EQ(Call(face_->enroll(Hat(), 10, {})), Status::INTERNAL_ERROR);
}

TEST_F(ServiceTest, SetActiveUserChecksItsArguments) {
  SetCallback();
  const std::string file = root_.File("plain_file");
  std::ofstream(file) << "x";
  // Fixes the mode whatever the umask is, so the path is refused for not being a directory and not
  // for odd permissions.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  // One bad argument at a time: a negative user with a good directory, a good user with a missing
  // path, and a good user with a path that is a plain file.
  for (const auto& [user, path] : std::vector<std::pair<int, std::string>>{
           {-1, store_dir(0)}, {0, root_.File("missing")}, {0, file}}) {
    EXPECT_EQ(Call(face_->setActiveUser(user, path)), Status::ILLEGAL_ARGUMENT) << path;
  }
  // A refused call leaves no trace: no engine is made and no lockout report goes out, which a real
  // switch would cause.
  EXPECT_EQ(engine_->engines_made, 0);
  EXPECT_EQ(callback_->Count(), 0u);
}

TEST_F(ServiceTest, SameUserTwiceChangesNothing) {
  ActivateUser(0);
  ::host::ScopedLogCapture log;
  // The path differs from the first call, yet the user id alone decides that there is nothing to
  // do. The engine count stays at the one made by ActivateUser.
  EXPECT_EQ(Call(face_->setActiveUser(0, store_dir(1))), Status::OK);
  EXPECT_EQ(engine_->engines_made, 1);
  EXPECT_FALSE(log.Contains("Cancelling active task"));
  // A later callback proves nothing from the second call was in flight.
  ASSERT_EQ(Call(face_->cancel()), Status::OK);
  ASSERT_TRUE(WaitFor(Kind::kError));
  EXPECT_EQ(callback_->Count(Kind::kLockoutChanged), 0u);
}

TEST_F(ServiceTest, CancelWithNothingRunningReportsCanceled) {
  ActivateUser(0);
  // A cancel is confirmed even when idle, so a client that waits for CANCELED does not hang if its
  // operation ended a moment earlier.
  ASSERT_EQ(Call(face_->cancel()), Status::OK);
  Event event;
  ASSERT_TRUE(WaitFor(Kind::kError, 0, &event));
  EXPECT_EQ(event.device_id, kDeviceId);
  EXPECT_EQ(event.user_id, 0);
  EXPECT_EQ(event.error, FaceError::CANCELED);
  EXPECT_EQ(event.vendor_code, 0);
}

TEST_F(ServiceTest, EnrollGuidesThroughThePosesThenUnlocks) {
  ActivateUser(0);
  // The third argument lists the features to leave out. Diversity is given up here, while
  // attention is not mentioned and so remains required; the set_features check below sees it
  // switched on for profile 3.
  ASSERT_EQ(Call(face_->enroll(Hat(), 60, {Feature::REQUIRE_DIVERSITY})), Status::OK);
  Event end;
  ASSERT_TRUE(WaitFinalEnrollResult(&end));
  ASSERT_EQ(end.kind, Kind::kEnrollResult);
  // Diversity off: the first central pose completes. GOOD, the filled bucket, completion.
  const std::vector<Event> events = callback_->Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Kind::kAcquired);
  EXPECT_EQ(events[0].acquired_info, FaceAcquiredInfo::GOOD);
  EXPECT_EQ(events[1].acquired_info, FaceAcquiredInfo::VENDOR);
  // Bucket messages are 101 plus the bucket's index. With 25 buckets numbered 0 to 24, index 12 is
  // the middle one, giving 113.
  EXPECT_EQ(events[1].vendor_code, 101 + 12);
  EXPECT_EQ(events.back().kind, Kind::kEnrollResult);
  EXPECT_EQ(events.back().face_id, kFaceId);
  EXPECT_EQ(events.back().remaining, 0u);
  // Enrollment opens the camera at 30 frames per second and the unlock further down at 60. front()
  // and back() pick out the two openings from the one list.
  EXPECT_EQ(camera_->open_rates.front(), CameraFramerate::k30Fps);
  // The result can reach the client before the body has put the camera away, hence a wait and not
  // a plain check.
  EXPECT_TRUE(test::WaitCameraClosed(*camera_));
  EXPECT_EQ(camera_->opens, 1);
  EXPECT_EQ(engine_->set_features, (std::vector<std::pair<int, bool>>{{3, true}}));
  EXPECT_EQ(AuthenticatorId(), 0x1122334455667788ull);

  callback_->Clear();
  ASSERT_EQ(Call(face_->enumerate()), Status::OK);
  Event event = WaitEnd();
  EXPECT_THAT(event.face_ids, ElementsAre(kFaceId));

  callback_->Clear();
  // 99 is the challenge. It has to reach the engine unchanged, as challenges_seen shows below,
  // because the token answering it is what the client will verify.
  ASSERT_EQ(Call(face_->authenticate(99)), Status::OK);
  event = WaitEnd();
  ASSERT_EQ(event.kind, Kind::kAuthenticated);
  EXPECT_EQ(event.face_id, kFaceId);
  EXPECT_EQ(event.user_id, 0);
  EXPECT_EQ(event.token, engine_->token);
  const std::vector<Event> unlock = callback_->Events();
  EXPECT_EQ(unlock.front().acquired_info, FaceAcquiredInfo::START);
  EXPECT_EQ(engine_->challenges_seen, std::vector<uint64_t>{99});
  EXPECT_EQ(camera_->open_rates.back(), CameraFramerate::k60Fps);
  // The engine is let go after the outcome has been reported, so this too has to be waited for.
  EXPECT_TRUE(test::WaitEngineReleased(*engine_));
}

TEST_F(ServiceTest, EnrollmentCompletesOnceEveryBucketIsFilled) {
  ActivateUser(0);
  ASSERT_EQ(Call(face_->enroll(Hat(), 60, {})), Status::OK);
  Event end;
  ASSERT_TRUE(WaitFinalEnrollResult(&end));
  ASSERT_EQ(end.kind, Kind::kEnrollResult);
  // Every onEnrollResult before the completion counts down and never repeats a number.
  uint32_t last = 25;
  // Starting from 25 with a strict comparison, the first count may be 24 at most and each later
  // one has to be smaller. The completion carries 0 and is left out.
  for (const Event& event : callback_->Events()) {
    if (event.kind != Kind::kEnrollResult || event.remaining == 0) continue;
    EXPECT_LT(event.remaining, last);
    last = event.remaining;
  }
  // Guards against an empty loop: without at least one countdown report `last` would still be 25
  // and the comparisons above would have checked nothing.
  EXPECT_LT(last, 25u);
}

TEST_F(ServiceTest, EnrollmentFailuresRollBackTheNewProfile) {
  ActivateUser(0);
  Event end;
  // The attention setting asked for could not be made, either way: neither the missing
  // requirement nor one left stricter than asked is reported as an enrollment.
  for (const bool disable_attention : {false, true}) {
    SCOPED_TRACE(disable_attention ? "attention disabled" : "attention required");
    callback_->Clear();
    {
      std::lock_guard<std::mutex> lock(engine_->mutex);
      engine_->set_feature_ok = false;
      engine_->unenrolled.clear();
      engine_->set_features.clear();
    }
    std::vector<Feature> disabled = {Feature::REQUIRE_DIVERSITY};
    if (disable_attention) disabled.push_back(Feature::REQUIRE_ATTENTION);
    ASSERT_EQ(Call(face_->enroll(Hat(), 60, disabled)), Status::OK);
    ASSERT_TRUE(WaitFinalEnrollResult(&end));
    EXPECT_EQ(end.kind, Kind::kError);
    EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);
    EXPECT_EQ(engine_->set_features, (std::vector<std::pair<int, bool>>{{3, !disable_attention}}));
    EXPECT_EQ(engine_->unenrolled, std::vector<int>{3});
    EXPECT_EQ(AuthenticatorId(), 0u);
  }

  // The user's files cannot be written.
  callback_->Clear();
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->set_feature_ok = true;
    engine_->unenrolled.clear();
  }
  const std::string blocker = store_dir(0) + "/" + user_files::kProfileIdFile;
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  ASSERT_EQ(Call(face_->enroll(Hat(), 60, {Feature::REQUIRE_DIVERSITY})), Status::OK);
  ASSERT_TRUE(WaitFinalEnrollResult(&end));
  EXPECT_EQ(end.kind, Kind::kError);
  EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);
  EXPECT_EQ(engine_->unenrolled, std::vector<int>{3});
}

TEST_F(ServiceTest, EnrollingAnEnrolledUserIsRefusedBeforeTheCoprocessor) {
  ActivateUser(0);
  Enroll(0);
  // Lets the first enrollment finish with the engine, so the count taken next is final and any
  // increase belongs to the second attempt.
  ASSERT_TRUE(test::WaitEngineReleased(*engine_));
  const int initialized = engine_->initialize_calls;
  ASSERT_EQ(Call(face_->enroll(Hat(), 60, {})), Status::OK);
  // Success would not end this wait, so an enrollment that was wrongly let through shows up as a
  // missing end. The checks below also make sure that the refusal does not roll back the existing
  // enrollment.
  Event end = WaitEnd();
  EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);
  EXPECT_EQ(engine_->initialize_calls, initialized);
  EXPECT_THAT(engine_->unenrolled, IsEmpty());
  EXPECT_NE(AuthenticatorId(), 0u);
}

TEST_F(ServiceTest, AuthenticateOutcomes) {
  ActivateUser(0);
  Enroll(0);
  // One unlock: what the engine answers, what the camera delivers and how the operation must end.
  // An empty results list means the engine accepts, and an empty frames list means good frames.
  struct Case {
    const char* name;
    std::vector<AuthenticateResult> results;
    std::vector<NirFrame::FrameStatus> frames;
    Kind end_kind;
    FaceError error;
    int32_t vendor_code;
    uint32_t face_id;
  };
  const FaceAcquiredInfo kTooDark = FaceAcquiredInfo::TOO_DARK;
  // Rows that end in kAuthenticated still need a value for error; HW_UNAVAILABLE fills the place
  // and is not compared. The soft-error row holds fifteen results because that many attempts end
  // the operation: with fewer, the next attempt would be accepted. The three rows with failing
  // frames leave the results empty, as those frames end the unlock themselves.
  const std::vector<Case> cases = {
      {"rejected", {AuthenticateResult::Rejected(std::nullopt)}, {}, Kind::kAuthenticated,
       FaceError::HW_UNAVAILABLE, 0, 0},
      {"hard error",
       {AuthenticateResult::FromHardError(FaceError::UNABLE_TO_PROCESS, std::nullopt)}, {},
       Kind::kError, FaceError::UNABLE_TO_PROCESS, 0, 0},
      {"fifteen soft errors", std::vector<AuthenticateResult>(
           15, AuthenticateResult::FromSoftError(kTooDark, std::nullopt)),
       {}, Kind::kError, FaceError::TIMEOUT, 0, 0},
      {"recalibrate",
       {AuthenticateResult::FromSoftError(FaceAcquiredInfo::RECALIBRATE, std::nullopt)}, {},
       Kind::kError, FaceError::UNABLE_TO_PROCESS, 0, 0},
      {"certificate", {}, {NirFrame::kFrameCertificateError}, Kind::kError, FaceError::VENDOR, 0,
       0},
      {"crack", {}, {NirFrame::kFrameSensorCrack}, Kind::kError, FaceError::VENDOR, 1, 0},
      {"camera error", {}, {NirFrame::kFrameCameraError}, Kind::kError,
       FaceError::UNABLE_TO_PROCESS, 0, 0},
      {"too close, then accepted", {}, {NirFrame::kFrameTooClose, NirFrame::kFrameTooClose},
       Kind::kAuthenticated, FaceError::HW_UNAVAILABLE, 0, kFaceId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    callback_->Clear();
    {
      std::lock_guard<std::mutex> lock(engine_->mutex);
      // assign replaces what an earlier row left over. A leftover result would otherwise decide
      // the first attempt of this row.
      engine_->authenticate_results.assign(c.results.begin(), c.results.end());
      // Reset for each row, so the expectation after the loop speaks of the last row alone: two
      // too-close frames, then one engine call.
      engine_->authenticate_calls = 0;
    }
    {
      std::lock_guard<std::mutex> lock(camera_->mutex);
      camera_->statuses.assign(c.frames.begin(), c.frames.end());
    }
    ASSERT_EQ(Call(face_->authenticate(5)), Status::OK);
    const Event end = WaitEnd();
    EXPECT_EQ(end.kind, c.end_kind);
    if (c.end_kind == Kind::kError) {
      EXPECT_EQ(end.error, c.error);
      EXPECT_EQ(end.vendor_code, c.vendor_code);
    } else {
      // Face id 0 means that the face was rejected. That is still an onAuthenticated and not an
      // error, but no token may come with it.
      EXPECT_EQ(end.face_id, c.face_id);
      if (c.face_id == 0) {
        EXPECT_THAT(end.token, IsEmpty());
      }
    }
  }
  // Too-close frames never reached the engine, and the debouncer kept them quiet.
  EXPECT_EQ(engine_->authenticate_calls, 1);
  EXPECT_EQ(callback_->Count(Kind::kAcquired), 1u);  // START only
}

TEST_F(ServiceTest, ATimedOutUnlockStillReportsItsStatistic) {
  ActivateUser(0);
  Enroll(0);
  sp<::host::FakeStats> stats = new ::host::FakeStats();
  // In place before the unlock starts, so that its very first attempt already reports to the fake.
  ScopedStatsForTesting scoped_stats(stats);
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->authenticate_results.assign(
        15, AuthenticateResult::FromSoftError(FaceAcquiredInfo::TOO_DARK, std::nullopt));
  }
  ASSERT_EQ(Call(face_->authenticate(1)), Status::OK);
  ASSERT_EQ(WaitEnd().error, FaceError::TIMEOUT);
  // Fifteen attempt atoms (soft failures), then the operation's: a hard failure with TIMEOUT.
  ::android::frameworks::stats::V1_0::VendorAtom atom;
  // The index counts from zero: 0 to 14 are the fifteen attempts and 15 is the atom for the
  // operation as a whole.
  ASSERT_TRUE(stats->WaitForAtom(15, &atom));
  EXPECT_EQ(atom.atomId, 100012);
  EXPECT_EQ(atom.values[1].intValue(), -1);  // no retry index: the whole operation
  // Outcomes of the operation and hard errors share one number range, with the errors shifted up
  // by 2. TIMEOUT is 3 in the interface, so 5 is expected.
  EXPECT_EQ(atom.values[2].intValue(), 2 + static_cast<int32_t>(FaceError::TIMEOUT));
  // The body has let go of its reports before the statistics connection goes.
  EXPECT_TRUE(face_->revokeChallenge().isOk());
}

TEST_F(ServiceTest, TemporaryLockoutReportsAndExpires) {
  ActivateUser(0);
  Enroll(0);
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    // Zero seconds brings both lockout reports close together: the one that announces the lockout
    // and the one that ends it, each with a duration of 0.
    engine_->authenticate_results.push_back(AuthenticateResult::FromTemporaryLockout(0, std::nullopt));
  }
  ASSERT_EQ(Call(face_->authenticate(1)), Status::OK);
  Event event;
  ASSERT_TRUE(WaitFor(Kind::kLockoutChanged, 0, &event));
  EXPECT_EQ(event.duration, 0u);
  ASSERT_TRUE(WaitFor(Kind::kError, 0, &event));
  EXPECT_EQ(event.error, FaceError::LOCKOUT);
  // A lockout of no time expires at once, from the expiry body.
  ASSERT_TRUE(WaitFor(Kind::kLockoutChanged, 1, &event));
  EXPECT_EQ(event.duration, 0u);
  const std::vector<Event> events = callback_->Events();
  // Both kinds have been waited for, so neither search can come back empty. The first lockout
  // report has to precede the error, so that a client handling LOCKOUT already knows how long it
  // lasts.
  const auto lockout = std::find_if(events.begin(), events.end(),
                                    [](const Event& e) { return e.kind == Kind::kLockoutChanged; });
  const auto error = std::find_if(events.begin(), events.end(),
                                  [](const Event& e) { return e.kind == Kind::kError; });
  EXPECT_LT(lockout - events.begin(), error - events.begin());
}

TEST_F(ServiceTest, PermanentLockoutOutlivesAnEarlierTemporaryTimer) {
  ActivateUser(0);
  Enroll(0);
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    // Results are used in order, one per unlock here: the first starts a timer of one second and
    // the second, sent while that timer may still be running, makes the lockout permanent.
    engine_->authenticate_results.push_back(AuthenticateResult::FromTemporaryLockout(1, std::nullopt));
    engine_->authenticate_results.push_back(AuthenticateResult::FromPermanentLockout(std::nullopt));
  }
  ASSERT_EQ(Call(face_->authenticate(1)), Status::OK);
  Event event;
  ASSERT_TRUE(WaitFor(Kind::kLockoutChanged, 0, &event));
  EXPECT_EQ(event.duration, 1000u);
  ASSERT_TRUE(WaitFor(Kind::kError, 0, &event));
  ASSERT_EQ(Call(face_->authenticate(2)), Status::OK);
  ASSERT_TRUE(WaitFor(Kind::kLockoutChanged, 1, &event));
  EXPECT_EQ(event.duration, kPermanent);
  ASSERT_TRUE(WaitFor(Kind::kError, 1, &event));
  EXPECT_EQ(event.error, FaceError::LOCKOUT_PERMANENT);
  // Past the first lockout's deadline nothing clears the permanent one.
  EXPECT_FALSE(callback_->WaitForKind(Kind::kLockoutChanged, nullptr, 2,
                                      std::chrono::milliseconds(1600)));

  // An explicit reset does end a permanent lockout. Its report takes index 2, the place that just
  // stayed empty for 1.6 seconds, well past the one-second timer.
  ASSERT_EQ(Call(face_->resetLockout(Hat())), Status::OK);
  ASSERT_TRUE(WaitFor(Kind::kLockoutChanged, 2, &event));
  EXPECT_EQ(event.duration, 0u);
}

TEST_F(ServiceTest, ResetDuringATemporaryLockoutReportsOnce) {
  ActivateUser(0);
  Enroll(0);
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->authenticate_results.push_back(AuthenticateResult::FromTemporaryLockout(1, std::nullopt));
  }
  ASSERT_EQ(Call(face_->authenticate(1)), Status::OK);
  ASSERT_TRUE(WaitFor(Kind::kError));
  // Sent at once, so it lands within the one-second lockout whose timer is still pending.
  ASSERT_EQ(Call(face_->resetLockout(Hat())), Status::OK);
  Event event;
  // Index 0 was the lockout itself and index 1 is the reset. The wait that follows outlasts the
  // timer to show that it does not report an end the client already knows of.
  ASSERT_TRUE(WaitFor(Kind::kLockoutChanged, 1, &event));
  EXPECT_EQ(event.duration, 0u);
  EXPECT_FALSE(callback_->WaitForKind(Kind::kLockoutChanged, nullptr, 2,
                                      std::chrono::milliseconds(1600)));
}

TEST_F(ServiceTest, RefusedResetReachesNoClient) {
  ActivateUser(0);
  Enroll(0);
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    // resetLockout is still answered with OK, because the engine is asked only later, in the body.
    // The refusal can be seen in the log and in the missing lockout report.
    engine_->reset_lockout_ok = false;
  }
  ::host::ScopedLogCapture log;
  ASSERT_EQ(Call(face_->resetLockout(Hat())), Status::OK);
  ASSERT_EQ(Call(face_->cancel()), Status::OK);  // runs after the reset body
  ASSERT_TRUE(WaitFor(Kind::kError));
  EXPECT_EQ(callback_->Count(Kind::kLockoutChanged), 0u);
  EXPECT_TRUE(log.Contains("Could not reset lockout"));
}

TEST_F(ServiceTest, ChallengesAndFeatures) {
  ActivateUser(0);
  OptionalUint64 challenge{};
  ASSERT_TRUE(face_->generateChallenge(600, [&](const OptionalUint64& r) { challenge = r; }).isOk());
  EXPECT_EQ(challenge.status, Status::OK);
  EXPECT_EQ(challenge.value, 1234u);
  EXPECT_EQ(Call(face_->revokeChallenge()), Status::OK);
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    // Shows that the engine's verdict reaches the caller. Unlike the reset, this method waits for
    // its body and can hand the failure back as its status.
    engine_->revoke_ok = false;
  }
  EXPECT_EQ(Call(face_->revokeChallenge()), Status::INTERNAL_ERROR);

  Enroll(0);
  // A face id that is not the enrolled one is an argument error, to be told apart from
  // NOT_ENROLLED, the answer when no face exists at all.
  EXPECT_EQ(Call(face_->setFeature(Feature::REQUIRE_ATTENTION, false, Hat(), 2)),
            Status::ILLEGAL_ARGUMENT);
  EXPECT_EQ(Call(face_->setFeature(Feature::REQUIRE_ATTENTION, false, Hat(), kFaceId)),
            Status::OK);
  OptionalBool feature{};
  // Writes into the shared `feature`, so each expectation has to follow its own get before the
  // next one overwrites the value.
  auto get = [&](Feature which, uint32_t face) {
    EXPECT_TRUE(face_->getFeature(which, face, [&](const OptionalBool& r) { feature = r; }).isOk());
  };
  get(Feature::REQUIRE_ATTENTION, 2);
  EXPECT_EQ(feature.status, Status::ILLEGAL_ARGUMENT);
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->attention = true;
  }
  get(Feature::REQUIRE_ATTENTION, kFaceId);
  EXPECT_EQ(feature.status, Status::OK);
  EXPECT_TRUE(feature.value);
  get(Feature::REQUIRE_DIVERSITY, kFaceId);
  // Only attention can be read back here. Asking for diversity is an error even though the face is
  // valid, and the value falls back to false.
  EXPECT_EQ(feature.status, Status::INTERNAL_ERROR);
  EXPECT_FALSE(feature.value);
  EXPECT_TRUE(test::WaitEngineReleased(*engine_));
}

TEST_F(ServiceTest, RemoveClearsTheProfileAndTheUserState) {
  ActivateUser(0);
  ASSERT_EQ(Call(face_->remove(1)), Status::OK);
  Event end = WaitEnd();
  EXPECT_EQ(end.kind, Kind::kError);  // nothing enrolled

  Enroll(0);
  // A wrong id ends in an error. The single entry in `unenrolled` at the end proves that this
  // attempt removed nothing from the engine.
  ASSERT_EQ(Call(face_->remove(2)), Status::OK);
  end = WaitEnd();
  EXPECT_EQ(end.kind, Kind::kError);
  EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);

  callback_->Clear();
  // Zero is no face id but asks for whatever is enrolled; the report then names the faces that
  // were actually removed.
  ASSERT_EQ(Call(face_->remove(0)), Status::OK);
  end = WaitEnd();
  ASSERT_EQ(end.kind, Kind::kRemoved);
  EXPECT_THAT(end.face_ids, ElementsAre(kFaceId));
  EXPECT_EQ(engine_->unenrolled, std::vector<int>{3});
  EXPECT_EQ(AuthenticatorId(), 0u);
}

// A remove that cannot finish leaves the enrollment as it was. Above all the co-processor keeps
// the profile while the user's files still name it: freed, it would go to the next user who
// enrolls, and the files would make this user read as enrolled with it again.
TEST_F(ServiceTest, RemoveFailsWhenTheUserStateStays) {
  ActivateUser(0);
  Enroll(0);
  const uint64_t authenticator_id = AuthenticatorId();
  // A non-empty directory where a state file was cannot be unlinked, also by root.
  const std::string file = store_dir(0) + "/" + user_files::kProfileIdFile;
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  std::ofstream(file + "/keep") << "x";
  ASSERT_EQ(Call(face_->remove(1)), Status::OK);
  Event end = WaitEnd();
  EXPECT_EQ(end.kind, Kind::kError);
  EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);
  EXPECT_EQ(callback_->Count(Kind::kRemoved), 0u);
  EXPECT_THAT(engine_->unenrolled, IsEmpty());
  EXPECT_EQ(AuthenticatorId(), authenticator_id);
  std::filesystem::remove_all(file);
  std::ofstream(file) << '\x03';

  // The co-processor refuses to clear the profile: the files are put back.
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->unenroll_ok = false;
  }
  callback_->Clear();
  ASSERT_EQ(Call(face_->remove(1)), Status::OK);
  end = WaitEnd();
  EXPECT_EQ(end.kind, Kind::kError);
  EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);
  EXPECT_EQ(engine_->unenrolled, std::vector<int>{3});
  EXPECT_EQ(AuthenticatorId(), authenticator_id);
  for (const char* name : {user_files::kAuthenticatorIdFile, user_files::kProfileIdFile,
                           user_files::kEmbeddingVersionFile}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(store_dir(0) + "/" + name)) << name;
  }

  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->unenroll_ok = true;
  }
  callback_->Clear();
  ASSERT_EQ(Call(face_->remove(1)), Status::OK);
  EXPECT_EQ(WaitEnd().kind, Kind::kRemoved);
  EXPECT_EQ(AuthenticatorId(), 0u);
}

TEST_F(ServiceTest, ACoprocessorThatDoesNotStartFailsEachOperation) {
  ActivateUser(0);
  Enroll(0);
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->initialize_ok = false;
  }
  ASSERT_EQ(Call(face_->authenticate(1)), Status::OK);
  Event end = WaitEnd();
  EXPECT_EQ(end.error, FaceError::HW_UNAVAILABLE);
  // WaitEnd searches from index 0 and would otherwise return the unlock's error again.
  callback_->Clear();
  ASSERT_EQ(Call(face_->remove(1)), Status::OK);
  end = WaitEnd();
  EXPECT_EQ(end.error, FaceError::HW_UNAVAILABLE);
  EXPECT_EQ(Call(face_->revokeChallenge()), Status::INTERNAL_ERROR);
  // The authenticator id can be read without the coprocessor, and the failed removal has not
  // touched it.
  EXPECT_NE(AuthenticatorId(), 0u);
}

TEST_F(ServiceTest, CameraThatDoesNotOpenFailsTheOperations) {
  ActivateUser(0);
  {
    std::lock_guard<std::mutex> lock(camera_->mutex);
    camera_->open_ok = false;
  }
  ASSERT_EQ(Call(face_->enroll(Hat(), 60, {})), Status::OK);
  Event end = WaitEnd();
  EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);
  // Failing at the camera must still release the engine, or it would be left held by an operation
  // that has ended.
  EXPECT_TRUE(test::WaitEngineReleased(*engine_));
}

TEST_F(ServiceTest, TuningFramesCollectAfterTheFirstDecision) {
  ActivateUser(0);
  Enroll(0);
  ::host::SetSystemProperty("persist.vendor.pelorin.selection_tuning_frames", "3");
  const std::vector<uint8_t> first(69, 0x11);
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->authenticate_results.push_back(
        AuthenticateResult::Accepted(hardware::hidl_vec<uint8_t>(first), std::nullopt));
    engine_->authenticate_calls = 0;
  }
  ASSERT_EQ(Call(face_->authenticate(8)), Status::OK);
  Event end = WaitEnd();
  ASSERT_EQ(end.kind, Kind::kAuthenticated);
  EXPECT_EQ(end.token, first);  // the first decision, not a later attempt's
  EXPECT_EQ(engine_->authenticate_calls, 4);

  // A capture failure while collecting ends the operation with it.
  callback_->Clear();
  {
    std::lock_guard<std::mutex> lock(camera_->mutex);
    camera_->statuses = {NirFrame::kFrameSuccess, NirFrame::kFrameCameraError};
  }
  ASSERT_EQ(Call(face_->authenticate(9)), Status::OK);
  end = WaitEnd();
  EXPECT_EQ(end.kind, Kind::kError);
  EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);

  // A lockout met while collecting is a lockout: the client hears it and the earlier
  // decision is not delivered.
  for (const bool permanent : {false, true}) {
    SCOPED_TRACE(permanent ? "permanent" : "temporary");
    callback_->Clear();
    {
      std::lock_guard<std::mutex> lock(engine_->mutex);
      engine_->authenticate_results = {
          AuthenticateResult::Rejected(std::nullopt),
          permanent ? AuthenticateResult::FromPermanentLockout(std::nullopt)
                    : AuthenticateResult::FromTemporaryLockout(30, std::nullopt)};
    }
    ASSERT_EQ(Call(face_->authenticate(10)), Status::OK);
    end = WaitEnd();
    EXPECT_EQ(end.kind, Kind::kError);
    EXPECT_EQ(end.error, permanent ? FaceError::LOCKOUT_PERMANENT : FaceError::LOCKOUT);
    Event lockout;
    ASSERT_TRUE(WaitFor(Kind::kLockoutChanged, 0, &lockout));
    EXPECT_NE(lockout.duration, 0u);
    EXPECT_EQ(callback_->Count(Kind::kAuthenticated), 0u);
    ASSERT_TRUE(face_->resetLockout(Hat()).isOk());
    ASSERT_TRUE(WaitFor(Kind::kLockoutChanged, 1));
  }
}

TEST_F(ServiceTest, GuidanceIsDebouncedAndUnprovenDirtIsNotReported) {
  ActivateUser(0);
  Enroll(0);
  // Too-close frames: SENSOR_DIRTY only from the eighth within twelve, never on the engine.
  {
    std::lock_guard<std::mutex> lock(camera_->mutex);
    // Exactly eight, the number at which the message is due. The ninth frame is good and unlocks,
    // so the engine is called once.
    camera_->statuses.assign(8, NirFrame::kFrameTooClose);
  }
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->authenticate_calls = 0;
  }
  ASSERT_EQ(Call(face_->authenticate(1)), Status::OK);
  EXPECT_EQ(WaitEnd().kind, Kind::kAuthenticated);
  std::vector<Event> events = callback_->Events();
  // START, one SENSOR_DIRTY and the unlock. Were the earlier seven frames reported as well, there
  // would be more.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].acquired_info, FaceAcquiredInfo::SENSOR_DIRTY);
  EXPECT_EQ(engine_->authenticate_calls, 1);

  // SENSOR_DIRTY from the engine without a smudge on the lens becomes NOT_DETECTED.
  callback_->Clear();
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->authenticate_results.push_back(
        AuthenticateResult::FromSoftError(FaceAcquiredInfo::SENSOR_DIRTY, std::nullopt));
  }
  ASSERT_EQ(Call(face_->authenticate(2)), Status::OK);
  EXPECT_EQ(WaitEnd().kind, Kind::kAuthenticated);
  events = callback_->Events();
  // START, the rewritten message and the unlock. A soft error from the engine is passed on at its
  // first occurrence, unlike the too-close frames counted above.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].acquired_info, FaceAcquiredInfo::NOT_DETECTED);
}

TEST_F(ServiceTest, AutocalRunsOnlyPastItsIntervals) {
  ActivateUser(0);
  ::host::ScopedLogCapture log;
  // The enrollment's first good frame runs it (the last run is the clock's epoch).
  Enroll(0);
  EXPECT_EQ(log.Count("Triggering autocal run. (Last run: 100000 seconds ago.)"), 1u);
  EXPECT_TRUE(log.Contains("Autocal was unsuccessful."));
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->authenticate_results.push_back(AuthenticateResult::Rejected(std::nullopt));
  }
  ASSERT_EQ(Call(face_->authenticate(1)), Status::OK);
  ASSERT_EQ(WaitEnd().face_id, 0u);
  // The enrollment has just run it and the clock moves only when the test says so, so the age is
  // exactly 0.
  EXPECT_EQ(log.Count("Not running autocal. (Last run: 0 seconds ago.)"), 1u);

  // Exactly 600 s later a rejection does not run it; one second more does.
  for (int64_t step : {600, 1}) {
    // The steps add up: the first check sees an age of 600 and the second 601. The limit therefore
    // has to be exceeded, not just reached.
    AdvanceClock(step);
    callback_->Clear();
    {
      std::lock_guard<std::mutex> lock(engine_->mutex);
      engine_->authenticate_results.push_back(AuthenticateResult::Rejected(std::nullopt));
    }
    ASSERT_EQ(Call(face_->authenticate(2)), Status::OK);
    ASSERT_EQ(WaitEnd().face_id, 0u);
  }
  EXPECT_EQ(log.Count("Not running autocal. (Last run: 600 seconds ago.)"), 1u);
  EXPECT_EQ(log.Count("Triggering autocal run. (Last run: 601 seconds ago.)"), 1u);

  // A lockout reset right after a failure defers a run only past an hour.
  ASSERT_EQ(Call(face_->resetLockout(Hat())), Status::OK);
  // A reset answers before its body has run. This synchronous call queues behind it, so the clock
  // is not advanced until the body has looked at it.
  ASSERT_EQ(Call(face_->revokeChallenge()), Status::OK);  // after the reset body
  // The last run was at the 601-second mark and the clock has stood still since, so the next check
  // sees an age of 3601, one second over the hour.
  AdvanceClock(3601);
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->authenticate_results.push_back(
        AuthenticateResult::FromHardError(FaceError::UNABLE_TO_PROCESS, std::nullopt));
  }
  callback_->Clear();
  ASSERT_EQ(Call(face_->authenticate(3)), Status::OK);
  ASSERT_EQ(WaitEnd().kind, Kind::kError);
  ASSERT_EQ(Call(face_->resetLockout(Hat())), Status::OK);
  ASSERT_EQ(Call(face_->revokeChallenge()), Status::OK);  // after both reset bodies
  EXPECT_EQ(log.Count("Lockout reset. Running deferred autocalibration."), 2u);
  // One from the rejection right after the enrollment and one from the first reset, which came
  // straight after a run. The second reset is the one that found 3601.
  EXPECT_EQ(log.Count("Not running autocal. (Last run: 0 seconds ago.)"), 2u);
  EXPECT_EQ(log.Count("Triggering autocal run. (Last run: 3601 seconds ago.)"), 1u);
}

TEST_F(ServiceTest, SoftErrorsTriggerAutocalOnceFromTheEleventhAttempt) {
  ActivateUser(0);
  Enroll(0);
  // One second is enough for this trigger, whereas a rejection needs more than 600. At an age of 0
  // the run would be held back.
  AdvanceClock(1);  // past the enrollment's run
  ::host::ScopedLogCapture log;
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    // Ten soft errors stay just below the threshold. The script is then empty, so attempt eleven
    // succeeds and does not count as a failure.
    engine_->authenticate_results.assign(
        10, AuthenticateResult::FromSoftError(FaceAcquiredInfo::GOOD, std::nullopt));
  }
  ASSERT_EQ(Call(face_->authenticate(1)), Status::OK);
  ASSERT_EQ(WaitEnd().kind, Kind::kAuthenticated);  // the eleventh attempt is accepted
  EXPECT_FALSE(log.Contains("Triggering autocal run"));

  callback_->Clear();
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->authenticate_results.assign(
        15, AuthenticateResult::FromSoftError(FaceAcquiredInfo::GOOD, std::nullopt));
  }
  ASSERT_EQ(Call(face_->authenticate(2)), Status::OK);
  EXPECT_EQ(WaitEnd().error, FaceError::TIMEOUT);
  // Attempts eleven to fifteen all fail past the threshold, yet a single run is logged for the
  // whole operation.
  EXPECT_EQ(log.Count("Triggering autocal run"), 1u);
}

TEST_F(ServiceTest, EnrollmentTimeOuts) {
  ActivateUser(0);
  {
    std::lock_guard<std::mutex> lock(camera_->mutex);
    camera_->hold_captures = true;
  }
  // Waits for the next capture to reach the gate: a capture released a moment ago may not have
  // left it yet, so a new one is told apart by the count of captures.
  int seen = 0;
  auto capture_held = [this, &seen] {
    std::unique_lock<std::mutex> lock(camera_->mutex);
    // `held` alone could still show the capture that was just released, and `captures` alone would
    // not show that the new one is waiting at the gate. Both together mean a new capture is
    // stopped there. The wait lets go of the mutex, so the service can get in.
    const bool held = camera_->cv.wait_for(lock, std::chrono::seconds(5), [this, &seen] {
      return camera_->held > 0 && camera_->captures > seen;
    });
    seen = camera_->captures;
    return held;
  };
  auto release_capture = [this] {
    std::lock_guard<std::mutex> lock(camera_->mutex);
    // Lets one capture through while the gate stays closed for the next. The counter is raised
    // under the mutex, so a capture about to wait cannot miss it.
    ++camera_->releases;
    camera_->cv.notify_all();
  };
  // No pose filled: a time-out of 0 s ends it once a whole second has passed.
  {
    std::lock_guard<std::mutex> lock(camera_->mutex);
    // More frames than the enrollment can use up before it times out, so no good frame slips in
    // and fills a pose.
    camera_->statuses.assign(100, NirFrame::kFrameTooClose);
  }
  {
    std::lock_guard<std::mutex> lock(camera_->mutex);
    seen = camera_->captures;
  }
  ASSERT_EQ(Call(face_->enroll(Hat(), 0, {})), Status::OK);
  ASSERT_TRUE(capture_held());
  release_capture();
  // That a second capture arrives at all is the proof: the time check after the first one saw 0
  // elapsed seconds and let the enrollment continue.
  ASSERT_TRUE(capture_held());  // no whole second has passed: not more than 0
  AdvanceClock(1);
  release_capture();            // one whole second is more than 0: the next check times out
  Event end = WaitEnd();
  EXPECT_EQ(end.error, FaceError::TIMEOUT);
  EXPECT_EQ(callback_->Count(Kind::kAcquired), 0u);  // too-close frames are silent

  // After progress the time-out completes with what was captured.
  callback_->Clear();
  {
    std::lock_guard<std::mutex> lock(camera_->mutex);
    camera_->statuses.clear();
  }
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    // One good pose, then nothing but poses too far to the side. The first gives the progress that
    // turns a time-out into a completion, and the others keep the enrollment from finishing by
    // itself.
    engine_->enroll_results.push_back(AddEnrollmentResult::Success(5, 0, 0, std::nullopt));
    for (int i = 0; i < 100; ++i) {
      engine_->enroll_results.push_back(AddEnrollmentResult::FromSoftError(
          FaceAcquiredInfo::PAN_TOO_EXTREME, -1, 40, 0, std::nullopt));
    }
  }
  ASSERT_EQ(Call(face_->enroll(Hat(), 5, {Feature::REQUIRE_ATTENTION})), Status::OK);
  ASSERT_TRUE(capture_held());
  release_capture();
  ASSERT_TRUE(capture_held());
  release_capture();  // a pose too far to the side
  ASSERT_TRUE(capture_held());
  // Advanced while the third capture is held, so the enrollment cannot look at the clock halfway
  // through. 6 is more than the 5 seconds allowed, and the check after this capture ends it.
  AdvanceClock(6);
  release_capture();
  {
    std::lock_guard<std::mutex> lock(camera_->mutex);
    // Opens the gate for good, as the test steps no further captures. notify_all is needed because
    // a capture that is already waiting would not notice the flag by itself.
    camera_->hold_captures = false;
    camera_->cv.notify_all();
  }
  Event done;
  ASSERT_TRUE(WaitFinalEnrollResult(&done));
  EXPECT_EQ(done.kind, Kind::kEnrollResult);
  const std::vector<Event> events = callback_->Events();
  std::vector<int32_t> vendor_codes;
  for (const Event& event : events) {
    if (event.kind == Kind::kAcquired) {
      // The engine's own message must not reach the client as it is; it comes out as a vendor code
      // that guides the user.
      EXPECT_NE(event.acquired_info, FaceAcquiredInfo::PAN_TOO_EXTREME);
      if (event.acquired_info == FaceAcquiredInfo::VENDOR) vendor_codes.push_back(event.vendor_code);
    }
  }
  ASSERT_GE(vendor_codes.size(), 3u);
  EXPECT_EQ(vendor_codes.front(), 101 + 12);  // the centre bucket
  // Bucket codes run from 101 to 125 (101 + 24), so these eight values follow directly after them
  // and cannot be mistaken for a filled bucket.
  EXPECT_GE(vendor_codes[1], 126);
  EXPECT_LE(vendor_codes[1], 133);
  EXPECT_EQ(vendor_codes.back(), 140);
  // With REQUIRE_ATTENTION disabled the new profile's attention is switched off.
  EXPECT_EQ(engine_->set_features, (std::vector<std::pair<int, bool>>{{3, false}}));
}

// ---------------------------------------------------------------------------------------------
// The debug command.

class DebugCommandTest : public ServiceTest {
 protected:
  // The base comes first because it clears all properties; a build type set before it would be
  // lost, and the dumps would be judged without it.
  void SetUp() override {
    ServiceTest::SetUp();
    ::host::SetSystemProperty("ro.build.type", "userdebug");
  }

  // A file the dump writes into; its contents are read back by Text().
  struct Output {
    // Truncates on opening, so a path that is used again starts out empty. The object owns the
    // descriptor and closes it once, so it must not be copied.
    explicit Output(const std::string& path) : path(path), fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
    ~Output() { close(fd); }
    // Reads through a stream of its own, which starts at the beginning of the file. The position
    // of fd, left at the end by the dump, is not disturbed.
    std::string Text() const {
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string path;
    int fd;
  };

  // Plays the caller of the debug command. The handle only lists the descriptors:
  // native_handle_delete frees the list without closing them, so they stay with the caller, who
  // can read the output or dump again. A refused dump also returns normally, so tests tell it by
  // the log or by an empty output.
  void Dump(std::vector<int> fds, std::vector<std::string> options = {}) {
    native_handle_t* native = native_handle_create(static_cast<int>(fds.size()), 0);
    ASSERT_NE(native, nullptr);
    for (size_t i = 0; i < fds.size(); ++i) native->data[i] = fds[i];
    hidl_vec<hidl_string> opts;
    opts.resize(options.size());
    for (size_t i = 0; i < options.size(); ++i) opts[i] = options[i];
    EXPECT_TRUE(face_->debug(hidl_handle(native), opts).isOk());
    native_handle_delete(native);
  }

  // An accepted unlock whose attempt left a debug entry (attempt 5).
  void UnlockWithDebugEntry() {
    {
      std::lock_guard<std::mutex> lock(engine_->mutex);
      // The token is the engine's usual one, so only the debug handle sets this unlock apart. Its
      // 5 is the attempt number that the dumps are searched for.
      engine_->authenticate_results.push_back(AuthenticateResult::Accepted(
          hardware::hidl_vec<uint8_t>(engine_->token), nimbra::DebugHandle{1, 5}));
    }
    callback_->Clear();
    ASSERT_EQ(Call(face_->authenticate(3)), Status::OK);
    ASSERT_EQ(WaitEnd().kind, Kind::kAuthenticated);
  }

  // The entry reaches the store on the worker pool; a text dump (which consumes nothing) is the
  // probe that it arrived.
  bool TextDumpShowsEntry() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Reopened in each round, which truncates the file: text from an earlier probe cannot
      // satisfy the search.
      Output text(root_.File("probe.txt"));
      Dump({text.fd});
      if (text.Text().find("attempt_number: 5") != std::string::npos) return true;
      std::this_thread::yield();
    }
    return false;
  }
};

TEST_F(DebugCommandTest, OneDescriptorWritesTextWithoutConsentAndKeepsTheEntries) {
  ActivateUser(0);
  Enroll(0);
  UnlockWithDebugEntry();
  ASSERT_TRUE(TextDumpShowsEntry());
  Output again(root_.File("again.txt"));
  ::host::ScopedLogCapture log;
  // The first option is known and passes without complaint. The second is logged and skipped, and
  // the dump is written all the same.
  Dump({again.fd}, {"--restricted_image", "--frobnicate"});
  EXPECT_NE(again.Text().find("command: \"AUTHENTICATE\""), std::string::npos);
  EXPECT_TRUE(log.Contains("Debug: Unrecognized option: --frobnicate"));
}

TEST_F(DebugCommandTest, TwoDescriptorsNeedConsentAndConsumeTheUnlocks) {
  ActivateUser(0);
  Enroll(0);
  UnlockWithDebugEntry();
  ASSERT_TRUE(TextDumpShowsEntry());
  Output text(root_.File("text.txt"));
  Output binary(root_.File("binary.bin"));
  {
    ::host::ScopedLogCapture log;
    // The request is refused as a whole: with a content descriptor present, not even the text is
    // written, and the entries stay in the store for the dump after consent.
    Dump({text.fd, binary.fd});
    EXPECT_TRUE(log.Contains("Debug: Content can only be requested with user consent."));
    EXPECT_TRUE(text.Text().empty());
  }
  // Gives the consent that the next dump needs. It is remembered between calls, so the switch and
  // the dump can be separate commands.
  Dump({text.fd}, {"--enable"});
  EXPECT_TRUE(text.Text().empty());  // a switch writes nothing
  Dump({text.fd, binary.fd});
  EXPECT_NE(text.Text().find("attempt_number: 5"), std::string::npos);
  Output after(root_.File("after.txt"));
  Dump({after.fd});
  EXPECT_TRUE(after.Text().empty());  // consumed
}

TEST_F(DebugCommandTest, EnableAndDisableTogetherOnlyDisable) {
  ActivateUser(0);
  Enroll(0);
  UnlockWithDebugEntry();
  ASSERT_TRUE(TextDumpShowsEntry());
  Output text(root_.File("text.txt"));
  // Were both switches applied one after the other, the result would hang on their order.
  // Disabling wins, so consent is not granted by accident.
  Dump({text.fd}, {"--enable", "--disable"});
  // Disabling clears the store, and two descriptors are refused without consent.
  Output after(root_.File("after.txt"));
  Output binary(root_.File("binary.bin"));
  ::host::ScopedLogCapture log;
  Dump({after.fd, binary.fd});
  EXPECT_TRUE(log.Contains("Debug: Content can only be requested with user consent."));
  Dump({after.fd});
  EXPECT_TRUE(after.Text().empty());
}

TEST_F(DebugCommandTest, AReaderThatWentAwayDoesNotEndTheService) {
  ActivateUser(0);
  Enroll(0);
  UnlockWithDebugEntry();
  ASSERT_TRUE(TextDumpShowsEntry());
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  // The read end is closed before the dump, so the very first write fails. Since the service
  // ignores SIGPIPE it gets an error back, where the default action would end the process.
  close(pipe_fds[0]);
  Dump({pipe_fds[1]});
  // Still open at this point, because Dump leaves its descriptors to the caller.
  close(pipe_fds[1]);
  EXPECT_EQ(AuthenticatorId() != 0, true);  // still serving
}

TEST_F(DebugCommandTest, RefusedDumps) {
  ::host::ScopedLogCapture log;
  Dump({1});
  EXPECT_TRUE(log.Contains("Debug: Invoked without an active user set."));
  ActivateUser(0);
  EXPECT_TRUE(face_->debug(hidl_handle(), {}).isOk());
  EXPECT_TRUE(log.Contains("Debug: invalid hidl_handle"));
  // A descriptor that is negative and a handle with more than two of them are turned down with the
  // same message, hence the count of two.
  Dump({-1});
  Dump({3, 4, 5});
  EXPECT_EQ(log.Count("Debug: invalid file descriptors"), 2u);
  ::host::SetSystemProperty("ro.build.type", "user");
  // The build type is looked up when a dump is asked for, so the change takes effect with the
  // service already running.
  Dump({1});
  EXPECT_TRUE(log.Contains("Debug dumps are disabled on user builds."));
}

// ---------------------------------------------------------------------------------------------
// Cancellation and user switches racing operations.

class ServiceConcurrencyTest : public ServiceTest {
 protected:
  // A fresh service on fresh user directories, with `user` active and enrolled or not.
  void RestartWithUser(int user, bool enrolled) {
    StopService();
    for (int u : {0, 1}) {
      std::filesystem::remove_all(store_dir(u));
      ASSERT_EQ(mkdir(store_dir(u).c_str(), 0700), 0);
    }
    std::filesystem::remove_all(root_.File("global"));
    ASSERT_EQ(mkdir(root_.File("global").c_str(), 0700), 0);
    {
      std::lock_guard<std::mutex> lock(camera_->mutex);
      camera_->hold_captures = false;
    }
    callback_ = new FaceCallbackRecorder();
    StartService();
    ActivateUser(user);
    if (enrolled) Enroll(user);
  }
  // A body held on the main pool (a revokeChallenge past its bound) until the test releases
  // the engine's revoke gate; what is posted meanwhile waits in the queue.
  void BusyMainPool() {
    engine_->revoke_gate.Arm();
    EXPECT_EQ(Call(face_->revokeChallenge()), Status::INTERNAL_ERROR);
  }
  // The binder thread logs when it cancels, before it posts the body; nothing else shows it
  // while the operation is held inside the engine.
  static bool WaitCancelled(const ::host::ScopedLogCapture& log) {
    for (int i = 0; i < 500; ++i) {
      if (log.Contains("TaskMonitor::Cancel scheduled")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void HoldCaptures() {
    std::lock_guard<std::mutex> lock(camera_->mutex);
    camera_->hold_captures = true;
  }
  void WaitCaptureHeld() {
    std::unique_lock<std::mutex> lock(camera_->mutex);
    ASSERT_TRUE(camera_->cv.wait_for(lock, std::chrono::seconds(5),
                                     [this] { return camera_->held > 0; }));
  }
};

TEST_F(ServiceConcurrencyTest, CancelDuringAuthenticateReportsOnlyCanceled) {
  ActivateUser(0);
  Enroll(0);
  HoldCaptures();
  ASSERT_EQ(Call(face_->authenticate(1)), Status::OK);
  WaitCaptureHeld();
  // The gate is still closed when CANCELED arrives: a cancelled operation does not depend on the
  // capture being let through.
  ASSERT_EQ(Call(face_->cancel()), Status::OK);
  Event end = WaitEnd();
  EXPECT_EQ(end.error, FaceError::CANCELED);
  // The next operation starts: the cancellation was acknowledged.
  {
    std::lock_guard<std::mutex> lock(camera_->mutex);
    camera_->hold_captures = false;
  }
  callback_->Clear();
  ASSERT_EQ(Call(face_->authenticate(2)), Status::OK);
  end = WaitEnd();
  EXPECT_EQ(end.kind, Kind::kAuthenticated);
  EXPECT_TRUE(test::WaitCameraClosed(*camera_));
}

// An operation that a challenge or a user switch ends is reported ended, once, for the user
// it ran for, before anything of what ended it; the next operation starts.
TEST_F(ServiceConcurrencyTest, OperationsEndedByAChallengeOrAUserSwitchReportCanceled) {
  struct Case {
    const char* name;
    bool enroll;       // else authenticate
    bool switch_user;  // else generateChallenge
  };
  const Case kCases[] = {{"challenge during authenticate", false, false},
                         {"challenge during enroll", true, false},
                         {"user switch during authenticate", false, true},
                         {"user switch during enroll", true, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RestartWithUser(0, /*enrolled=*/!c.enroll);
    HoldCaptures();
    ASSERT_EQ(Call(c.enroll ? face_->enroll(Hat(), 60, {}) : face_->authenticate(1)), Status::OK);
    WaitCaptureHeld();
    if (c.switch_user) {
      ASSERT_EQ(Call(face_->setActiveUser(1, store_dir(1))), Status::OK);
    } else {
      OptionalUint64 challenge{};
      ASSERT_TRUE(
          face_->generateChallenge(0, [&](const OptionalUint64& r) { challenge = r; }).isOk());
      EXPECT_EQ(challenge.status, Status::OK);
    }
    Event end;
    ASSERT_TRUE(WaitFor(Kind::kError, 0, &end));
    EXPECT_EQ(end.error, FaceError::CANCELED);
    EXPECT_EQ(end.user_id, 0);
    if (c.switch_user) {
      ASSERT_TRUE(WaitFor(Kind::kLockoutChanged));
      const std::vector<Event> events = callback_->Events();
      const auto error = std::find_if(events.begin(), events.end(),
                                      [](const Event& e) { return e.kind == Kind::kError; });
      const auto lockout = std::find_if(events.begin(), events.end(), [](const Event& e) {
        return e.kind == Kind::kLockoutChanged;
      });
      EXPECT_LT(error, lockout);  // the old user's operation ends before the new user begins
    }
    {
      std::lock_guard<std::mutex> lock(camera_->mutex);
      camera_->hold_captures = false;
    }
    const size_t seen = callback_->Count();
    ASSERT_EQ(Call(face_->enumerate()), Status::OK);
    const Event listed = WaitEnd(seen);
    EXPECT_EQ(listed.kind, Kind::kEnumerate);
    EXPECT_EQ(listed.user_id, c.switch_user ? 1 : 0);
    EXPECT_EQ(callback_->Count(Kind::kError), 1u);
    EXPECT_EQ(callback_->Count(Kind::kEnrollResult), 0u);
    EXPECT_EQ(callback_->Count(Kind::kAuthenticated), 0u);
  }
}

// cancel() with nothing running, then an operation, then cancel() again, all before the first
// cancel's body ran: every body still runs, and each cancel is answered.
TEST_F(ServiceConcurrencyTest, CancelAheadOfACancelledOperationNeverHangs) {
  ActivateUser(0);
  Enroll(0);
  BusyMainPool();
  ASSERT_EQ(Call(face_->cancel()), Status::OK);
  ASSERT_EQ(Call(face_->authenticate(1)), Status::OK);
  ASSERT_EQ(Call(face_->cancel()), Status::OK);
  engine_->revoke_gate.Release();
  ASSERT_TRUE(WaitFor(Kind::kError, 1));
  EXPECT_EQ(callback_->Count(Kind::kAuthenticated), 0u);
  // The pool and the monitor are free: the next operation runs to its end.
  const size_t seen = callback_->Count();
  ASSERT_EQ(Call(face_->authenticate(2)), Status::OK);
  EXPECT_EQ(WaitEnd(seen).kind, Kind::kAuthenticated);
  EXPECT_EQ(callback_->Count(Kind::kError), 2u);
}

// The client may start an operation as soon as setCallback has answered, even while the main
// pool is busy.
TEST_F(ServiceConcurrencyTest, AnOperationRightAfterSetCallbackFindsTheCallback) {
  ActivateUser(0);
  BusyMainPool();
  sp<FaceCallbackRecorder> fresh = new FaceCallbackRecorder();
  ASSERT_TRUE(face_->setCallback(fresh, [](const OptionalUint64&) {}).isOk());
  EXPECT_EQ(Call(face_->enumerate()), Status::OK);
  engine_->revoke_gate.Release();
  FaceCallbackRecorder::Event listed;
  ASSERT_TRUE(fresh->WaitForKind(Kind::kEnumerate, &listed));
  EXPECT_EQ(listed.user_id, 0);
  EXPECT_EQ(callback_->Count(Kind::kEnumerate), 0u);
}

// An operation that does not stop when cancelled (held inside the co-processor) does not hold
// the binder thread: the switch answers within its bound, switches nothing, and a later
// switch works once the operation is over.
TEST_F(ServiceConcurrencyTest, SetActiveUserWaitsForAStuckOperationOnlyWithinItsBound) {
  ActivateUser(0);
  Enroll(0);
  engine_->authenticate_gate.Arm();
  ASSERT_EQ(Call(face_->authenticate(1)), Status::OK);
  ASSERT_TRUE(engine_->authenticate_gate.WaitReached());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(face_->setActiveUser(1, store_dir(1))), Status::INTERNAL_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSyncCallTimeout + std::chrono::seconds(2));
  engine_->authenticate_gate.Release();
  // The operation saw its cancellation; the abandoned switch reports it ended.
  Event end;
  ASSERT_TRUE(WaitFor(Kind::kError, 0, &end));
  EXPECT_EQ(end.error, FaceError::CANCELED);
  EXPECT_EQ(end.user_id, 0);
  EXPECT_EQ(callback_->Count(Kind::kAuthenticated), 0u);
  EXPECT_EQ(Call(face_->setActiveUser(1, store_dir(1))), Status::OK);
  const size_t seen = callback_->Count();
  ASSERT_EQ(Call(face_->enumerate()), Status::OK);
  EXPECT_EQ(WaitEnd(seen).user_id, 1);
}

// Once the co-processor has completed the enrollment, a late cancel or switch cannot make the
// client believe in a failure: the enrollment is reported and stays.
TEST_F(ServiceConcurrencyTest, ACommittedEnrollmentWinsOverALateCancel) {
  for (const bool switch_user : {false, true}) {
    SCOPED_TRACE(switch_user ? "user switch" : "cancel");
    RestartWithUser(0, /*enrolled=*/false);
    engine_->complete_gate.Arm();
    ASSERT_EQ(Call(face_->enroll(Hat(), 60, {})), Status::OK);
    ASSERT_TRUE(engine_->complete_gate.WaitReached());
    ::host::ScopedLogCapture log;
    std::future<Status> ended = std::async(std::launch::async, [&] {
      return Call(switch_user ? face_->setActiveUser(1, store_dir(1)) : face_->cancel());
    });
    // The cancellation has reached the monitor once the binder thread posted its body.
    ASSERT_TRUE(WaitCancelled(log));
    engine_->complete_gate.Release();
    EXPECT_EQ(ended.get(), Status::OK);
    Event result;
    ASSERT_TRUE(WaitFinalEnrollResult(&result));
    EXPECT_EQ(result.kind, Kind::kEnrollResult);
    EXPECT_EQ(result.remaining, 0u);
    EXPECT_EQ(result.user_id, 0);
    if (switch_user) {
      // The switch owes no CANCELED: the operation reported its end.
      ASSERT_TRUE(WaitFor(Kind::kLockoutChanged));
      EXPECT_EQ(callback_->Count(Kind::kError), 0u);
      ASSERT_EQ(Call(face_->setActiveUser(0, store_dir(0))), Status::OK);
    } else {
      // cancel() answers with CANCELED whether or not something was still running.
      ASSERT_TRUE(WaitFor(Kind::kError));
    }
    callback_->Clear();
    ASSERT_EQ(Call(face_->enumerate()), Status::OK);
    const Event listed = WaitEnd();
    EXPECT_EQ(listed.kind, Kind::kEnumerate);
    EXPECT_EQ(listed.face_ids, (std::vector<uint32_t>{kFaceId}));
  }
}

TEST_F(ServiceConcurrencyTest, TimedOutSetActiveUserNeverSwitchesLater) {
  ActivateUser(0);
  // Blocks the body of the next revoke inside the engine. Work queued behind it on the same pool
  // cannot start until Release.
  engine_->revoke_gate.Arm();
  EXPECT_EQ(Call(face_->revokeChallenge()), Status::INTERNAL_ERROR);  // held past 1800 ms
  ::host::ScopedLogCapture log;
  // Waits behind the held revoke and gives up. The caller has been told that it failed, so the
  // queued switch must not happen afterwards, behind the caller's back.
  EXPECT_EQ(Call(face_->setActiveUser(1, store_dir(1))), Status::INTERNAL_ERROR);
  EXPECT_TRUE(log.Contains("Timeout updating active user"));
  engine_->revoke_gate.Release();
  // Everything queued has run once the cancel body reports.
  ASSERT_EQ(Call(face_->cancel()), Status::OK);
  Event end;
  ASSERT_TRUE(WaitFor(Kind::kError, 0, &end));
  // The cancel is reported for user 0 although the switch was ahead of it in the queue, so that
  // switch did nothing when its turn came.
  EXPECT_EQ(end.user_id, 0);
  EXPECT_FALSE(log.Contains("Operation started: setActiveUser 1"));
  EXPECT_EQ(engine_->engines_made, 1);
}

TEST_F(ServiceConcurrencyTest, SynchronousMethodsAnswerWithinTheirBound) {
  ActivateUser(0);
  Enroll(0);
  engine_->revoke_gate.Arm();
  ::host::ScopedLogCapture log;
  EXPECT_EQ(Call(face_->revokeChallenge()), Status::INTERNAL_ERROR);
  EXPECT_TRUE(log.Contains("revokeChallenge: Timeout waiting for challenge to revoke"));
  // The held body keeps the main pool busy; the next waits end at their bound too.
  const auto start = std::chrono::steady_clock::now();
  OptionalBool feature{Status::OK, true};
  ASSERT_TRUE(face_->getFeature(Feature::REQUIRE_ATTENTION, kFaceId,
                                [&](const OptionalBool& r) { feature = r; })
                  .isOk());
  EXPECT_EQ(feature.status, Status::INTERNAL_ERROR);
  EXPECT_FALSE(feature.value);
  EXPECT_EQ(Call(face_->setFeature(Feature::REQUIRE_ATTENTION, true, Hat(), kFaceId)),
            Status::INTERNAL_ERROR);
  // The clock was started after the revoke had timed out, so just two waits are measured,
  // getFeature and setFeature, each of which has to use its full bound.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kSyncCallTimeout);
  EXPECT_TRUE(log.Contains("getFeature: Timeout"));
  EXPECT_TRUE(log.Contains("setFeature: Timeout"));
  engine_->revoke_gate.Release();
  // The late bodies still run; their answers are dropped.
  OptionalUint64 challenge{};
  // Queued behind the late bodies, so its OK shows that they have finished and that the pool is
  // working again.
  ASSERT_TRUE(face_->generateChallenge(0, [&](const OptionalUint64& r) { challenge = r; }).isOk());
  EXPECT_EQ(challenge.status, Status::OK);
  // Unlike a timed-out user switch, a timed-out setFeature is still carried out once the pool is
  // free. Only its answer is lost.
  EXPECT_EQ(log.Count("Operation started: setFeature"), 1u);
}

TEST_F(ServiceConcurrencyTest, ServiceGoesAwayDuringALockout) {
  ActivateUser(0);
  Enroll(0);
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->authenticate_results.push_back(
        AuthenticateResult::FromTemporaryLockout(3600, std::nullopt));
  }
  ASSERT_EQ(Call(face_->authenticate(1)), Status::OK);
  ASSERT_EQ(WaitEnd().error, FaceError::LOCKOUT);
  // The lockout timer waits for an hour; the service's end wakes it instead of waiting.
  const auto start = std::chrono::steady_clock::now();
  StopService();
  // Far below the 3600 seconds of the timer and far above what an orderly stop takes, so a slow
  // machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(callback_->Count(Kind::kLockoutChanged), 1u);  // no expiry report on the way out
}

TEST_F(ServiceConcurrencyTest, ServiceGoesAwayWithAnOperationInFlight) {
  ActivateUser(0);
  Enroll(0);
  HoldCaptures();
  ASSERT_EQ(Call(face_->authenticate(1)), Status::OK);
  WaitCaptureHeld();
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    // Added while the capture is held: should the unlock still get to the engine during the stop,
    // it would try to begin a lockout in a service that is going away.
    engine_->authenticate_results.push_back(AuthenticateResult::FromTemporaryLockout(30, std::nullopt));
  }
  // The gate is still closed and the test does not open it, so stopping has to get the unlock out
  // of its capture by itself before the thread can be joined.
  StopService();
  EXPECT_EQ(exit_code_, 0);
  // An operation cut off by the stop still has to give back both the camera and the engine.
  EXPECT_TRUE(test::WaitCameraClosed(*camera_));
  EXPECT_TRUE(test::WaitEngineReleased(*engine_));
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
