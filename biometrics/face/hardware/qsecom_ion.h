#pragma once

#include <cstddef>
#include <cstdint>

namespace android {
namespace biometrics {
namespace face {

// One ION buffer shared with a trusted application. A descriptor of -1 means none.
struct ion_info {
  int ion_fd = -1;                  // the ION device
  int data_fd = -1;                 // the buffer, as handed to the secure world
  int handle = -1;                  // what the free request names (the buffer's descriptor)
  unsigned char* buffer = nullptr;  // the CPU mapping; null for a secure buffer
  uint32_t length = 0;              // the size asked for, not the allocated multiple of 4096
};

// A buffer of `size` bytes from the secure heap (not mapped) or the system heap (mapped
// read/write). 0 on success; -1 on failure, with the record cleared and nothing left open.
int qsecom_ion_alloc(ion_info* info, unsigned size, bool secure);
// A system-heap buffer filled with zero bytes.
int qsecom_ion_zalloc(ion_info* info, unsigned size);
// A fresh system-heap buffer holding a copy of the `size` bytes at `data`.
int qsecom_ion_realloc(ion_info* info, void* data, size_t size);
// Frees what an allocation made and clears the record; answers the result of closing the ION
// device (-1 when the record holds none).
int qsecom_ion_dealloc(ion_info* info);

}  // namespace face
}  // namespace biometrics
}  // namespace android
