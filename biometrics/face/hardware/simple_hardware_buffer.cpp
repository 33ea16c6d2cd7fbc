// Owns one hardware buffer and writes to it in a lock, write, unlock sequence. Ownership and
// validity are tracked apart: `buffer_` is what has to be released, while `valid_` decides whether
// size, handle and descriptor are given out. After a failed lock or unlock the buffer is therefore
// still held, though not valid, until destruction or a move assignment releases it. A later
// successful write does not make it valid again.
#define LOG_TAG "SimpleHardwareBuffer@1.0"

#include "biometrics/face/hardware/simple_hardware_buffer.h"

#include <android-base/logging.h>
#include <vndk/hardware_buffer.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace android {
namespace biometrics {
namespace face {

SimpleHardwareBuffer::SimpleHardwareBuffer() = default;

SimpleHardwareBuffer::SimpleHardwareBuffer(const void* data, size_t size) : valid_(true) {
  // A size beyond 32 bits skips the allocation and leaves through the same failure branch with
  // this code, logged as -22.
  int status = -EINVAL;
  // The description holds the byte size in 32 bits; a larger size must not wrap into a smaller
  // buffer that the copy would then overrun.
  if (size <= std::numeric_limits<uint32_t>::max()) {
    AHardwareBuffer_Desc desc = {};
    // A BLOB buffer is a single row whose width is its byte count, which is why the width can be
    // read back later as the size.
    desc.width = static_cast<uint32_t>(size);
    desc.height = 1;
    desc.layers = 1;
    desc.format = AHARDWAREBUFFER_FORMAT_BLOB;
    desc.usage = AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY;
    desc.stride = 0;
    desc.rfu0 = 0;
    desc.rfu1 = 0;
    status = AHardwareBuffer_allocate(&desc, &buffer_);
  }
  if (status != 0) {
    LOG(ERROR) << "Unable to allocate SimpleHardwareBuffer buffer. Code: " << status;
    buffer_ = nullptr;
    valid_ = false;
    return;
  }
  if (data != nullptr) valid_ = SetData(data, size) && valid_;
}

SimpleHardwareBuffer::~SimpleHardwareBuffer() { Reset(); }

// The source is left without a buffer, so its destructor releases nothing and the buffer keeps a
// single owner.
SimpleHardwareBuffer::SimpleHardwareBuffer(SimpleHardwareBuffer&& other) noexcept
    : buffer_(std::exchange(other.buffer_, nullptr)), valid_(std::exchange(other.valid_, false)) {}

SimpleHardwareBuffer& SimpleHardwareBuffer::operator=(SimpleHardwareBuffer&& other) noexcept {
  // Without this check, assigning an object to itself would release the very buffer it is about to
  // keep.
  if (this != &other) {
    Reset();
    buffer_ = std::exchange(other.buffer_, nullptr);
    valid_ = std::exchange(other.valid_, false);
  }
  return *this;
}

bool SimpleHardwareBuffer::SetData(const void* data, size_t size) {
  CHECK(data != nullptr || size == 0);
  if (buffer_ != nullptr) {
    AHardwareBuffer_Desc desc = {};
    AHardwareBuffer_describe(buffer_, &desc);
    // Too large a copy aborts the process instead of being cut short: 65 bytes into a 64-byte
    // buffer stops here.
    CHECK_LE(size, desc.width);
  }
  return WriteLocked([data, size](void* address) {
    if (size > 0) memcpy(address, data, size);
  });
}

bool SimpleHardwareBuffer::Fill(const std::function<void(void* address, size_t size)>& fill) {
  if (!valid_ || buffer_ == nullptr) return false;
  const size_t capacity = size();
  return WriteLocked([&fill, capacity](void* address) { fill(address, capacity); });
}

bool SimpleHardwareBuffer::WriteLocked(const std::function<void(void* address)>& write) {
  void* address = nullptr;
  // -1 means there is no fence to wait for, and the null rectangle locks the whole buffer.
  int status = AHardwareBuffer_lock(buffer_, AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY, -1, nullptr,
                                    &address);
  if (status != 0) {
    LOG(ERROR) << "Unable to lock SimpleHardwareBuffer buffer. Code: " << status;
    valid_ = false;
    return false;
  }
  write(address);
  // With a null fence argument the unlock waits until the write is complete, so the descriptor can
  // be used as soon as this returns.
  status = AHardwareBuffer_unlock(buffer_, nullptr);
  if (status != 0) {
    LOG(ERROR) << "Unable to unlock SimpleHardwareBuffer buffer. Code: " << status;
    valid_ = false;
    return false;
  }
  return true;
}

size_t SimpleHardwareBuffer::size() const {
  if (!valid_ || buffer_ == nullptr) return 0;
  AHardwareBuffer_Desc desc = {};
  AHardwareBuffer_describe(buffer_, &desc);
  return desc.width;
}

const native_handle_t* SimpleHardwareBuffer::GetHandle() const {
  if (!valid_) return nullptr;
  return AHardwareBuffer_getNativeHandle(buffer_);
}

int SimpleHardwareBuffer::GetIonFd() const {
  const native_handle_t* handle = GetHandle();
  // Descriptors come first in a native handle, so `data[0]` is one only when `numFds` is at least
  // 1. It still belongs to the buffer; callers must not close it.
  if (handle == nullptr || handle->numFds < 1) return -1;
  return handle->data[0];
}

void SimpleHardwareBuffer::Reset() {
  if (buffer_ != nullptr) AHardwareBuffer_release(buffer_);
  buffer_ = nullptr;
  valid_ = false;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
