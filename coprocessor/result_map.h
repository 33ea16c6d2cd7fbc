#pragma once

#include <android/hardware/biometrics/face/1.0/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "coprocessor/migration_result.h"
#include "coprocessor/pelorin_result.h"

namespace nimbra {
namespace pelorin {

// The firmware's result byte, as guidance about the frame (result bytes 2 to 19).
std::optional<::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo>
MapWorkloadResultToFaceAcquiredInfo(int result);

// The firmware's result byte as a status (with the frame guidance where there is one).
PelorinResult MapWorkloadResultToPelorinResult(int result);

// The firmware's (negative) error word as a status.
PelorinResult MapWorkloadErrorToPelorinResult(int error);
MigrationResult MapWorkloadErrorToMigrationResult(int error);

// A 6-bit profile bitmap (bit i for profile i + 1) as ascending profile ids.
std::vector<int8_t> ProfileIdsFromBitmap(uint32_t bitmap);

}  // namespace pelorin
}  // namespace nimbra
