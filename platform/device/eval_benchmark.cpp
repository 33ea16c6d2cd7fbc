// eval_benchmark: the evaluation tool over 200 image sets on the simulated device, at the full
// debug level. Reports the time per set and the peak resident memory, and fails (exit 1) when the
// peak after the last set exceeds the peak after set 50 by more than kAllowedGrowthKiB: every
// attempt's debug entry holds four images and the firmware's buffers (over a megabyte), so an
// entry kept per set shows as some 190 MiB here.

#include <android-base/file.h>
#include <host/temp_dir.h>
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
#include "platform/device/image_sets.h"
#include "platform/device/simulated_device.h"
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

constexpr int kSets = 200;
constexpr int kEnrollmentSets = 10;
constexpr int kDistinctAuthenticationSets = 6;
constexpr int kEarlySample = 50;
constexpr long kAllowedGrowthKiB = 16 * 1024;

long PeakResidentKiB() {
  struct rusage usage;
  return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : -1;
}

// Measures the run from inside the tool's conversation with the co-processor: the tool fetches
// one debug entry per set, so the n-th GetDebugInfo comes after n sets were done. It also removes
// each set's debug files once the next set is under way, to keep the disk use of the run at one
// set's worth; the tool still writes every file.
class MeasuringAuthenticator : public NimbraAuthenticator {
 public:
  struct Figures {
    long peak_after_early_kib = -1;
    long peak_after_all_kib = -1;
    int fetched = 0;
    std::chrono::steady_clock::time_point first_set;
    std::chrono::steady_clock::time_point released;
  };

  MeasuringAuthenticator(std::unique_ptr<NimbraAuthenticator> inner, std::string output_directory,
                         Figures* figures)
      : inner_(std::move(inner)), output_directory_(std::move(output_directory)), figures_(figures) {}

  std::future<bool> Initialize(const PelorinFeatures& features, int embedding_version) override {
    return inner_->Initialize(features, embedding_version);
  }
  std::future<bool> Initialize(const PelorinFeatures& features) override {
    return inner_->Initialize(features);
  }
  std::future<bool> Release() override {
    RemoveDebugFiles(figures_->fetched - 1);
    figures_->peak_after_all_kib = PeakResidentKiB();
    figures_->released = std::chrono::steady_clock::now();
    return inner_->Release();
  }
  PelorinResult GenerateChallenge() override { return inner_->GenerateChallenge(); }
  PelorinResult RevokeChallenge() override { return inner_->RevokeChallenge(); }
  int GetLatestEmbeddingVersion() override { return inner_->GetLatestEmbeddingVersion(); }
  PelorinResult ResetLockout(int8_t profile_id, const Hat& hat) override {
    return inner_->ResetLockout(profile_id, hat);
  }
  PelorinResult SetFeature(int8_t profile_id, uint32_t mask, bool enabled, const Hat& hat) override {
    return inner_->SetFeature(profile_id, mask, enabled, hat);
  }
  PelorinResult GetUserInfo(int8_t profile_id) override { return inner_->GetUserInfo(profile_id); }
  PelorinResult Authenticate(int dot_left, int dot_right, int flood_left, int flood_right,
                             int8_t profile_id, int calibration, int auxiliary,
                             int frame_selection_time_ms, uint64_t challenge,
                             const VerificationToken& token) override {
    MarkFirstSet();
    return inner_->Authenticate(dot_left, dot_right, flood_left, flood_right, profile_id,
                                calibration, auxiliary, frame_selection_time_ms, challenge, token);
  }
  MigrationResult Migrate(uint8_t profile_id) override { return inner_->Migrate(profile_id); }
  PelorinResult Enroll(int dot_left, int dot_right, int flood_left, int flood_right,
                       PelorinPose* pose, int calibration, const Hat& hat) override {
    MarkFirstSet();
    return inner_->Enroll(dot_left, dot_right, flood_left, flood_right, pose, calibration, hat);
  }
  PelorinResult CompleteEnrollment(const std::vector<int16_t>& flush_indexes,
                                   const Hat& hat) override {
    return inner_->CompleteEnrollment(flush_indexes, hat);
  }
  PelorinResult Clear(int8_t profile_id) override { return inner_->Clear(profile_id); }
  bool VerifyHat(const Hat& hat) override { return inner_->VerifyHat(hat); }
  int GetDebugInfo(DebugHandle handle, ::android::biometrics::face::PelorinDebugEntry* entry,
                   bool erase) override {
    if (figures_->fetched == kEarlySample) figures_->peak_after_early_kib = PeakResidentKiB();
    RemoveDebugFiles(figures_->fetched - 1);
    ++figures_->fetched;
    return inner_->GetDebugInfo(handle, entry, erase);
  }
  bool SetDebugLevel(DebugLevel level) override { return inner_->SetDebugLevel(level); }

 private:
  void MarkFirstSet() {
    if (figures_->fetched == 0) figures_->first_set = std::chrono::steady_clock::now();
  }
  void RemoveDebugFiles(int index) {
    if (index < 0) return;
    for (bool text : {false, true}) {
      unlink((output_directory_ + "/" + CreateDebugDataFileName(index, text)).c_str());
    }
  }

  const std::unique_ptr<NimbraAuthenticator> inner_;
  const std::string output_directory_;
  Figures* const figures_;
};

// Gives set `to` the files of set `from`, as hard links: the image data of 200 sets would
// otherwise take 240 MB of disk.
bool LinkImageSet(const std::string& directory, int from, int to) {
  for (int type = 0; type <= nimbra::pelorin::test::kExtraParams; ++type) {
    const auto t = static_cast<nimbra::pelorin::test::InputFileType>(type);
    if (link(CreateInputFilePath(directory, t, from).c_str(),
             CreateInputFilePath(directory, t, to).c_str()) != 0) {
      return false;
    }
  }
  return true;
}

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
  // Enrollment steps of one face, then authentications of it and of another face, drawn once
  // each and repeated.
  std::vector<host::device::ImageSetSpec> distinct;
  for (int i = 0; i < kEnrollmentSets; ++i) {
    host::device::ImageSetSpec spec;
    spec.scene.identity = 1;
    spec.scene.pan = static_cast<float>(3 * i - 15);
    spec.scene.tilt = static_cast<float>(i % 3 * 5 - 5);
    spec.scene.session = 1;
    distinct.push_back(spec);
  }
  for (int i = 0; i < kDistinctAuthenticationSets; ++i) {
    host::device::ImageSetSpec spec;
    spec.scene.identity = 1 + i % 2;
    spec.scene.pan = static_cast<float>(2 * i - 5);
    spec.scene.session = 2;
    spec.use_for_enrollment = false;
    distinct.push_back(spec);
  }
  if (!host::device::WriteImageSets(sets.path(), distinct, &error)) return Fail(error);
  for (int set = static_cast<int>(distinct.size()); set < kSets; ++set) {
    const int from = kEnrollmentSets + (set - kEnrollmentSets) % kDistinctAuthenticationSets;
    if (!LinkImageSet(sets.path(), from, set)) return Fail("cannot link image set " + std::to_string(set));
  }

  MeasuringAuthenticator::Figures figures;
  const nimbra::pelorin::test::AuthenticatorFactory factory = [&] {
    return std::make_unique<MeasuringAuthenticator>(device->CreateAuthenticator(),
                                                    debug_files.path(), &figures);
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
  const double per_set_ms =
      std::chrono::duration<double, std::milli>(figures.released - figures.first_set).count() / kSets;
  const long growth = figures.peak_after_all_kib - figures.peak_after_early_kib;
  std::printf("eval_benchmark: %d image sets at the full debug level\n", kSets);
  std::printf("  time per set: %.1f ms\n", per_set_ms);
  std::printf("  peak resident memory after %d sets: %ld KiB, after %d sets: %ld KiB\n", kEarlySample,
              figures.peak_after_early_kib, kSets, figures.peak_after_all_kib);
  std::printf("  growth: %ld KiB (allowed: %ld KiB)\n", growth, kAllowedGrowthKiB);
  std::fflush(stdout);
  if (figures.peak_after_early_kib < 0 || figures.peak_after_all_kib < 0) {
    return Fail("peak memory could not be measured");
  }
  if (growth > kAllowedGrowthKiB) return Fail("peak memory grows with the number of image sets");
  return 0;
}
