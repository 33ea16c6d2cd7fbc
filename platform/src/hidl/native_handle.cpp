/*
 * Allocates, closes, clones and frees handles kept as one malloc block: a header, then the
 * descriptors, then the integers. Closing the descriptors and freeing the memory are separate
 * steps, and closing must come first. Cloning builds on create and uses both steps to undo a
 * partial copy.
 */
#include <cutils/native_handle.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

// The version holds the struct's size and serves as a validity mark. Checking the counts as well
// bounds the loops over data.
bool IsValid(const native_handle_t* h) {
  return h != nullptr && h->version == static_cast<int>(sizeof(native_handle_t)) && h->numFds >= 0 &&
         h->numFds <= NATIVE_HANDLE_MAX_FDS && h->numInts >= 0 && h->numInts <= NATIVE_HANDLE_MAX_INTS;
}

}  // namespace

extern "C" {

native_handle_t* native_handle_create(int numFds, int numInts) {
  if (numFds < 0 || numFds > NATIVE_HANDLE_MAX_FDS || numInts < 0 || numInts > NATIVE_HANDLE_MAX_INTS) {
    errno = EINVAL;
    return nullptr;
  }
  // For two descriptors and three integers this is the header plus five ints.
  size_t bytes = sizeof(native_handle_t) + sizeof(int) * (static_cast<size_t>(numFds) + numInts);
  auto* h = static_cast<native_handle_t*>(malloc(bytes));
  if (h == nullptr) return nullptr;
  h->version = sizeof(native_handle_t);
  h->numFds = numFds;
  h->numInts = numInts;
  // Unfilled descriptor slots must never name a real descriptor (0 is standard input).
  for (int i = 0; i < numFds; ++i) h->data[i] = -1;
  for (int i = 0; i < numInts; ++i) h->data[numFds + i] = 0;
  return h;
}

int native_handle_close(const native_handle_t* h) {
  if (!IsValid(h)) return -EINVAL;
  int result = 0;
  for (int i = 0; i < h->numFds; ++i) {
    if (h->data[i] < 0) continue;
    // Keeps the first error but goes on closing, so one failure does not leak the remaining
    // descriptors.
    if (close(h->data[i]) != 0 && result == 0) result = -errno;
  }
  return result;
}

int native_handle_delete(native_handle_t* h) {
  if (h == nullptr) return 0;
  if (!IsValid(h)) return -EINVAL;
  free(h);
  return 0;
}

native_handle_t* native_handle_clone(const native_handle_t* handle) {
  if (!IsValid(handle)) {
    errno = EINVAL;
    return nullptr;
  }
  native_handle_t* clone = native_handle_create(handle->numFds, handle->numInts);
  if (clone == nullptr) return nullptr;
  for (int i = 0; i < handle->numFds; ++i) {
    if (handle->data[i] < 0) continue;
    clone->data[i] = fcntl(handle->data[i], F_DUPFD_CLOEXEC, 0);
    if (clone->data[i] < 0) {
      // The cleanup calls may change errno, and the caller needs the reason the duplication
      // failed. Slots not yet filled are still -1 from create, so the cleanup closes only the
      // duplicates made so far.
      int saved_errno = errno;
      clone->data[i] = -1;
      native_handle_close(clone);
      native_handle_delete(clone);
      errno = saved_errno;
      return nullptr;
    }
  }
  for (int i = 0; i < handle->numInts; ++i) {
    clone->data[handle->numFds + i] = handle->data[handle->numFds + i];
  }
  return clone;
}

}  // extern "C"
