#pragma once

// Counts this process's open descriptors, so that tests can check that nothing leaks: compare
// the count before and after the code under test.

#include <dirent.h>

#include <cstddef>

namespace host {

inline size_t OpenDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  size_t count = 0;
  // Includes the descriptor of `dir` itself, the same in every count.
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace host
