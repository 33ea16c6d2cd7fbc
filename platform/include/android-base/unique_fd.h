/*
 * Ties a file descriptor's lifetime to one owning object, which closes it on destruction or
 * replacement and passes it on by move, leaving the source at -1.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace android {
namespace base {

// Owns a file descriptor; -1 when it holds none.
class unique_fd {
 public:
  unique_fd() : fd_(-1) {}
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }

  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  void reset(int new_fd = -1) {
    // close may overwrite errno, so it is saved: a caller can still read an earlier failure after
    // a unique_fd has gone out of scope.
    int saved_errno = errno;
    if (fd_ != -1) close(fd_);
    fd_ = new_fd;
    errno = saved_errno;
  }

  int get() const { return fd_; }
  operator int() const { return fd_; }  // NOLINT(google-explicit-constructor)
  bool ok() const { return fd_ >= 0; }

  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

inline bool Pipe(unique_fd* read, unique_fd* write, int flags = O_CLOEXEC) {
  int fds[2];
  // On failure both outputs keep what they held.
  if (pipe2(fds, flags) != 0) return false;
  read->reset(fds[0]);
  write->reset(fds[1]);
  return true;
}

}  // namespace base
}  // namespace android
