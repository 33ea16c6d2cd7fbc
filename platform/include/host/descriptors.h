#pragma once

// Counts this process's open descriptors, so that tests can check that nothing leaks: compare
// the count before and after the code under test.

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>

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

// Descriptors of this process open on the file at `path`.
inline size_t OpenDescriptorCountOn(const std::string& path) {
  struct stat target;
  if (stat(path.c_str(), &target) != 0) return 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    struct stat st;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (entry->d_name[0] == '.' || stat(link.c_str(), &st) != 0) continue;
    if (st.st_dev == target.st_dev && st.st_ino == target.st_ino) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace host
