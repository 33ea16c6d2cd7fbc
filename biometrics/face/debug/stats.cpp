// Collects the figures of one enrollment or one unlock and sends them as a single vendor atom when
// the report object is destroyed. Stats holds the service connection; a Start call binds a new
// report to it and starts the report's stopwatch, the setters fill in fields, and the destructor
// packs them in a fixed order of 32-bit values for Report() to send. Without a result the
// destructor logs a warning and sends nothing. Moving a report hands over its contents and its
// duty to send. The tag is defined before the logging header, which picks it up when included.
#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/debug/stats.h"

#include <android-base/logging.h>

#include <atomic>
#include <utility>

namespace android {
namespace biometrics {
namespace face {

namespace {

constexpr char kReverseDomainName[] = "com.qelvar.vopel";
constexpr int32_t kEnrollmentAtomId = 100011;
constexpr int32_t kUnlockAtomId = 100012;
// 4 leading fields, 22 soft error counters, 4 component durations and the end-to-end time: 4 + 22
// + 4 + 1 = 31.
constexpr int kEnrollmentAtomValues = 31;
constexpr int kUnlockAtomValues = 7;

// FaceAcquiredInfo values with a meaning of their own for the counters.
constexpr int32_t kAcquiredStart = 20;
constexpr int32_t kAcquiredLastRegular = 19;
constexpr int32_t kAcquiredSensorDirty = 21;
constexpr int32_t kAcquiredVendor = 22;

// Result codes of the unlock atom: hard failures follow 2, soft failures 12.
constexpr int32_t kHardFailureCodeBase = 2;
constexpr int32_t kSoftFailureCodeBase = 12;

std::atomic<Stats*> g_test_stats{nullptr};

// The atoms carry 32-bit values: durations keep their low 32 bits. Unsigned arithmetic keeps
// the cut and the sums of totals free of signed overflow.
uint32_t Low32(int64_t value) { return static_cast<uint32_t>(static_cast<uint64_t>(value)); }
int32_t AsInt32(uint32_t bits) { return static_cast<int32_t>(bits); }

VendorAtom MakeAtom(int32_t atom_id, const int32_t* values, size_t count) {
  VendorAtom atom;
  atom.reverseDomainName = kReverseDomainName;
  atom.atomId = atom_id;
  atom.values.resize(count);
  for (size_t i = 0; i < count; ++i) atom.values[i].intValue(values[i]);
  return atom;
}

}  // namespace

// --- Stats ---

Stats::Stats() : stats_service_(IStats::tryGetService("default", false)) {
  // A null service is kept rather than treated as fatal; Report() then drops what it is given.
  if (stats_service_ != nullptr) {
    LOG(INFO) << "Connected to Stats HAL";
  } else {
    LOG(ERROR) << "Unable to connect to Stats HAL";
  }
}

Stats::Stats(sp<IStats> service) : stats_service_(std::move(service)) {}

// The test override is looked at first, so while one is installed the process-wide instance is not
// created here. Otherwise the local static does its lookup once, on first use, even with several
// threads.
Stats* Stats::Get() {
  Stats* test_stats = g_test_stats.load(std::memory_order_acquire);
  if (test_stats != nullptr) return test_stats;
  static Stats instance;  // destroyed at exit, which releases the service
  return &instance;
}

EnrollmentStatsReport Stats::StartEnrollmentReport() { return EnrollmentStatsReport(Get()); }

UnlockStatsReport Stats::StartUnlockReport() { return UnlockStatsReport(Get()); }

// Installs the new Stats and remembers the one it replaces, so scopes can nest as long as they end
// in reverse order. previous_ reads stats_, so stats_ must stay declared before it.
ScopedStatsForTesting::ScopedStatsForTesting()
    : stats_(new Stats()), previous_(g_test_stats.exchange(stats_.get())) {}

ScopedStatsForTesting::ScopedStatsForTesting(sp<IStats> service)
    : stats_(new Stats(std::move(service))), previous_(g_test_stats.exchange(stats_.get())) {}

// Runs before stats_ is freed, so the global pointer does not outlast its target.
ScopedStatsForTesting::~ScopedStatsForTesting() { g_test_stats.store(previous_); }

// --- StatsReport ---

StatsReport::StatsReport(Stats* stats) : stats_(stats) {}

StatsReport::StatsReport(StatsReport&& other)
    : reserved_(other.reserved_),
      hard_error_(other.hard_error_),
      vendor_error_(other.vendor_error_),
      stats_(other.stats_) {
  // A null pointer marks a report as moved from, so moving it a second time aborts here.
  CHECK(other.stats_);
  other.stats_ = nullptr;
}

void StatsReport::SetHardError(FaceError error) { hard_error_ = static_cast<int32_t>(error); }

void StatsReport::SetVendorError(int error) { vendor_error_ = error; }

void StatsReport::Report(VendorAtom atom) {
  if (stats_ == nullptr || stats_->stats_service_ == nullptr) return;
  auto ret = stats_->stats_service_->reportVendorAtom(atom);
  (void)ret.isOk();  // read, so that an unread transport failure is not fatal
}

// --- EnrollmentStatsReport ---

EnrollmentStatsReport::EnrollmentStatsReport(Stats* stats) : StatsReport(stats) { e2e_.Start(); }

// The watch's move keeps its state and times; its trace section is closed here, on the thread
// that opened it, since the report may go on to be destroyed on another thread.
EnrollmentStatsReport::EnrollmentStatsReport(EnrollmentStatsReport&& other)
    : StatsReport(std::move(other)),
      result_(other.result_),
      soft_errors_(other.soft_errors_),
      e2e_(std::move(other.e2e_)),
      camera_startup_us_(other.camera_startup_us_),
      nimbra_startup_us_(other.nimbra_startup_us_),
      camera_acquire_total_us_(other.camera_acquire_total_us_),
      nimbra_enroll_total_us_(other.nimbra_enroll_total_us_) {}

// The watch is stopped before any early return, in a moved-from report too. The values go out by
// position: counters at indexes 4 to 25, component durations at 26 to 29, end-to-end time at 30.
// Moving a line here changes the meaning of the atom's fields.
EnrollmentStatsReport::~EnrollmentStatsReport() {
  e2e_.Stop();
  if (stats_ == nullptr) return;
  if (result_ == -1) {
    LOG(WARNING) << "No enrollment result to report!";
    return;
  }
  int32_t values[kEnrollmentAtomValues];
  int n = 0;
  values[n++] = result_;
  values[n++] = reserved_;
  values[n++] = hard_error_;
  values[n++] = vendor_error_;
  for (int32_t count : soft_errors_) values[n++] = count;
  values[n++] = camera_startup_us_;
  values[n++] = nimbra_startup_us_;
  values[n++] = camera_acquire_total_us_;
  values[n++] = nimbra_enroll_total_us_;
  values[n++] = AsInt32(Low32(e2e_.Duration()));
  CHECK(n == kEnrollmentAtomValues);
  Report(MakeAtom(kEnrollmentAtomId, values, n));
}

void EnrollmentStatsReport::SetResult(EnrollResult result) { result_ = result; }

// Maps an info value to its counter. 0 to 19 map to themselves; 20 has no counter, so 21 and 22
// shift down to 20 and 21 and fill the array of 22.
void EnrollmentStatsReport::AppendSoftError(FaceAcquiredInfo info) {
  const int32_t value = static_cast<int32_t>(info);
  int index;
  if (value == kAcquiredStart) {
    LOG(WARNING) << "Attempted to append START as a soft error. Ignoring.";
    return;
  } else if (value >= 0 && value <= kAcquiredLastRegular) {
    index = value;
  } else if (value == kAcquiredSensorDirty || value == kAcquiredVendor) {
    index = value - 1;
  } else {
    LOG(ERROR) << "Unrecognized soft error - not logging to histogram: " << value;
    return;
  }
  ++soft_errors_[index];
}

void EnrollmentStatsReport::SetStartupDurations(const Stopwatch& camera, const Stopwatch& nimbra) {
  if (camera.HasRun()) camera_startup_us_ = AsInt32(Low32(camera.Duration()));
  if (nimbra.HasRun()) nimbra_startup_us_ = AsInt32(Low32(nimbra.Duration()));
}

void EnrollmentStatsReport::AddExecutionDurations(const Stopwatch& camera,
                                                  const Stopwatch& nimbra) {
  auto add = [](int32_t* total, const Stopwatch& watch) {
    if (!watch.HasRun()) return;
    // -1 means that nothing was added yet and must stay out of the sum: 30 and then 12 give 42,
    // not 41.
    const uint32_t base = *total == -1 ? 0u : static_cast<uint32_t>(*total);
    *total = AsInt32(base + Low32(watch.Duration()));
  };
  add(&camera_acquire_total_us_, camera);
  add(&nimbra_enroll_total_us_, nimbra);
}

// --- UnlockStatsReport ---

UnlockStatsReport::UnlockStatsReport(Stats* stats) : StatsReport(stats) { e2e_.Start(); }

UnlockStatsReport::UnlockStatsReport(UnlockStatsReport&& other)
    : StatsReport(std::move(other)),
      sequence_index_(other.sequence_index_),
      retry_index_(other.retry_index_),
      result_(other.result_),
      soft_error_(other.soft_error_),
      unlock_reserved_(other.unlock_reserved_),
      e2e_(std::move(other.e2e_)) {}

UnlockStatsReport::~UnlockStatsReport() {
  e2e_.Stop();
  if (stats_ == nullptr) return;
  if (result_ == -1) {
    LOG(WARNING) << "No unlock result to report!";
    return;
  }
  // The atom has one code for result and error together. A soft failure with info 3 gives 12 + 3 =
  // 15, a hard failure with error 5 gives 2 + 5 = 7, and success and rejection go out as 1 and 2.
  // A failure without its error is still sent, as code 0.
  int32_t code = result_;
  if (result_ == kUnlockSoftFailure) {
    if (soft_error_ != -1) {
      code = AsInt32(static_cast<uint32_t>(kSoftFailureCodeBase) + static_cast<uint32_t>(soft_error_));
    } else {
      LOG(ERROR) << "Result was soft failure, but no error code provided!";
      code = 0;
    }
  } else if (result_ == kUnlockHardFailure) {
    if (hard_error_ != -1) {
      code = AsInt32(static_cast<uint32_t>(kHardFailureCodeBase) + static_cast<uint32_t>(hard_error_));
    } else {
      LOG(ERROR) << "Result was hard failure, but no error code provided!";
      code = 0;
    }
  }
  const int32_t values[kUnlockAtomValues] = {
      sequence_index_, retry_index_, code, AsInt32(Low32(e2e_.Duration())),
      reserved_,       vendor_error_, unlock_reserved_};
  Report(MakeAtom(kUnlockAtomId, values, kUnlockAtomValues));
}

void UnlockStatsReport::SetSequenceIndex(int index) { sequence_index_ = index; }

void UnlockStatsReport::SetRetryIndex(int index) { retry_index_ = index; }

void UnlockStatsReport::SetResult(UnlockResult result) { result_ = result; }

// Order matters: a later SetResult() replaces the soft failure, and the destructor then ignores
// the stored info unless the result is a soft failure again.
void UnlockStatsReport::SetSoftError(FaceAcquiredInfo info) {
  soft_error_ = static_cast<int32_t>(info);
  result_ = kUnlockSoftFailure;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
