/*
 * Measures elapsed time on the steady clock and mirrors a run as a system trace section. A real
 * watch keeps two independent things: a state with two clock readings, and a flag for the open
 * section. Start opens a section unless one is open; Stop, Reset and the destructor close it
 * through StopTrace, whose flag check keeps begins and ends paired however often they are called.
 */
#include "biometrics/face/debug/stopwatch.h"

#include <android-base/logging.h>
#include <cutils/trace.h>

#include <chrono>

namespace android {
namespace biometrics {
namespace face {

namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Stopwatch* Stopwatch::GetNoOp() {
  static Stopwatch* const no_op = new Stopwatch();  // shared by every thread, never destroyed
  return no_op;
}

ScopedStopwatch Stopwatch::AsScoped() {
  Start();  // virtual: the no-op watch stays a no-op
  // The guard can be neither copied nor moved, so it is built directly in the caller's object and
  // Stop runs once.
  return ScopedStopwatch(this);
}

ScopedStopwatch::ScopedStopwatch(Stopwatch* stopwatch) : stopwatch_(stopwatch) {
  CHECK(stopwatch_ != nullptr);
}

ScopedStopwatch::~ScopedStopwatch() {
  if (stopwatch_ != nullptr) stopwatch_->Stop();
}

StopwatchImpl::StopwatchImpl(const std::string& name) : name_(name) {}

StopwatchImpl::StopwatchImpl(const StopwatchImpl& other)
    : Stopwatch(),
      name_(other.name_),
      state_(other.state_),
      start_time_ns_(other.start_time_ns_),
      stop_time_ns_(other.stop_time_ns_),
      trace_section_open_(false) {}

StopwatchImpl::StopwatchImpl(StopwatchImpl&& other)
    : Stopwatch(),
      name_(other.name_),
      state_(other.state_),
      start_time_ns_(other.start_time_ns_),
      stop_time_ns_(other.stop_time_ns_),
      trace_section_open_(false) {
  // The source keeps its state and times; with its flag now clear, its destructor emits no second
  // end.
  other.StopTrace();
}

StopwatchImpl::~StopwatchImpl() { StopTrace(); }

void StopwatchImpl::Start() {
  if (!trace_section_open_) {
    trace_section_open_ = true;
    atrace_begin(ATRACE_TAG_ALWAYS, name_.c_str());
  }
  state_ = kRunning;
  // Read after the trace call, so opening the section is not counted; Stop likewise reads the
  // clock before closing it.
  start_time_ns_ = SteadyNowNs();
}

void StopwatchImpl::Stop() {
  state_ = kStopped;
  stop_time_ns_ = SteadyNowNs();
  StopTrace();
}

void StopwatchImpl::Reset() {
  state_ = kReset;
  StopTrace();
}

bool StopwatchImpl::HasRun() const { return state_ == kStopped; }

int64_t StopwatchImpl::Duration() const {
  if (!HasRun()) return 0;
  // Integer division drops the remainder: readings 2,500,999 ns apart give 2500.
  return (stop_time_ns_ - start_time_ns_) / 1000;
}

void StopwatchImpl::StopTrace() {
  if (!trace_section_open_) return;
  trace_section_open_ = false;
  atrace_end(ATRACE_TAG_ALWAYS);
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
