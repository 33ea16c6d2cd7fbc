#pragma once

#include "pelorin_debug.pb.h"

#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "biometrics/face/debug/debug.h"

namespace android {
namespace biometrics {
namespace face {

// Receives each attempt's debug entry with the attempt's record, on the operation's thread.
class DebugSink {
 public:
  virtual ~DebugSink() = default;
  // `debug` is not null.
  virtual void Log(const PelorinDebugEntry& entry, Debug* debug) = 0;
};

// The sink of the service until a user is active.
class NoopDebugSink : public DebugSink {
 public:
  void Log(const PelorinDebugEntry& /*entry*/, Debug* /*debug*/) override {}
};

class DebugSinkFactory {
 public:
  virtual ~DebugSinkFactory() = default;
  virtual std::unique_ptr<DebugSink> Create(const std::string& path) = 0;
};

// Writes, while "vendor.pelorin.debug" is on, every attempt into a directory of its own made
// under the base path on first use ("pelorin_debug_<local time>"): "<n>.log" (the timing report
// and the debug data as protobuf text) and the four images as PNG files turned by a quarter
// turn, with n counting from 10000. Used from one thread only, so it has no lock.
class DirectoryDebugSink : public DebugSink {
 public:
  // The wall clock whose local time names the directory; time() when not given.
  using Clock = std::function<time_t()>;

  // A new sink for `path`; nothing is touched on disk until the first Log.
  static std::unique_ptr<DebugSink> Create(const std::string& path);
  static std::unique_ptr<DebugSink> Create(const std::string& path, Clock clock);

  void Log(const PelorinDebugEntry& entry, Debug* debug) override;

 private:
  DirectoryDebugSink(const std::string& path, Clock clock);

  bool Init();
  bool LogSensitiveData(const PelorinDebugEntry& entry);
  bool WriteLog(const std::string& text);
  bool WriteImage(const InputImage& image, const char* suffix);

  const std::string base_path_;
  std::string directory_;
  bool initialized_ = false;
  int32_t next_index_ = 10000;
  bool missing_images_warned_ = false;
  const Clock clock_;
};

class DirectoryDebugSinkFactory : public DebugSinkFactory {
 public:
  explicit DirectoryDebugSinkFactory(DirectoryDebugSink::Clock clock = nullptr)
      : clock_(std::move(clock)) {}
  std::unique_ptr<DebugSink> Create(const std::string& path) override {
    return DirectoryDebugSink::Create(path, clock_);
  }

 private:
  const DirectoryDebugSink::Clock clock_;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
