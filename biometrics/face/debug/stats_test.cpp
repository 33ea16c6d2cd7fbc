/*
 * Runs enrollment and unlock reports against a fake statistics service and checks the atoms that
 * arrive, value by value. A report sends from its destructor, so the tests put it in an inner
 * scope, or use a temporary, and read the fake once that has ended. The fixture registers the fake
 * and then installs a test connection that looks it up; some tests replace that connection to
 * cover a missing, dead or directly given service. The last two tests do without the fixture: one
 * uses the real process-wide connection in a child process, the other expects a failed check to
 * end the process.
 */
#include "biometrics/face/debug/stats.h"

#include "sim/stats/fake_stats.h"

#include <host/hidl.h>
#include <host/log_capture.h>
#include <host/trace.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::android::base::ERROR;
using ::android::base::INFO;
using ::android::base::WARNING;

// A watch with a fixed outcome, to give the reports exact durations.
class FixedStopwatch : public Stopwatch {
 public:
  // The two values are independent, so a watch can claim not to have run and still return a
  // duration.
  FixedStopwatch(bool has_run, int64_t duration_us) : has_run_(has_run), duration_(duration_us) {}
  bool HasRun() const override { return has_run_; }
  int64_t Duration() const override { return duration_; }

 private:
  bool has_run_;
  int64_t duration_;
};

// The 777 is a trap: a report that read the duration without asking HasRun() first would put it
// into a field, where the 0 of an idle real watch could pass unnoticed in a total.
const FixedStopwatch kNotRun(false, 777);

// Both ends of a measured span are rounded down, so the difference of two calls is never below the
// rounded-down time between them: 1.9 to 3.0 gives 3 - 1 = 2, while 1.1 alone rounds to 1.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Positions in failure messages count from 1, as the comments on atom values here do; the returned
// vector counts from 0, so value 31 is values[30].
std::vector<int32_t> IntValues(const VendorAtom& atom) {
  std::vector<int32_t> values;
  for (size_t i = 0; i < atom.values.size(); ++i) {
    EXPECT_EQ(atom.values[i].getDiscriminator(),
              VendorAtom::Value::hidl_discriminator::intValue)
        << "value " << i + 1;
    values.push_back(atom.values[i].intValue());
  }
  return values;
}

// Values 5 to 26 of atom 100011.
std::vector<int32_t> Counters(const std::vector<int32_t>& values) {
  // The end is exclusive: indices 4 to 25 make 22 counters. The vector must hold at least 26
  // values, which callers ensure by asserting its size first.
  return std::vector<int32_t>(values.begin() + 4, values.begin() + 26);
}

// Severity, tag and the whole text must match; a line that merely contains the text does not
// count.
bool HasLine(const host::ScopedLogCapture& log, android::base::LogSeverity severity,
             const std::string& text) {
  for (const host::LogRecord& r : log.Records()) {
    if (r.severity == severity && r.text == text && r.tag == "BiometricsFace@1.0") return true;
  }
  return false;
}

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::hidl::Reset();
    host::trace::Reset();
    fake_ = new host::FakeStats();
    // Must come before the connection is made, because the ScopedStatsForTesting constructor does
    // its one lookup right there.
    ASSERT_EQ(fake_->registerAsService("default"), OK);
    stats_.emplace();
  }
  void TearDown() override {
    // Puts the previous connection back before the fake is released. It does nothing in a test
    // that has already dropped the connection.
    stats_.reset();
    fake_.clear();
    host::hidl::Reset();
    // The reports of the test body are destroyed by now, so a trace section still open, or an end
    // without a beginning, means that a report's watch lost track of its section, for example
    // during a move.
    EXPECT_EQ(host::trace::UnmatchedEnds(), 0u);
    EXPECT_EQ(host::trace::TotalOpenSections(), 0u);
    host::trace::Reset();
  }

  // The only atom that arrived.
  std::vector<int32_t> OnlyAtom(int32_t atom_id) {
    // The ASSERT macros need a function that returns void, so a wrong count is recorded here and
    // an empty vector returned. Callers must check the size before indexing; that check then stops
    // the test.
    EXPECT_EQ(fake_->AtomCount(), 1u);
    if (fake_->AtomCount() != 1u) return {};
    const VendorAtom atom = fake_->Atoms()[0];
    EXPECT_EQ(atom.reverseDomainName, "com.qelvar.vopel");
    EXPECT_EQ(atom.atomId, atom_id);
    return IntValues(atom);
  }

  // This reference keeps the fake readable after a test has killed the registered service.
  sp<host::FakeStats> fake_;
  // Optional so that a test can end this connection early and look up again under other
  // conditions.
  std::optional<ScopedStatsForTesting> stats_;
};

TEST_F(StatsTest, EnrollmentAtomCarriesEveryFieldInOrder) {
  const int64_t before = NowUs();
  {
    EnrollmentStatsReport report = Stats::StartEnrollmentReport();
    report.SetResult(kEnrollHardFailure);
    report.SetHardError(FaceError::VENDOR);
    report.SetVendorError(1234);
    for (FaceAcquiredInfo info :
         {FaceAcquiredInfo::GOOD, FaceAcquiredInfo::TOO_DARK, FaceAcquiredInfo::TOO_DARK,
          FaceAcquiredInfo::FACE_OBSCURED, FaceAcquiredInfo::SENSOR_DIRTY,
          FaceAcquiredInfo::VENDOR, FaceAcquiredInfo::VENDOR}) {
      report.AppendSoftError(info);
    }
    report.SetStartupDurations(FixedStopwatch(true, 1500), FixedStopwatch(true, 250000));
    report.AddExecutionDurations(FixedStopwatch(true, 30), FixedStopwatch(true, 400));
    // The totals become 30 + 12 = 42 and 400 + 600 = 1000. Adding to the initial -1 instead of
    // starting from zero would give 41 and 999.
    report.AddExecutionDurations(FixedStopwatch(true, 12), FixedStopwatch(true, 600));
    EXPECT_EQ(fake_->AtomCount(), 0u) << "sent before the report ended";
  }
  // Taken after the scope has closed, so the span covers the report's whole life and bounds its
  // end-to-end time from above.
  const int64_t elapsed = NowUs() - before;

  const std::vector<int32_t> values = OnlyAtom(100011);
  ASSERT_EQ(values.size(), 31u);
  EXPECT_EQ(std::vector<int32_t>(values.begin(), values.begin() + 4),
            (std::vector<int32_t>{1, -1, 8, 1234}));
  // START (20) has no counter, so the codes above it move down by one: SENSOR_DIRTY is 21 but uses
  // index 20, and VENDOR is 22 but uses index 21. Value 5 + index holds the counter.
  std::vector<int32_t> counters(22, 0);
  counters[0] = 1;   // GOOD
  counters[3] = 2;   // TOO_DARK
  counters[19] = 1;  // FACE_OBSCURED
  counters[20] = 1;  // SENSOR_DIRTY: value 25
  counters[21] = 2;  // VENDOR: value 26
  EXPECT_EQ(Counters(values), counters);
  EXPECT_EQ(std::vector<int32_t>(values.begin() + 26, values.begin() + 30),
            (std::vector<int32_t>{1500, 250000, 42, 1000}));
  EXPECT_GE(values[30], 0);
  EXPECT_LE(values[30], elapsed) << "value 31 is the report's own e2e time";
}

// The temporary report dies at the end of its statement and sends there. Counters start at 0,
// while the other unset fields start at -1.
TEST_F(StatsTest, FreshEnrollmentReportSendsItsInitialValues) {
  { Stats::StartEnrollmentReport().SetResult(kEnrollSuccess); }
  const std::vector<int32_t> values = OnlyAtom(100011);
  ASSERT_EQ(values.size(), 31u);
  EXPECT_EQ(std::vector<int32_t>(values.begin(), values.begin() + 4),
            (std::vector<int32_t>{2, -1, -1, -1}));
  EXPECT_EQ(Counters(values), std::vector<int32_t>(22, 0));
  EXPECT_EQ(std::vector<int32_t>(values.begin() + 26, values.begin() + 30),
            (std::vector<int32_t>{-1, -1, -1, -1}));
}

TEST_F(StatsTest, DurationsTakeOnlyWatchesThatRanAndKeepTheirLow32Bits) {
  {
    EnrollmentStatsReport report = Stats::StartEnrollmentReport();
    report.SetResult(kEnrollSuccess);
    // Never-run watches leave every duration unset.
    report.SetStartupDurations(kNotRun, kNotRun);
    report.AddExecutionDurations(kNotRun, kNotRun);
    // Only the watch that ran counts; the other field stays as it was.
    report.SetStartupDurations(FixedStopwatch(true, (int64_t{1} << 32) + 5), kNotRun);
    // Only the low 32 bits are kept: 2^32 + 5 above becomes 5, and 0xFFFFFFFF becomes -1 as an
    // int32_t.
    report.SetStartupDurations(kNotRun, FixedStopwatch(true, 0xFFFFFFFFLL));
    // The first watch that ran turns the unset total into 70, not 69; the call after it must leave
    // that 70 alone.
    report.AddExecutionDurations(kNotRun, FixedStopwatch(true, 70));
    report.AddExecutionDurations(kNotRun, kNotRun);
  }
  const std::vector<int32_t> values = OnlyAtom(100011);
  ASSERT_EQ(values.size(), 31u);
  EXPECT_EQ(std::vector<int32_t>(values.begin() + 26, values.begin() + 30),
            (std::vector<int32_t>{5, -1, -1, 70}));
}

TEST_F(StatsTest, UnusableSoftErrorsCountNothing) {
  struct Case {
    int32_t info;
    android::base::LogSeverity severity;
    const char* message;
  };
  // 20 is START, a known code that is left out on purpose and gets a warning; 23 and -1 lie just
  // outside the known codes and get an error.
  const Case cases[] = {
      {20, WARNING, "Attempted to append START as a soft error. Ignoring."},
      {23, ERROR, "Unrecognized soft error - not logging to histogram: 23"},
      {-1, ERROR, "Unrecognized soft error - not logging to histogram: -1"},
  };
  for (const Case& c : cases) {
    // OnlyAtom() demands exactly one atom, so the one from the previous case has to go.
    fake_->Clear();
    host::ScopedLogCapture log;
    {
      EnrollmentStatsReport report = Stats::StartEnrollmentReport();
      report.SetResult(kEnrollSuccess);
      report.AppendSoftError(static_cast<FaceAcquiredInfo>(c.info));
    }
    EXPECT_TRUE(HasLine(log, c.severity, c.message)) << c.info;
    const std::vector<int32_t> values = OnlyAtom(100011);
    ASSERT_EQ(values.size(), 31u);
    EXPECT_EQ(Counters(values), std::vector<int32_t>(22, 0)) << c.info;
  }
}

// An error alone does not make a report complete: without SetResult() nothing is sent, and the
// destructor logs a warning instead.
TEST_F(StatsTest, ReportsWithoutResultSendNothingAndSaySo) {
  host::ScopedLogCapture log;
  {
    EnrollmentStatsReport enrollment = Stats::StartEnrollmentReport();
    enrollment.SetHardError(FaceError::CANCELED);
    UnlockStatsReport unlock = Stats::StartUnlockReport();
    unlock.SetHardError(FaceError::CANCELED);
  }
  EXPECT_EQ(fake_->AtomCount(), 0u);
  EXPECT_TRUE(HasLine(log, WARNING, "No enrollment result to report!"));
  EXPECT_TRUE(HasLine(log, WARNING, "No unlock result to report!"));
}

TEST_F(StatsTest, MovedFromEnrollmentReportSendsNothing) {
  host::ScopedLogCapture log;
  {
    EnrollmentStatsReport source = Stats::StartEnrollmentReport();
    source.SetResult(kEnrollSuccess);
    source.SetVendorError(9);
    source.AppendSoftError(FaceAcquiredInfo::TOO_FAR);
    source.AddExecutionDurations(FixedStopwatch(true, 3), kNotRun);
    {
      // The inner scope makes the target die before the source, so the checks around it can tell
      // the three moments apart: the move sends nothing, the target's end sends one atom, and the
      // source's end adds none.
      EnrollmentStatsReport target(std::move(source));
      EXPECT_EQ(fake_->AtomCount(), 0u);
    }
    EXPECT_EQ(fake_->AtomCount(), 1u);
  }
  EXPECT_TRUE(log.Records().empty()) << "the moved-from report must stay silent";
  const std::vector<int32_t> values = OnlyAtom(100011);
  ASSERT_EQ(values.size(), 31u);
  EXPECT_EQ(values[0], 2);
  EXPECT_EQ(values[3], 9);
  // TOO_FAR is code 5, and the counters begin at index 4.
  EXPECT_EQ(values[4 + 5], 1) << "TOO_FAR counter";
  EXPECT_EQ(values[28], 3);
}

TEST_F(StatsTest, MovedFromUnlockReportSendsNothing) {
  {
    UnlockStatsReport source = Stats::StartUnlockReport();
    source.SetSequenceIndex(4);
    source.SetResult(kUnlockRejected);
    // Declared after the source and so destroyed before it; a second atom from the source would
    // fail the count in OnlyAtom().
    UnlockStatsReport target(std::move(source));
  }
  const std::vector<int32_t> values = OnlyAtom(100012);
  ASSERT_EQ(values.size(), 7u);
  EXPECT_EQ(values[0], 4);
  EXPECT_EQ(values[2], 2);
}

TEST_F(StatsTest, UnlockResultCodes) {
  // The optional steps are applied in the order of the fields, which matters because
  // SetSoftError() also overwrites the result.
  struct Case {
    const char* name;
    std::optional<UnlockResult> result_before;
    std::optional<FaceError> hard_error;
    std::optional<FaceAcquiredInfo> soft_error;
    std::optional<UnlockResult> result_after;
    int32_t code;
    const char* error_log;  // nullptr: none expected
  };
  // One number carries both result and reason: 1 and 2 stand for themselves, a hard failure gives
  // 2 + the FaceError (CANCELED: 2 + 5 = 7), a soft one gives 12 + the FaceAcquiredInfo (TOO_DARK:
  // 12 + 3 = 15). A failure without its own kind of error gives 0 and an error line. The result
  // set last decides, so a soft error followed by success gives 1.
  const Case cases[] = {
      {"success", kUnlockSuccess, {}, {}, {}, 1, nullptr},
      {"rejected", kUnlockRejected, {}, {}, {}, 2, nullptr},
      {"hard CANCELED", kUnlockHardFailure, FaceError::CANCELED, {}, {}, 7, nullptr},
      {"hard LOCKOUT_PERMANENT", kUnlockHardFailure, FaceError::LOCKOUT_PERMANENT, {}, {}, 11,
       nullptr},
      {"soft TOO_DARK then result 4", {}, {}, FaceAcquiredInfo::TOO_DARK, kUnlockSoftFailure, 15,
       nullptr},
      {"soft error alone", {}, {}, FaceAcquiredInfo::NOT_DETECTED, {}, 23, nullptr},
      {"soft error then success", {}, {}, FaceAcquiredInfo::TOO_DARK, kUnlockSuccess, 1, nullptr},
      {"hard failure without error", kUnlockHardFailure, {}, {}, {}, 0,
       "Result was hard failure, but no error code provided!"},
      {"soft failure without error", kUnlockSoftFailure, {}, {}, {}, 0,
       "Result was soft failure, but no error code provided!"},
      {"soft error does not count for a hard failure", kUnlockHardFailure, {},
       FaceAcquiredInfo::TOO_DARK, kUnlockHardFailure, 0,
       "Result was hard failure, but no error code provided!"},
  };
  for (const Case& c : cases) {
    fake_->Clear();
    host::ScopedLogCapture log;
    {
      UnlockStatsReport report = Stats::StartUnlockReport();
      if (c.result_before) report.SetResult(*c.result_before);
      if (c.hard_error) report.SetHardError(*c.hard_error);
      if (c.soft_error) report.SetSoftError(*c.soft_error);
      if (c.result_after) report.SetResult(*c.result_after);
    }
    const std::vector<int32_t> values = OnlyAtom(100012);
    ASSERT_EQ(values.size(), 7u) << c.name;
    EXPECT_EQ(values[2], c.code) << c.name;
    if (c.error_log != nullptr) {
      EXPECT_TRUE(HasLine(log, ERROR, c.error_log)) << c.name;
    } else {
      EXPECT_FALSE(log.Contains("no error code provided")) << c.name;
    }
  }
}

TEST_F(StatsTest, UnlockAtomCarriesEveryFieldInOrder) {
  const int64_t before = NowUs();
  {
    UnlockStatsReport report = Stats::StartUnlockReport();
    report.SetSequenceIndex(17);
    report.SetRetryIndex(0);
    report.SetRetryIndex(2);  // the last value wins
    report.SetResult(kUnlockHardFailure);
    report.SetHardError(FaceError::VENDOR);
    report.SetVendorError(41);
  }
  const int64_t elapsed = NowUs() - before;
  const std::vector<int32_t> values = OnlyAtom(100012);
  ASSERT_EQ(values.size(), 7u);
  EXPECT_EQ(values[0], 17);
  EXPECT_EQ(values[1], 2);
  // A hard failure with VENDOR (8) gives 2 + 8 = 10; the vendor's own number, 41, travels
  // separately in value 6.
  EXPECT_EQ(values[2], 10);
  EXPECT_GE(values[3], 0);
  EXPECT_LE(values[3], elapsed);
  EXPECT_EQ(std::vector<int32_t>(values.begin() + 4, values.end()),
            (std::vector<int32_t>{-1, 41, -1}));
}

// Value 4 is not compared, since it holds the measured time and has no fixed initial value.
TEST_F(StatsTest, FreshUnlockReportSendsMinusOneWhereUnset) {
  { Stats::StartUnlockReport().SetResult(kUnlockSuccess); }
  const std::vector<int32_t> values = OnlyAtom(100012);
  ASSERT_EQ(values.size(), 7u);
  EXPECT_EQ(values[0], -1);
  EXPECT_EQ(values[1], -1);
  EXPECT_EQ(values[2], 1);
  EXPECT_EQ(std::vector<int32_t>(values.begin() + 4, values.end()),
            (std::vector<int32_t>{-1, -1, -1}));
}

TEST_F(StatsTest, LookupLogsTheConnection) {
  host::ScopedLogCapture log;
  // The fixture connected before the capture began, so a second connection is made here to have
  // its lookup logged.
  ScopedStatsForTesting connected;
  EXPECT_TRUE(HasLine(log, INFO, "Connected to Stats HAL"));
  EXPECT_FALSE(log.Contains("Unable to connect to Stats HAL"));
}

TEST_F(StatsTest, MissingServiceIsLookedUpOnceAndReportsSendNothing) {
  stats_.reset();
  // The service has to be gone before the next connection is constructed, or its lookup would find
  // the fake.
  ASSERT_TRUE(host::hidl::KillService(IStats::descriptor));
  {
    host::ScopedLogCapture log;
    ScopedStatsForTesting missing;
    EXPECT_TRUE(HasLine(log, ERROR, "Unable to connect to Stats HAL"));

    // A service that appears later stays unused by this connection.
    sp<host::FakeStats> late = new host::FakeStats();
    ASSERT_EQ(late->registerAsService("default"), OK);
    {
      EnrollmentStatsReport enrollment = Stats::StartEnrollmentReport();
      enrollment.SetResult(kEnrollSuccess);
      enrollment.AppendSoftError(FaceAcquiredInfo::TOO_BRIGHT);
      UnlockStatsReport unlock = Stats::StartUnlockReport();
      unlock.SetResult(kUnlockSuccess);
    }
    EXPECT_EQ(late->AtomCount(), 0u);
    // The text occurs in both the success and the failure message, so a count of one leaves just
    // the failed lookup seen above.
    EXPECT_EQ(log.Count("Stats HAL"), 1u) << "no second lookup";
  }
  EXPECT_EQ(fake_->AtomCount(), 0u);
}

// The connection still holds the service it found, so the report does try to send; the failed call
// must not disturb the destructor.
TEST_F(StatsTest, DeadServiceIsIgnored) {
  ASSERT_TRUE(host::hidl::KillService(IStats::descriptor));
  { Stats::StartUnlockReport().SetResult(kUnlockSuccess); }
  EXPECT_EQ(fake_->AtomCount(), 0u);
}

TEST_F(StatsTest, GivenServiceIsUsedDirectly) {
  sp<host::FakeStats> direct = new host::FakeStats();
  {
    // Connections nest: this one covers the fixture's until the scope ends, when its destructor
    // restores the previous one.
    ScopedStatsForTesting given(direct);
    { Stats::StartUnlockReport().SetResult(kUnlockRejected); }
  }
  EXPECT_EQ(direct->AtomCount(), 1u);
  EXPECT_EQ(fake_->AtomCount(), 0u);
  { Stats::StartUnlockReport().SetResult(kUnlockRejected); }
  EXPECT_EQ(fake_->AtomCount(), 1u) << "the earlier connection is back";
}

// The process-wide connection is made once per process, so this scenario runs in a process of
// its own and reports through its exit status.
void RunProcessWideScenario() {
  // Problems are collected as text because gtest expectations that fail in a death test's child
  // process do not reach the parent.
  std::string failure;
  host::hidl::Reset();
  sp<host::FakeStats> first = new host::FakeStats();
  sp<host::FakeStats> replacement = new host::FakeStats();
  {
    host::ScopedLogCapture log;
    // No test connection is installed here, so the first report below triggers the process-wide
    // lookup; the service must be registered before it.
    if (first->registerAsService("default") != OK) failure += "register failed; ";
    { Stats::StartUnlockReport().SetResult(kUnlockSuccess); }
    if (first->AtomCount() != 1) failure += "first report not delivered; ";
    // The connection outlives the service it found: no second lookup finds the replacement.
    if (!host::hidl::KillService(IStats::descriptor)) failure += "kill failed; ";
    if (replacement->registerAsService("default") != OK) failure += "re-register failed; ";
    { Stats::StartEnrollmentReport().SetResult(kEnrollSuccess); }
    if (replacement->AtomCount() != 0) failure += "looked the service up again; ";
    // Still 1 from the first report: the enrollment atom reached neither the killed service nor
    // its replacement.
    if (first->AtomCount() != 1) failure += "a dead service received an atom; ";
    if (log.Count("Connected to Stats HAL") != 1) failure += "not exactly one lookup; ";
  }
  fprintf(stderr, "%s\n", failure.empty() ? "process-wide: ok" : failure.c_str());
  exit(failure.empty() ? 0 : 1);  // static destruction releases the connection
}

TEST(StatsProcessTest, ProcessWideConnectionIsMadeOnceOnFirstUse) {
  // This style runs the test binary afresh for the child. A plain fork would inherit a
  // process-wide connection that an earlier test had already made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunProcessWideScenario(), ::testing::ExitedWithCode(0), "process-wide: ok");
}

TEST(StatsDeathTest, MovingAMovedFromReportIsAProgrammingError) {
  host::hidl::Reset();
  // A missing service is fine for moving: the reports still point to a Stats object. The check
  // concerns that pointer, which the first move sets to null in the source, so the second move
  // from it aborts.
  ScopedStatsForTesting stats(nullptr);
  EXPECT_DEATH(
      {
        UnlockStatsReport first = Stats::StartUnlockReport();
        UnlockStatsReport second(std::move(first));
        UnlockStatsReport third(std::move(first));
      },
      "Check failed: other.stats_");
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
