/*
 * Implements the AHardwareBuffer calls on plain shared memory: a buffer is a memfd of desc->width
 * bytes, mapped once at allocation and reachable by others through the descriptor in its native
 * handle. Lock and unlock move no data; they check the request and keep a count, and lock hands
 * out the mapping made by allocate. A process-wide registry behind its own mutex holds the count
 * of live buffers and, for tests, one pending failure per kind of call. An injected failure
 * returns before a buffer is created or a lock count changes.
 */
#include <android/hardware_buffer.h>
#include <host/hardware_buffer.h>
#include <vndk/hardware_buffer.h>

#include <android-base/logging.h>
#include <android-base/unique_fd.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>

struct AHardwareBuffer {
  AHardwareBuffer_Desc desc;
  size_t size;
  native_handle_t* handle;  // owns the memfd in data[0]
  void* address;            // the shared mapping of the whole memfd
  std::mutex mutex;
  int lock_count = 0;  // guarded by mutex
};

namespace {

constexpr uint64_t kCpuUsageMask =
    AHARDWAREBUFFER_USAGE_CPU_READ_MASK | AHARDWAREBUFFER_USAGE_CPU_WRITE_MASK;

struct PendingFailure {
  bool armed = false;
  int status = 0;
  int skip = 0;
};

// Process-wide state of the test surface.
struct Registry {
  std::mutex mutex;
  PendingFailure failures[3];
  size_t live = 0;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry();  // never destroyed: buffers may outlive main
  return *registry;
}

// The injected status when the pending failure of `call` is due now, else 0.
int TakeInjectedFailure(host::HardwareBufferCall call) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  PendingFailure& failure = registry.failures[static_cast<int>(call)];
  if (!failure.armed) return 0;
  // skip counts the calls to let through first: with skip 1 the next call lowers it to 0 and
  // passes, and the one after it fails.
  if (failure.skip > 0) {
    --failure.skip;
    return 0;
  }
  failure.armed = false;
  return failure.status;
}

bool IsValidDesc(const AHardwareBuffer_Desc& desc) {
  if (desc.format != AHARDWAREBUFFER_FORMAT_BLOB) return false;
  if (desc.width == 0 || desc.height != 1 || desc.layers != 1) return false;
  if (desc.rfu0 != 0 || desc.rfu1 != 0) return false;
  // Protected content is out of the CPU's reach by definition.
  if ((desc.usage & AHARDWAREBUFFER_USAGE_PROTECTED_CONTENT) != 0 && (desc.usage & kCpuUsageMask) != 0) {
    return false;
  }
  return true;
}

}  // namespace

namespace host {

void FailHardwareBufferCall(HardwareBufferCall call, int status, int skip) {
  CHECK_LT(status, 0);
  CHECK_GE(skip, 0);
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Replaces whatever was pending for this call, including its remaining skips; failures do not
  // queue up.
  registry.failures[static_cast<int>(call)] = PendingFailure{true, status, skip};
}

void ClearHardwareBufferFailures() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (PendingFailure& failure : registry.failures) failure = PendingFailure{};
}

size_t LiveHardwareBufferCount() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.live;
}

}  // namespace host

extern "C" {

int AHardwareBuffer_allocate(const AHardwareBuffer_Desc* desc, AHardwareBuffer** outBuffer) {
  if (outBuffer == nullptr) return -EINVAL;
  *outBuffer = nullptr;
  if (desc == nullptr) return -EINVAL;
  // Taken before the description is checked, so even an invalid description uses up a skip or the
  // failure itself; the null checks above do not.
  if (int injected = TakeInjectedFailure(host::HardwareBufferCall::kAllocate)) return injected;
  if (!IsValidDesc(*desc)) return -EINVAL;

  const size_t size = desc->width;
  android::base::unique_fd fd(memfd_create("AHardwareBuffer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.ok()) return -errno;
  // The size has to be set before the seals below, which forbid growing the file from its initial
  // 0 bytes.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return -errno;
  // Whoever receives the descriptor may read and write the bytes but not resize them.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return -errno;
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return -errno;

  native_handle_t* handle = native_handle_create(1, 0);
  auto* buffer = new (std::nothrow) AHardwareBuffer();
  // Either allocation may have failed alone, so both are undone here; the descriptor is still
  // owned by fd and closes on return.
  if (handle == nullptr || buffer == nullptr) {
    native_handle_delete(handle);
    delete buffer;
    munmap(address, size);
    return -ENOMEM;
  }
  // Ownership of the descriptor passes to the handle once no step can fail any more.
  handle->data[0] = fd.release();
  buffer->desc = *desc;
  // A blob is one row, so the stride equals the width whatever the caller passed.
  buffer->desc.stride = desc->width;
  buffer->size = size;
  buffer->handle = handle;
  buffer->address = address;
  {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    ++registry.live;
  }
  *outBuffer = buffer;
  return 0;
}

void AHardwareBuffer_release(AHardwareBuffer* buffer) {
  if (buffer == nullptr) return;
  munmap(buffer->address, buffer->size);
  native_handle_close(buffer->handle);
  native_handle_delete(buffer->handle);
  delete buffer;
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  CHECK_GT(registry.live, 0u);
  --registry.live;
}

void AHardwareBuffer_describe(const AHardwareBuffer* buffer, AHardwareBuffer_Desc* outDesc) {
  if (buffer == nullptr || outDesc == nullptr) return;
  *outDesc = buffer->desc;
}

int AHardwareBuffer_lock(AHardwareBuffer* buffer, uint64_t usage, int32_t fence,
                         const struct ARect* /*rect*/, void** outVirtualAddress) {
  if (buffer == nullptr || outVirtualAddress == nullptr) return -EINVAL;
  *outVirtualAddress = nullptr;
  if (fence != -1) return -EINVAL;
  // The usage must have CPU bits and nothing else: 0 fails the second test, a CPU bit joined by a
  // bit outside the mask fails the first.
  if ((usage & ~kCpuUsageMask) != 0 || (usage & kCpuUsageMask) == 0) return -EINVAL;
  const bool wants_read = (usage & AHARDWAREBUFFER_USAGE_CPU_READ_MASK) != 0;
  const bool wants_write = (usage & AHARDWAREBUFFER_USAGE_CPU_WRITE_MASK) != 0;
  // Compared by whole mask, not bit for bit: a buffer allocated for rare reads may be locked for
  // frequent ones, and the same holds for writes.
  if (wants_read && (buffer->desc.usage & AHARDWAREBUFFER_USAGE_CPU_READ_MASK) == 0) return -EINVAL;
  if (wants_write && (buffer->desc.usage & AHARDWAREBUFFER_USAGE_CPU_WRITE_MASK) == 0) return -EINVAL;
  if (int injected = TakeInjectedFailure(host::HardwareBufferCall::kLock)) return injected;
  std::lock_guard<std::mutex> lock(buffer->mutex);
  // Locks nest and do not exclude one another; the count is there so that unlock can refuse a call
  // without a matching lock.
  ++buffer->lock_count;
  *outVirtualAddress = buffer->address;
  return 0;
}

int AHardwareBuffer_unlock(AHardwareBuffer* buffer, int32_t* fence) {
  if (fence != nullptr) *fence = -1;
  if (buffer == nullptr) return -EINVAL;
  // An injected failure leaves lock_count as it was, so the caller still holds the lock and can
  // unlock again.
  if (int injected = TakeInjectedFailure(host::HardwareBufferCall::kUnlock)) return injected;
  std::lock_guard<std::mutex> lock(buffer->mutex);
  if (buffer->lock_count == 0) return -EINVAL;
  --buffer->lock_count;
  return 0;
}

const native_handle_t* AHardwareBuffer_getNativeHandle(const AHardwareBuffer* buffer) {
  return buffer == nullptr ? nullptr : buffer->handle;
}

}  // extern "C"
