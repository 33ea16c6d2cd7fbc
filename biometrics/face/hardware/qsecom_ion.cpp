// Allocates page-rounded ION buffers and tracks each one in a record the caller owns. The zeroing
// and copying variants go through the plain allocation with the non-secure choice, because they
// write through the CPU mapping and a secure buffer gets none. Success leaves the device and the
// buffer descriptor open until the record is deallocated. An allocation overwrites the record it
// is given, so a record that still holds a buffer has to be freed before it is used again.
#define LOG_TAG "BiometricsFace@1.0-Autocal"

#include "biometrics/face/hardware/qsecom_ion.h"

#include <android-base/logging.h>
#include <ion/ion.h>

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace android {
namespace biometrics {
namespace face {

namespace {

constexpr unsigned long kIonIocNewAlloc = 0xc0184900;
constexpr unsigned long kIonIocFree = 0xc0044901;
constexpr uint64_t kIonPageSize = 4096;
constexpr uint32_t kSecureHeapMask = 0x400;
constexpr uint32_t kSystemHeapMask = 0x8000000;
constexpr uint32_t kSecureFlags = 0x80208000;

// The kernel reads and writes this record by its layout, so field order and widths must stay: 8 +
// 4 * 4 = 24 bytes without padding. The ioctl fills in `fd`.
struct IonNewAllocationData {
  uint64_t len;
  uint32_t heap_id_mask;
  uint32_t flags;
  uint32_t fd;
  uint32_t unused;
};
static_assert(sizeof(IonNewAllocationData) == 24, "ION allocation record");

struct IonHandleData {
  int handle;
};

}  // namespace

int qsecom_ion_alloc(ion_info* info, unsigned size, bool secure) {
  if (info == nullptr) return -1;
  *info = ion_info();
  if (size == 0) {
    LOG(ERROR) << "Requested allocation of size " << size;
    return -1;
  }
  int ion_fd = ion_open();
  if (ion_fd < 0) {
    LOG(ERROR) << "Cannot open ION device";
    fprintf(stderr, "Error: Cannot open /dev/ion\n");
    return -1;
  }
  IonNewAllocationData data = {};
  // Widening to 64 bits before the addition keeps sizes near the 32-bit limit from wrapping. A
  // size of 5000 gives 9095 / 4096 = 2 pages, so 8192 bytes.
  data.len = (static_cast<uint64_t>(size) + kIonPageSize - 1) / kIonPageSize * kIonPageSize;
  data.heap_id_mask = secure ? kSecureHeapMask : kSystemHeapMask;
  data.flags = secure ? kSecureFlags : 0;
  if (ioctl(ion_fd, kIonIocNewAlloc, &data) != 0) {
    LOG(ERROR) << "Couldn't do ioctl(ION_IOC_NEW_ALLOC): errno=" << errno;
    fprintf(stderr, "Error: Couldn't do ioctl(ION_IOC_NEW_ALLOC)\n");
    close(ion_fd);
    return -1;
  }
  const int data_fd = static_cast<int>(data.fd);
  unsigned char* buffer = nullptr;
  if (!secure) {
    void* mapping = mmap(nullptr, data.len, PROT_READ | PROT_WRITE, MAP_SHARED, data_fd, 0);
    if (mapping == MAP_FAILED) {
      LOG(ERROR) << "Error: mmap() failed";
      close(data_fd);
      close(ion_fd);
      return -1;
    }
    buffer = static_cast<unsigned char*>(mapping);
  }
  // Filled in only when nothing can fail any more, so the failure paths above close their local
  // descriptors and leave the record cleared.
  info->ion_fd = ion_fd;
  info->data_fd = data_fd;
  info->handle = data_fd;
  info->buffer = buffer;
  info->length = size;
  return 0;
}

int qsecom_ion_zalloc(ion_info* info, unsigned size) {
  int result = qsecom_ion_alloc(info, size, false);
  if (result == 0) memset(info->buffer, 0, info->length);
  return result;
}

int qsecom_ion_realloc(ion_info* info, void* data, size_t size) {
  if (info == nullptr) return -1;
  // The allocation takes an `unsigned`; without the limit the cast would shorten a larger size
  // while the copy still used the full one.
  if (data == nullptr || size > std::numeric_limits<unsigned>::max()) {
    *info = ion_info();
    LOG(ERROR) << "Requested allocation of size " << size;
    return -1;
  }
  int result = qsecom_ion_alloc(info, static_cast<unsigned>(size), false);
  if (result == 0) memcpy(info->buffer, data, size);
  return result;
}

int qsecom_ion_dealloc(ion_info* info) {
  if (info == nullptr) return -1;
  // The unrounded length is enough, as munmap works on whole pages: with 4096-byte pages, 5000
  // releases both pages of the mapping. A failure is logged but changes neither the result nor the
  // closing below.
  if (info->buffer != nullptr && munmap(info->buffer, info->length) != 0) {
    LOG(ERROR) << "Error: munmap failed";
  }
  if (info->data_fd >= 0) close(info->data_fd);
  int result = -1;
  if (info->ion_fd >= 0) {
    if (info->handle >= 0) {
      IonHandleData handle_data = {info->handle};
      (void)ioctl(info->ion_fd, kIonIocFree, &handle_data);
    }
    result = close(info->ion_fd);
  }
  *info = ion_info();
  return result;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
