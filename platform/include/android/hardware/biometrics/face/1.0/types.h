#pragma once

// Types of the face biometrics interface android.hardware.biometrics.face@1.0, with the
// interface's published numeric values.

#include <cstdint>
#include <ostream>
#include <string>

namespace android {
namespace hardware {
namespace biometrics {
namespace face {
namespace V1_0 {

enum class Status : uint32_t {
  OK = 0,
  ILLEGAL_ARGUMENT = 1,
  OPERATION_NOT_SUPPORTED = 2,
  INTERNAL_ERROR = 3,
  NOT_ENROLLED = 4,
};

enum class Feature : uint32_t {
  REQUIRE_ATTENTION = 1,
  REQUIRE_DIVERSITY = 2,
};

enum class FaceError : int32_t {
  HW_UNAVAILABLE = 1,
  UNABLE_TO_PROCESS = 2,
  TIMEOUT = 3,
  NO_SPACE = 4,
  CANCELED = 5,
  UNABLE_TO_REMOVE = 6,
  LOCKOUT = 7,
  VENDOR = 8,
  LOCKOUT_PERMANENT = 9,
};

enum class FaceAcquiredInfo : int32_t {
  GOOD = 0,
  INSUFFICIENT = 1,
  TOO_BRIGHT = 2,
  TOO_DARK = 3,
  TOO_CLOSE = 4,
  TOO_FAR = 5,
  FACE_TOO_HIGH = 6,
  FACE_TOO_LOW = 7,
  FACE_TOO_RIGHT = 8,
  FACE_TOO_LEFT = 9,
  POOR_GAZE = 10,
  NOT_DETECTED = 11,
  TOO_MUCH_MOTION = 12,
  RECALIBRATE = 13,
  TOO_DIFFERENT = 14,
  TOO_SIMILAR = 15,
  PAN_TOO_EXTREME = 16,
  TILT_TOO_EXTREME = 17,
  ROLL_TOO_EXTREME = 18,
  FACE_OBSCURED = 19,
  START = 20,
  SENSOR_DIRTY = 21,
  VENDOR = 22,
};

struct OptionalUint64 {
  Status status = Status::OK;
  uint64_t value = 0;
};

struct OptionalBool {
  Status status = Status::OK;
  bool value = false;
};

inline bool operator==(const OptionalUint64& a, const OptionalUint64& b) {
  return a.status == b.status && a.value == b.value;
}
inline bool operator!=(const OptionalUint64& a, const OptionalUint64& b) { return !(a == b); }
inline bool operator==(const OptionalBool& a, const OptionalBool& b) {
  return a.status == b.status && a.value == b.value;
}
inline bool operator!=(const OptionalBool& a, const OptionalBool& b) { return !(a == b); }

// The enumerator's name, or its number for a value the interface does not define.
std::string toString(Status value);
std::string toString(Feature value);
std::string toString(FaceError value);
std::string toString(FaceAcquiredInfo value);
std::string toString(const OptionalUint64& value);
std::string toString(const OptionalBool& value);

inline std::ostream& operator<<(std::ostream& os, Status v) { return os << toString(v); }
inline std::ostream& operator<<(std::ostream& os, Feature v) { return os << toString(v); }
inline std::ostream& operator<<(std::ostream& os, FaceError v) { return os << toString(v); }
inline std::ostream& operator<<(std::ostream& os, FaceAcquiredInfo v) { return os << toString(v); }
inline std::ostream& operator<<(std::ostream& os, const OptionalUint64& v) { return os << toString(v); }
inline std::ostream& operator<<(std::ostream& os, const OptionalBool& v) { return os << toString(v); }

}  // namespace V1_0
}  // namespace face
}  // namespace biometrics
}  // namespace hardware
}  // namespace android
