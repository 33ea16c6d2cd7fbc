#pragma once

namespace nimbra {

// The authenticator's only path to the co-processor driver's requests. A test or the simulated
// device puts a substitute in its place.
class NimbraDriverAdapter {
 public:
  NimbraDriverAdapter() = default;
  virtual ~NimbraDriverAdapter() = default;

  // ioctl(fd, request): 0 on success, -1 with errno set.
  virtual int CallIoctl(int fd, unsigned long request);
  // ioctl(fd, request, arg): 0 on success, -1 with errno set.
  virtual int CallIoctl(int fd, unsigned long request, unsigned long arg);
};

}  // namespace nimbra
