#pragma once

// Vendor access to a hardware buffer's native handle.

#include <android/hardware_buffer.h>
#include <cutils/native_handle.h>

#ifdef __cplusplus
extern "C" {
#endif

// The buffer's handle: one descriptor of its memory in data[0] and no integers. It stays owned by
// the buffer and lives until the buffer is released; null for a null buffer.
const native_handle_t* AHardwareBuffer_getNativeHandle(const AHardwareBuffer* buffer);

#ifdef __cplusplus
}
#endif
