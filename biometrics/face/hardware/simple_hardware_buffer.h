#pragma once

#include <android/hardware_buffer.h>
#include <cutils/native_handle.h>

#include <cstddef>
#include <functional>

namespace android {
namespace biometrics {
namespace face {

// A CPU-writable one-dimensional hardware buffer whose descriptor can be handed to the
// co-processor. Failures are logged and leave the buffer not valid, which consumers notice when
// they ask for the descriptor.
class SimpleHardwareBuffer {
 public:
  SimpleHardwareBuffer();
  // Allocates `size` bytes and, when `data` is not null, copies `size` bytes of it in; with a null
  // `data` the contents are undefined.
  SimpleHardwareBuffer(const void* data, size_t size);
  ~SimpleHardwareBuffer();

  SimpleHardwareBuffer(SimpleHardwareBuffer&& other) noexcept;
  SimpleHardwareBuffer& operator=(SimpleHardwareBuffer&& other) noexcept;
  SimpleHardwareBuffer(const SimpleHardwareBuffer&) = delete;
  SimpleHardwareBuffer& operator=(const SimpleHardwareBuffer&) = delete;

  // Copies `size` bytes (at most the allocated size) to the start of the buffer.
  bool SetData(const void* data, size_t size);
  // Locks the buffer for writing and calls `fill` with its start, so that up to the allocated
  // size can be written in place instead of being copied in. False, and the buffer no longer
  // valid, when it is not valid or cannot be locked (then `fill` is not called), or cannot be
  // unlocked.
  bool Fill(const std::function<void(void* address, size_t size)>& fill);

  bool valid() const { return valid_; }
  // The allocated byte size, 0 when not valid.
  size_t size() const;
  // Null when not valid.
  const native_handle_t* GetHandle() const;
  // The buffer's descriptor, -1 when not valid.
  int GetIonFd() const;

 private:
  // Locks the buffer for writing, lets `write` fill it, unlocks; a failure makes it invalid.
  bool WriteLocked(const std::function<void(void* address)>& write);

  void Reset();

  AHardwareBuffer* buffer_ = nullptr;
  bool valid_ = false;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
