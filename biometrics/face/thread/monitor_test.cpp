#include "biometrics/face/thread/monitor.h"

#include <host/face_callback_recorder.h>
#include <host/log_capture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "biometrics/face/debug/stats.h"
#include "biometrics/face/thread/threadpool.h"
#include "sim/stats/fake_stats.h"

namespace thread {
namespace {

using ::android::sp;
using ::android::biometrics::face::ScopedStatsForTesting;
using ::android::biometrics::face::Stats;
using ::android::frameworks::stats::V1_0::VendorAtom;
using ::android::hardware::hidl_vec;
using ::android::hardware::biometrics::face::V1_0::FaceError;
using Kind = ::host::FaceCallbackRecorder::Kind;
using Event = ::host::FaceCallbackRecorder::Event;

constexpr auto kWait = std::chrono::seconds(5);

class TaskMonitorTest : public ::testing::Test {
 protected:
  sp<host::FaceCallbackRecorder> callback_ = new host::FaceCallbackRecorder();
  // Its destructor blocks while a task is active, so a test has to end its tasks before the
  // fixture is destroyed.
  TaskMonitor monitor_;
};

TEST_F(TaskMonitorTest, StartRefusesWithoutCallbackWhileActiveAndBeforeAcknowledgement) {
  host::ScopedLogCapture capture;
  EXPECT_FALSE(monitor_.Start("enumerate()", nullptr).IsValid());

  TaskMonitor::Task first = monitor_.Start("authenticate(1)", callback_.get());
  ASSERT_TRUE(first.IsValid());
  EXPECT_TRUE(capture.Contains("Operation started: authenticate(1)", "BiometricsFace@1.0"));
  EXPECT_FALSE(monitor_.Start("enumerate()", callback_.get()).IsValid());

  const TaskMonitor::Ticket ticket = monitor_.Cancel();
  EXPECT_FALSE(monitor_.Start("enumerate()", callback_.get()).IsValid());
  EXPECT_TRUE(first.VerifyCancelled());  // the running task is left as it was
  first.FinishWithError(7, FaceError::HW_UNAVAILABLE);
  // Cancelled and finished, but the cancellation is not acknowledged yet.
  EXPECT_FALSE(monitor_.Start("enumerate()", callback_.get()).IsValid());

  // The task sent nothing, so its acknowledger owes the client the CANCELED.
  EXPECT_TRUE(monitor_.AwaitCancellation(ticket, kWait));
  TaskMonitor::Task next = monitor_.Start("enumerate()", callback_.get());
  EXPECT_TRUE(next.IsValid());
  next.FinishEnumerate(7, {});

  EXPECT_EQ(capture.Count("Refusing to start"), 4u);
  host::LogRecord refusal;
  ASSERT_TRUE(capture.Find("Refusing to start", &refusal));
  EXPECT_EQ(refusal.severity, android::base::ERROR);
  EXPECT_EQ(callback_->Count(Kind::kError), 0u);  // the cancelled task sent nothing
}

// Cancel sets its flag only while a task is active, so this Start is accepted without
// AwaitCancellation.
TEST_F(TaskMonitorTest, CancelWithoutTaskChangesNothing) {
  monitor_.Cancel();
  TaskMonitor::Task task = monitor_.Start("enumerate()", callback_.get());
  ASSERT_TRUE(task.IsValid());
  EXPECT_FALSE(task.VerifyCancelled());
  task.FinishEnumerate(3, hidl_vec<uint32_t>{1});
  ASSERT_EQ(callback_->Count(Kind::kEnumerate), 1u);
}

// The task is not finished by a call: its destructor completes it, which is allowed because it was
// cancelled.
TEST_F(TaskMonitorTest, SubscribersRunOnceInOrderAndLateOnesAtOnce) {
  TaskMonitor::Task task = monitor_.Start("authenticate(2)", callback_.get());
  std::vector<std::string> calls;
  task.Subscribe([&] { calls.push_back("camera"); });
  task.Subscribe([&] { calls.push_back("pacer"); });
  monitor_.Cancel();
  monitor_.Cancel();  // a second cancellation runs nothing again
  EXPECT_EQ(calls, (std::vector<std::string>{"camera", "pacer"}));

  // The flag is already set, so Subscribe calls the function itself and does not add it to the
  // list.
  task.Subscribe([&] { calls.push_back("late"); });
  EXPECT_EQ(calls, (std::vector<std::string>{"camera", "pacer", "late"}));
  EXPECT_TRUE(task.VerifyCancelled());
}

// Finishing empties the subscriber list, so the later Cancel finds nothing to run. A subscriber
// left behind could be called after the objects it captured are gone.
TEST_F(TaskMonitorTest, CompletionDropsSubscribersWithoutRunningThem) {
  int runs = 0;
  {
    TaskMonitor::Task task = monitor_.Start("enumerate()", callback_.get());
    task.Subscribe([&] { ++runs; });
    task.FinishEnumerate(1, {});
  }
  monitor_.Cancel();
  EXPECT_EQ(runs, 0);
}

// Each finish operation on a task that was not cancelled: the log line and the callback.
TEST_F(TaskMonitorTest, FinishOperationsSendTheirCallback) {
  struct Case {
    const char* name;
    std::function<void(TaskMonitor::Task&)> finish;
    std::string log;
    Kind kind;
    std::function<void(const Event&)> check;
  };
  const std::vector<Case> kCases = {
      {"enroll()", [](TaskMonitor::Task& t) { t.FinishWithError(4, FaceError::TIMEOUT); },
       "Operation finished with error: enroll()", Kind::kError,
       [](const Event& e) {
         EXPECT_EQ(e.error, FaceError::TIMEOUT);
         EXPECT_EQ(e.vendor_code, 0);
       }},
      {"authenticate(9)",
       [](TaskMonitor::Task& t) {
         t.FinishWithError(4, "User is not enrolled", FaceError::UNABLE_TO_PROCESS);
       },
       "Operation: authenticate(9) finished with: \"User is not enrolled\"", Kind::kError,
       [](const Event& e) { EXPECT_EQ(e.error, FaceError::UNABLE_TO_PROCESS); }},
      {"enroll()", [](TaskMonitor::Task& t) { t.FinishWithVendorError(4, 123); },
       "Operation finished with vendor error: 123", Kind::kError,
       [](const Event& e) {
         EXPECT_EQ(e.error, FaceError::VENDOR);
         EXPECT_EQ(e.vendor_code, 123);
       }},
      {"enroll()", [](TaskMonitor::Task& t) { t.FinishEnroll(4); },
       "Operation finished with success: enroll()", Kind::kEnrollResult,
       [](const Event& e) {
         EXPECT_EQ(e.face_id, 1u);
         EXPECT_EQ(e.remaining, 0u);
       }},
      {"authenticate(9)", [](TaskMonitor::Task& t) { t.FinishAuth(4, 1, {5, 6, 7}); },
       "Operation finished with success: authenticate(9)", Kind::kAuthenticated,
       [](const Event& e) {
         EXPECT_EQ(e.face_id, 1u);
         EXPECT_EQ(e.token, (std::vector<uint8_t>{5, 6, 7}));
       }},
      {"enumerate()", [](TaskMonitor::Task& t) { t.FinishEnumerate(4, {1}); },
       "Operation finished with success: enumerate()", Kind::kEnumerate,
       [](const Event& e) { EXPECT_EQ(e.face_ids, (std::vector<uint32_t>{1})); }},
      {"remove(1)", [](TaskMonitor::Task& t) { t.FinishRemove(4); },
       "Operation finished with success: remove(1)", Kind::kRemoved,
       [](const Event& e) { EXPECT_EQ(e.face_ids, (std::vector<uint32_t>{1})); }},
  };
  // No case cancels its task, so one monitor can serve them in turn without an acknowledgement.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.log);
    host::ScopedLogCapture capture;
    sp<host::FaceCallbackRecorder> recorder = new host::FaceCallbackRecorder();
    {
      TaskMonitor::Task task = monitor_.Start(c.name, recorder.get());
      c.finish(task);
      EXPECT_FALSE(task.IsValid());
    }
    EXPECT_TRUE(capture.Contains(c.log, "BiometricsFace@1.0"));
    // The colon right after "finished" tells the destructor's line from those of the finish
    // methods, which go on with "with".
    EXPECT_FALSE(capture.Contains("Operation finished: "));  // the destructor had nothing to do
    ASSERT_EQ(recorder->Count(), 1u);
    Event event = recorder->Events()[0];
    EXPECT_EQ(event.kind, c.kind);
    EXPECT_EQ(event.device_id, 42u);
    EXPECT_EQ(event.user_id, 4);
    c.check(event);
  }
}

TEST_F(TaskMonitorTest, CancelledTaskSendsNothingExceptWhatItCommitted) {
  host::ScopedLogCapture capture;
  {
    TaskMonitor::Task task = monitor_.Start("authenticate(1)", callback_.get());
    const TaskMonitor::Ticket ticket = monitor_.Cancel();
    task.FinishAuth(2, 1, {});
    EXPECT_TRUE(monitor_.AwaitCancellation(ticket, kWait));
  }
  EXPECT_TRUE(capture.Contains("Observed cancellation from finish: authenticate(1)"));
  EXPECT_FALSE(capture.Contains("Operation finished with success: authenticate(1)"));
  EXPECT_EQ(callback_->Count(), 0u);

  // An enrollment that is committed and a removal that is done are reported whatever the
  // cancellation says; their acknowledger owes nothing more.
  struct Case {
    const char* name;
    std::function<void(TaskMonitor::Task&)> finish;
    Kind kind;
  };
  const std::vector<Case> kCases = {
      {"enroll()", [](TaskMonitor::Task& t) { t.FinishEnroll(2); }, Kind::kEnrollResult},
      {"remove(1)", [](TaskMonitor::Task& t) { t.FinishRemove(2); }, Kind::kRemoved},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    callback_->Clear();
    TaskMonitor::Task task = monitor_.Start(c.name, callback_.get());
    const TaskMonitor::Ticket ticket = monitor_.Cancel();
    c.finish(task);
    EXPECT_FALSE(monitor_.AwaitCancellation(ticket, kWait));
    EXPECT_TRUE(capture.Contains(std::string("Ignoring cancellation request as ") + c.name +
                                 " was already performed"));
    EXPECT_TRUE(capture.Contains(std::string("Operation finished with success: ") + c.name));
    Event event;
    ASSERT_TRUE(callback_->WaitForKind(c.kind, &event));
    EXPECT_EQ(event.user_id, 2);
    if (c.kind == Kind::kRemoved) {
      EXPECT_EQ(event.face_ids, (std::vector<uint32_t>{1}));
    } else {
      EXPECT_EQ(event.remaining, 0u);
    }
    EXPECT_EQ(callback_->Count(), 1u);
  }
}

// The task is completed before the callback is called and the delivery status is dropped, so a
// failing client cannot keep the monitor busy.
TEST_F(TaskMonitorTest, FailedDeliveryChangesNothing) {
  callback_->SetFailDelivery(true);
  {
    TaskMonitor::Task task = monitor_.Start("enumerate()", callback_.get());
    task.FinishEnumerate(1, {});
  }
  EXPECT_EQ(callback_->Count(), 1u);
  TaskMonitor::Task next = monitor_.Start("enumerate()", callback_.get());
  EXPECT_TRUE(next.IsValid());
  next.FinishEnumerate(1, {});
}

// Start wraps the raw pointer in a strong reference that the task owns. The recorder therefore
// lives until the task is destroyed, not just finished, which is why the inner scope is needed.
TEST_F(TaskMonitorTest, TaskKeepsItsCallbackAlive) {
  ::android::wp<host::FaceCallbackRecorder> weak = callback_;
  {
    TaskMonitor::Task task = monitor_.Start("enumerate()", callback_.get());
    callback_.clear();  // a later setCallback drops the service's reference
    EXPECT_NE(weak.promote(), nullptr);
    task.FinishEnumerate(1, {});
  }
  EXPECT_EQ(weak.promote(), nullptr);
}

TEST_F(TaskMonitorTest, MovedTaskCarriesTheOperation) {
  TaskMonitor::Task task = monitor_.Start("enumerate()", callback_.get());
  TaskMonitor::Task moved(std::move(task));
  EXPECT_FALSE(task.IsValid());
  EXPECT_TRUE(moved.IsValid());
  EXPECT_EQ(moved.name(), "enumerate()");
  moved.FinishEnumerate(1, {});
  EXPECT_EQ(callback_->Count(Kind::kEnumerate), 1u);
}

TEST_F(TaskMonitorTest, UnfinishedCancelledTaskCompletesSilently) {
  host::ScopedLogCapture capture;
  TaskMonitor::Ticket ticket = 0;
  {
    TaskMonitor::Task task = monitor_.Start("authenticate(3)", callback_.get());
    ticket = monitor_.Cancel();
    ASSERT_TRUE(task.VerifyCancelled());
  }
  EXPECT_TRUE(capture.Contains("Observed cancellation: authenticate(3)"));
  EXPECT_TRUE(capture.Contains("Operation finished: authenticate(3)"));
  EXPECT_EQ(callback_->Count(), 0u);
  EXPECT_TRUE(monitor_.AwaitCancellation(ticket, kWait));
  TaskMonitor::Task next = monitor_.Start("enumerate()", callback_.get());
  EXPECT_TRUE(next.IsValid());
  next.FinishEnumerate(1, {});
}

// Statistics reports bound to a task record how it ended; the atoms show it.
class TaskMonitorStatsTest : public TaskMonitorTest {
 protected:
  sp<host::FakeStats> stats_service_ = new host::FakeStats();
  // Built from the fake above, so the two members must stay in this order.
  ScopedStatsForTesting stats_{stats_service_};

  static int32_t Value(const VendorAtom& atom, size_t index) { return atom.values[index].intValue(); }
};

TEST_F(TaskMonitorStatsTest, CancellationMarksBoundReports) {
  {
    // The reports are declared before the task so that they outlive it. Leaving the block destroys
    // them, and the atoms are read only after that.
    auto unlock = Stats::StartUnlockReport();
    auto enroll = Stats::StartEnrollmentReport();
    TaskMonitor::Task task = monitor_.Start("authenticate(4)", callback_.get());
    task.Bind(&unlock);
    task.Bind(&enroll);
    monitor_.Cancel();
    EXPECT_TRUE(task.VerifyCancelled());
    task.Unbind();
  }
  auto atoms = stats_service_->Atoms();
  ASSERT_EQ(atoms.size(), 2u);
  // The atoms are told apart by id, so the test does not depend on which report is sent first.
  const VendorAtom& enroll = atoms[0].atomId == 100011 ? atoms[0] : atoms[1];
  const VendorAtom& unlock = atoms[0].atomId == 100012 ? atoms[0] : atoms[1];
  EXPECT_EQ(Value(enroll, 0), 1);  // hard failure
  EXPECT_EQ(Value(enroll, 2), 5);  // CANCELED
  EXPECT_EQ(Value(unlock, 2), 2 + 5);  // hard failure code + CANCELED
}

TEST_F(TaskMonitorStatsTest, FinishOperationsFillBoundReports) {
  struct Case {
    std::function<void(TaskMonitor::Task&)> finish;
    // The unlock code adds the error to the hard failure code 2: TIMEOUT gives 2 + 3 = 5 and a
    // vendor error 2 + 8 = 10. A vendor_error of -1 stands for no vendor code given.
    int32_t enroll_result, hard_error, vendor_error, unlock_code;
  };
  // The -5 case shows that a negative vendor code is recorded as it is and not taken for a missing
  // one.
  const Case kCases[] = {
      {[](TaskMonitor::Task& t) { t.FinishWithError(1, FaceError::TIMEOUT); }, 1, 3, -1, 2 + 3},
      {[](TaskMonitor::Task& t) { t.FinishWithError(1, "text", FaceError::NO_SPACE); }, 1, 4, -1,
       2 + 4},
      {[](TaskMonitor::Task& t) { t.FinishWithVendorError(1, 77); }, 1, 8, 77, 2 + 8},
      {[](TaskMonitor::Task& t) { t.FinishWithVendorError(1, -5); }, 1, 8, -5, 2 + 8},
  };
  for (const Case& c : kCases) {
    stats_service_->Clear();
    {
      auto unlock = Stats::StartUnlockReport();
      auto enroll = Stats::StartEnrollmentReport();
      TaskMonitor::Task task = monitor_.Start("enroll()", callback_.get());
      task.Bind(&unlock);
      task.Bind(&enroll);
      c.finish(task);
    }
    auto atoms = stats_service_->Atoms();
    ASSERT_EQ(atoms.size(), 2u);
    const VendorAtom& enroll = atoms[0].atomId == 100011 ? atoms[0] : atoms[1];
    const VendorAtom& unlock = atoms[0].atomId == 100012 ? atoms[0] : atoms[1];
    EXPECT_EQ(Value(enroll, 0), c.enroll_result);
    EXPECT_EQ(Value(enroll, 2), c.hard_error);
    EXPECT_EQ(Value(enroll, 3), c.vendor_error);
    EXPECT_EQ(Value(unlock, 2), c.unlock_code);
    EXPECT_EQ(Value(unlock, 5), c.vendor_error);
  }

  // FinishEnroll sets a result on the enrollment report alone, so success is checked apart, with
  // one report and one atom.
  stats_service_->Clear();
  {
    auto enroll = Stats::StartEnrollmentReport();
    TaskMonitor::Task task = monitor_.Start("enroll()", callback_.get());
    task.Bind(&enroll);
    task.FinishEnroll(1);
  }
  ASSERT_EQ(stats_service_->AtomCount(), 1u);
  EXPECT_EQ(Value(stats_service_->Atoms()[0], 0), 2);  // success
}

TEST_F(TaskMonitorStatsTest, UnboundReportsAreLeftAlone) {
  {
    auto unlock = Stats::StartUnlockReport();
    TaskMonitor::Task task = monitor_.Start("authenticate(5)", callback_.get());
    task.Bind(&unlock);
    task.Unbind();
    // Marking skips a report whose pointer is null, and Unbind has cleared both pointers.
    task.FinishWithError(1, FaceError::TIMEOUT);
  }
  // Nothing set the report's result, so it sends nothing.
  EXPECT_EQ(stats_service_->AtomCount(), 0u);
}

class TaskMonitorConcurrencyTest : public TaskMonitorTest {};

TEST_F(TaskMonitorConcurrencyTest, AwaitCancellationWaitsForTheCancelledTaskWithinItsLimit) {
  std::promise<void> body_may_finish;
  TaskMonitor::Task task = monitor_.Start("authenticate(6)", callback_.get());
  const TaskMonitor::Ticket ticket = monitor_.Cancel();
  auto body = std::async(std::launch::async, [&, t = std::make_shared<TaskMonitor::Task>(
                                                      std::move(task))]() mutable {
    body_may_finish.get_future().wait();
    EXPECT_TRUE(t->VerifyCancelled());
    t.reset();  // the body ends here, as a posted body would
  });
  // A body that does not end in time leaves the cancellation outstanding.
  EXPECT_FALSE(monitor_.AwaitCancellation(ticket, std::chrono::milliseconds(50)));
  EXPECT_FALSE(monitor_.Start("enumerate()", callback_.get()).IsValid());
  auto acknowledged =
      std::async(std::launch::async, [&] { return monitor_.AwaitCancellation(ticket, kWait); });
  EXPECT_EQ(acknowledged.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  body_may_finish.set_value();
  ASSERT_EQ(acknowledged.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(acknowledged.get());
  body.get();
  TaskMonitor::Task next = monitor_.Start("enumerate()", callback_.get());
  EXPECT_TRUE(next.IsValid());
  next.FinishEnumerate(1, {});
}

// The bodies on the one-worker pool in the order the binder thread posts them. A cancel body
// never waits for a task that started after its cancel: that task's body is queued behind it.
TEST_F(TaskMonitorConcurrencyTest, CancelBodiesAheadOfANewTaskNeverWaitForIt) {
  struct Case {
    const char* name;
    bool cancel_again;  // cancel(); authenticate(); cancel()
  };
  for (const Case& c : {Case{"cancel, start", false}, Case{"cancel, start, cancel", true}}) {
    SCOPED_TRACE(c.name);
    callback_->Clear();
    SerialThreadPool pool;  // started only once every body is queued, so their order is fixed
    std::promise<bool> first_owed;
    std::promise<bool> second_owed;
    std::promise<void> task_body_done;

    const TaskMonitor::Ticket first = monitor_.Cancel();  // nothing active
    pool.Schedule(
        [&, first] { first_owed.set_value(monitor_.AwaitCancellation(first, kWait)); });
    TaskMonitor::Task task = monitor_.Start("authenticate(7)", callback_.get());
    ASSERT_TRUE(task.IsValid());
    auto* body = new std::function<void()>([&, t = std::make_shared<TaskMonitor::Task>(
                                                   std::move(task))]() mutable {
      if (!t->VerifyCancelled()) t->FinishAuth(0, 1, {});
      t.reset();
      task_body_done.set_value();
    });
    pool.ScheduleMoveOnly(body);
    if (c.cancel_again) {
      const TaskMonitor::Ticket second = monitor_.Cancel();
      pool.Schedule(
          [&, second] { second_owed.set_value(monitor_.AwaitCancellation(second, kWait)); });
    }
    const auto start = std::chrono::steady_clock::now();
    pool.StartWorkers(false);

    std::future<bool> first_answer = first_owed.get_future();
    ASSERT_EQ(first_answer.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(first_answer.get());
    ASSERT_EQ(task_body_done.get_future().wait_for(kWait), std::future_status::ready);
    if (c.cancel_again) {
      // The later acknowledger takes the cancelled task's silent end.
      std::future<bool> second_answer = second_owed.get_future();
      ASSERT_EQ(second_answer.wait_for(kWait), std::future_status::ready);
      EXPECT_TRUE(second_answer.get());
      EXPECT_EQ(callback_->Count(), 0u);
    } else {
      EXPECT_EQ(callback_->Count(Kind::kAuthenticated), 1u);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    TaskMonitor::Task next = monitor_.Start("enumerate()", callback_.get());
    ASSERT_TRUE(next.IsValid());
    next.FinishEnumerate(1, {});
  }
}

TEST_F(TaskMonitorConcurrencyTest, DestructorCancelsAndWaitsForTheActiveTask) {
  auto monitor = std::make_unique<TaskMonitor>();
  std::promise<void> subscribed;
  TaskMonitor::Task task = monitor->Start("enroll()", callback_.get());
  auto body = std::async(std::launch::async, [&, t = std::make_shared<TaskMonitor::Task>(
                                                      std::move(task))]() mutable {
    std::promise<void> cancelled;
    t->Subscribe([&] { cancelled.set_value(); });
    subscribed.set_value();
    cancelled.get_future().wait();
    t->FinishAuth(1, 1, {});  // after the destructor's cancellation: nothing is sent
  });
  subscribed.get_future().wait();
  monitor.reset();  // returns only once the body has finished its task
  EXPECT_EQ(body.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(callback_->Count(), 0u);
}

using TaskMonitorDeathTest = TaskMonitorTest;

TEST_F(TaskMonitorDeathTest, ProgrammingErrorsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A refused Start gives an empty task, and using it fails the method's own check. The pattern
  // quotes the checked expression, so renaming that member means changing it here too.
  EXPECT_DEATH(
      {
        TaskMonitor::Task empty = monitor_.Start("x", nullptr);
        empty.FinishEnroll(1);
      },
      "Check failed: parent_");
  EXPECT_DEATH(
      {
        TaskMonitor::Task empty = monitor_.Start("x", nullptr);
        empty.VerifyCancelled();
      },
      "Check failed: parent_");
  EXPECT_DEATH(
      {
        TaskMonitor::Task empty = monitor_.Start("x", nullptr);
        TaskMonitor::Task moved(std::move(empty));
      },
      "Check failed: other.parent_");
  // The task is active and not cancelled, so CompleteOperation returns true in the destructor and
  // the check fails. The statement runs in a child process, so the fixture's monitor is not left
  // with an active task. The parentheses are escaped because the pattern is a regular expression.
  EXPECT_DEATH({ TaskMonitor::Task unfinished = monitor_.Start("x", callback_.get()); },
               "Check failed: !CompleteOperation\\(\\)");
}

}  // namespace
}  // namespace thread
