#pragma once

// A native handle: a small block of file descriptors followed by plain integers, the way the
// platform passes buffers and dump descriptors between components.

#ifdef __cplusplus
extern "C" {
#endif

#define NATIVE_HANDLE_MAX_FDS 1024
#define NATIVE_HANDLE_MAX_INTS 1024

typedef struct native_handle {
  int version;  // sizeof(native_handle_t)
  int numFds;
  int numInts;
  int data[0];  // numFds descriptors, then numInts integers
} native_handle_t;

// A new handle with room for the given counts, or NULL when a count is negative or too large or
// memory runs out. Its descriptor slots hold -1 and its integers 0 until the caller fills them.
native_handle_t* native_handle_create(int numFds, int numInts);

// Closes every non-negative descriptor of the handle; the handle itself stays allocated.
// 0 on success, -EINVAL for a null or damaged handle, else the first close error (negative).
int native_handle_close(const native_handle_t* h);

// Frees a handle made by native_handle_create or native_handle_clone (descriptors are not
// closed). 0 on success (NULL included), -EINVAL for a damaged handle.
int native_handle_delete(native_handle_t* h);

// A new handle with duplicates of every descriptor and a copy of the integers, or NULL (nothing
// left open) when the source is null or damaged or a descriptor cannot be duplicated.
native_handle_t* native_handle_clone(const native_handle_t* handle);

#ifdef __cplusplus
}
#endif
