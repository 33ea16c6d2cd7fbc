#pragma once

// A temporary directory for tests and the device runner, removed with its contents afterwards,
// and the names in a directory.

#include <android-base/logging.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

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

// The names in a directory, "." and ".." left out, sorted; none when it cannot be read.
inline std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace host
