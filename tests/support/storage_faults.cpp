// The stand-ins for the C library's file calls behind ScopedStorageFault. Each one forwards to
// the next definition (the C library, or a sanitizer's interceptor in front of it) unless an
// armed fault covers the path the call touches. Descriptors are mapped to their paths through
// /proc/self/fd only while a fault is armed, so unarmed calls cost one atomic load.

#include "tests/support/storage_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace host {
namespace storage {

// One rule per ScopedStorageFault, owned by its rule_. g_rules holds only raw pointers to these,
// so a rule has to be listed for a shorter time than it lives. The intercepted calls change
// bytes_left and failures on whatever thread they run, always with g_mutex held.
struct ScopedStorageFault::Rule {
  std::string directory;  // canonical
  StorageFault fault;
  // One budget for all files under the directory together. It only shrinks: deleting or truncating
  // a file gives nothing back. Read-only rules never look at it.
  size_t bytes_left;
  // One entry per refused call, the call's name and the path it touched, as in "mkdir /data/x". A
  // write that is only cut short adds no entry.
  std::vector<std::string> failures;
};

namespace {

// Guards the list and the contents of the rules in it. Paths are resolved before it is taken, so
// the slower symlink lookups do not hold up other threads.
std::mutex g_mutex;
std::vector<ScopedStorageFault::Rule*> g_rules;  // guarded by g_mutex
// The number of live faults, read without the lock as a quick way out. A caller that sees a count
// just before it drops to zero still looks in g_rules under the lock and finds nothing there.
std::atomic<int> g_armed{0};

// RTLD_NEXT searches the libraries after this one; a plain call by name from a wrapper would come
// back to the wrapper and recurse. Callers keep the result in a function-local static, so each
// name is looked up once.
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The character after the prefix must be a slash, so that "/tmp/a" covers "/tmp/a" and "/tmp/a/f"
// but not "/tmp/ab".
bool Covers(const std::string& directory, const std::string& path) {
  return path.size() >= directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         (path.size() == directory.size() || path[directory.size()] == '/');
}

std::string PathOfFd(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink does not terminate the string, so the length it returns sets the end. A pipe or
  // socket yields text such as "pipe:[7]", which starts with no absolute directory and so matches
  // no such rule.
  const ssize_t n = readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  return n <= 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// The canonical form of a path that may not exist yet: its directory resolved, its name kept.
std::string Resolve(int dirfd, const char* path) {
  // An empty result matches no rule, so the real call receives the bad path and reports its own
  // error.
  if (path == nullptr || *path == '\0') return std::string();
  std::string full = path;
  if (full[0] != '/') {
    std::string base;
    if (dirfd == AT_FDCWD) {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof(cwd)) != nullptr) base = cwd;
    } else {
      // Only a relative path needs dirfd; an absolute one skips this block, as the system calls
      // ignore dirfd then too.
      base = PathOfFd(dirfd);
    }
    full = base + "/" + full;
  }
  char resolved[PATH_MAX];
  // This succeeds only for a path that exists. What follows handles a name about to be created.
  if (realpath(full.c_str(), resolved) != nullptr) return resolved;
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  const size_t slash = full.rfind('/');
  // For "/new" the slash is at 0 and the substring would be empty, so the parent is given as "/".
  // The return below then adds no second slash, giving "/new" and not "//new".
  const std::string parent = slash == 0 ? "/" : full.substr(0, slash);
  // With the parent missing too, the absolute but unresolved path is still compared with the
  // rules.
  if (realpath(parent.c_str(), resolved) == nullptr) return full;
  return std::string(resolved) + (std::string(resolved) == "/" ? "" : "/") +
         full.substr(slash + 1);
}

// The armed rule that covers `path`, or null. Caller holds g_mutex.
ScopedStorageFault::Rule* RuleFor(const std::string& path) {
  if (path.empty()) return nullptr;
  // Newest first: where two faults cover the same path, the one armed last decides.
  for (auto it = g_rules.rbegin(); it != g_rules.rend(); ++it) {
    if (Covers((*it)->directory, path)) return *it;
  }
  return nullptr;
}

// lstat does not follow a final symlink, so a dangling link counts as an existing name.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A call that changes the names in a directory (mkdir, rename, unlink, rmdir): the error it
// fails with, or 0 to let it through.
int NameChangeError(const char* call, int dirfd, const char* path, bool fails_when_full) {
  if (g_armed.load(std::memory_order_acquire) == 0) return 0;
  const std::string resolved = Resolve(dirfd, path);
  std::lock_guard<std::mutex> lock(g_mutex);
  ScopedStorageFault::Rule* rule = RuleFor(resolved);
  if (rule == nullptr) return 0;
  // A read-only rule refuses every name change. On a full disk only callers passing
  // fails_when_full are refused, whatever is left in bytes_left, and only for a name not yet
  // taken: mkdir on an existing directory goes through and gets its usual EEXIST.
  int error = 0;
  if (rule->fault == StorageFault::kReadOnly) {
    error = EROFS;
  } else if (fails_when_full && !Exists(resolved)) {
    error = ENOSPC;  // a new directory needs a block
  }
  if (error != 0) rule->failures.push_back(std::string(call) + " " + resolved);
  return error;
}

// An open for writing, creating or truncating on a read-only file system: EROFS, else 0.
int OpenError(const char* call, int dirfd, const char* path, bool writes) {
  if (!writes || g_armed.load(std::memory_order_acquire) == 0) return 0;
  const std::string resolved = Resolve(dirfd, path);
  std::lock_guard<std::mutex> lock(g_mutex);
  ScopedStorageFault::Rule* rule = RuleFor(resolved);
  // A full disk does not stop an open, even one that creates a file; the shortage shows up at the
  // writes that follow.
  if (rule == nullptr || rule->fault != StorageFault::kReadOnly) return 0;
  rule->failures.push_back(std::string(call) + " " + resolved);
  return EROFS;
}

// O_RDONLY is zero and cannot be tested as a bit, hence the mask. A read-only open that creates or
// truncates still changes the disk and counts as writing.
bool OpensForWriting(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

// Catches "w", "a" and any mode with a plus, such as "r+"; "r" and "rb" pass.
bool FopensForWriting(const char* mode) {
  return mode != nullptr && strpbrk(mode, "wa+") != nullptr;
}

// How many of `count` bytes a write to `fd` may put down: `count` when no fault covers it,
// fewer on a full disk; 0 with `*error` set when the write fails.
size_t WriteAllowance(const char* call, int fd, size_t count, int* error) {
  *error = 0;
  // A negative descriptor goes on to the real call, which sets the error itself.
  if (g_armed.load(std::memory_order_acquire) == 0 || fd < 0) return count;
  const std::string path = PathOfFd(fd);
  std::lock_guard<std::mutex> lock(g_mutex);
  ScopedStorageFault::Rule* rule = RuleFor(path);
  if (rule == nullptr || count == 0) return count;
  if (rule->fault == StorageFault::kReadOnly) {
    *error = EROFS;
  } else if (rule->bytes_left == 0) {
    *error = ENOSPC;
  } else {
    // With 10 bytes left, a write of 16 is allowed 10 and returns short; the next write finds 0
    // left and fails with ENOSPC. The budget is charged here, before the real call runs.
    const size_t allowed = std::min(count, rule->bytes_left);
    rule->bytes_left -= allowed;
    return allowed;
  }
  rule->failures.push_back(std::string(call) + " " + path);
  return 0;
}

// Callers pass a mode only with these flags, and reading an argument that was not passed is
// undefined. O_TMPFILE consists of several bits, one shared with O_DIRECTORY, so all of them must
// match.
mode_t ModeArgument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(args, int))
             : 0;
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);

// `name` both labels the recorded failure and picks which real function is called.
int DoOpen(const char* name, const char* path, int flags, mode_t mode) {
  static const auto real_open = Next<OpenFn>("open");
  static const auto real_open64 = Next<OpenFn>("open64");
  if (const int error = OpenError(name, AT_FDCWD, path, OpensForWriting(flags))) {
    errno = error;
    return -1;
  }
  return (strcmp(name, "open64") == 0 ? real_open64 : real_open)(path, flags, mode);
}

int DoOpenat(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  static const auto real_openat = Next<OpenatFn>("openat");
  static const auto real_openat64 = Next<OpenatFn>("openat64");
  if (const int error = OpenError(name, dirfd, path, OpensForWriting(flags))) {
    errno = error;
    return -1;
  }
  return (strcmp(name, "openat64") == 0 ? real_openat64 : real_openat)(dirfd, path, flags, mode);
}

FILE* DoFopen(const char* name, const char* path, const char* mode) {
  using FopenFn = FILE* (*)(const char*, const char*);
  static const auto real_fopen = Next<FopenFn>("fopen");
  static const auto real_fopen64 = Next<FopenFn>("fopen64");
  if (const int error = OpenError(name, AT_FDCWD, path, FopensForWriting(mode))) {
    errno = error;
    return nullptr;
  }
  return (strcmp(name, "fopen64") == 0 ? real_fopen64 : real_fopen)(path, mode);
}

// `write_bytes` performs the real call with the allowed size, and its result is returned
// unchanged, so the caller sees a short count just as from the kernel.
template <typename WriteFn>
ssize_t DoWrite(const char* name, int fd, size_t count, WriteFn write_bytes) {
  int error = 0;
  const size_t allowed = WriteAllowance(name, fd, count, &error);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return write_bytes(allowed);
}

}  // namespace

ScopedStorageFault::ScopedStorageFault(const std::string& directory, StorageFault fault,
                                       size_t bytes_left)
    : rule_(new Rule{directory, fault, bytes_left, {}}) {
  char resolved[PATH_MAX];
  // Descriptors map to canonical paths, so a directory reached through a symlink would never match
  // by prefix unless resolved here. One that does not exist keeps the spelling given.
  if (realpath(directory.c_str(), resolved) != nullptr) rule_->directory = resolved;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_rules.push_back(rule_.get());
  g_armed.fetch_add(1, std::memory_order_release);
}

ScopedStorageFault::~ScopedStorageFault() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Removed by pointer, so overlapping faults may end in any order. The rule itself is freed after
  // this body, once no call can find it in the list.
  g_rules.erase(std::remove(g_rules.begin(), g_rules.end(), rule_.get()), g_rules.end());
  g_armed.fetch_sub(1, std::memory_order_release);
}

// Returns a copy, since other threads may be appending while the fault is armed.
std::vector<std::string> ScopedStorageFault::Failures() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return rule_->failures;
}

}  // namespace storage
}  // namespace host

namespace detail = host::storage;

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = detail::ModeArgument(flags, args);
  va_end(args);
  return detail::DoOpen("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = detail::ModeArgument(flags, args);
  va_end(args);
  return detail::DoOpen("open64", path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = detail::ModeArgument(flags, args);
  va_end(args);
  return detail::DoOpenat("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = detail::ModeArgument(flags, args);
  va_end(args);
  return detail::DoOpenat("openat64", dirfd, path, flags, mode);
}

// The fortified entry points (no mode: they are used only without O_CREAT).
int __open_2(const char* path, int flags) { return detail::DoOpen("open", path, flags, 0); }
int __open64_2(const char* path, int flags) { return detail::DoOpen("open64", path, flags, 0); }

// Equivalent to open with these flags, so a refusal is recorded under "open".
int creat(const char* path, mode_t mode) {
  return detail::DoOpen("open", path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int creat64(const char* path, mode_t mode) {
  return detail::DoOpen("open64", path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

FILE* fopen(const char* path, const char* mode) { return detail::DoFopen("fopen", path, mode); }

FILE* fopen64(const char* path, const char* mode) {
  return detail::DoFopen("fopen64", path, mode);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto real = detail::Next<ssize_t (*)(int, const void*, size_t)>("write");
  return detail::DoWrite("write", fd, count,
                         [&](size_t allowed) { return real(fd, buffer, allowed); });
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  static const auto real = detail::Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return detail::DoWrite("pwrite", fd, count,
                         [&](size_t allowed) { return real(fd, buffer, allowed, offset); });
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  static const auto real =
      detail::Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return detail::DoWrite("pwrite64", fd, count,
                         [&](size_t allowed) { return real(fd, buffer, allowed, offset); });
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  static const auto real = detail::Next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  size_t total = 0;
  for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
  return detail::DoWrite("writev", fd, total, [&](size_t allowed) -> ssize_t {
    // The untouched vector is passed on when nothing is cut, which includes an empty write.
    if (allowed == total) return real(fd, iov, iovcnt);
    // A short write: only the first `allowed` bytes go down.
    std::vector<struct iovec> part;
    for (int i = 0; i < iovcnt && allowed > 0; ++i) {
      // With buffers of 4 and 8 bytes and 6 allowed, the parts become 4 and 2, and any later
      // buffers are dropped.
      const size_t length = std::min(allowed, iov[i].iov_len);
      part.push_back({iov[i].iov_base, length});
      allowed -= length;
    }
    return real(fd, part.data(), static_cast<int>(part.size()));
  });
}

size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  static const auto real = detail::Next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
  // Keeps the division by `size` at the end away from zero.
  if (size == 0 || count == 0) return real(buffer, size, count, stream);
  int error = 0;
  // The budget is charged when data is handed to the stream, not when its buffer is flushed. A
  // stream with no descriptor gives -1 here and is let through.
  const size_t allowed = detail::WriteAllowance("fwrite", fileno(stream), size * count, &error);
  if (error != 0) {
    errno = error;
    return 0;
  }
  if (allowed == size * count) return real(buffer, size, count, stream);
  // Written as single bytes so that a partial item still goes down, then counted in whole items: 3
  // items of 4 bytes with 10 allowed write 10 bytes and return 2.
  return real(buffer, 1, allowed, stream) / size;
}

int mkdir(const char* path, mode_t mode) {
  static const auto real = detail::Next<int (*)(const char*, mode_t)>("mkdir");
  if (const int error = detail::NameChangeError("mkdir", AT_FDCWD, path, true)) {
    errno = error;
    return -1;
  }
  return real(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static const auto real = detail::Next<int (*)(int, const char*, mode_t)>("mkdirat");
  if (const int error = detail::NameChangeError("mkdirat", dirfd, path, true)) {
    errno = error;
    return -1;
  }
  return real(dirfd, path, mode);
}

int rename(const char* from, const char* to) {
  static const auto real = detail::Next<int (*)(const char*, const char*)>("rename");
  // Both ends are checked, as either may lie under a fault. A refused source skips the second
  // check, so one rename records one failure. A full disk does not stop it.
  int error = detail::NameChangeError("rename", AT_FDCWD, from, false);
  if (error == 0) error = detail::NameChangeError("rename", AT_FDCWD, to, false);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real(from, to);
}

int renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) {
  static const auto real = detail::Next<int (*)(int, const char*, int, const char*)>("renameat");
  // Each path is resolved against its own directory descriptor.
  int error = detail::NameChangeError("renameat", from_dirfd, from, false);
  if (error == 0) error = detail::NameChangeError("renameat", to_dirfd, to, false);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real(from_dirfd, from, to_dirfd, to);
}

int unlink(const char* path) {
  static const auto real = detail::Next<int (*)(const char*)>("unlink");
  // Deleting still works on a full disk; only a read-only rule refuses it.
  if (const int error = detail::NameChangeError("unlink", AT_FDCWD, path, false)) {
    errno = error;
    return -1;
  }
  return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  static const auto real = detail::Next<int (*)(int, const char*, int)>("unlinkat");
  // `flags` plays no part in the check, so removing a directory with AT_REMOVEDIR is treated like
  // removing a file.
  if (const int error = detail::NameChangeError("unlinkat", dirfd, path, false)) {
    errno = error;
    return -1;
  }
  return real(dirfd, path, flags);
}

int rmdir(const char* path) {
  static const auto real = detail::Next<int (*)(const char*)>("rmdir");
  if (const int error = detail::NameChangeError("rmdir", AT_FDCWD, path, false)) {
    errno = error;
    return -1;
  }
  return real(path);
}

}  // extern "C"
