// eval_benchmark: the evaluation tool over 120 distinct image sets on the simulated device, at the
// full debug level, beside an I/O-bound baseline in the same run: for every set, as soon as the
// tool has written its debug files, the baseline reads the same six input files and writes the
// same output bytes with plain read and write calls, on the same file system.
//
// Reports the time per set of the tool and of the baseline, their ratio (goal: at most 1.25),
// the ratio with the simulated firmware's own work taken out (its computing stands for the
// device's co-processor; the simulated driver's checks and copies stay in the tool's time), and
// the peak resident memory. Fails (exit 1) when the ratio without
// the simulation exceeds kFailRatio, a wide margin over the goal so that CI is not flaky, or when
// the peak after the last set exceeds the peak after set 50 by more than kAllowedGrowthKiB: every
// attempt's debug entry holds four images and the firmware's buffers (over a megabyte), so an
// entry kept per set shows as some 110 MiB here.

#include <android-base/file.h>
#include <host/temp_dir.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "coprocessor/nimbra_authenticator.h"
#include "coprocessor/nimbra_authenticator_impl.h"
#include "coprocessor/nimbra_driver_adapter.h"
#include "device/forwarding_authenticator.h"
#include "device/image_sets.h"
#include "device/simulated_device.h"
#include "tools/eval/eval_files.h"
#include "tools/eval/eval_run.h"

namespace {

using ::nimbra::DebugHandle;
using ::nimbra::NimbraAuthenticator;
using ::nimbra::PelorinFeatures;
using ::nimbra::PelorinPose;
using ::nimbra::PelorinResult;
using ::nimbra::pelorin::MigrationResult;
using ::nimbra::pelorin::test::CreateDebugDataFileName;
using ::nimbra::pelorin::test::CreateInputFilePath;

using Clock = std::chrono::steady_clock;

constexpr int kSets = 120;
constexpr int kEnrollmentSets = 10;
constexpr int kEarlySample = 50;
constexpr long kAllowedGrowthKiB = 16 * 1024;
constexpr double kGoalRatio = 1.25;
// The tool writes a set's files while the next set loads and runs: on a quiet machine it is at
// about 1.0 to 1.15, and without the simulation 0.8 to 0.95 (ext4). The limit is a wide margin
// over the goal, so that a loaded machine does not fail CI, and catches a return to the library's
// printer (about 7).
constexpr double kFailRatio = 2.5;

// The driver adapter of the simulated co-processor, timed: everything the client waits for inside
// the simulation, driver and firmware (reported only; the firmware's share is taken out).
class TimedDriverAdapter : public nimbra::NimbraDriverAdapter {
 public:
  TimedDriverAdapter(std::unique_ptr<nimbra::NimbraDriverAdapter> inner, Clock::duration* spent)
      : inner_(std::move(inner)), spent_(spent) {}
  int CallIoctl(int fd, unsigned long request) override {
    const Clock::time_point start = Clock::now();
    const int result = inner_->CallIoctl(fd, request);
    *spent_ += Clock::now() - start;
    return result;
  }
  int CallIoctl(int fd, unsigned long request, unsigned long arg) override {
    const Clock::time_point start = Clock::now();
    const int result = inner_->CallIoctl(fd, request, arg);
    *spent_ += Clock::now() - start;
    return result;
  }

 private:
  const std::unique_ptr<nimbra::NimbraDriverAdapter> inner_;
  Clock::duration* const spent_;
};

// The baseline's share of one set: reads the six input files and writes the two output files'
// bytes, each with open, read or write, close.
class Baseline {
 public:
  explicit Baseline(std::string input_directory, std::string output_directory)
      : input_directory_(std::move(input_directory)),
        output_directory_(std::move(output_directory)) {}

  bool RunSet(int index, const std::string& binary, const std::string& text) {
    const Clock::time_point start = Clock::now();
    for (int type = 0; type <= nimbra::pelorin::test::kExtraParams; ++type) {
      if (!ReadAll(CreateInputFilePath(input_directory_,
                                       static_cast<nimbra::pelorin::test::InputFileType>(type),
                                       index))) {
        return false;
      }
    }
    const std::string binary_path = output_directory_ + "/baseline.proto";
    const std::string text_path = output_directory_ + "/baseline.textproto";
    const bool written = WriteAll(binary_path, binary) && WriteAll(text_path, text);
    spent_ += Clock::now() - start;
    unlink(binary_path.c_str());
    unlink(text_path.c_str());
    return written;
  }
  Clock::duration spent() const { return spent_; }

 private:
  bool ReadAll(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return false;
    if (buffer_.size() < nimbra::pelorin::test::kImageSizeBytes) {
      buffer_.resize(nimbra::pelorin::test::kImageSizeBytes);
    }
    ssize_t n;
    while ((n = read(fd, buffer_.data(), buffer_.size())) > 0) {
    }
    close(fd);
    return n == 0;
  }
  static bool WriteAll(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd == -1) return false;
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && done == bytes.size();
  }

  const std::string input_directory_;
  const std::string output_directory_;
  std::vector<char> buffer_;
  Clock::duration spent_{};
};

long MinorFaults() {
  struct rusage usage;
  return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_minflt : -1;
}

long PeakResidentKiB() {
  struct rusage usage;
  return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : -1;
}

// Measures the run from inside the tool's conversation with the co-processor: the tool fetches
// one debug entry per set, and the files of set n - 1 are complete (the tool's writing done, its
// writer idle) when it fetches set n's entry. There it runs the baseline on set n - 1 and removes
// that set's debug files, to keep the disk use of the run at one set's worth; the tool still
// writes every file. Its own time is kept apart and taken out of the tool's.
class MeasuringAuthenticator : public host::device::ForwardingAuthenticator {
 public:
  struct Figures {
    long peak_after_early_kib = -1;
    long peak_after_all_kib = -1;
    int fetched = 0;
    Clock::time_point first_set;
    Clock::time_point released;
    Clock::duration measuring{};  // the wrapper's own time, baseline included
    Clock::duration simulation{};  // inside the simulated driver, firmware included
    std::chrono::nanoseconds firmware_at_first_set{};
    std::chrono::nanoseconds firmware_at_release{};
    long faults_at_first_set = 0;
    long faults_at_release = 0;
    bool baseline_failed = false;
  };

  MeasuringAuthenticator(std::unique_ptr<NimbraAuthenticator> inner, std::string output_directory,
                         Baseline* baseline, const host::SimulatedCoprocessor* coprocessor,
                         Figures* figures)
      : ForwardingAuthenticator(std::move(inner)),
        output_directory_(std::move(output_directory)),
        baseline_(baseline),
        coprocessor_(coprocessor),
        figures_(figures) {}

  std::future<bool> Release() override {
    const Clock::time_point start = Clock::now();
    FinishSet(figures_->fetched - 1);
    figures_->peak_after_all_kib = PeakResidentKiB();
    figures_->firmware_at_release = coprocessor_->FirmwareTime();
    figures_->faults_at_release = MinorFaults();
    figures_->released = Clock::now();
    figures_->measuring += figures_->released - start;
    return ForwardingAuthenticator::Release();
  }
  PelorinResult Authenticate(int dot_left, int dot_right, int flood_left, int flood_right,
                             int8_t profile_id, int calibration, int auxiliary,
                             int frame_selection_time_ms, uint64_t challenge,
                             const VerificationToken& token) override {
    MarkFirstSet();
    return ForwardingAuthenticator::Authenticate(dot_left, dot_right, flood_left, flood_right,
                                                 profile_id, calibration, auxiliary,
                                                 frame_selection_time_ms, challenge, token);
  }
  PelorinResult Enroll(int dot_left, int dot_right, int flood_left, int flood_right,
                       PelorinPose* pose, int calibration, const Hat& hat) override {
    MarkFirstSet();
    return ForwardingAuthenticator::Enroll(dot_left, dot_right, flood_left, flood_right, pose,
                                           calibration, hat);
  }
  int GetDebugInfo(DebugHandle handle, ::android::biometrics::face::PelorinDebugEntry* entry,
                   bool erase) override {
    const Clock::time_point start = Clock::now();
    if (figures_->fetched == kEarlySample) figures_->peak_after_early_kib = PeakResidentKiB();
    FinishSet(figures_->fetched - 1);
    ++figures_->fetched;
    figures_->measuring += Clock::now() - start;
    return ForwardingAuthenticator::GetDebugInfo(handle, entry, erase);
  }

 private:
  void MarkFirstSet() {
    if (figures_->fetched != 0 || figures_->first_set != Clock::time_point()) return;
    figures_->firmware_at_first_set = coprocessor_->FirmwareTime();
    figures_->faults_at_first_set = MinorFaults();
    figures_->first_set = Clock::now();
  }
  // The baseline on the set's inputs and the bytes the tool wrote for it, then its files go.
  void FinishSet(int index) {
    if (index < 0) return;
    const std::string binary_path = output_directory_ + "/" + CreateDebugDataFileName(index, false);
    const std::string text_path = output_directory_ + "/" + CreateDebugDataFileName(index, true);
    if (!android::base::ReadFileToString(binary_path, &binary_) ||
        !android::base::ReadFileToString(text_path, &text_) ||
        !baseline_->RunSet(index, binary_, text_)) {
      figures_->baseline_failed = true;
    }
    unlink(binary_path.c_str());
    unlink(text_path.c_str());
  }

  const std::string output_directory_;
  Baseline* const baseline_;
  const host::SimulatedCoprocessor* const coprocessor_;
  Figures* const figures_;
  std::string binary_;
  std::string text_;
};

int Fail(const std::string& message) {
  std::cerr << "eval_benchmark: " << message << "\n";
  return 1;
}

}  // namespace

int main() {
  std::string error;
  std::unique_ptr<host::device::SimulatedDevice> device =
      host::device::SimulatedDevice::Boot(host::device::DeviceOptions(), &error);
  if (device == nullptr) return Fail("the simulated device did not come up: " + error);
  // The evaluation tool's all-zero tokens pass only on the evaluation setting.
  device->coprocessor().SetEvaluationTokens(true);

  host::TemporaryDirectory sets("eval_benchmark_sets");
  host::TemporaryDirectory debug_files("eval_benchmark_debug");
  // Enrollment steps of one face, then authentications of it and of another face, every set drawn
  // in a session of its own so that no two share their bytes.
  std::vector<host::device::ImageSetSpec> specs;
  for (int i = 0; i < kSets; ++i) {
    host::device::ImageSetSpec spec;
    spec.scene.session = static_cast<uint32_t>(i + 1);
    if (i < kEnrollmentSets) {
      spec.scene.identity = 1;
      spec.scene.pan = static_cast<float>(3 * i - 15);
      spec.scene.tilt = static_cast<float>(i % 3 * 5 - 5);
    } else {
      spec.scene.identity = 1 + i % 2;
      spec.scene.pan = static_cast<float>(i % 11 - 5);
      spec.scene.tilt = static_cast<float>(i % 7 - 3);
      spec.use_for_enrollment = false;
    }
    specs.push_back(spec);
  }
  if (!host::device::WriteImageSets(sets.path(), specs, &error)) return Fail(error);

  MeasuringAuthenticator::Figures figures;
  Baseline baseline(sets.path(), debug_files.path());
  // The device's client, with its driver adapter timed.
  const nimbra::pelorin::test::AuthenticatorFactory factory = [&] {
    auto client = std::make_unique<nimbra::NimbraAuthenticatorImpl>(
        std::make_unique<TimedDriverAdapter>(device->coprocessor().CreateDriverAdapter(),
                                             &figures.simulation),
        device->AuthenticatorOptions());
    return std::make_unique<MeasuringAuthenticator>(std::move(client), debug_files.path(),
                                                    &baseline, &device->coprocessor(), &figures);
  };
  std::string in = sets.path();
  std::string out = debug_files.path();
  char program[] = "nimbra_pelorin_eval";
  char input_flag[] = "-i";
  char output_flag[] = "-o";
  char* argv[] = {program, input_flag, in.data(), output_flag, out.data(), nullptr};
  std::ostringstream tool_out;
  std::ostringstream tool_err;
  const int exit_code = nimbra::pelorin::test::Run(5, argv, factory, tool_out, tool_err);

  const std::string processed = "Processed " + std::to_string(kSets) + " image sets.\n";
  if (exit_code != 0 || tool_out.str().find(processed) == std::string::npos) {
    std::cerr << tool_out.str() << tool_err.str();
    return Fail("the evaluation did not pass every set (exit code " + std::to_string(exit_code) + ")");
  }
  if (figures.baseline_failed) return Fail("the baseline could not read or write a set's files");
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const double tool_ms = ms(figures.released - figures.first_set - figures.measuring) / kSets;
  const double simulation_ms = ms(figures.simulation) / kSets;
  const double firmware_ms =
      ms(figures.firmware_at_release - figures.firmware_at_first_set) / kSets;
  const double baseline_ms = ms(baseline.spent()) / kSets;
  const double ratio = tool_ms / baseline_ms;
  const double ratio_without_simulation = (tool_ms - firmware_ms) / baseline_ms;
  const long growth = figures.peak_after_all_kib - figures.peak_after_early_kib;
  std::printf("eval_benchmark: %d distinct image sets at the full debug level\n", kSets);
  std::printf("  time per set: tool %.2f ms (inside the simulated co-processor %.2f ms, of which "
              "the firmware's own work %.2f ms), I/O-bound baseline %.2f ms\n", tool_ms,
              simulation_ms, firmware_ms, baseline_ms);
  std::printf("  ratio tool / baseline: %.2f; without the simulation: %.2f "
              "(goal: %.2f, fails above %.2f)\n", ratio, ratio_without_simulation, kGoalRatio,
              kFailRatio);
  std::printf("  minor page faults per set (the baseline's and the measuring's included): %ld\n",
              (figures.faults_at_release - figures.faults_at_first_set) / kSets);
  std::printf("  peak resident memory after %d sets: %ld KiB, after %d sets: %ld KiB\n", kEarlySample,
              figures.peak_after_early_kib, kSets, figures.peak_after_all_kib);
  std::printf("  growth: %ld KiB (allowed: %ld KiB)\n", growth, kAllowedGrowthKiB);
  std::fflush(stdout);
  if (figures.peak_after_early_kib < 0 || figures.peak_after_all_kib < 0) {
    return Fail("peak memory could not be measured");
  }
  if (ratio_without_simulation > kFailRatio) {
    return Fail("the tool is far slower than its input and output");
  }
  if (growth > kAllowedGrowthKiB) return Fail("peak memory grows with the number of image sets");
  return 0;
}
