/*
 * Both overloads hand their arguments straight to ioctl, so its return value and errno reach the
 * caller unchanged.
 */
#include "nimbra_driver_adapter.h"

#include <sys/ioctl.h>

namespace nimbra {

int NimbraDriverAdapter::CallIoctl(int fd, unsigned long request) { return ioctl(fd, request); }

int NimbraDriverAdapter::CallIoctl(int fd, unsigned long request, unsigned long arg) {
  return ioctl(fd, request, arg);
}

}  // namespace nimbra
