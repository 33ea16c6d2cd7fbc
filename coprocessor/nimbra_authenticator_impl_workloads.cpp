// Workload operations: one start request to the driver each, and the decoding of its answer.

#define LOG_TAG "npl"
// Has to precede cutils/trace.h, which falls back to a disabled tag when none is defined.
#define ATRACE_TAG ATRACE_TAG_ALWAYS

#include <android-base/logging.h>
#include <cutils/trace.h>

#include <algorithm>
#include <cstring>
#include <ios>

#include "coprocessor/deferer.h"
#include "coprocessor/nimbra_authenticator_impl.h"
#include "coprocessor/result_map.h"

namespace nimbra {

namespace {

// A workload that was not brought up, or whose start request the driver refused, never reached
// the firmware: the dump the driver holds then is an earlier attempt's, and filing it under this
// attempt would pass off another set of images and results as this one's.
bool HasDebugDataOfThisAttempt(const PelorinResult& result) {
  // Other failures still count, a firmware mismatch for instance: there the driver accepted the
  // start request.
  return result.status != kStatusNotConfigured && result.status != kStatusDriverError;
}

// A zero-filled record; every request starts from one.
pelorin_start_data NewRequest(uint8_t op_code, int8_t profile_id = 0) {
  // Fields an operation leaves alone reach the driver as 0 instead of leftover stack bytes.
  pelorin_start_data data;
  std::memset(&data, 0, sizeof(data));
  data.op_code = op_code;
  data.profile_id = profile_id;
  return data;
}

// A descriptor of 0 or below counts as no image: ImageSize(-1) is 0. AttachImages still passes the
// descriptor itself on unchanged.
uint32_t ImageSize(int fd) { return fd > 0 ? kImageSize : 0; }

// Only the descriptor numbers are stored, so the caller must keep the files open until the start
// request returns.
void AttachImages(int dot_left, int dot_right, int flood_left, int flood_right, int calibration,
                  pelorin_start_data* data) {
  data->dot_left_fd = dot_left;
  data->dot_right_fd = dot_right;
  data->flood_left_fd = flood_left;
  data->flood_right_fd = flood_right;
  data->dot_left_size = ImageSize(dot_left);
  data->dot_right_size = ImageSize(dot_right);
  data->flood_left_size = ImageSize(flood_left);
  data->flood_right_size = ImageSize(flood_right);
  data->calibration_fd = calibration;
  data->calibration_size = kCalibrationSize;
}

// Some operations pack two 32-bit answers into output_value. For 0x0000001E00000005 this returns 5
// and SecondOutputWord returns 0x1E, which is 30.
uint32_t FirstOutputWord(const pelorin_start_data& data) {
  return static_cast<uint32_t>(data.output_value);
}

uint32_t SecondOutputWord(const pelorin_start_data& data) {
  return static_cast<uint32_t>(data.output_value >> 32);
}

// Writes in host byte order through memcpy, so the offset need not be aligned for T. The buffer
// must already reach offset + sizeof(T); callers name T explicitly to fix the field's width.
template <typename T>
void StoreAt(std::vector<uint8_t>* buffer, size_t offset, T value) {
  std::memcpy(buffer->data() + offset, &value, sizeof(value));
}

}  // namespace

// Rejects 0, so an operation that allows 0, as Migrate does, has to test for it before calling.
bool NimbraAuthenticatorImpl::ValidateProfileId(int8_t profile_id) {
  if (profile_id >= 1 && profile_id <= 6) return true;
  LOG(ERROR) << "Invalid profile ID specified for Pelorin operation: "
             << static_cast<int>(profile_id);
  return false;
}

// The record keeps a raw address into buffer, so the caller must keep that vector alive and
// unresized until the workload returns; callers declare it beside the record for that reason. An
// empty hat is sent as address 0 with length 0.
void NimbraAuthenticatorImpl::AttachToken(const Hat& hat, std::vector<uint8_t>* buffer,
                                          pelorin_start_data* data) {
  buffer->assign(hat.begin(), hat.end());
  data->token_address = buffer->empty() ? 0 : reinterpret_cast<uintptr_t>(buffer->data());
  data->token_length = static_cast<uint32_t>(buffer->size());
}

// Compares against whatever the loader names as loaded right now, so during Migrate the expected
// version is that of the secondary firmware. A missing loader or an unknown version counts as a
// mismatch. Callers hold state_mutex_, which keeps the comparison in step with the loading done in
// Migrate.
bool NimbraAuthenticatorImpl::FirmwareVersionIsValid(uint32_t reported_version) {
  pelorin::FirmwareLoader* loader = firmware_loader();
  std::optional<pelorin::FirmwareVersion> loaded;
  if (loader != nullptr) loaded = loader->GetCurrentlyLoadedFirmwareVersion();
  if (!loaded.has_value()) {
    LOG(ERROR) << "Unable to determine pelorin firmware version!";
    return false;
  }
  if (loaded->version == reported_version) {
    LOG(INFO) << "FW Version: 0x" << std::hex << reported_version;
    return true;
  }
  LOG(ERROR) << "Unexpected pelorin firmware version: " << loaded->version;
  return false;
}

// Sends one record and turns the answer into a result. The record is both input and output:
// callers read output_value and output_word from it afterwards. The state mutex is held
// throughout, so workloads run one at a time and Migrate cannot switch firmware between the start
// and the version check. It is not recursive, so a caller must not hold it already.
PelorinResult NimbraAuthenticatorImpl::ExecuteWorkload(pelorin_start_data* data,
                                                       PelorinPose* pose) {
  ATRACE_NAME("ExecuteWorkload");
  std::lock_guard<std::mutex> lock(state_mutex_);
  PelorinResult result;
  if (!ready_) {
    LOG(ERROR) << "Nimbra has not been configured for workload execution.";
    result.status = kStatusNotConfigured;
    return result;
  }
  int rc;
  {
    ATRACE_NAME("Start ioctl");
    LOG(INFO) << "IOC_START operation: " << static_cast<int>(data->op_code);
    // Taken inside state_mutex_, the same order as in Migrate; reversing it in one place could
    // deadlock. It covers only the driver call.
    std::lock_guard<std::mutex> driver_lock(driver_mutex_);
    rc = driver_adapter_->CallIoctl(driver_fd_.get(), PELORIN_IOC_START,
                                    reinterpret_cast<unsigned long>(data));
    LOG(DEBUG) << "IOC_START done";
  }
  if (rc != 0) {
    PLOG(ERROR) << "start failed";
    result.status = kStatusDriverError;
    return result;
  }
  // Comes before the result is read, so an answer from a different firmware version is never
  // decoded.
  if (!FirmwareVersionIsValid(data->firmware_version)) {
    result.status = kStatusFirmwareMismatch;
    return result;
  }
  result = pelorin::MapWorkloadResultToPelorinResult(data->result);
  LOG(INFO) << "Nimbra Pelorin Result: " << static_cast<int>(data->result);
  // Leaves before pose and error_word are looked at, as an uncompleted workload has not filled
  // them.
  if (data->result == 0) {
    PLOG(ERROR) << "start finished successfully but pelorin is not completed";
    return result;
  }
  GetNimbraDebugLogs();
  // Filled before the error check, so the caller gets the pose even when the workload reports an
  // error.
  if (pose != nullptr) {
    pose->embedding_id = data->embedding_id;
    pose->tilt = data->tilt;
    pose->pan = data->pan;
  }
  // A nonzero error word outranks the result code: its mapping replaces the result built above
  // completely.
  if (data->error_word != 0) {
    LOG(ERROR) << "Workload Error during Pelorin: " << data->error_word;
    return pelorin::MapWorkloadErrorToPelorinResult(data->error_word);
  }
  return result;
}

PelorinResult NimbraAuthenticatorImpl::GenerateChallenge() {
  ATRACE_NAME("GenerateChallenge");
  LOG(INFO) << "GenerateChallenge";
  pelorin_start_data data = NewRequest(kOpGenerateChallenge);
  PelorinResult result = ExecuteWorkload(&data);
  if (result.status == kStatusOk) {
    // The braces make a temporary copy, because a reference cannot bind to a field of the packed
    // record. The challenge stays unset on failure.
    result.challenge = uint64_t{data.output_value};
    LOG(DEBUG) << "challenge: " << data.output_value;
  }
  return result;
}

PelorinResult NimbraAuthenticatorImpl::RevokeChallenge() {
  ATRACE_NAME("RevokeChallenge");
  LOG(INFO) << "RevokeChallenge";
  pelorin_start_data data = NewRequest(kOpRevokeChallenge);
  return ExecuteWorkload(&data);
}

// A bad profile id is answered here and never reaches the driver.
PelorinResult NimbraAuthenticatorImpl::ResetLockout(int8_t profile_id, const Hat& hat) {
  ATRACE_NAME("ResetLockout");
  LOG(INFO) << "ResetLockout";
  PelorinResult result;
  if (!ValidateProfileId(profile_id)) {
    result.status = kStatusInvalidArgument;
    return result;
  }
  pelorin_start_data data = NewRequest(kOpResetLockout, profile_id);
  std::vector<uint8_t> token;
  AttachToken(hat, &token, &data);
  return ExecuteWorkload(&data);
}

// Sends up to two requests, since bit 0 has to go out with the opposite operation. Enabling mask 5
// first sends kOpEnableFeatures with 5 & ~1 = 4, then kOpDisableFeatures with 1. The result is
// that of the last request sent.
PelorinResult NimbraAuthenticatorImpl::SetFeature(int8_t profile_id, uint32_t feature_mask,
                                                  bool enabled, const Hat& hat) {
  ATRACE_NAME("SetFeature");
  LOG(INFO) << "SetFeature"
            << " mask: " << std::hex << feature_mask << std::dec
            << ", enabled: " << (enabled ? "true" : "false");
  PelorinResult result;
  if (!ValidateProfileId(profile_id)) {
    result.status = kStatusInvalidArgument;
    return result;
  }
  if (feature_mask == 0) {
    // Nothing to change; no request is sent.
    LOG(ERROR) << "SetFeature called without any feature";
    result.status = kStatusInvalidArgument;
    return result;
  }
  // Shared by both requests; AttachToken refills it from the hat each time.
  std::vector<uint8_t> token;
  const uint32_t other_features = feature_mask & ~1u;
  if (other_features != 0) {
    pelorin_start_data data =
        NewRequest(enabled ? kOpEnableFeatures : kOpDisableFeatures, profile_id);
    AttachToken(hat, &token, &data);
    data.input_value = other_features;
    result = ExecuteWorkload(&data);
    // A failure here keeps the bit 0 request from being sent. In the other direction there is no
    // rollback: if the second request fails, the first change stays.
    if (result.status != kStatusOk) return result;
  }
  if ((feature_mask & 1u) != 0) {
    // The firmware keeps the attention requirement inverted (set means "not required").
    pelorin_start_data data =
        NewRequest(enabled ? kOpDisableFeatures : kOpEnableFeatures, profile_id);
    AttachToken(hat, &token, &data);
    data.input_value = 1;
    return ExecuteWorkload(&data);
  }
  return result;
}

PelorinResult NimbraAuthenticatorImpl::GetUserInfo(int8_t profile_id) {
  ATRACE_NAME("GetUserInfo");
  LOG(INFO) << "GetUserInfo";
  PelorinResult result;
  if (!ValidateProfileId(profile_id)) {
    result.status = kStatusInvalidArgument;
    return result;
  }
  pelorin_start_data data = NewRequest(kOpGetUserInfo, profile_id);
  result = ExecuteWorkload(&data);
  if (result.status == kStatusOk) {
    // Flips bit 0 back to the caller's meaning, the counterpart of the swapped operations in
    // SetFeature: a raw value of 4 is reported as 5, and 5 as 4.
    result.feature_flags = FirstOutputWord(data) ^ 1u;
    // The lockout duration travels in the upper half of output_value, beside the feature flags in
    // the lower half.
    result.lockout_duration = SecondOutputWord(data);
    result.profile_ids = pelorin::ProfileIdsFromBitmap(data.output_word);
    LOG(INFO) << "GetUserInfo feature: " << *result.feature_flags
              << ", lockout_duration: " << *result.lockout_duration;
  }
  return result;
}

PelorinResult NimbraAuthenticatorImpl::Authenticate(int dot_left, int dot_right, int flood_left,
                                                    int flood_right, int8_t profile_id,
                                                    int calibration, int auxiliary,
                                                    int frame_selection_time_ms, uint64_t challenge,
                                                    const VerificationToken& token) {
  ATRACE_NAME("Authenticate");
  LOG(INFO) << "Authenticate";
  {
    // Counted before the arguments are checked, so a rejected call uses up an attempt number too.
    std::lock_guard<std::mutex> lock(debug_mutex_);
    ++attempt_number_;
  }
  PelorinResult result;
  if (!ValidateProfileId(profile_id)) {
    result.status = kStatusInvalidArgument;
    return result;
  }
  if (frame_selection_time_ms < 0) {
    LOG(ERROR) << "Frame selection time was negative";
    result.status = kStatusInvalidArgument;
    return result;
  }
  pelorin_start_data data = NewRequest(kOpAuthenticate, profile_id);
  data.frame_selection_time_ms = frame_selection_time_ms;
  AttachImages(dot_left, dot_right, flood_left, flood_right, calibration, &data);
  data.aux_fd = auxiliary;
  // Here 0 is a usable descriptor, and only a negative value means that there is no auxiliary
  // buffer.
  data.aux_size = auxiliary >= 0 ? kAuxiliarySize : 0;
  // Sent separately from token.challenge, which goes into the token buffer; the two are not
  // compared here.
  data.input_value = challenge;

  // The verification token goes in, the firmware's authentication token comes back in place.
  std::vector<uint8_t> token_buffer(kAuthTokenBufferSize, 0);
  // Byte layout of the buffer: challenge in 0 to 7, timestamp in 8 to 15, security level in 16 to
  // 19, mac from 20 on.
  StoreAt<uint64_t>(&token_buffer, 0, token.challenge);
  StoreAt<uint64_t>(&token_buffer, 8, token.timestamp);
  StoreAt<uint32_t>(&token_buffer, 16, static_cast<uint32_t>(token.securityLevel));
  // A wrong length is only logged and the request still goes out. The copy below cuts a longer
  // mac, and after a shorter one the buffer's zeros remain.
  if (token.mac.size() != kVerificationMacSize) {
    LOG(WARNING) << "Verification token mac has " << token.mac.size() << " bytes, expected "
                 << kVerificationMacSize;
  }
  std::copy_n(token.mac.begin(), std::min(token.mac.size(), kVerificationMacSize),
              token_buffer.begin() + 20);
  // Taken once the buffer is complete; the vector must not be resized from here until the answer
  // has been copied out.
  data.token_address = reinterpret_cast<uintptr_t>(token_buffer.data());
  data.token_length = static_cast<uint32_t>(token_buffer.size());

  result = ExecuteWorkload(&data);
  // Decoded whatever the status. If the workload was never started, output_value is still the 0
  // from NewRequest, so the bitmap is 0.
  result.profile_ids = pelorin::ProfileIdsFromBitmap(SecondOutputWord(data));
  {
    std::lock_guard<std::mutex> lock(auth_mutex_);
    // A failed attempt clears the flag, so Migrate depends on the latest attempt that got this
    // far. Calls turned away by the argument checks leave it as it was.
    authenticated_ = result.status == kStatusOk;
  }
  // Copied because token_buffer is local. It is set on failure as well, when it can still hold the
  // verification token that went in, so callers must look at the status first.
  result.auth_token = ::android::hardware::hidl_vec<uint8_t>(token_buffer);
  // Comes before GetUserInfo below, which sends another start request of its own.
  if (HasDebugDataOfThisAttempt(result)) CacheDebugData(&result);
  // Asks with a second workload, which takes state_mutex_ again, so no lock may be held here. If
  // that query fails, the authentication status stands and lockout_duration is not filled in from
  // it.
  if (result.status == kStatusLockedOut || data.output_word == 1) {
    const PelorinResult info = GetUserInfo(profile_id);
    if (info.status == kStatusOk) result.lockout_duration = info.lockout_duration.value_or(0);
  }
  return result;
}

// Adds one capture and names no profile, so the record carries profile id 0; the id is reported by
// CompleteEnrollment. The embedding_id returned in pose is what the caller later passes there as a
// flush index.
PelorinResult NimbraAuthenticatorImpl::Enroll(int dot_left, int dot_right, int flood_left,
                                              int flood_right, PelorinPose* pose, int calibration,
                                              const Hat& hat) {
  ATRACE_NAME("Enroll");
  LOG(INFO) << "Enroll";
  {
    std::lock_guard<std::mutex> lock(debug_mutex_);
    ++attempt_number_;
  }
  pelorin_start_data data = NewRequest(kOpEnroll);
  AttachImages(dot_left, dot_right, flood_left, flood_right, calibration, &data);
  data.aux_fd = 0;
  data.aux_size = 0;
  std::vector<uint8_t> token;
  AttachToken(hat, &token, &data);
  PelorinResult result = ExecuteWorkload(&data, pose);
  if (HasDebugDataOfThisAttempt(result)) CacheDebugData(&result);
  return result;
}

PelorinResult NimbraAuthenticatorImpl::CompleteEnrollment(const std::vector<int16_t>& flush_indexes,
                                                          const Hat& hat) {
  ATRACE_NAME("CompleteEnrollment");
  LOG(INFO) << "CompleteEnrollment";
  PelorinResult result;
  // Guards the memcpy below, which writes into an array of fixed size inside the record. An empty
  // list is allowed and sent with a count of 0.
  if (flush_indexes.size() > kMaxFlushIndexes) {
    LOG(ERROR) << "CompleteEnrollment called with too many flush indexes specified!";
    result.status = kStatusInvalidArgument;
    return result;
  }
  pelorin_start_data data = NewRequest(kOpCompleteEnrollment);
  // Copied as bytes: the array sits unaligned in the packed record.
  if (!flush_indexes.empty()) {
    std::memcpy(reinterpret_cast<uint8_t*>(&data) + offsetof(pelorin_start_data, flush_indexes),
                flush_indexes.data(), flush_indexes.size() * sizeof(int16_t));
  }
  data.num_flush_indexes = static_cast<uint32_t>(flush_indexes.size());
  std::vector<uint8_t> token;
  AttachToken(hat, &token, &data);
  result = ExecuteWorkload(&data);
  if (result.status == kStatusOk) {
    // Only the low byte is the profile id: an output_word of 0x0103 gives 3.
    result.profile_id = static_cast<int8_t>(data.output_word & 0xff);
    result.authenticator_id = uint64_t{data.output_value};
    // ExecuteWorkload has released this mutex by now; taking it before that call would deadlock.
    std::lock_guard<std::mutex> lock(state_mutex_);
    result.embedding_version = embedding_version_;
  }
  return result;
}

PelorinResult NimbraAuthenticatorImpl::Clear(int8_t profile_id) {
  ATRACE_NAME("Clear");
  LOG(INFO) << "Clear";
  PelorinResult result;
  // Profile id 0 is refused as well, unlike in Migrate.
  if (!ValidateProfileId(profile_id)) {
    result.status = kStatusInvalidArgument;
    return result;
  }
  pelorin_start_data data = NewRequest(kOpClear, profile_id);
  return ExecuteWorkload(&data);
}

// Folds all failures into false, including an unconfigured client and a driver error, so false
// alone does not prove that the hat was rejected.
bool NimbraAuthenticatorImpl::VerifyHat(const Hat& hat) {
  ATRACE_NAME("VerifyHat");
  LOG(INFO) << "VerifyHat";
  pelorin_start_data data = NewRequest(kOpVerifyHat);
  std::vector<uint8_t> token;
  AttachToken(hat, &token, &data);
  return ExecuteWorkload(&data).status == kStatusOk;
}

// Loads the secondary firmware, runs one migration on it and unloads it again. state_mutex_ is
// held the whole time, so no other workload can meet the secondary firmware. That is also why the
// start request is issued here directly: ExecuteWorkload would lock the same mutex again.
pelorin::MigrationResult NimbraAuthenticatorImpl::Migrate(uint8_t profile_id) {
  ATRACE_NAME("Migrate");
  LOG(INFO) << "Migrate";
  pelorin::MigrationResult result;
  // 0 is let through without validation. Values above 127 turn negative in the cast, 200 becoming
  // -56, and are rejected.
  if (profile_id != 0 && !ValidateProfileId(static_cast<int8_t>(profile_id))) {
    result.status = 4;
    return result;
  }
  std::lock_guard<std::mutex> lock(state_mutex_);
  pelorin::FirmwareLoader* loader = firmware_loader();
  if (loader == nullptr) {
    result.status = 9;
    return result;
  }
  {
    // Nested inside state_mutex_. Authenticate takes auth_mutex_ only after its workload has
    // released state_mutex_, so the two cannot wait on each other.
    std::lock_guard<std::mutex> auth_lock(auth_mutex_);
    if (!authenticated_) {
      LOG(ERROR) << "Migration is not valid before a successful Authentication.";
      result.status = 7;
      return result;
    }
  }
  if (!ready_) {
    LOG(ERROR) << "Nimbra is not initialized.";
    result.status = 7;
    return result;
  }

  // Declared before the loading so that the unloading runs on every way out, still under the
  // state mutex.
  util::Deferer deferer;
  LOG(DEBUG) << "LoadSecondaryFirmware";
  // Kept so that a failed load can be undone only if it changed the loaded version.
  const std::optional<pelorin::FirmwareVersion> before =
      loader->GetCurrentlyLoadedFirmwareVersion();
  if (!loader->LoadSecondary(loader->GetMaxEmbeddingVersion())) {
    // A selection whose node failed to open is still on the loader's stack; left there, every
    // later workload would be checked against the secondary firmware's version.
    if (loader->GetCurrentlyLoadedFirmwareVersion() != before) loader->UnloadSecondary();
    LOG(ERROR) << "Failed to load secondary firmware for migration!";
    result.status = 9;
    return result;
  }
  // Registered only after a successful load; the failure branch above does its own unloading, so
  // it does not happen twice.
  deferer.Defer([loader] { loader->UnloadSecondary(); });
  // Runs while the secondary firmware is selected and must succeed before the migration request
  // goes out. On failure the deferred unloading still takes place.
  if (!InitializeDriver()) {
    LOG(ERROR) << "Failed to load secondary firmware for migration!";
    result.status = 9;
    return result;
  }

  pelorin_start_data data = NewRequest(kOpMigrate, static_cast<int8_t>(profile_id));
  int rc;
  {
    ATRACE_NAME("Start ioctl");
    LOG(DEBUG) << "IOC_START: Migrate";
    std::lock_guard<std::mutex> driver_lock(driver_mutex_);
    rc = driver_adapter_->CallIoctl(driver_fd_.get(), PELORIN_IOC_START,
                                    reinterpret_cast<unsigned long>(&data));
    LOG(DEBUG) << "IOC_START done";
  }
  if (rc != 0) {
    PLOG(ERROR) << "start failed";
    result.status = 9;
    return result;
  }
  // The loader now names the secondary firmware, so an answer from the primary one ends here with
  // status 8.
  if (!FirmwareVersionIsValid(data.firmware_version)) {
    result.status = 8;
    return result;
  }
  GetNimbraDebugLogs();
  if (data.result == 22) {
    result = pelorin::MapWorkloadErrorToMigrationResult(data.error_word);
    // Set after the line above, because that assignment replaces the whole result. The braces copy
    // the value out of the packed record.
    result.workload_error = int32_t{data.error_word};
    LOG(ERROR) << "Workload Error during Pelorin: " << data.error_word;
    return result;
  }
  // Result codes are sorted in steps: 22 was handled above, codes with an acquired info give
  // status 2, 17 gives 3, and anything left other than 1 gives 9.
  const auto info = pelorin::MapWorkloadResultToFaceAcquiredInfo(data.result);
  if (info.has_value()) {
    result.status = 2;
    result.acquired_info = info;
    return result;
  }
  if (data.result == 17) {
    result.status = 3;
    return result;
  }
  if (data.result != 1) {
    LOG(ERROR) << "Unexpected failure condition during Migrate";
    result.status = 9;
    return result;
  }
  // Reached only with result code 1. For an output_value of 0x0000001400000103 the second word is
  // 20, so status is 0 and output_a is 20, while output_b is the low byte of 0x103, which is 3.
  // Any other second word gives status 1.
  result.status = SecondOutputWord(data) == 20 ? 0 : 1;
  result.output_flag = data.output_word != 0;
  // The same value that was passed to LoadSecondary, so it names the embedding version migrated
  // to.
  result.embedding_version = loader->GetMaxEmbeddingVersion();
  result.output_a = static_cast<uint8_t>(SecondOutputWord(data) & 0xff);
  result.output_b = static_cast<uint8_t>(FirstOutputWord(data) & 0xff);
  return result;
}

}  // namespace nimbra
