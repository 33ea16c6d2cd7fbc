#pragma once

// Types of the thermal interface android.hardware.thermal@1.0 that version 2.0 builds on.

#include <hidl/HidlSupport.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace android {
namespace hardware {
namespace thermal {
namespace V1_0 {

enum class ThermalStatusCode : uint32_t {
  SUCCESS = 0,
  FAILURE = 1,
};

// The outcome of a thermal call, with a message for the failure.
struct ThermalStatus {
  ThermalStatusCode code = ThermalStatusCode::SUCCESS;
  ::android::hardware::hidl_string debugMessage;
};

inline bool operator==(const ThermalStatus& a, const ThermalStatus& b) {
  return a.code == b.code && a.debugMessage == b.debugMessage;
}
inline bool operator!=(const ThermalStatus& a, const ThermalStatus& b) { return !(a == b); }

inline std::string toString(ThermalStatusCode code) {
  switch (code) {
    case ThermalStatusCode::SUCCESS: return "SUCCESS";
    case ThermalStatusCode::FAILURE: return "FAILURE";
  }
  return std::to_string(static_cast<uint32_t>(code));
}

inline std::ostream& operator<<(std::ostream& os, const ThermalStatus& status) {
  return os << "{code: " << toString(status.code) << ", debugMessage: " << status.debugMessage
            << "}";
}

}  // namespace V1_0
}  // namespace thermal
}  // namespace hardware
}  // namespace android
