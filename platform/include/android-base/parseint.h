#pragma once

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

namespace android {
namespace base {

namespace parseint_internal {

// Decimal, or hexadecimal after a leading "0x"/"0X"; never octal: "010" is ten.
inline int BaseOf(const char* s) { return s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? 16 : 10; }

}  // namespace parseint_internal

// Parses a whole string as an unsigned number within [0, max]: leading white space, then decimal
// digits or "0x" and hexadecimal digits.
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
  unsigned long long result = strtoull(s, &end, parseint_internal::BaseOf(s));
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

// Parses a whole string as a signed number within [min, max], in the bases of ParseUint; the
// "0x" must lead (after white space), so "-0x10" is not a number.
template <typename T>
bool ParseInt(const char* s, T* out, T min = std::numeric_limits<T>::min(),
              T max = std::numeric_limits<T>::max()) {
  static_assert(std::is_signed<T>::value, "ParseInt needs a signed type");
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  errno = 0;
  char* end;
  long long result = strtoll(s, &end, parseint_internal::BaseOf(s));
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
