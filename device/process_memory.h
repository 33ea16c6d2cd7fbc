#pragma once

// The resident memory of this process, for the long runs that must keep it flat.

#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace host {
namespace device {

// A "<field>: <n> kB" line of /proc/self/status in KiB; 0 when it cannot be read.
inline size_t ProcessStatusKiB(const char* field) {
  FILE* status = fopen("/proc/self/status", "re");
  if (status == nullptr) return 0;
  char line[256];
  size_t kib = 0;
  const size_t length = strlen(field);
  while (fgets(line, sizeof(line), status) != nullptr) {
    if (strncmp(line, field, length) == 0 && line[length] == ':') {
      unsigned long long value = 0;
      if (sscanf(line + length + 1, "%llu", &value) == 1) kib = static_cast<size_t>(value);
      break;
    }
  }
  fclose(status);
  return kib;
}

// Resident now, and the peak so far.
inline size_t ResidentKiB() { return ProcessStatusKiB("VmRSS"); }
inline size_t PeakResidentKiB() { return ProcessStatusKiB("VmHWM"); }

// What the process's heap holds in use, in KiB. Resident memory also keeps what the allocator's
// arenas took once and did not give back (every thread may get an arena of its own); this is
// the figure a leak moves.
inline size_t HeapInUseKiB() {
  const struct mallinfo2 info = mallinfo2();
  return (info.uordblks + info.hblkhd) / 1024;
}

}  // namespace device
}  // namespace host
