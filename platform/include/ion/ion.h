#pragma once

// The ION allocator's device. Buffers are allocated with the ION allocation ioctl on the
// descriptor ion_open() returns; each buffer is a descriptor of its own.

#ifdef __cplusplus
extern "C" {
#endif

// A descriptor of the ION device, or a negative value on failure.
int ion_open(void);
// Closes the device descriptor; 0 or a negative value.
int ion_close(int fd);

#ifdef __cplusplus
}
#endif
