/*
 * Reads and writes whole files and fixed-size blocks over POSIX descriptors, removes files, and
 * splits paths at the last slash. The functions that read or write by path open a close-on-exec
 * descriptor and hand it to the descriptor functions, which loop over short reads and writes and
 * retry calls interrupted by a signal. Failure is a false return, and a file that could not be
 * written in full is unlinked.
 */
#include <android-base/file.h>
#include <android-base/unique_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace android {
namespace base {

bool ReadFdToString(int fd, std::string* content) {
  content->clear();
  struct stat sb;
  // Only a hint to save reallocations: /proc files, for one, report size 0, and the loop reads to
  // the end regardless.
  if (fstat(fd, &sb) != -1 && sb.st_size > 0) content->reserve(static_cast<size_t>(sb.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = TEMP_FAILURE_RETRY(read(fd, buf, sizeof(buf)));
    if (n < 0) return false;
    if (n == 0) return true;
    content->append(buf, static_cast<size_t>(n));
  }
}

bool ReadFileToString(const std::string& path, std::string* content, bool follow_symlinks) {
  // O_NOFOLLOW makes open fail only if the last path component is a link; links in parent
  // directories are still followed.
  int flags = O_RDONLY | O_CLOEXEC | (follow_symlinks ? 0 : O_NOFOLLOW);
  unique_fd fd(TEMP_FAILURE_RETRY(open(path.c_str(), flags)));
  if (fd == -1) return false;
  return ReadFdToString(fd, content);
}

bool WriteFully(int fd, const void* data, size_t byte_count) {
  const char* p = static_cast<const char*>(data);
  size_t remaining = byte_count;
  while (remaining > 0) {
    ssize_t n = TEMP_FAILURE_RETRY(write(fd, p, remaining));
    if (n == -1) return false;
    p += n;
    remaining -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteStringToFd(const std::string& content, int fd) {
  return WriteFully(fd, content.data(), content.size());
}

bool ReadFully(int fd, void* data, size_t byte_count) {
  char* p = static_cast<char*>(data);
  size_t remaining = byte_count;
  while (remaining > 0) {
    ssize_t n = TEMP_FAILURE_RETRY(read(fd, p, remaining));
    // End of file before byte_count bytes is a failure too, and then read has not set errno.
    if (n <= 0) return false;
    p += n;
    remaining -= static_cast<size_t>(n);
  }
  return true;
}

static bool CleanUpAfterFailedWrite(const std::string& path) {
  // unlink may overwrite errno, and the caller should see the error that made the write fail.
  int saved_errno = errno;
  unlink(path.c_str());
  errno = saved_errno;
  return false;
}

bool WriteStringToFile(const std::string& content, const std::string& path, bool follow_symlinks) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (follow_symlinks ? 0 : O_NOFOLLOW);
  unique_fd fd(TEMP_FAILURE_RETRY(open(path.c_str(), flags, 0666)));
  if (fd == -1) return false;
  return WriteStringToFd(content, fd) || CleanUpAfterFailedWrite(path);
}

bool WriteStringToFile(const std::string& content, const std::string& path, mode_t mode,
                       uid_t owner, gid_t group, bool follow_symlinks) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (follow_symlinks ? 0 : O_NOFOLLOW);
  unique_fd fd(TEMP_FAILURE_RETRY(open(path.c_str(), flags, mode)));
  if (fd == -1) return false;
  // open applies the umask and leaves an existing file's mode alone: 0666 under umask 022 gives
  // 0644. fchmod sets the exact mode.
  if (fchmod(fd, mode) == -1) return CleanUpAfterFailedWrite(path);
  if (fchown(fd, owner, group) == -1) return CleanUpAfterFailedWrite(path);
  return WriteStringToFd(content, fd) || CleanUpAfterFailedWrite(path);
}

bool RemoveFileIfExists(const std::string& path, std::string* err) {
  struct stat st;
  // lstat looks at a link itself, so a dangling link is still found and removed.
  if (lstat(path.c_str(), &st) == -1) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    if (err != nullptr) *err = strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    if (err != nullptr) *err = "is not a regular file or symbolic link";
    return false;
  }
  if (unlink(path.c_str()) == -1) {
    // The file vanished after lstat, which is the result wanted.
    if (errno == ENOENT) return true;
    if (err != nullptr) *err = strerror(errno);
    return false;
  }
  return true;
}

std::string Dirname(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For /etc the only slash is the root itself, which must stay.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Basename(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace base
}  // namespace android
