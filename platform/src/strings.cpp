/*
 * Provides string splitting, trimming, prefix and suffix tests, and printf-style formatting under
 * the android-base names. The two variadic functions share StringAppendV, which formats into a
 * stack buffer first and repeats the work in a larger string when the text is too long.
 */
#include <android-base/stringprintf.h>
#include <android-base/strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace android {
namespace base {

// Empty fields are kept: "a,,b" split at "," gives "a", "" and "b", and an empty input gives one
// empty string.
std::vector<std::string> Split(const std::string& s, const std::string& delimiters) {
  std::vector<std::string> result;
  size_t base = 0;
  for (;;) {
    size_t found = s.find_first_of(delimiters, base);
    if (found == std::string::npos || delimiters.empty()) {
      result.push_back(s.substr(base));
      return result;
    }
    result.push_back(s.substr(base, found - base));
    base = found + 1;
  }
}

std::string Trim(const std::string& s) {
  size_t start = 0;
  size_t end = s.size();
  while (start < end && isspace(static_cast<unsigned char>(s[start]))) ++start;
  while (end > start && isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  return s.substr(start, end - start);
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

static void StringAppendV(std::string* dst, const char* format, va_list ap) {
  char space[1024];
  va_list backup;
  // vsnprintf uses up the list it is given, so it gets a copy and `ap` stays usable for a second
  // pass.
  va_copy(backup, ap);
  int n = vsnprintf(space, sizeof(space), format, backup);
  va_end(backup);
  if (n < 0) return;
  // n excludes the terminating zero, so 1023 characters still fit, while 1024 take the second pass
  // with a 1025-byte buffer.
  if (static_cast<size_t>(n) < sizeof(space)) {
    dst->append(space, static_cast<size_t>(n));
    return;
  }
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  va_copy(backup, ap);
  vsnprintf(buf.data(), buf.size(), format, backup);
  va_end(backup);
  dst->append(buf.data(), static_cast<size_t>(n));
}

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string result;
  StringAppendV(&result, format, ap);
  va_end(ap);
  return result;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
}

}  // namespace base
}  // namespace android
