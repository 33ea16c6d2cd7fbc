/*
 * Checks the no-op watch, the real watch and the scoped guard against two sources: recorded trace
 * events and clock readings taken around the calls. Because the test's readings enclose the
 * watch's own on the same clock, they bound Duration from above without a fixed tolerance. The
 * fixture clears the recorded events before and after its tests and fails a test in which a
 * section end had no matching begin.
 */
#include "biometrics/face/debug/stopwatch.h"

#include <host/trace.h>

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace android {
namespace biometrics {
namespace face {
namespace {

using host::trace::Event;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until the steady clock has moved on by at least `ns`, so that two readings differ.
void SpinFor(int64_t ns) {
  const int64_t until = NowNs() + ns;
  while (NowNs() < until) {
  }
}

size_t CountEvents(Event::Kind kind) {
  size_t n = 0;
  for (const Event& e : host::trace::Events()) n += e.kind == kind ? 1 : 0;
  return n;
}

class StopwatchTest : public ::testing::Test {
 protected:
  void SetUp() override { host::trace::Reset(); }
  void TearDown() override {
    // Runs after the test's locals are gone, so it also catches a second end emitted by a
    // destructor, such as that of the moved-from watch in the move test.
    EXPECT_EQ(host::trace::UnmatchedEnds(), 0u);
    host::trace::Reset();
  }
};

TEST_F(StopwatchTest, NoOpIsSharedAndDoesNothing) {
  Stopwatch* no_op = Stopwatch::GetNoOp();
  ASSERT_NE(no_op, nullptr);
  EXPECT_EQ(Stopwatch::GetNoOp(), no_op);
  no_op->Start();
  no_op->Stop();
  { auto scoped = no_op->AsScoped(); }
  no_op->Reset();
  EXPECT_FALSE(no_op->HasRun());
  EXPECT_EQ(no_op->Duration(), 0);
  // Covers AsScoped as well, whose Start and Stop reach the empty base methods.
  EXPECT_TRUE(host::trace::Events().empty());
}

TEST_F(StopwatchTest, RunsOneTraceSectionFromStartToStop) {
  StopwatchImpl watch("camera_startup");
  EXPECT_FALSE(watch.HasRun());
  EXPECT_EQ(watch.Duration(), 0);
  EXPECT_TRUE(host::trace::Events().empty());

  const int64_t before = NowNs();
  watch.Start();
  EXPECT_EQ(host::trace::OpenSections(), std::vector<std::string>{"camera_startup"});
  // 2,000,000 ns is 2000 microseconds, the lower bound checked after Stop.
  SpinFor(2000000);
  EXPECT_FALSE(watch.HasRun());
  EXPECT_EQ(watch.Duration(), 0) << "a running watch reports nothing";
  watch.Stop();
  const int64_t after = NowNs();

  EXPECT_TRUE(watch.HasRun());
  EXPECT_GE(watch.Duration(), 2000);
  // Both of the watch's readings lie between before and after, and both sides are truncated alike,
  // so rounding cannot break the bound.
  EXPECT_LE(watch.Duration(), (after - before) / 1000);
  EXPECT_TRUE(host::trace::OpenSections().empty());
  ASSERT_EQ(host::trace::Events().size(), 2u);
  EXPECT_EQ(host::trace::Events()[0].kind, Event::kBegin);
  EXPECT_EQ(host::trace::Events()[0].name, "camera_startup");
  EXPECT_EQ(host::trace::Events()[1].kind, Event::kEnd);

  // A second Stop takes a new stop time but closes nothing more.
  watch.Stop();
  EXPECT_EQ(CountEvents(Event::kEnd), 1u);
}

TEST_F(StopwatchTest, StopWithoutStartCountsFromZero) {
  StopwatchImpl watch("w");
  const int64_t before = NowNs();
  watch.Stop();
  const int64_t after = NowNs();
  EXPECT_TRUE(watch.HasRun());
  // The start time is still 0, so Duration is the raw stop reading in microseconds, which lies
  // between the two readings taken here.
  EXPECT_GE(watch.Duration(), before / 1000);
  EXPECT_LE(watch.Duration(), after / 1000);
  EXPECT_TRUE(host::trace::Events().empty()) << "no section was open, so none is closed";
}

TEST_F(StopwatchTest, RestartMovesStartTimeAndKeepsOneSection) {
  StopwatchImpl watch("w");
  watch.Start();
  // If the second Start kept the old start time, Duration would include this 5000 microsecond
  // wait, which the bound counted from second_start leaves out.
  SpinFor(5000000);
  const int64_t second_start = NowNs();
  watch.Start();
  EXPECT_EQ(host::trace::OpenSections().size(), 1u);
  watch.Stop();
  const int64_t after = NowNs();
  EXPECT_LE(watch.Duration(), (after - second_start) / 1000);
  EXPECT_EQ(CountEvents(Event::kBegin), 1u);
  EXPECT_EQ(CountEvents(Event::kEnd), 1u);
}

TEST_F(StopwatchTest, ResetOfRunningWatchClosesSectionAndClearsDuration) {
  StopwatchImpl watch("w");
  // Leaves a stop time behind, so the zero Duration after Reset has to come from the state and not
  // from unset times.
  watch.Stop();
  ASSERT_TRUE(watch.HasRun());
  watch.Start();
  watch.Reset();
  EXPECT_FALSE(watch.HasRun());
  EXPECT_EQ(watch.Duration(), 0);
  EXPECT_TRUE(host::trace::OpenSections().empty());
  // After a reset the watch can run again with a section of its own.
  watch.Start();
  EXPECT_EQ(host::trace::OpenSections().size(), 1u);
  watch.Stop();
  EXPECT_TRUE(watch.HasRun());
  EXPECT_TRUE(host::trace::OpenSections().empty());
}

TEST_F(StopwatchTest, StopTraceClosesSectionButKeepsTiming) {
  StopwatchImpl watch("w");
  watch.Start();
  watch.StopTrace();
  EXPECT_TRUE(host::trace::OpenSections().empty());
  // The flag is already clear, so neither this call nor the Stop below emits another end.
  watch.StopTrace();
  EXPECT_FALSE(watch.HasRun()) << "still running";
  watch.Stop();
  EXPECT_TRUE(watch.HasRun());
  EXPECT_EQ(CountEvents(Event::kEnd), 1u);
}

TEST_F(StopwatchTest, DestroyingRunningWatchClosesItsSection) {
  { StopwatchImpl watch("w"); watch.Start(); }
  EXPECT_TRUE(host::trace::OpenSections().empty());
  EXPECT_EQ(CountEvents(Event::kEnd), 1u);
}

TEST_F(StopwatchTest, CopyTakesTimingButNotTheSection) {
  StopwatchImpl watch("w");
  const int64_t before = NowNs();
  watch.Start();
  {
    StopwatchImpl copy(watch);
    EXPECT_EQ(copy.GetName(), "w");
    EXPECT_FALSE(copy.HasRun()) << "the copy is running too";
    // The copy's section flag starts false, so this emits no end. The section count is checked
    // again after the block to cover the copy's destructor too.
    copy.Stop();
    EXPECT_TRUE(copy.HasRun());
    // With a start time of 0 the copy's Duration would be the whole clock reading and break this
    // bound.
    EXPECT_LE(copy.Duration(), (NowNs() - before) / 1000) << "the start time was copied";
    EXPECT_EQ(host::trace::OpenSections().size(), 1u) << "the copy closed the source's section";
  }
  EXPECT_EQ(host::trace::OpenSections().size(), 1u) << "the copy closed the source's section";
  watch.Stop();
  EXPECT_TRUE(host::trace::OpenSections().empty());
  EXPECT_EQ(CountEvents(Event::kBegin), 1u);
  EXPECT_EQ(CountEvents(Event::kEnd), 1u);
}

TEST_F(StopwatchTest, MoveClosesSourceSectionAndKeepsTiming) {
  StopwatchImpl source("w");
  const int64_t before = NowNs();
  source.Start();
  StopwatchImpl moved(std::move(source));
  // The end comes from the move constructor, so moved.Stop has nothing left to close and the count
  // stays at 1.
  EXPECT_TRUE(host::trace::OpenSections().empty());
  moved.Stop();
  EXPECT_TRUE(moved.HasRun());
  EXPECT_LE(moved.Duration(), (NowNs() - before) / 1000) << "the start time moved along";
  EXPECT_EQ(CountEvents(Event::kEnd), 1u);
}

TEST_F(StopwatchTest, AsScopedRunsWatchForTheScope) {
  StopwatchImpl watch("scoped");
  {
    // The guard needs a name to live until the closing brace; an unnamed temporary would stop the
    // watch at the end of this statement.
    auto scoped = watch.AsScoped();
    EXPECT_EQ(host::trace::OpenSections(), std::vector<std::string>{"scoped"});
    EXPECT_FALSE(watch.HasRun());
  }
  EXPECT_TRUE(watch.HasRun());
  EXPECT_TRUE(host::trace::OpenSections().empty());
}

TEST(StopwatchDeathTest, ScopedGuardNeedsAWatch) {
  // CHECK aborts in a child process, and the expected text is matched as a regular expression
  // against what the child wrote to its error output.
  EXPECT_DEATH({ ScopedStopwatch guard(nullptr); }, "Check failed: stopwatch_ != nullptr");
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
