#pragma once

// Test control surface of the host hardware buffers.

#include <cstddef>

namespace host {

enum class HardwareBufferCall {
  kAllocate,
  kLock,
  kUnlock,
};

// Makes the call of this kind that follows `skip` further ones fail once with `status` (a
// negative errno value) without any effect. One failure is pending per kind; a new one replaces
// it.
void FailHardwareBufferCall(HardwareBufferCall call, int status, int skip = 0);

// Drops every pending failure.
void ClearHardwareBufferFailures();

// Buffers allocated and not yet released, in the whole process.
size_t LiveHardwareBufferCount();

}  // namespace host
