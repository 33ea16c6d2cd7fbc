#include <cutils/trace.h>
#include <host/trace.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>

namespace {

struct TraceState {
  std::mutex mutex;
  uint64_t configured_tags = 0;
  // The newest events only: a long run on the simulated device must not grow without bound.
  std::deque<host::trace::Event> events;
  std::map<pid_t, std::vector<std::string>> open;  // per thread
  size_t unmatched_ends = 0;
};

TraceState& State() {
  static TraceState* state = new TraceState();
  return *state;
}

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void Record(TraceState& s, host::trace::Event event) {
  if (s.events.size() == host::trace::kMaxEvents) s.events.pop_front();
  s.events.push_back(std::move(event));
}

}  // namespace

extern "C" {

std::atomic_bool atrace_is_ready(false);
uint64_t atrace_enabled_tags = ATRACE_TAG_NOT_READY;

void atrace_setup() {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  atrace_enabled_tags = ATRACE_TAG_ALWAYS | s.configured_tags;
  // The mask is written before this release store, so a thread that sees the flag with an acquire
  // load also sees the mask.
  atrace_is_ready.store(true, std::memory_order_release);
}

void atrace_begin_body(const char* name) {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  pid_t tid = Tid();
  Record(s, {host::trace::Event::kBegin, tid, name != nullptr ? name : "", 0});
  s.open[tid].push_back(name != nullptr ? name : "");
}

void atrace_end_body() {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  pid_t tid = Tid();
  Record(s, {host::trace::Event::kEnd, tid, "", 0});
  auto it = s.open.find(tid);
  if (it == s.open.end() || it->second.empty()) {
    ++s.unmatched_ends;
    return;
  }
  it->second.pop_back();
  // A thread without open sections leaves no entry: threads come and go (one per keymaster
  // verification), and their ids must not pile up over a long run.
  if (it->second.empty()) s.open.erase(it);
}

void atrace_int_body(const char* name, int32_t value) {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  Record(s, {host::trace::Event::kInt, Tid(), name != nullptr ? name : "", value});
}

}  // extern "C"

namespace host {
namespace trace {

void SetEnabledTags(uint64_t tags) {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.configured_tags = tags;
  atrace_is_ready.store(false, std::memory_order_release);
}

// The configured tags survive. A section open across this call loses its begin, so its end counts
// as unmatched.
void Reset() {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.events.clear();
  s.open.clear();
  s.unmatched_ends = 0;
  atrace_is_ready.store(false, std::memory_order_release);
}

std::vector<Event> Events() {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return std::vector<Event>(s.events.begin(), s.events.end());
}

size_t EventCount() {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.events.size();
}

// Gives the calling thread's open names, outermost first.
std::vector<std::string> OpenSections() {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.open.find(Tid());
  return it == s.open.end() ? std::vector<std::string>() : it->second;
}

size_t TotalOpenSections() {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  size_t total = 0;
  for (const auto& [tid, names] : s.open) total += names.size();
  return total;
}

size_t UnmatchedEnds() {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.unmatched_ends;
}

}  // namespace trace
}  // namespace host
