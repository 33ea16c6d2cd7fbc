#include "biometrics/face/activity_manager.h"

#include <host/face_callback_recorder.h>
#include <host/log_capture.h>
#include <host/properties.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::android::sp;
using ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kPromptly = std::chrono::seconds(5);

// Records every frame-rate change with the time it was asked for; can be told to refuse them
// and to signal the first change to a given rate.
class FakeNirCamera : public NirCamera {
 public:
  struct Change {
    CameraFramerate rate;
    steady_clock::time_point when;
  };

  explicit FakeNirCamera(CameraFramerate rate) : rate_(rate) {}

  bool Open(CameraFramerate rate) override {
    rate_ = rate;
    return true;
  }
  bool Close() override { return true; }
  void Cancel() override {}
  NirFrame CaptureFrame(Debug*) override { return NirFrame::FromStatus(NirFrame::kFrameSuccess); }
  bool UpdateFramerate(CameraFramerate rate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back({rate, steady_clock::now()});
    if (notify_on_ && *notify_on_ == rate) {
      notify_on_.reset();
      changed_.set_value();
    }
    if (fail_) return false;
    rate_ = rate;
    return true;
  }
  CameraFramerate GetFramerate() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
  }

  void SetFail(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_ = fail;
  }
  // Ready once the next change to `rate` has been asked for.
  std::future<void> NotifyOn(CameraFramerate rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    notify_on_ = rate;
    changed_ = std::promise<void>();
    return changed_.get_future();
  }
  std::vector<Change> changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }
  std::vector<CameraFramerate> rates() const {
    std::vector<CameraFramerate> rates;
    for (const Change& change : changes()) rates.push_back(change.rate);
    return rates;
  }

 private:
  mutable std::mutex mutex_;
  CameraFramerate rate_;
  bool fail_ = false;
  std::optional<CameraFramerate> notify_on_;
  std::promise<void> changed_;
  std::vector<Change> changes_;
};

using Rates = std::vector<CameraFramerate>;
constexpr CameraFramerate k30 = CameraFramerate::k30Fps;
constexpr CameraFramerate k60 = CameraFramerate::k60Fps;

// The waits are real: the bounds below are the ones the pacer guarantees, lower bounds from the
// steady clock and upper bounds far from any wait that should not happen.
class ActivityManagerTest : public ::testing::Test {
 protected:
  ActivityManagerTest() { host::ClearProperties(); }
  // A task that is still running at the end of a test is cancelled, so that it may go.
  ~ActivityManagerTest() override { monitor_.Cancel(); }

  // How long one call took; `returned` receives the time it returned.
  milliseconds Throttle(ActivityManager& pacer, steady_clock::time_point* returned = nullptr) {
    const auto start = steady_clock::now();
    pacer.MaybeThrottleNextAttempt(camera_, debug_);
    const auto end = steady_clock::now();
    if (returned != nullptr) *returned = end;
    return std::chrono::duration_cast<milliseconds>(end - start);
  }

  sp<host::FaceCallbackRecorder> callback_ = new host::FaceCallbackRecorder();
  thread::TaskMonitor monitor_;
  thread::TaskMonitor::Task task_ = monitor_.Start("authenticate(1)", callback_.get());
  FakeNirCamera camera_{k60};
  Debug debug_{"authenticate"};
};

TEST_F(ActivityManagerTest, FastAttemptsAreSpacedFromTheLastReturn) {
  ASSERT_TRUE(task_.IsValid());
  ActivityManager pacer(task_, 6, milliseconds(125));

  EXPECT_LT(Throttle(pacer), milliseconds(100));  // no wait at first

  // Time that passed since the last attempt counts toward the spacing. (This sleep is the input
  // under test, not a synchronisation.)
  std::this_thread::sleep_for(milliseconds(150));
  steady_clock::time_point second_returned;
  EXPECT_LT(Throttle(pacer, &second_returned), milliseconds(100));

  // The spacing counts from a moment just before the call returned: allow a millisecond.
  steady_clock::time_point third_returned;
  Throttle(pacer, &third_returned);
  EXPECT_GE(third_returned - second_returned, milliseconds(99));

  EXPECT_TRUE(camera_.changes().empty());
}

TEST_F(ActivityManagerTest, AttemptsAfterTheFastOnesIdleAtThirtyAndSettleAtThePreviousRate) {
  host::ScopedProperty debugging("vendor.pelorin.debug", "true");
  Debug debug("authenticate");
  ActivityManager pacer(task_, 6, milliseconds(125));
  for (int i = 0; i < 6; ++i) pacer.MaybeThrottleNextAttempt(camera_, debug);
  const auto sixth_returned = steady_clock::now();
  EXPECT_TRUE(camera_.changes().empty());

  // Seventh: the idle spacing counts from the sixth call's return.
  debug.attempt_idle_.Reset();
  pacer.MaybeThrottleNextAttempt(camera_, debug);
  const auto seventh_returned = steady_clock::now();
  std::vector<FakeNirCamera::Change> changes = camera_.changes();
  ASSERT_EQ(camera_.rates(), (Rates{k30, k60}));
  EXPECT_GE(changes[1].when - sixth_returned, milliseconds(124));
  EXPECT_GE(seventh_returned - changes[1].when, milliseconds(180));
  ASSERT_TRUE(debug.attempt_idle_.HasRun());
  EXPECT_GE(debug.attempt_idle_.Duration(), 300000);  // microseconds: both waits

  // Eighth: the 180 ms settle already exceeded the spacing; the idle wait is the minimum.
  pacer.MaybeThrottleNextAttempt(camera_, debug);
  const auto eighth_returned = steady_clock::now();
  changes = camera_.changes();
  ASSERT_EQ(camera_.rates(), (Rates{k30, k60, k30, k60}));
  EXPECT_GE(changes[3].when - changes[2].when, milliseconds(75));
  EXPECT_GE(eighth_returned - changes[3].when, milliseconds(180));
  EXPECT_EQ(camera_.GetFramerate(), k60);
}

TEST_F(ActivityManagerTest, CancelDuringAWaitEndsItAndTheRateIsStillRestored) {
  host::ScopedLogCapture capture;
  // One fast attempt, then an idle wait of ten seconds that only the cancellation can end.
  ActivityManager pacer(task_, 1, std::chrono::seconds(10));
  EXPECT_LT(Throttle(pacer), milliseconds(100));

  std::future<void> idling = camera_.NotifyOn(k30);
  std::future<milliseconds> second =
      std::async(std::launch::async, [&] { return Throttle(pacer); });
  ASSERT_EQ(idling.wait_for(kPromptly), std::future_status::ready);
  monitor_.Cancel();
  ASSERT_EQ(second.wait_for(kPromptly), std::future_status::ready);
  EXPECT_LT(second.get(), kPromptly);
  EXPECT_EQ(camera_.rates(), (Rates{k30, k60}));

  host::LogRecord record;
  ASSERT_TRUE(capture.Find("ActivityManager::Cancel invoked", &record));
  EXPECT_EQ(record.tag, "BiometricsFace@1.0");
  EXPECT_EQ(record.severity, android::base::INFO);
  EXPECT_TRUE(task_.VerifyCancelled());
}

// After a cancellation every call skips its waits but still drops the rate and puts back the
// one it found.
TEST_F(ActivityManagerTest, PacerOfACancelledTaskSkipsWaitsButSwitchesRates) {
  monitor_.Cancel();
  for (CameraFramerate start : {k60, k30}) {
    SCOPED_TRACE(static_cast<int>(start));
    FakeNirCamera camera(start);
    host::ScopedLogCapture capture;
    ActivityManager pacer(task_, 1, std::chrono::seconds(10));
    EXPECT_EQ(capture.Count("ActivityManager::Cancel invoked"), 1u);  // ran at subscription
    const auto begin = steady_clock::now();
    for (int i = 0; i < 3; ++i) pacer.MaybeThrottleNextAttempt(camera, debug_);
    EXPECT_LT(steady_clock::now() - begin, kPromptly);
    EXPECT_EQ(camera.rates(), (Rates{k30, start, k30, start}));
    EXPECT_EQ(camera.GetFramerate(), start);
  }
}

TEST_F(ActivityManagerTest, FailedRateChangesAreLoggedAndTheAttemptGoesOn) {
  monitor_.Cancel();
  host::ScopedLogCapture capture;
  ActivityManager pacer(task_, 0, milliseconds(125));
  camera_.SetFail(true);
  pacer.MaybeThrottleNextAttempt(camera_, debug_);
  pacer.MaybeThrottleNextAttempt(camera_, debug_);
  EXPECT_EQ(camera_.rates(), (Rates{k30, k60, k30, k60}));
  for (const char* text : {"Unable to update idling framerate", "Unable to revert idling framerate"}) {
    SCOPED_TRACE(text);
    host::LogRecord record;
    ASSERT_TRUE(capture.Find(text, &record));
    EXPECT_EQ(record.severity, android::base::ERROR);
    EXPECT_EQ(record.tag, "BiometricsFace@1.0");
    EXPECT_EQ(capture.Count(text), 2u);
  }
}

// The task keeps its subscription until it completes; a pacer that is gone by then must not be
// reached through it (run under AddressSanitizer).
TEST_F(ActivityManagerTest, CancellationAfterThePacerIsGoneIsHarmless) {
  { ActivityManager pacer(task_, 6, milliseconds(125)); }
  host::ScopedLogCapture capture;
  monitor_.Cancel();
  EXPECT_TRUE(task_.VerifyCancelled());
}

TEST(DebouncerTest, FaceTooHighNeedsThreeAmongTheLastSeven) {
  Debouncer debouncer;
  debouncer.AddError(FaceAcquiredInfo::FACE_TOO_HIGH);
  EXPECT_EQ(debouncer.GetCount(FaceAcquiredInfo::FACE_TOO_HIGH), 1u);
  EXPECT_EQ(debouncer.GetWindow(FaceAcquiredInfo::FACE_TOO_HIGH), 7u);
  EXPECT_FALSE(debouncer.HasReachedThreshold(FaceAcquiredInfo::FACE_TOO_HIGH));

  // Other codes do not count toward it.
  debouncer.AddError(FaceAcquiredInfo::FACE_TOO_LOW);
  debouncer.AddError(FaceAcquiredInfo::FACE_TOO_HIGH);
  EXPECT_EQ(debouncer.GetCount(FaceAcquiredInfo::FACE_TOO_HIGH), 2u);
  EXPECT_FALSE(debouncer.HasReachedThreshold(FaceAcquiredInfo::FACE_TOO_HIGH));
  debouncer.AddError(FaceAcquiredInfo::FACE_TOO_HIGH);
  EXPECT_TRUE(debouncer.HasReachedThreshold(FaceAcquiredInfo::FACE_TOO_HIGH));
}

// For every code with a row: threshold - 1 occurrences are held back, the next one is reported,
// and it stays reported until the oldest of them leaves the look-back.
TEST(DebouncerTest, EachRowCountsOnlyItsLookBack) {
  struct Row {
    FaceAcquiredInfo code;
    uint64_t window;
    uint64_t threshold;
  };
  const Row rows[] = {
      {FaceAcquiredInfo::FACE_TOO_HIGH, 7, 3},    {FaceAcquiredInfo::FACE_TOO_LOW, 7, 3},
      {FaceAcquiredInfo::FACE_TOO_RIGHT, 7, 3},   {FaceAcquiredInfo::FACE_TOO_LEFT, 7, 3},
      {FaceAcquiredInfo::PAN_TOO_EXTREME, 7, 3},  {FaceAcquiredInfo::TILT_TOO_EXTREME, 7, 3},
      {FaceAcquiredInfo::ROLL_TOO_EXTREME, 7, 3}, {FaceAcquiredInfo::SENSOR_DIRTY, 12, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.code));
    Debouncer debouncer;
    EXPECT_EQ(debouncer.GetWindow(row.code), row.window);
    for (uint64_t i = 0; i + 1 < row.threshold; ++i) debouncer.AddError(row.code);
    EXPECT_EQ(debouncer.GetCount(row.code), row.threshold - 1);
    EXPECT_FALSE(debouncer.HasReachedThreshold(row.code));
    debouncer.AddError(row.code);
    EXPECT_TRUE(debouncer.HasReachedThreshold(row.code));

    // Newer codes push the occurrences back; the last GOOD takes the oldest one out of reach.
    for (uint64_t i = 0; i < row.window - row.threshold; ++i) {
      debouncer.AddError(FaceAcquiredInfo::GOOD);
    }
    EXPECT_TRUE(debouncer.HasReachedThreshold(row.code));
    debouncer.AddError(FaceAcquiredInfo::GOOD);
    EXPECT_EQ(debouncer.GetCount(row.code), row.threshold - 1);
    EXPECT_FALSE(debouncer.HasReachedThreshold(row.code));
  }
}

TEST(DebouncerTest, CodesWithoutALookBackAreReportedAtOnce) {
  const int32_t codes[] = {0,  1,  2,  3,  4,  5,  10, 11,       12,       13,
                           14, 15, 19, 20, 22, 23, -1, INT32_MIN, INT32_MAX};
  for (int32_t value : codes) {
    SCOPED_TRACE(value);
    const auto code = static_cast<FaceAcquiredInfo>(value);
    Debouncer debouncer;
    debouncer.AddError(code);
    EXPECT_TRUE(debouncer.HasReachedThreshold(code));
    EXPECT_EQ(debouncer.GetWindow(code), 0u);
    EXPECT_EQ(debouncer.GetCount(code), 0u);
  }
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
