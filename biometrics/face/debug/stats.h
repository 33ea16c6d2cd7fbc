#pragma once

#include "biometrics/face/debug/stopwatch.h"

#include <android/frameworks/stats/1.0/IStats.h>
#include <android/hardware/biometrics/face/1.0/types.h>

#include <array>
#include <cstdint>
#include <memory>

namespace android {
namespace biometrics {
namespace face {

using ::android::frameworks::stats::V1_0::IStats;
using ::android::frameworks::stats::V1_0::VendorAtom;
using ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;
using ::android::hardware::biometrics::face::V1_0::FaceError;

enum EnrollResult : int32_t {
  kEnrollHardFailure = 1,  // an error, a vendor error or a cancellation
  kEnrollSuccess = 2,
};

enum UnlockResult : int32_t {
  kUnlockSuccess = 1,
  kUnlockRejected = 2,      // processed, no match
  kUnlockHardFailure = 3,   // ended with a FaceError
  kUnlockSoftFailure = 4,   // ended with a soft FaceAcquiredInfo
};

class EnrollmentStatsReport;
class UnlockStatsReport;
class StatsReport;

// The connection to the platform's statistics service. One instance serves the whole process; it
// looks the service up once, so a service that was missing at that moment stays unused.
class Stats {
 public:
  static EnrollmentStatsReport StartEnrollmentReport();
  static UnlockStatsReport StartUnlockReport();

  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

 private:
  friend class StatsReport;
  friend class ScopedStatsForTesting;

  Stats();  // looks the service up
  explicit Stats(sp<IStats> service);

  // The process-wide instance, or the one a test installed.
  static Stats* Get();

  sp<IStats> stats_service_;
};

// Test only: while it lives, new reports are bound to a Stats of its own in place of the
// process-wide one. No report made under it may outlive it.
class ScopedStatsForTesting {
 public:
  // Looks the service up now, as a process starting at this moment would.
  ScopedStatsForTesting();
  // Uses the given service (null: no service).
  explicit ScopedStatsForTesting(sp<IStats> service);
  ~ScopedStatsForTesting();
  ScopedStatsForTesting(const ScopedStatsForTesting&) = delete;
  ScopedStatsForTesting& operator=(const ScopedStatsForTesting&) = delete;

 private:
  std::unique_ptr<Stats> stats_;
  Stats* previous_;
};

// A statistics record that sends itself, as a vendor atom, from the destructor of the derived
// report. -1 stands for "not set" in every field. Reports are move-only: each is sent at most once,
// and a moved-from report sends nothing.
class StatsReport {
 public:
  virtual ~StatsReport() {}
  StatsReport(const StatsReport&) = delete;
  StatsReport& operator=(const StatsReport&) = delete;
  StatsReport& operator=(StatsReport&&) = delete;

  void SetHardError(FaceError error);
  void SetVendorError(int error);

 protected:
  explicit StatsReport(Stats* stats);
  StatsReport(StatsReport&& other);

  // Sends the atom when the service is there; the transport status is of no interest.
  void Report(VendorAtom atom);

  int32_t reserved_ = -1;
  int32_t hard_error_ = -1;
  int32_t vendor_error_ = -1;
  Stats* stats_;  // not owned; null once the contents were moved away
};

// One enrollment; sent as atom 100011.
class EnrollmentStatsReport : public StatsReport {
 public:
  static constexpr int kSoftErrorCounters = 22;

  EnrollmentStatsReport(EnrollmentStatsReport&& other);
  ~EnrollmentStatsReport() override;

  void SetResult(EnrollResult result);
  void AppendSoftError(FaceAcquiredInfo info);
  // Takes the duration of each watch that has run; a watch that has not leaves its field.
  void SetStartupDurations(const Stopwatch& camera, const Stopwatch& nimbra);
  // Adds the duration of each watch that has run to its total.
  void AddExecutionDurations(const Stopwatch& camera, const Stopwatch& nimbra);

 private:
  friend class Stats;
  explicit EnrollmentStatsReport(Stats* stats);

  int32_t result_ = -1;
  std::array<int32_t, kSoftErrorCounters> soft_errors_{};
  StopwatchImpl e2e_{"e2e"};
  int32_t camera_startup_us_ = -1;
  int32_t nimbra_startup_us_ = -1;
  int32_t camera_acquire_total_us_ = -1;
  int32_t nimbra_enroll_total_us_ = -1;
};

// One unlock attempt, or one whole authenticate operation; sent as atom 100012.
class UnlockStatsReport : public StatsReport {
 public:
  UnlockStatsReport(UnlockStatsReport&& other);
  ~UnlockStatsReport() override;

  void SetSequenceIndex(int index);
  void SetRetryIndex(int index);
  void SetResult(UnlockResult result);
  // Also makes the result a soft failure.
  void SetSoftError(FaceAcquiredInfo info);

 private:
  friend class Stats;
  explicit UnlockStatsReport(Stats* stats);

  int32_t sequence_index_ = -1;
  int32_t retry_index_ = -1;
  int32_t result_ = -1;
  int32_t soft_error_ = -1;
  int32_t unlock_reserved_ = -1;
  StopwatchImpl e2e_{"unlock_e2e"};
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
