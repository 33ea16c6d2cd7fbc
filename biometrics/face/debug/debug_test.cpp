/*
 * Checks the timing record of an operation: which watches run under which flags, what the report
 * says, and which trace sections are open at each point. The debugging and tracing properties are
 * set first, because a record reads them when it is made. The watches are then used through
 * GetWatch or directly, and the recorded trace events show whether sections open and close in
 * pairs. The later tests cover Reset and the two ways of copying, where the question is which
 * record owns a section.
 */
#include "biometrics/face/debug/debug.h"

#include <host/properties.h>
#include <host/trace.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace android {
namespace biometrics {
namespace face {
namespace {

using host::trace::Event;

// The pointers lead into the given record and are valid only as long as it lives. Their order is
// the one NamesTheElevenWatches expects.
std::vector<StopwatchImpl*> AllWatches(Debug& d) {
  return {&d.end_to_end_,          &d.attempt_idle_,         &d.camera_startup_,
          &d.camera_acquire_,      &d.camera_begin_capture_, &d.camera_await_capture_,
          &d.nimbra_startup_,      &d.nimbra_enroll_,        &d.nimbra_authenticate_,
          &d.nimbra_debug_handle_, &d.finish_authenticate_};
}

// The report of a record named "authenticate" with nothing timed. It has no line feed at the end,
// as the camera log is appended as it is.
const char kAllZero[] =
    "Operation: authenticate\n"
    "End to end: 0us\n"
    "Idle between attempts: 0us\n"
    "Nimbra.Initialize: 0us\n"
    "Nimbra.Enroll: 0us\n"
    "Nimbra.Authenticate: 0us\n"
    "Camera.Open: 0us\n"
    "Camera.Capture: 0us\n"
    "Camera log: ";

class DebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ClearProperties();
    host::trace::Reset();
  }
  // Runs after the locals of the test body are destroyed, so each test also proves that its
  // records closed all their sections and ended none twice.
  void TearDown() override {
    EXPECT_EQ(host::trace::UnmatchedEnds(), 0u);
    EXPECT_EQ(host::trace::TotalOpenSections(), 0u);
    host::ClearProperties();
    host::trace::Reset();
  }
  // Has to be called before the record is made; a later change does not reach an existing record.
  void SetFlags(bool debugging, bool tracing) {
    host::SetSystemProperty("vendor.pelorin.debug", debugging ? "true" : "false");
    host::SetSystemProperty("vendor.pelorin.trace", tracing ? "true" : "false");
  }
};

TEST_F(DebugTest, NamesTheElevenWatches) {
  Debug d("op");
  const std::vector<std::string> expected = {
      "end_to_end",          "attempt_idle",         "camera_startup",      "camera_acquire",
      "camera_begin_capture", "camera_await_capture", "nimbra_startup",      "nimbra_enroll",
      "nimbra_authenticate", "nimbra_debug_handle",  "finish_authenticate"};
  std::vector<std::string> names;
  for (StopwatchImpl* w : AllWatches(d)) names.push_back(w->GetName());
  EXPECT_EQ(names, expected);
}

TEST_F(DebugTest, WithDebuggingAndTracingOffEverythingIsNoOp) {
  SetFlags(false, false);
  Debug d("authenticate");
  EXPECT_FALSE(d.IsDebuggingEnabled());
  EXPECT_FALSE(d.IsTracingEnabled());
  for (StopwatchImpl* w : AllWatches(d)) {
    // With both flags off, every watch is replaced by the shared no-op, so the calls below neither
    // time nor trace.
    EXPECT_EQ(d.GetWatch(w), Stopwatch::GetNoOp()) << w->GetName();
    d.GetWatch(w)->Start();
    d.GetWatch(w)->Stop();
  }
  d.Finalize();
  EXPECT_FALSE(d.end_to_end_.HasRun()) << "Finalize must do nothing";
  d.Reset();
  EXPECT_EQ(d.ToString(), kAllZero);
  EXPECT_TRUE(host::trace::Events().empty());
}

TEST_F(DebugTest, WatchesUsedDirectlyRunWhateverTheFlags) {
  SetFlags(false, false);
  Debug d("op");
  // Only GetWatch looks at the flags; the member itself times and traces even when both are off.
  d.camera_acquire_.Start();
  EXPECT_EQ(host::trace::OpenSections(), std::vector<std::string>{"camera_acquire"});
  d.camera_acquire_.Stop();
  EXPECT_TRUE(d.camera_acquire_.HasRun());
}

TEST_F(DebugTest, TracingOnlyOpensSectionsButDoesNotTimeEndToEnd) {
  SetFlags(false, true);
  {
    Debug d("authenticate");
    EXPECT_EQ(host::trace::OpenSections(), std::vector<std::string>{"authenticate"});
    EXPECT_EQ(d.GetWatch(&d.nimbra_authenticate_), &d.nimbra_authenticate_);
    {
      // The scoped object stops the watch at the end of this block, which closes the inner section
      // before the operation's own.
      auto scoped = d.GetWatch(&d.nimbra_authenticate_)->AsScoped();
      EXPECT_EQ(host::trace::OpenSections(),
                (std::vector<std::string>{"authenticate", "nimbra_authenticate"}));
    }
    // Tracing alone does not start end_to_end_, so Finalize has nothing to stop and the report
    // keeps 0us.
    d.Finalize();
    EXPECT_FALSE(d.end_to_end_.HasRun());
    EXPECT_NE(d.ToString().find("\nEnd to end: 0us\n"), std::string::npos);
  }
  EXPECT_TRUE(host::trace::OpenSections().empty());
}

TEST_F(DebugTest, DebuggingOnlyTimesEndToEndWithoutOperationSection) {
  SetFlags(true, false);
  Debug d("enroll");
  // Debugging starts end_to_end_ in the constructor, and that watch opens a section of its own.
  // The section named after the operation needs tracing.
  EXPECT_EQ(host::trace::OpenSections(), std::vector<std::string>{"end_to_end"});
  EXPECT_EQ(d.GetWatch(&d.camera_begin_capture_), &d.camera_begin_capture_);
  d.Finalize();
  EXPECT_TRUE(d.end_to_end_.HasRun());
  EXPECT_TRUE(host::trace::OpenSections().empty());
}

TEST_F(DebugTest, FlagsAreReadOnceWhenTheRecordIsMade) {
  SetFlags(false, false);
  Debug d("op");
  SetFlags(true, true);
  EXPECT_FALSE(d.IsDebuggingEnabled());
  // The old record still hands out the no-op, although both properties are now on.
  EXPECT_EQ(d.GetWatch(&d.attempt_idle_), Stopwatch::GetNoOp());
  Debug later("op");
  EXPECT_TRUE(later.IsDebuggingEnabled());
  EXPECT_TRUE(later.IsTracingEnabled());
}

// Each reported watch lands on its own line: stop one watch without a start (a large, non-zero
// duration) and every other line must stay at 0.
TEST_F(DebugTest, ToStringPutsEachWatchOnItsLine) {
  struct Case {
    StopwatchImpl Debug::*watch;
    const char* label;  // nullptr: trace-only watch, not in the report
  };
  const Case cases[] = {
      {&Debug::end_to_end_, "End to end: "},
      {&Debug::attempt_idle_, "Idle between attempts: "},
      {&Debug::nimbra_startup_, "Nimbra.Initialize: "},
      {&Debug::nimbra_enroll_, "Nimbra.Enroll: "},
      {&Debug::nimbra_authenticate_, "Nimbra.Authenticate: "},
      {&Debug::camera_startup_, "Camera.Open: "},
      {&Debug::camera_acquire_, "Camera.Capture: "},
      {&Debug::camera_begin_capture_, nullptr},
      {&Debug::camera_await_capture_, nullptr},
      {&Debug::nimbra_debug_handle_, nullptr},
      {&Debug::finish_authenticate_, nullptr},
  };
  for (const Case& c : cases) {
    Debug d("authenticate");
    // A pointer to member picks the same watch in a fresh record for each case, so no duration
    // carries over.
    StopwatchImpl& w = d.*(c.watch);
    // No section was opened for this watch, so Stop must not end one; TearDown would count it as
    // unmatched.
    w.Stop();
    std::string expected = kAllZero;
    if (c.label != nullptr) {
      const std::string zero_line = std::string(c.label) + "0us\n";
      const size_t at = expected.find(zero_line);
      ASSERT_NE(at, std::string::npos);
      // With a duration of 0 the replaced line would equal the old one, and the comparison would
      // prove nothing.
      ASSERT_GT(w.Duration(), 0);
      // Only this line changes: "Camera.Open: 0us" becomes "Camera.Open: " with the watch's
      // duration. For the four watches without a label the whole report must stay as in kAllZero.
      expected.replace(at, zero_line.size(),
                       std::string(c.label) + std::to_string(w.Duration()) + "us\n");
    }
    EXPECT_EQ(d.ToString(), expected) << w.GetName();
  }
}

TEST_F(DebugTest, ToStringEndsWithTheCameraLog) {
  Debug d("authenticate");
  d.camera_log_ = "left: ok\nright: ok";
  const std::string text = d.ToString();
  const std::string tail = "Camera.Capture: 0us\nCamera log: left: ok\nright: ok";
  // Keeps the subtraction below from wrapping around if the report is shorter than the expected
  // tail.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(DebugTest, ResetRestartsEndToEndAndClearsOnlyTheStageWatches) {
  SetFlags(true, false);
  Debug d("op");
  // Gives all eleven watches a duration, so those that Reset clears can be told from those it
  // keeps.
  for (StopwatchImpl* w : AllWatches(d)) w->Stop();
  d.Reset();

  // False because Reset cleared the watch and started it again; Finalize then stops it, which
  // gives it a new duration.
  EXPECT_FALSE(d.end_to_end_.HasRun());
  d.Finalize();
  EXPECT_TRUE(d.end_to_end_.HasRun()) << "Reset restarted end_to_end";
  for (StopwatchImpl* w : {&d.camera_startup_, &d.camera_acquire_, &d.nimbra_startup_,
                           &d.nimbra_enroll_, &d.nimbra_authenticate_}) {
    EXPECT_FALSE(w->HasRun()) << w->GetName();
  }
  // Reset leaves these five alone. With the five cleared above and the restarted end_to_end_, all
  // eleven are covered.
  for (StopwatchImpl* w : {&d.attempt_idle_, &d.camera_begin_capture_, &d.camera_await_capture_,
                           &d.nimbra_debug_handle_, &d.finish_authenticate_}) {
    EXPECT_TRUE(w->HasRun()) << w->GetName();
  }
}

TEST_F(DebugTest, ResetWithDebuggingOffKeepsEverything) {
  // Tracing is on to show that Reset depends on the debugging flag alone.
  SetFlags(false, true);
  Debug d("op");
  d.camera_startup_.Stop();
  d.Reset();
  EXPECT_TRUE(d.camera_startup_.HasRun());
}

TEST_F(DebugTest, CopyKeepsDurationsAndReportsUnderTheNewName) {
  SetFlags(true, true);
  Debug op("enroll");
  op.camera_log_ = "cams";
  op.camera_startup_.Start();
  op.camera_startup_.Stop();
  // A stop without a start gives a duration above zero, so a copy that lost it would be noticed.
  // The start and stop pair above may well measure 0.
  op.nimbra_startup_.Stop();
  {
    // Copy gives the new record a section under its own name, but no second "end_to_end" section.
    Debug attempt = op.Copy("enrollment_attempt");
    EXPECT_EQ(attempt.GetName(), "enrollment_attempt");
    EXPECT_EQ(attempt.camera_startup_.Duration(), op.camera_startup_.Duration());
    EXPECT_EQ(attempt.nimbra_startup_.Duration(), op.nimbra_startup_.Duration());
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(attempt.ToString().rfind("Operation: enrollment_attempt\n", 0), 0u);
    EXPECT_NE(attempt.ToString().find("Camera log: cams"), std::string::npos);
    EXPECT_EQ(host::trace::OpenSections(),
              (std::vector<std::string>{"end_to_end", "enroll", "enrollment_attempt"}));
  }
  // The attempt closed only its own section; the operation's record and its running
  // "end_to_end" keep theirs.
  EXPECT_EQ(host::trace::OpenSections(), (std::vector<std::string>{"end_to_end", "enroll"}));
  EXPECT_EQ(host::trace::UnmatchedEnds(), 0u);
}

TEST_F(DebugTest, PlainCopyOwnsNoSection) {
  SetFlags(true, true);
  // Held by pointer so that the original can be destroyed at a chosen point, after its copy is
  // gone.
  auto op = std::make_unique<Debug>("authenticate");
  // Left running, so the copy is made from a watch with an open section.
  op->nimbra_enroll_.Start();
  const size_t events_before = host::trace::Events().size();
  {
    Debug copy(*op);
    EXPECT_TRUE(copy.IsDebuggingEnabled());
    EXPECT_TRUE(copy.IsTracingEnabled());
    EXPECT_EQ(copy.GetName(), "authenticate");
    // Stopping the copy's running watch records the timing without touching the trace.
    copy.nimbra_enroll_.Stop();
    EXPECT_TRUE(copy.nimbra_enroll_.HasRun());
    // Stops the copied end_to_end_, which must not end the section that the original still holds.
    copy.Finalize();
  }
  EXPECT_EQ(host::trace::Events().size(), events_before) << "the copy closed a section";
  // The original still owns "end_to_end", "authenticate" and "nimbra_enroll"; destroying it closes
  // all three.
  op.reset();
  EXPECT_TRUE(host::trace::OpenSections().empty());
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
