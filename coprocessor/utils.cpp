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

}  // namespace utils
}  // namespace nimbra
