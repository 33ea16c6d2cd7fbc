// Translates firmware numbers into typed results with fixed tables and no shared state. A result
// byte enters through MapWorkloadResultToPelorinResult, which settles the bytes that have their
// own status and passes the rest to MapWorkloadResultToFaceAcquiredInfo. Error words have two
// independent tables, one for ordinary operations and one for migration. Numbers without an entry
// still produce a result, through the default branches.
#define LOG_TAG "npl"

#include "coprocessor/result_map.h"

#include <android-base/logging.h>

namespace nimbra {
namespace pelorin {

using ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;

std::optional<FaceAcquiredInfo> MapWorkloadResultToFaceAcquiredInfo(int result) {
  switch (result) {
    case 2:
      return FaceAcquiredInfo::NOT_DETECTED;
    case 3:
      return FaceAcquiredInfo::INSUFFICIENT;
    case 4:
      return FaceAcquiredInfo::POOR_GAZE;
    case 5:
      return FaceAcquiredInfo::TOO_FAR;
    case 6:
      return FaceAcquiredInfo::FACE_TOO_LEFT;
    case 7:
      return FaceAcquiredInfo::FACE_TOO_RIGHT;
    case 8:
      return FaceAcquiredInfo::FACE_TOO_LOW;
    case 9:
      return FaceAcquiredInfo::FACE_TOO_HIGH;
    case 10:
      return FaceAcquiredInfo::TOO_DARK;
    case 11:
      return FaceAcquiredInfo::TOO_BRIGHT;
    case 12:
      return FaceAcquiredInfo::TILT_TOO_EXTREME;
    case 13:
      return FaceAcquiredInfo::PAN_TOO_EXTREME;
    case 14:
      return FaceAcquiredInfo::TOO_CLOSE;
    // Same guidance as 5, so the byte cannot be recovered from the guidance.
    case 15:
      return FaceAcquiredInfo::TOO_FAR;
    case 18:
      return FaceAcquiredInfo::SENSOR_DIRTY;
    case 19:
      return FaceAcquiredInfo::FACE_OBSCURED;
    default:
      return std::nullopt;
  }
}

PelorinResult MapWorkloadResultToPelorinResult(int result) {
  PelorinResult mapped;
  switch (result) {
    // Listed although it gives the same status as an unlisted byte, because the default branch
    // would log an error for it.
    case 0:
      mapped.status = kStatusUnknown;
      break;
    case 1:
      mapped.status = kStatusOk;
      mapped.acquired_info = FaceAcquiredInfo::GOOD;
      break;
    case 16:
      mapped.status = kStatusNoSpace;
      break;
    case 17:
    case 22:
      mapped.status = kStatusWorkloadError;
      break;
    case 21:
      mapped.status = kStatusRejected;
      break;
    default:
      // For example, 12 yields TILT_TOO_EXTREME with kStatusAcquisitionError, while 20 yields no
      // guidance and ends as a logged kStatusUnknown.
      mapped.acquired_info = MapWorkloadResultToFaceAcquiredInfo(result);
      if (mapped.acquired_info.has_value()) {
        mapped.status = kStatusAcquisitionError;
      } else {
        LOG(ERROR) << "Unknown Pelorin result! This should not happen!";
        mapped.status = kStatusUnknown;
      }
      break;
  }
  return mapped;
}

PelorinResult MapWorkloadErrorToPelorinResult(int error) {
  PelorinResult mapped;
  switch (error) {
    case -78:
      mapped.status = kStatusNoSpace;
      break;
    case -50:
      mapped.status = kStatusTimeout;
      break;
    case -42:
      mapped.status = kStatusUnhandledError;
      break;
    case -41:
    case -35:
      mapped.status = kStatusRecalibrationRequired;
      break;
    case -36:
      mapped.status = kStatusLockedOut;
      break;
    // 0 would land here too and read as a failure, so call this only once an error is known.
    default:
      mapped.status = kStatusWorkloadError;
      break;
  }
  return mapped;
}

MigrationResult MapWorkloadErrorToMigrationResult(int error) {
  MigrationResult mapped;
  switch (error) {
    case -80:
    case -52:
      mapped.status = 4;
      break;
    case -79:
      mapped.status = 3;
      break;
    case -47:
      mapped.status = 5;
      break;
    case -46:
      mapped.status = 6;
      break;
    // The two error tables share no word: -50 is kStatusTimeout above but 9 here, and -80 is 4
    // here but kStatusWorkloadError above.
    default:
      mapped.status = 9;
      break;
  }
  return mapped;
}

std::vector<int8_t> ProfileIdsFromBitmap(uint32_t bitmap) {
  std::vector<int8_t> ids;
  // Only bits 0 to 5 are read and higher ones are ignored. Walking upwards gives ascending ids:
  // 0b101001 has bits 0, 3 and 5 set and becomes 1, 4, 6.
  for (int i = 0; i < 6; ++i) {
    if ((bitmap & (1u << i)) != 0) ids.push_back(static_cast<int8_t>(i + 1));
  }
  return ids;
}

}  // namespace pelorin
}  // namespace nimbra
