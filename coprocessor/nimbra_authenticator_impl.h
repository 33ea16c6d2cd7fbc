#pragma once

// The co-processor client. Bring-up walks six stages (manager service, exclusive access,
// primary firmware, driver open, driver initialisation, ready) on the authenticator's own
// worker; workloads are single start requests to the driver on the caller's thread; debug data
// of every enrollment and authentication attempt is cached until the caller fetches it.
//
// Lock order: state mutex, then debug mutex, then driver mutex. The auth mutex, the loader mutex
// and the result handler's mutex are taken alone or innermost.

#include <android-base/unique_fd.h>
#include <binder/IBinder.h>
#include <utils/StrongPointer.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "coprocessor/INimbraPelorin.h"
#include "coprocessor/firmware_loader.h"
#include "coprocessor/lambda_death_recipient.h"
#include "coprocessor/nimbra_authenticator.h"
#include "coprocessor/nimbra_driver_adapter.h"
#include "coprocessor/nimbra_manager_result_handler.h"
#include "pelorin_debug.pb.h"

struct NimbraManagerFunctions;

namespace thread {
class ThreadPool;
}  // namespace thread

namespace nimbra {

// Driver requests of "/dev/pelorin".
constexpr unsigned long PELORIN_IOC_INIT = 0x80086601ul;
constexpr unsigned long PELORIN_IOC_START = 0xc0ab6602ul;
constexpr unsigned long PELORIN_IOC_CLEANUP = 0x6604ul;
constexpr unsigned long PELORIN_IOC_GET_LOGS = 0x80186605ul;
constexpr unsigned long PELORIN_IOC_GET_DEBUG_DATA = 0x80186606ul;

// Flag word of PELORIN_IOC_INIT.
constexpr uint64_t kInitFlagGazeDetectionDisabled = 1u << 0;
constexpr uint64_t kInitFlagSecureCamera = 1u << 2;

// Operation codes of the start record.
enum PelorinOperation : uint8_t {
  kOpEnroll = 1,
  kOpCompleteEnrollment = 2,
  kOpClear = 3,
  kOpAuthenticate = 4,
  kOpGenerateChallenge = 6,
  kOpRevokeChallenge = 7,
  kOpGetUserInfo = 8,
  kOpEnableFeatures = 9,
  kOpDisableFeatures = 10,
  kOpResetLockout = 11,
  kOpMigrate = 12,
  kOpVerifyHat = 14,
};

constexpr size_t kMaxFlushIndexes = 20;
constexpr uint32_t kImageSize = 307200;
constexpr uint32_t kCalibrationSize = 164;
constexpr uint32_t kAuxiliarySize = 4096;
constexpr size_t kAuthTokenBufferSize = 69;
constexpr size_t kVerificationMacSize = 32;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the driver's records are little-endian and written in native order");

// The driver's start record: filled by the client, answered in place by the firmware. Its fields
// are unaligned: read them by value (never bind a reference or take an address).
#pragma pack(push, 1)
struct pelorin_start_data {
  int8_t profile_id;
  uint8_t op_code;
  int32_t frame_selection_time_ms;
  int64_t dot_left_fd;
  int64_t dot_right_fd;
  int64_t flood_left_fd;
  int64_t flood_right_fd;
  int64_t calibration_fd;
  int64_t aux_fd;
  uint32_t dot_left_size;
  uint32_t dot_right_size;
  uint32_t flood_left_size;
  uint32_t flood_right_size;
  uint32_t calibration_size;
  uint32_t aux_size;
  int16_t flush_indexes[kMaxFlushIndexes];
  uint32_t num_flush_indexes;
  uint8_t result;        // out
  uint32_t output_word;  // out
  int8_t pan;            // out
  int8_t tilt;           // out
  int16_t embedding_id;  // out
  int32_t error_word;    // out
  uint32_t unused;
  uint32_t firmware_version;  // out
  uint64_t token_address;
  uint32_t token_length;
  uint64_t input_value;
  uint64_t output_value;  // out; also read as two words, the first in the low half
};
#pragma pack(pop)
static_assert(sizeof(pelorin_start_data) == 171, "start record size");
static_assert(offsetof(pelorin_start_data, flush_indexes) == 0x4e, "start record layout");
static_assert(offsetof(pelorin_start_data, result) == 0x7a, "start record layout");
static_assert(offsetof(pelorin_start_data, error_word) == 0x83, "start record layout");
static_assert(offsetof(pelorin_start_data, firmware_version) == 0x8b, "start record layout");
static_assert(offsetof(pelorin_start_data, token_address) == 0x8f, "start record layout");
static_assert(offsetof(pelorin_start_data, output_value) == 0xa3, "start record layout");

enum InitializationStage : uint32_t {
  kStageConnectService = 0,
  kStageAcquire = 1,
  kStageLoadPrimaryFirmware = 2,
  kStageOpenDriver = 3,
  kStageInitializeDriver = 4,
  kStageReady = 5,
};

// Where the client finds the device; the defaults are the device's own.
struct NimbraAuthenticatorOptions {
  std::string driver_path = "/dev/pelorin";
  pelorin::FirmwareLoaderOptions firmware;
  // How long the bring-up waits for the manager's answer to an acquire.
  std::chrono::milliseconds acquire_timeout{10000};
};

class NimbraAuthenticatorImpl : public NimbraAuthenticator {
 public:
  using PelorinDebugEntry = ::android::biometrics::face::PelorinDebugEntry;

  // Text log and debug dump buffers offered to the driver.
  static constexpr size_t kDebugLogSize = 65536;
  static constexpr size_t kDebugDataSize = 2097152;

  NimbraAuthenticatorImpl();
  explicit NimbraAuthenticatorImpl(
      std::unique_ptr<NimbraDriverAdapter> driver_adapter,
      NimbraAuthenticatorOptions options = NimbraAuthenticatorOptions());
  // Performs a final Release and waits for it.
  ~NimbraAuthenticatorImpl() override;
  NimbraAuthenticatorImpl(const NimbraAuthenticatorImpl&) = delete;
  NimbraAuthenticatorImpl& operator=(const NimbraAuthenticatorImpl&) = delete;

  std::future<bool> Initialize(const PelorinFeatures& features, int embedding_version) override;
  std::future<bool> Initialize(const PelorinFeatures& features) override;
  std::future<bool> Release() override;
  PelorinResult GenerateChallenge() override;
  PelorinResult RevokeChallenge() override;
  int GetLatestEmbeddingVersion() override;
  PelorinResult ResetLockout(int8_t profile_id, const Hat& hat) override;
  PelorinResult SetFeature(int8_t profile_id, uint32_t feature_mask, bool enabled,
                           const Hat& hat) override;
  PelorinResult GetUserInfo(int8_t profile_id) override;
  PelorinResult Authenticate(int dot_left, int dot_right, int flood_left, int flood_right,
                             int8_t profile_id, int calibration, int auxiliary,
                             int frame_selection_time_ms, uint64_t challenge,
                             const VerificationToken& token) override;
  pelorin::MigrationResult Migrate(uint8_t profile_id) override;
  PelorinResult Enroll(int dot_left, int dot_right, int flood_left, int flood_right,
                       PelorinPose* pose, int calibration, const Hat& hat) override;
  PelorinResult CompleteEnrollment(const std::vector<int16_t>& flush_indexes,
                                   const Hat& hat) override;
  PelorinResult Clear(int8_t profile_id) override;
  bool VerifyHat(const Hat& hat) override;
  int GetDebugInfo(DebugHandle handle, PelorinDebugEntry* entry, bool erase) override;
  bool SetDebugLevel(DebugLevel level) override;

  // Turns a firmware debug dump into `entry` (its debug data and, at kDebugFull, the images and
  // internal buffers). Every count, size and offset of the dump is checked against `size`; parts
  // that do not fit are skipped and logged. False only when the dump is shorter than its header.
  static bool ParseDebugDump(const uint8_t* data, size_t size, DebugLevel level,
                             PelorinDebugEntry* entry);

 private:
  using StageStep = bool (NimbraAuthenticatorImpl::*)();
  struct StageRow {
    InitializationStage stage;
    StageStep init;
    StageStep release;
  };
  static const std::vector<StageRow>& StageTable();

  // Lets a death notice that races the destructor find out that the client is gone.
  struct DeathGuard {
    std::mutex mutex;
    NimbraAuthenticatorImpl* owner = nullptr;  // guarded by mutex
  };

  // Worker tasks.
  bool InitializeTask(const PelorinFeatures& features, int embedding_version);
  bool ReleaseTask();
  // Binder thread.
  void OnManagerDied();

  // Stage steps (state mutex held).
  bool InitializeNimbraManagerBinderService();
  bool AcquireExclusiveAccess();
  bool ReleaseExclusiveAccess();
  bool ConnectNimbraManager();
  bool LoadPrimaryFirmware();
  bool UnloadPrimaryFirmware();
  bool OpenDriver();
  bool InitializeDriver();
  bool CloseDriver();
  bool FinalizeDriver();
  bool InitializationNoOp();

  // The loader, made on first need; null when it cannot be made.
  pelorin::FirmwareLoader* EnsureFirmwareLoader();
  pelorin::FirmwareLoader* firmware_loader();

  PelorinResult ExecuteWorkload(pelorin_start_data* data, PelorinPose* pose = nullptr);
  bool FirmwareVersionIsValid(uint32_t reported_version);
  // The hat in the token buffer of `data`; `buffer` must outlive the request.
  static void AttachToken(const Hat& hat, std::vector<uint8_t>* buffer, pelorin_start_data* data);
  static bool ValidateProfileId(int8_t profile_id);

  void GetNimbraDebugLogs();
  bool GetDebugDataBuffer(std::vector<uint8_t>* buffer);
  void CacheDebugData(PelorinResult* result);

  std::mutex debug_mutex_;
  const std::unique_ptr<NimbraDriverAdapter> driver_adapter_;
  // Guarded by the state mutex for loading and unloading; the pointer itself by loader_mutex_,
  // because GetLatestEmbeddingVersion may make the loader on the caller's thread.
  std::unique_ptr<pelorin::FirmwareLoader> firmware_loader_;
  std::mutex loader_mutex_;
  std::mutex driver_mutex_;
  android::base::unique_fd driver_fd_;  // guarded by driver_mutex_
  std::mutex state_mutex_;
  bool ready_ = false;                                         // guarded by state_mutex_
  int embedding_version_ = -1;                                 // guarded by state_mutex_
  const NimbraManagerFunctions* manager_functions_ = nullptr;  // guarded by state_mutex_
  std::mutex auth_mutex_;
  bool authenticated_ = false;              // guarded by auth_mutex_
  bool debuggable_ = false;                 // constant after construction
  DebugLevel debug_level_ = kDebugDefault;  // guarded by debug_mutex_
  // Written by the Initialize task before it walks the stages; guarded by state_mutex_.
  PelorinFeatures features_;
  std::unordered_map<uint32_t, PelorinDebugEntry> debug_cache_;  // guarded by debug_mutex_
  // The driver's dump of the latest attempt, kept for the next one: a fresh 2 MiB buffer per
  // attempt would be faulted in anew each time. Guarded by debug_mutex_.
  std::vector<uint8_t> debug_data_buffer_;
  uint32_t session_number_ = 0;                                  // guarded by debug_mutex_
  uint32_t attempt_number_ = 0;                                  // guarded by debug_mutex_
  std::unique_ptr<thread::ThreadPool> worker_pool_;
  android::sp<com::qelvar::nimbra::pelorin::INimbraPelorin> manager_service_;  // state_mutex_
  android::sp<NimbraManagerResultHandler> result_handler_;                     // state_mutex_
  bool must_release_ = false;                                                  // state_mutex_
  android::sp<LambdaDeathRecipient> death_recipient_;                          // state_mutex_
  const NimbraAuthenticatorOptions options_;
  const std::shared_ptr<DeathGuard> death_guard_;
};

}  // namespace nimbra
