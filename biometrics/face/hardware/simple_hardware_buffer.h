#pragma once

#include <android/hardware_buffer.h>
#include <cutils/native_handle.h>

#include <cstddef>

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

  bool valid() const { return valid_; }
  // The allocated byte size, 0 when not valid.
  size_t size() const;
  // Null when not valid.
  const native_handle_t* GetHandle() const;
  // The buffer's descriptor, -1 when not valid.
  int GetIonFd() const;

 private:
  void Reset();

  AHardwareBuffer* buffer_ = nullptr;
  bool valid_ = false;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
