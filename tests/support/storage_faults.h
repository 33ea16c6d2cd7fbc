#pragma once

// Storage faults for tests: a full disk or a read-only file system under one directory, without
// privileges or mounts. The test executable that links storage_faults.cpp stands in for the C
// library's file calls (open, fopen, write, writev, fwrite, mkdir, rename, unlink, ...) and
// forwards them unchanged unless a fault is armed for the directory a call touches. Calls reach
// it from the program's own code and from the shared libraries it uses (protobuf, libpng, the C++
// streams), so every way the product writes a file is caught.
//
// A full disk lets files be opened and created, then fails writes with ENOSPC once the bytes
// left are used up (the write that crosses the limit is short), and fails mkdir. A read-only
// file system fails, with EROFS, every open or fopen for writing, creation or truncation, every
// write to a file already open there, and mkdir, rename, unlink and rmdir; reading works.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace host {
namespace storage {

enum class StorageFault { kDiskFull, kReadOnly };

class ScopedStorageFault {
 public:
  // Arms `fault` for `directory` (which must exist) and everything below it until destroyed.
  // `bytes_left`: what still fits on a full disk.
  ScopedStorageFault(const std::string& directory, StorageFault fault, size_t bytes_left = 0);
  ~ScopedStorageFault();
  ScopedStorageFault(const ScopedStorageFault&) = delete;
  ScopedStorageFault& operator=(const ScopedStorageFault&) = delete;

  // The calls this fault made fail so far, as "<call> <path>", in order.
  std::vector<std::string> Failures() const;

  struct Rule;

 private:
  std::unique_ptr<Rule> rule_;
};

}  // namespace storage
}  // namespace host
