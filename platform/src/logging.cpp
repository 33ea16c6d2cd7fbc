#include <android-base/logging.h>

#include <host/log_capture.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// The host log sink. Lines are kept away from a program's own standard output and standard
// error unless asked: FACE_HOST_LOG=stderr writes them to standard error, FACE_HOST_LOG=<path>
// appends them to that file, anything else (or unset) drops them. FACE_HOST_LOG_LEVEL sets the
// lowest severity written (verbose, debug, info, warning, error; default info). Fatal lines
// always reach standard error, since the process aborts right after.

namespace android {
namespace base {
namespace {

struct LogState {
  std::mutex mutex;
  std::string default_tag;
  LogSeverity min_severity = INFO;
  FILE* sink = nullptr;
  bool sink_is_stderr = false;
  std::vector<host::ScopedLogCapture*> captures;
};

// What ShouldLog reads without the lock: a line is formatted only when someone takes it.
std::atomic<int> g_capture_count{0};
// Lowest severity the sink writes; above FATAL when there is no sink.
std::atomic<int> g_sink_min_severity{FATAL + 1};

LogSeverity ParseSeverity(const char* text, LogSeverity fallback) {
  if (text == nullptr) return fallback;
  std::string s(text);
  if (s == "verbose" || s == "v") return VERBOSE;
  if (s == "debug" || s == "d") return DEBUG;
  if (s == "info" || s == "i") return INFO;
  if (s == "warning" || s == "w") return WARNING;
  if (s == "error" || s == "e") return ERROR;
  return fallback;
}

LogState& State() {
  static LogState* state = [] {
    auto* s = new LogState();  // never destroyed: logging may happen during exit
    const char* prog = program_invocation_short_name;
    s->default_tag = prog != nullptr ? prog : "host";
    s->min_severity = ParseSeverity(getenv("FACE_HOST_LOG_LEVEL"), INFO);
    const char* where = getenv("FACE_HOST_LOG");
    if (where != nullptr && strcmp(where, "stderr") == 0) {
      s->sink = stderr;
      s->sink_is_stderr = true;
    } else if (where != nullptr && where[0] == '/') {
      s->sink = fopen(where, "ae");
    }
    if (s->sink != nullptr) g_sink_min_severity.store(s->min_severity);
    return s;
  }();
  return *state;
}

char SeverityChar(LogSeverity severity) {
  static const char kChars[] = "VDIWEFF";
  return kChars[std::clamp<int>(severity, VERBOSE, FATAL)];
}

}  // namespace

void SetDefaultTag(const std::string& tag) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.default_tag = tag;
}

void SetMinimumLogSeverity(LogSeverity severity) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.min_severity = severity;
  if (s.sink != nullptr) g_sink_min_severity.store(severity);
}

LogSeverity GetMinimumLogSeverity() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.min_severity;
}

bool ShouldLog(LogSeverity severity, const char* /*tag*/) {
  // Captures see every severity; fatal lines always reach standard error.
  if (severity >= FATAL_WITHOUT_ABORT) return true;
  if (g_capture_count.load(std::memory_order_acquire) > 0) return true;
  const int saved_errno = errno;  // PLOG reads errno after this
  State();                        // reads the environment settings once
  errno = saved_errno;
  return severity >= g_sink_min_severity.load(std::memory_order_relaxed);
}

LogMessage::LogMessage(const char* file, unsigned int line, LogId /*id*/, LogSeverity severity,
                       const char* tag, int error)
    : file_(file), line_(line), severity_(severity), tag_(tag != nullptr ? tag : ""), error_(error) {}

LogMessage::~LogMessage() {
  std::string text = buffer_.str();
  if (error_ != -1) {
    text += ": ";
    text += strerror(error_);
  }
  LogState& s = State();
  host::LogRecord record;
  record.severity = severity_;
  record.text = text;
  record.thread_id = static_cast<pid_t>(syscall(SYS_gettid));
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    record.tag = tag_.empty() ? s.default_tag : tag_;
    for (host::ScopedLogCapture* capture : s.captures) capture->Add(record);
    bool to_sink = s.sink != nullptr && severity_ >= s.min_severity;
    if (to_sink) {
      fprintf(s.sink, "%c %s %d: %s\n", SeverityChar(severity_), record.tag.c_str(),
              record.thread_id, text.c_str());
      fflush(s.sink);
    }
    if (severity_ >= FATAL_WITHOUT_ABORT && !(to_sink && s.sink_is_stderr)) {
      const char* base = strrchr(file_, '/');
      fprintf(stderr, "%c %s %s:%u] %s\n", SeverityChar(severity_), record.tag.c_str(),
              base != nullptr ? base + 1 : file_, line_, text.c_str());
      fflush(stderr);
    }
  }
  if (severity_ == FATAL) abort();
}

}  // namespace base
}  // namespace android

namespace host {

ScopedLogCapture::ScopedLogCapture() {
  auto& s = android::base::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.captures.push_back(this);
  android::base::g_capture_count.fetch_add(1, std::memory_order_release);
}

ScopedLogCapture::~ScopedLogCapture() {
  auto& s = android::base::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), this), s.captures.end());
  android::base::g_capture_count.fetch_sub(1, std::memory_order_release);
}

void ScopedLogCapture::Add(const LogRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> ScopedLogCapture::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

size_t ScopedLogCapture::Count(const std::string& needle, const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::count_if(records_.begin(), records_.end(), [&](const LogRecord& r) {
    return r.text.find(needle) != std::string::npos && (tag.empty() || r.tag == tag);
  });
}

bool ScopedLogCapture::Find(const std::string& needle, LogRecord* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const LogRecord& r : records_) {
    if (r.text.find(needle) != std::string::npos) {
      if (out != nullptr) *out = r;
      return true;
    }
  }
  return false;
}

void ScopedLogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

}  // namespace host
