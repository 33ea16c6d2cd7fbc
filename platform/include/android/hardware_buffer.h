#pragma once

// Hardware buffers: memory that the CPU and devices share, handed between components through its
// native handle (see <vndk/hardware_buffer.h>). On the host every buffer is a sealed memfd, so the
// descriptor in its handle is real and a peer can read the bytes through it.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ARect;

typedef struct AHardwareBuffer AHardwareBuffer;

enum AHardwareBuffer_Format {
  // Plain bytes: width is the size in bytes, height and layers are 1.
  AHARDWAREBUFFER_FORMAT_BLOB = 0x21,
};

enum AHardwareBuffer_UsageFlags {
  AHARDWAREBUFFER_USAGE_CPU_READ_NEVER = 0x0,
  AHARDWAREBUFFER_USAGE_CPU_READ_RARELY = 0x2,
  AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN = 0x3,
  AHARDWAREBUFFER_USAGE_CPU_READ_MASK = 0xF,
  AHARDWAREBUFFER_USAGE_CPU_WRITE_NEVER = 0x0,
  AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY = 0x20,
  AHARDWAREBUFFER_USAGE_CPU_WRITE_OFTEN = 0x30,
  AHARDWAREBUFFER_USAGE_CPU_WRITE_MASK = 0xF0,
  // Content the CPU must never see; cannot be combined with CPU usage.
  AHARDWAREBUFFER_USAGE_PROTECTED_CONTENT = 0x4000,
};

typedef struct AHardwareBuffer_Desc {
  uint32_t width;
  uint32_t height;
  uint32_t layers;
  uint32_t format;  // an AHardwareBuffer_Format
  uint64_t usage;   // AHardwareBuffer_UsageFlags
  uint32_t stride;  // in pixels; ignored by AHardwareBuffer_allocate
  uint32_t rfu0;    // reserved, must be 0
  uint64_t rfu1;    // reserved, must be 0
} AHardwareBuffer_Desc;

// 0 and a new buffer in *outBuffer, or a negative errno value (and *outBuffer null).
int AHardwareBuffer_allocate(const AHardwareBuffer_Desc* desc, AHardwareBuffer** outBuffer);

// Frees the buffer and closes its descriptor; null is ignored.
void AHardwareBuffer_release(AHardwareBuffer* buffer);

void AHardwareBuffer_describe(const AHardwareBuffer* buffer, AHardwareBuffer_Desc* outDesc);

// Maps the buffer for the CPU usage given (a subset of the usage it was allocated with) and
// returns the address of its first byte. The host has no sync fences: `fence` must be -1. `rect`
// may be null (the whole buffer); the address is that of the buffer's start either way.
int AHardwareBuffer_lock(AHardwareBuffer* buffer, uint64_t usage, int32_t fence,
                         const struct ARect* rect, void** outVirtualAddress);

// Ends one lock. `fence`, when not null, receives -1: the CPU access has already finished.
int AHardwareBuffer_unlock(AHardwareBuffer* buffer, int32_t* fence);

#ifdef __cplusplus
}
#endif
