/*
 * Gives the workload operations one common result: a status that is always present, and optional
 * fields that keep "not produced" apart from a real zero. A default-constructed result reads
 * kStatusUnknown, so success has to be set explicitly. Code that reads a field first checks that
 * it is set.
 */
#pragma once

#include <android/hardware/biometrics/face/1.0/types.h>
#include <hidl/HidlSupport.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "coprocessor/debug_handle.h"

namespace nimbra {

// Values of PelorinResult::status.
enum PelorinStatus : uint32_t {
  kStatusUnknown = 0,
  kStatusOk = 1,
  kStatusDriverError = 2,
  kStatusAcquisitionError = 3,
  kStatusTimeout = 4,
  kStatusRejected = 5,
  kStatusWorkloadError = 6,
  kStatusNotConfigured = 7,
  kStatusInvalidArgument = 8,
  kStatusLockedOut = 9,
  kStatusRecalibrationRequired = 10,
  kStatusUnhandledError = 11,
  kStatusFirmwareMismatch = 12,
  kStatusNoSpace = 13,
};

// The result of every workload operation. Optional fields are set by the operations that
// produce them.
struct PelorinResult {
  // A plain uint32_t, so it can hold numbers that PelorinStatus does not name.
  uint32_t status = kStatusUnknown;
  std::optional<::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo> acquired_info;
  std::optional<uint64_t> challenge;
  std::optional<uint32_t> feature_flags;
  std::optional<uint32_t> lockout_duration;
  std::optional<::android::hardware::hidl_vec<uint8_t>> auth_token;
  std::optional<int8_t> profile_id;
  std::optional<uint64_t> authenticator_id;
  std::optional<int32_t> embedding_version;
  // An empty list is a value of its own and differs from an unset field.
  std::optional<std::vector<int8_t>> profile_ids;
  std::optional<DebugHandle> debug_handle;
};

}  // namespace nimbra
