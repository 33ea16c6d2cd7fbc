// The host ION device: memfd-backed buffers handed out through the allocation ioctl.
//
// The product code issues ioctl() on the device descriptor itself, as on the device. The host
// answers those calls here: this translation unit defines ioctl(), which the linker prefers to the
// C library's for the code of the program; requests on any descriptor other than the ION device
// go straight to the kernel.

#include <ion/ion.h>

#include <host/ion.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr char kDeviceName[] = "host-ion-device";
constexpr char kSystemName[] = "ion-system";
constexpr char kSecureName[] = "ion-secure";

constexpr unsigned long kIonNewAlloc = 0xc0184900;
constexpr unsigned long kIonFree = 0xc0044901;
constexpr uint32_t kSystemHeap = 0x8000000;
constexpr uint32_t kSecureHeap = 0x400;
constexpr uint32_t kSecureFlag = 0x80000000;

struct IonAllocationData {
  uint64_t len;
  uint32_t heap_id_mask;
  uint32_t flags;
  uint32_t fd;
  uint32_t unused;
};
static_assert(sizeof(IonAllocationData) == 24, "ION allocation record");

struct Faults {
  std::mutex mutex;
  int pending[3] = {0, 0, 0};
};

Faults& GetFaults() {
  static Faults* faults = new Faults();
  return *faults;
}

bool TakeFault(host::ion::Fault fault) {
  Faults& faults = GetFaults();
  std::lock_guard<std::mutex> lock(faults.mutex);
  int& pending = faults.pending[static_cast<int>(fault)];
  if (pending == 0) return false;
  --pending;
  return true;
}

// The memfd name behind `fd`, or "" when it is not a memfd.
std::string MemfdName(int fd) {
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char target[256];
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return "";
  target[n] = '\0';
  static constexpr char kPrefix[] = "/memfd:";
  static constexpr char kSuffix[] = " (deleted)";
  std::string name(target);
  if (name.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) return "";
  name.erase(0, sizeof(kPrefix) - 1);
  const size_t suffix = sizeof(kSuffix) - 1;
  if (name.size() >= suffix && name.compare(name.size() - suffix, suffix, kSuffix) == 0) {
    name.erase(name.size() - suffix);
  }
  return name;
}

bool IsIonDevice(int fd) { return fd >= 0 && MemfdName(fd) == kDeviceName; }

int Fail(int error) {
  errno = error;
  return -1;
}

int Allocate(IonAllocationData* data) {
  if (data == nullptr) return Fail(EFAULT);
  if (data->len == 0) return Fail(EINVAL);
  bool secure;
  if (data->heap_id_mask == kSystemHeap) {
    if (data->flags != 0) return Fail(EINVAL);
    secure = false;
  } else if (data->heap_id_mask == kSecureHeap) {
    if ((data->flags & kSecureFlag) == 0) return Fail(EINVAL);
    secure = true;
  } else {
    return Fail(ENODEV);
  }
  if (TakeFault(host::ion::Fault::kAllocFails)) return Fail(ENOMEM);
  int fd = memfd_create(secure ? kSecureName : kSystemName, MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(data->len)) != 0) {
    int error = errno;
    close(fd);
    return Fail(error);
  }
  if (TakeFault(host::ion::Fault::kUnmappableBuffer)) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    int read_only = open(link, O_RDONLY | O_CLOEXEC);
    close(fd);
    if (read_only < 0) return -1;
    fd = read_only;
  }
  data->fd = static_cast<uint32_t>(fd);
  return 0;
}

}  // namespace

extern "C" int ion_open(void) {
  if (TakeFault(host::ion::Fault::kOpenFails)) return Fail(ENODEV);
  return memfd_create(kDeviceName, MFD_CLOEXEC);
}

extern "C" int ion_close(int fd) { return close(fd); }

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (!IsIonDevice(fd)) return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
  if (request == kIonNewAlloc) return Allocate(static_cast<IonAllocationData*>(arg));
  // kIonFree belongs to the allocator's handle-based generation; this one frees on close.
  (void)kIonFree;
  return Fail(ENOTTY);
}

namespace host {
namespace ion {

void FailNext(Fault fault, int count) {
  Faults& faults = GetFaults();
  std::lock_guard<std::mutex> lock(faults.mutex);
  faults.pending[static_cast<int>(fault)] += count;
}

void ClearFaults() {
  Faults& faults = GetFaults();
  std::lock_guard<std::mutex> lock(faults.mutex);
  for (int& pending : faults.pending) pending = 0;
}

bool IsIonBuffer(int fd) {
  if (fd < 0) return false;
  std::string name = MemfdName(fd);
  return name == kSystemName || name == kSecureName;
}

bool IsSecureBuffer(int fd) { return fd >= 0 && MemfdName(fd) == kSecureName; }

}  // namespace ion
}  // namespace host
