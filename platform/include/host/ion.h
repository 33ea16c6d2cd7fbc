#pragma once

// Test control surface of the host ION device.
//
// The host ION device is a memfd named "host-ion-device"; the ioctl calls of this process on such
// a descriptor are served here (every other ioctl goes to the kernel). The allocation request
// (0xc0184900) accepts the system heap (0x8000000, no flags) and the secure heap (0x400, only
// with the secure flag 0x80000000) and answers a new memfd of the requested length: named
// "ion-system" or "ion-secure". Buffers are freed by closing their descriptor; the old free
// request (0xc0044901) is not part of this allocator and fails with ENOTTY, as on the device.

namespace host {
namespace ion {

enum class Fault {
  kOpenFails,        // ion_open answers -1 with ENODEV
  kAllocFails,       // the allocation request fails with ENOMEM
  kUnmappableBuffer  // the allocation answers a read-only descriptor: a shared writable map fails
};

// The next `count` calls that the fault concerns fail; faults of one kind add up.
void FailNext(Fault fault, int count = 1);
void ClearFaults();

// Whether `fd` is an ION buffer of this allocator, and one of the secure heap.
bool IsIonBuffer(int fd);
bool IsSecureBuffer(int fd);

}  // namespace ion
}  // namespace host
