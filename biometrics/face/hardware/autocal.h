#pragma once

#include <android/frameworks/stats/1.0/IStats.h>
#include <utils/StrongPointer.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "biometrics/face/hardware/calibration_types.h"
#include "biometrics/face/hardware/image_proxy.h"
#include "biometrics/face/hardware/qsecom_ion.h"
#include "biometrics/face/hardware/trustzone.h"
#include "biometrics/face/thread/threadpool.h"

namespace android {
namespace biometrics {
namespace face {

// Commands of the auto-calibration application; 2 to 17 are the stages of the split pipeline.
enum AutocalibrationAppCommandCode : uint64_t {
  kAutocalFull = 0,
  kAutocalSmudge = 1,
  kAutocalFeatureMatches = 100,
  kAutocalStashBbox = 101,
  kAutocalStashImages = 102,
};

constexpr size_t kSecureAutocalBufferSize = 4096;

// The application's answer, at offset 512 of its shared buffer.
struct AutoCalResponse {
  int64_t status;  // 1 success, -1 more stages or packets follow, anything else failure
  _calibration calibration;
  int32_t smudge_value;
  int32_t reserved0;
  int32_t reserved1;
  int32_t serialized_matches_bytes_in_packet;
  int32_t total_serialized_matches_bytes;
  // Offset of a command-100 packet's match bytes from the start of the response.
  int32_t response_struct_size;
} __attribute__((packed));
static_assert(sizeof(AutoCalResponse) == 464, "autocal response record");

class AutoCalibration;

// One use of the auto-calibration application, run on a thread of its own. It keeps pointers to
// itself in its threads, so it is neither copied nor moved; the owner outlives it.
class AutoCalibrationInvocation {
 public:
  AutoCalibrationInvocation(AutoCalibration* owner, const NirFrame* frame,
                            QSEECom_handle* app_handle, bool secure_path, bool split,
                            bool extended_split, const _calibration& factory_calibration);
  ~AutoCalibrationInvocation();
  AutoCalibrationInvocation(const AutoCalibrationInvocation&) = delete;
  AutoCalibrationInvocation& operator=(const AutoCalibrationInvocation&) = delete;

  void Start(AutocalibrationAppCommandCode code);
  // Joins the run; true when it succeeded.
  bool WaitForResult();
  // Only after WaitForResult.
  _calibration GetLatestCalibrationResult() const;
  AutoCalResponse GetLatestResponse() const;

  void LogCalibration(const _calibration& calibration, bool before);
  void StoreCalibration(const _calibration& calibration);

 private:
  void Run(AutoCalResponse* out, AutocalibrationAppCommandCode code);
  // The command's descriptors into `fds`, allocating copies into `owned` where needed.
  bool PrepareBuffers(AutocalibrationAppCommandCode code, ion_info owned[4], int fds[4]);

  AutoCalibration* owner_;
  const bool split_;
  const bool extended_split_;
  const bool secure_path_;
  QSEECom_handle* const app_handle_;
  std::unique_ptr<std::thread> thread_;
  bool result_ = false;
  AutoCalResponse response_ = {};
  const NirFrame* const frame_;
  const _calibration factory_calibration_;
  // Copied, so that the file step on the pool needs nothing of the owner.
  const std::string result_path_;
  ::android::sp<::android::frameworks::stats::V1_0::IStats> stats_client_;
  std::unique_ptr<thread::ThreadPool> stats_pool_;
};

// Owns the factory calibration, the auto-calibration application and its secure payload buffer.
// Used from the service's operation thread; its invocations call back into it from their own
// thread while that thread waits for them.
class AutoCalibration {
 public:
  struct Options {
    std::string factory_calibration_path =
        "/mnt/vendor/persist/camera/front/multi_cam_calibration.proto";
    std::string fallback_factory_calibration_path =
        "/mnt/vendor/persist/camera/front_multi_cam_calibration.proto";
    std::string app_image_path = "/system/vendor/firmware/autocal.mbn";
    std::string result_path = "/data/vendor/camera_calibration/autocal.pb";
    // The steady clock; null for std::chrono::steady_clock::now.
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  AutoCalibration();
  explicit AutoCalibration(Options options);
  ~AutoCalibration();
  AutoCalibration(const AutoCalibration&) = delete;
  AutoCalibration& operator=(const AutoCalibration&) = delete;

  void LoadFactoryCalibration();
  void LoadCandrel();
  void LoadTrustZoneApp();
  void UnloadTrustZoneApp();
  void MaybeReloadTrustZoneApp();

  // A full calibration, already running; `frame` may be null (images of zeros).
  std::unique_ptr<AutoCalibrationInvocation> Start(const NirFrame* frame);
  bool IsSmudgeDetected(const NirFrame& frame);
  void MaybeStashImages(const NirFrame& frame);
  // The 4096-byte secure buffer, allocated on first use; a record with data_fd -1 when the
  // allocation fails (the next call tries again).
  ion_info GetSecureAutocalPayload();

  bool factory_calibration_loaded() const { return factory_calibration_loaded_; }
  const _calibration& factory_calibration() const { return factory_calibration_; }
  bool app_loaded() const { return app_handle_ != nullptr; }
  const std::string& result_path() const { return options_.result_path; }

 private:
  std::chrono::steady_clock::time_point Now() const;

  Options options_;
  QSEECom_handle* app_handle_ = nullptr;
  std::chrono::steady_clock::time_point last_app_start_;
  bool factory_calibration_loaded_ = false;
  _calibration factory_calibration_ = {};
  ion_info secure_autocal_payload_;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
