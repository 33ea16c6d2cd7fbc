#pragma once

#include <sys/types.h>

#include <string>

namespace android {
namespace base {

// With follow_symlinks false a symbolic link at `path` is refused (O_NOFOLLOW).
bool ReadFileToString(const std::string& path, std::string* content, bool follow_symlinks = false);
bool WriteStringToFile(const std::string& content, const std::string& path,
                       bool follow_symlinks = false);
bool WriteStringToFile(const std::string& content, const std::string& path, mode_t mode,
                       uid_t owner, gid_t group, bool follow_symlinks = false);

bool ReadFdToString(int fd, std::string* content);
// Writes all of `content`, across short writes and interruptions.
bool WriteStringToFd(const std::string& content, int fd);
bool ReadFully(int fd, void* data, size_t byte_count);
bool WriteFully(int fd, const void* data, size_t byte_count);

// Removes a file or symbolic link. A path that does not exist is no failure.
bool RemoveFileIfExists(const std::string& path, std::string* err = nullptr);

std::string Dirname(const std::string& path);
std::string Basename(const std::string& path);

}  // namespace base
}  // namespace android
