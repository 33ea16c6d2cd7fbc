#pragma once

// Test control surface of the host log.

#include <android-base/logging.h>

#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace host {

struct LogRecord {
  std::string tag;
  android::base::LogSeverity severity;
  std::string text;
  pid_t thread_id;
};

// Collects every log line emitted while it lives, from any thread, whatever the minimum
// severity of the host log sink. Captures may nest; each sees every line.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<LogRecord> Records() const;
  // Lines whose text contains `needle` (and whose tag equals `tag` when it is not empty).
  size_t Count(const std::string& needle, const std::string& tag = "") const;
  bool Contains(const std::string& needle, const std::string& tag = "") const {
    return Count(needle, tag) > 0;
  }
  // The first record whose text contains `needle`; false when there is none.
  bool Find(const std::string& needle, LogRecord* out) const;
  void Clear();

  void Add(const LogRecord& record);

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace host
