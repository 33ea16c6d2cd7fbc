#pragma once

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

namespace android {
namespace base {

// Parses a whole string as an unsigned number (base 0: decimal, 0x hex, 0 octal) within [0, max].
template <typename T>
bool ParseUint(const char* s, T* out, T max = std::numeric_limits<T>::max()) {
  static_assert(std::is_unsigned<T>::value, "ParseUint needs an unsigned type");
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  if (*s == '-' || *s == '\0') {
    errno = EINVAL;
    return false;
  }
  errno = 0;
  char* end;
  unsigned long long result = strtoull(s, &end, 0);
  if (errno != 0) return false;
  if (end == s || *end != '\0') {
    errno = EINVAL;
    return false;
  }
  if (result > max) {
    errno = ERANGE;
    return false;
  }
  if (out != nullptr) *out = static_cast<T>(result);
  return true;
}

template <typename T>
bool ParseUint(const std::string& s, T* out, T max = std::numeric_limits<T>::max()) {
  return ParseUint(s.c_str(), out, max);
}

// Parses a whole string as a signed number (base 0) within [min, max].
template <typename T>
bool ParseInt(const char* s, T* out, T min = std::numeric_limits<T>::min(),
              T max = std::numeric_limits<T>::max()) {
  static_assert(std::is_signed<T>::value, "ParseInt needs a signed type");
  errno = 0;
  char* end;
  long long result = strtoll(s, &end, 0);
  if (errno != 0) return false;
  if (end == s || *end != '\0') {
    errno = EINVAL;
    return false;
  }
  if (result < min || result > max) {
    errno = ERANGE;
    return false;
  }
  if (out != nullptr) *out = static_cast<T>(result);
  return true;
}

template <typename T>
bool ParseInt(const std::string& s, T* out, T min = std::numeric_limits<T>::min(),
              T max = std::numeric_limits<T>::max()) {
  return ParseInt(s.c_str(), out, min, max);
}

}  // namespace base
}  // namespace android
