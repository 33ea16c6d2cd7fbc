#pragma once

// A temporary directory for tests and the device runner, removed with its contents afterwards.

#include <android-base/logging.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace host {

class TemporaryDirectory {
 public:
  // `prefix` names the directory (under $TMPDIR or /tmp) so that leftovers can be traced.
  explicit TemporaryDirectory(const std::string& prefix = "face") {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" +
                          prefix + ".XXXXXX";
    CHECK(mkdtemp(pattern.data()) != nullptr) << "cannot make a temporary directory " << pattern;
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace host
