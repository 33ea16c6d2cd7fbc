/*
 * Reads the stress run's settings over the defaults already in the config, logs service callbacks
 * under a mutex, and watches for calls that hang. Callbacks enter the log through Record, which
 * wakes WaitUntil. Events carry absolute numbers, so a mark taken from End() before a call still
 * selects what followed it after older events are dropped. The watchdog has its own thread, which
 * shares the armed step, its deadline and the recent trail with the callers of Arm, Disarm and
 * Note.
 */
#include "tests/stress/stress_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace host {
namespace stress {

namespace {

using android::hardware::Return;
using android::hardware::Void;

// Unset leaves `*value` as it is; anything but a number is an error.
bool ReadNumber(const char* name, double* value, std::string* error) {
  const char* text = getenv(name);
  if (text == nullptr || text[0] == '\0') return true;
  char* end = nullptr;
  errno = 0;
  const double parsed = strtod(text, &end);
  // strtod stops at the first character it cannot use, so "30s" leaves `end` on the 's' and is
  // refused. errno, cleared above, reports a value out of range.
  if (errno != 0 || end == text || *end != '\0' || parsed < 0) {
    *error = std::string(name) + " is not a number: \"" + text + "\"";
    return false;
  }
  *value = parsed;
  return true;
}

bool ReadWhole(const char* name, uint64_t* value, std::string* error) {
  const char* text = getenv(name);
  if (text == nullptr || text[0] == '\0') return true;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = strtoull(text, &end, 10);
  // strtoull accepts a minus sign and wraps, turning "-1" into the largest 64-bit value, so the
  // sign is tested in the text.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
    *error = std::string(name) + " is not a whole number: \"" + text + "\"";
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace

bool StressConfig::FromEnvironment(StressConfig* config, std::string* error) {
  // Stops at the first bad variable, so `error` names that one; settings read before it are
  // already stored in `config`.
  if (!ReadWhole("FACE_STRESS_SEED", &config->first_seed, error) ||
      !ReadWhole("FACE_STRESS_SEEDS", &config->seeds, error) ||
      !ReadNumber("FACE_STRESS_SECONDS", &config->seconds, error) ||
      !ReadWhole("FACE_STRESS_CALLS", &config->calls_per_seed, error)) {
    return false;
  }
  // A replayed seed runs alone unless a count is asked for too.
  if (getenv("FACE_STRESS_SEED") != nullptr && getenv("FACE_STRESS_SEEDS") == nullptr) {
    config->seeds = 1;
  }
  if (config->seeds == 0) {
    *error = "FACE_STRESS_SEEDS must be at least 1";
    return false;
  }
  return true;
}

Return<void> EventLog::Record(Event event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // onLockoutChanged carries no device id.
    if (event.kind != Kind::kLockoutChanged && event.device_id != 42) ++foreign_device_ids_;
    events_.push_back(std::move(event));
  }
  arrived_.notify_all();
  return Void();
}

// Dropping leaves this number unchanged: with 3 events dropped and 5 kept it is 8.
size_t EventLog::End() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_ + events_.size();
}

std::vector<EventLog::Event> EventLog::Since(size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Event> events;
  // Turns an event number into an index: with first_ at 3, `from` 5 starts at index 2, and `from`
  // 1 starts at 0 because its event is gone.
  for (size_t i = from < first_ ? 0 : from - first_; i < events_.size(); ++i) {
    events.push_back(events_[i]);
  }
  return events;
}

// `done` runs with mutex_ held, so it must not call back into this log. The deadline is fixed
// once, so unrelated events do not prolong the wait.
bool EventLog::WaitUntil(size_t from, const std::function<bool(const std::vector<Event>&)>& done,
                         std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    std::vector<Event> events;
    for (size_t i = from < first_ ? 0 : from - first_; i < events_.size(); ++i) {
      events.push_back(events_[i]);
    }
    if (done(events)) return true;
    if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // An event may arrive just as the wait expires, so the condition gets one last look.
      events.clear();
      for (size_t i = from < first_ ? 0 : from - first_; i < events_.size(); ++i) {
        events.push_back(events_[i]);
      }
      return done(events);
    }
  }
}

void EventLog::DropBefore(size_t mark) {
  std::lock_guard<std::mutex> lock(mutex_);
  // first_ moves only with a removed event, so a mark beyond the end empties the log and numbering
  // continues from End().
  while (first_ < mark && !events_.empty()) {
    events_.pop_front();
    ++first_;
  }
}

size_t EventLog::ForeignDeviceIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return foreign_device_ids_;
}

bool IsTerminal(const FaceCallbackRecorder::Event& event) {
  using Kind = FaceCallbackRecorder::Kind;
  switch (event.kind) {
    case Kind::kError:
    case Kind::kAuthenticated:
    case Kind::kRemoved:
    case Kind::kEnumerate:
      return true;
    case Kind::kEnrollResult:
      // Enrollment reports progress through the same kind: remaining 2 and 1 are steps, 0 is the
      // end.
      return event.remaining == 0;
    case Kind::kAcquired:
    case Kind::kLockoutChanged:
      return false;
  }
  return false;
}

std::string Describe(const FaceCallbackRecorder::Event& event) {
  using Kind = FaceCallbackRecorder::Kind;
  std::ostringstream out;
  out << ToString(event.kind);
  switch (event.kind) {
    case Kind::kError:
      out << "(user " << event.user_id << ", error " << static_cast<int>(event.error)
          << ", vendor " << event.vendor_code << ")";
      break;
    case Kind::kAuthenticated:
      out << "(user " << event.user_id << ", face " << event.face_id << ", token "
          << event.token.size() << " bytes)";
      break;
    case Kind::kEnrollResult:
      out << "(user " << event.user_id << ", remaining " << event.remaining << ")";
      break;
    case Kind::kRemoved:
    case Kind::kEnumerate:
      out << "(user " << event.user_id << ", " << event.face_ids.size() << " faces)";
      break;
    case Kind::kLockoutChanged:
      out << "(" << event.duration << " ms)";
      break;
    case Kind::kAcquired:
      out << "(" << static_cast<int>(event.acquired_info) << ", " << event.vendor_code << ")";
      break;
  }
  return out.str();
}

// thread_ is declared last in the class, so the mutex and flags that Run uses are initialized
// before it starts.
Watchdog::Watchdog() : thread_([this] { Run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // Run uses the members until it returns, so they must outlive the join.
  thread_.join();
}

// Holds one step at a time: arming again replaces the earlier name and deadline.
void Watchdog::Arm(const std::string& what, std::chrono::milliseconds bound) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    what_ = what;
    bound_ = bound;
    deadline_ = std::chrono::steady_clock::now() + bound;
  }
  changed_.notify_all();
}

void Watchdog::Disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = false;
}

void Watchdog::Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  trail_.push_back(line);
  if (trail_.size() > 40) trail_.pop_front();
}

std::string Watchdog::Trail() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const std::string& line : trail_) text += "  " + line + "\n";
  return text;
}

void Watchdog::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (armed_ && std::chrono::steady_clock::now() >= deadline_) {
      std::string trail;
      // Built here because Trail() would lock mutex_, which this thread already holds.
      for (const std::string& line : trail_) trail += "  " + line + "\n";
      fprintf(stderr,
              "face_stress: HANG: %s did not return within %lld ms\nthe steps before it:\n%s",
              what_.c_str(), static_cast<long long>(bound_.count()), trail.c_str());
      // _Exit runs no exit handlers and may not flush streams.
      fflush(stderr);
      // The hung threads cannot be joined; nothing but leaving the process ends the test.
      std::_Exit(3);
    }
    // Releases mutex_ while waiting. The deadline is polled, so a hang is reported up to about 100
    // ms late.
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

}  // namespace stress
}  // namespace host
