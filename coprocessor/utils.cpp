#define LOG_TAG "npl"

#include "coprocessor/utils.h"

#include <android-base/logging.h>
#include <fcntl.h>

#include <cerrno>
#include <string>

namespace nimbra {
namespace utils {

bool OpenFile(std::string_view path, int flags, android::base::unique_fd* fd) {
  CHECK(fd != nullptr);
  if (fd->ok()) {
    LOG(WARNING) << path << " is already open";
    return true;
  }
  // open() needs a terminated string; a view need not be one.
  const std::string terminated(path);
  fd->reset(open(terminated.c_str(), flags));
  if (!fd->ok()) {
    const int error = errno;
    PLOG(ERROR) << "failed to open " << path;
    // Callers may report the failure with the system error text too.
    errno = error;
    return false;
  }
  return true;
}

bool CloseFile(android::base::unique_fd* fd) {
  CHECK(fd != nullptr);
  if (!fd->ok()) {
    LOG(ERROR) << "the file descriptor is not open";
    return false;
  }
  fd->reset();
  return true;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t SequenceLength(std::string_view s) {
  const auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!continuation(i)) return 0;
  }
  return length;
}

}  // namespace

std::string ValidUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const size_t length = SequenceLength(bytes);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      text.append(bytes.data(), length);
      bytes.remove_prefix(length);
    }
  }
  return text;
}

}  // namespace utils
}  // namespace nimbra
