/*
 * Describes a temperature reading as a plain value that can be compared and printed. A default
 * reading has an unknown type and no throttling.
 */
#pragma once

// Types of the thermal interface android.hardware.thermal@2.0.

#include <android/hardware/thermal/1.0/types.h>
#include <hidl/HidlSupport.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace android {
namespace hardware {
namespace thermal {
namespace V2_0 {

// The underlying type is signed because UNKNOWN is -1; zero already means CPU.
enum class TemperatureType : int32_t {
  UNKNOWN = -1,
  CPU = 0,
  GPU = 1,
  BATTERY = 2,
  SKIN = 3,
  USB_PORT = 4,
  POWER_AMPLIFIER = 5,
  BCL_VOLTAGE = 6,
  BCL_CURRENT = 7,
  BCL_PERCENTAGE = 8,
  NPU = 9,
};

// Values rise with severity, so relational operators work: SEVERE (3) < CRITICAL (4).
enum class ThrottlingSeverity : uint32_t {
  NONE = 0,
  LIGHT = 1,
  MODERATE = 2,
  SEVERE = 3,
  CRITICAL = 4,
  EMERGENCY = 5,
  SHUTDOWN = 6,
};

// One sensor's reading.
struct Temperature {
  TemperatureType type = TemperatureType::UNKNOWN;
  ::android::hardware::hidl_string name;
  float value = 0.0f;  // degrees Celsius
  ThrottlingSeverity throttlingStatus = ThrottlingSeverity::NONE;
};

// The float is compared exactly, so 40.0 and 40.1 differ, and a NaN reading is unequal even to
// itself.
inline bool operator==(const Temperature& a, const Temperature& b) {
  return a.type == b.type && a.name == b.name && a.value == b.value &&
         a.throttlingStatus == b.throttlingStatus;
}
inline bool operator!=(const Temperature& a, const Temperature& b) { return !(a == b); }

inline std::ostream& operator<<(std::ostream& os, const Temperature& t) {
  // Both enums print as numbers; the signed cast keeps UNKNOWN as -1.
  return os << "{type: " << static_cast<int32_t>(t.type) << ", name: " << t.name
            << ", value: " << t.value
            << ", throttlingStatus: " << static_cast<uint32_t>(t.throttlingStatus) << "}";
}

}  // namespace V2_0
}  // namespace thermal
}  // namespace hardware
}  // namespace android
