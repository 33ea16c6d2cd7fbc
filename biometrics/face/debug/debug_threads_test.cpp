#include "biometrics/face/debug/debug.h"
#include "biometrics/face/debug/stats.h"
#include "biometrics/face/debug/stopwatch.h"

#include "sim/stats/fake_stats.h"

#include <host/hidl.h>
#include <host/properties.h>
#include <host/trace.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace android {
namespace biometrics {
namespace face {
namespace {

class DebugThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ClearProperties();
    host::trace::Reset();
  }
  void TearDown() override {
    host::ClearProperties();
    host::trace::Reset();
  }
};

TEST_F(DebugThreadsTest, NoOpWatchIsOneInstanceForAllThreads) {
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::vector<std::future<Stopwatch*>> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(std::async(std::launch::async, [gate] {
      gate.wait();
      Stopwatch* no_op = Stopwatch::GetNoOp();
      no_op->Start();
      no_op->Stop();
      return no_op;
    }));
  }
  go.set_value();
  std::vector<Stopwatch*> seen;
  for (auto& r : results) seen.push_back(r.get());
  for (Stopwatch* p : seen) EXPECT_EQ(p, seen.front());
  EXPECT_TRUE(host::trace::Events().empty());
}

// A watch started on one thread and handed over to another (by a move on the first thread)
// leaves no section open on the first thread and closes none on the second.
TEST_F(DebugThreadsTest, WatchMovedToAnotherThreadKeepsSectionsBalanced) {
  auto moved = std::make_unique<StopwatchImpl>("handover");
  {
    StopwatchImpl original("handover");
    original.Start();
    moved = std::make_unique<StopwatchImpl>(std::move(original));
  }
  std::thread([&moved] {
    moved->Stop();
    EXPECT_TRUE(moved->HasRun());
    moved.reset();
  }).join();
  EXPECT_EQ(host::trace::UnmatchedEnds(), 0u);
  EXPECT_EQ(host::trace::TotalOpenSections(), 0u);
}

// A record copied on its thread and used up on another thread must not end the original's
// sections there.
TEST_F(DebugThreadsTest, RecordCopyUsedOnAnotherThreadClosesNothingOfTheOriginal) {
  host::SetSystemProperty("vendor.pelorin.debug", "1");
  host::SetSystemProperty("vendor.pelorin.trace", "1");
  Debug op("authenticate");
  auto copy = std::make_unique<Debug>(op);
  std::thread([&copy] {
    copy->Finalize();
    copy->Reset();
    copy.reset();
  }).join();
  EXPECT_EQ(host::trace::UnmatchedEnds(), 0u);
  EXPECT_EQ(host::trace::OpenSections(), (std::vector<std::string>{"end_to_end", "authenticate"}));
}

// The enroll path: the report is made on the binder thread, moved into the operation body there,
// and filled and destroyed by the pool thread that runs the body.
TEST_F(DebugThreadsTest, EnrollmentReportHandedToAnotherThreadSendsOnceAndStaysBalanced) {
  host::hidl::Reset();
  sp<host::FakeStats> fake = new host::FakeStats();
  ASSERT_EQ(fake->registerAsService("default"), OK);
  ScopedStatsForTesting stats;

  struct Body {
    EnrollmentStatsReport report;
  };
  std::promise<std::unique_ptr<Body>> handover;
  std::future<std::unique_ptr<Body>> received = handover.get_future();

  std::thread worker([&received] {
    std::unique_ptr<Body> body = received.get();
    body->report.SetResult(kEnrollSuccess);
    body.reset();
    EXPECT_TRUE(host::trace::OpenSections().empty());
  });
  std::thread binder([&handover] {
    EnrollmentStatsReport report = Stats::StartEnrollmentReport();
    handover.set_value(std::unique_ptr<Body>(new Body{std::move(report)}));
    // `report` is moved from: its end on this thread sends nothing.
  });
  binder.join();
  worker.join();

  EXPECT_EQ(fake->AtomCount(), 1u);
  EXPECT_EQ(host::trace::UnmatchedEnds(), 0u);
  EXPECT_EQ(host::trace::TotalOpenSections(), 0u);
  host::hidl::Reset();
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
