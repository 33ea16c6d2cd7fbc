#pragma once

// System properties: an in-memory, thread-safe store on the host.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <android-base/parseint.h>

namespace android {
namespace base {

// The value of `key`, or `default_value` when it is unset or empty.
std::string GetProperty(const std::string& key, const std::string& default_value);

// "1", "y", "yes", "on", "true" are true; "0", "n", "no", "off", "false" are false; anything
// else (unset included) gives `default_value`.
bool GetBoolProperty(const std::string& key, bool default_value);

template <typename T>
T GetIntProperty(const std::string& key, T default_value,
                 T min = std::numeric_limits<T>::min(), T max = std::numeric_limits<T>::max()) {
  T result;
  std::string value = GetProperty(key, "");
  if (!value.empty() && ParseInt(value, &result, min, max)) return result;
  return default_value;
}

template <typename T>
T GetUintProperty(const std::string& key, T default_value, T max = std::numeric_limits<T>::max()) {
  T result;
  std::string value = GetProperty(key, "");
  if (!value.empty() && ParseUint(value, &result, max)) return result;
  return default_value;
}

// Sets `key`. Properties under "ro." can be set once only, as on the device.
bool SetProperty(const std::string& key, const std::string& value);

// Waits until `key` holds `expected_value`; false on time-out.
bool WaitForProperty(const std::string& key, const std::string& expected_value,
                     std::chrono::milliseconds relative_timeout = std::chrono::milliseconds::max());

// Waits until `key` has any non-empty value; false on time-out.
bool WaitForPropertyCreation(const std::string& key, std::chrono::milliseconds relative_timeout =
                                                         std::chrono::milliseconds::max());

}  // namespace base
}  // namespace android
