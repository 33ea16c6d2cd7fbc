/*
 * Times one operation and reports the result as text, with optional trace sections around it. The
 * constructor samples the two property flags, and those stored values steer the later calls. Stage
 * code times itself through the watches that GetWatch hands out, Finalize stops the overall watch,
 * and ToString then formats what the watches hold.
 */
#include "biometrics/face/debug/debug.h"

#include <cutils/trace.h>

#include "biometrics/face/util/system_props.h"

namespace android {
namespace biometrics {
namespace face {

Debug::Debug(const std::string& name)
    : debugging_enabled_(SystemProps::GetInstance()->IsDebuggingEnabled()),
      tracing_enabled_(SystemProps::GetInstance()->IsTracingEnabled()),
      name_(name) {
  // With tracing alone on, the overall watch is not started here, although GetWatch still hands
  // out real stage watches.
  if (debugging_enabled_) end_to_end_.Start();
  if (tracing_enabled_) {
    trace_section_open_ = true;
    atrace_begin(ATRACE_TAG_ALWAYS, name_.c_str());
  }
}

// The watches' copy constructors leave their trace sections with the source; so does this one.
Debug::Debug(const Debug& other)
    : debugging_enabled_(other.debugging_enabled_),
      tracing_enabled_(other.tracing_enabled_),
      name_(other.name_),
      camera_log_(other.camera_log_),
      end_to_end_(other.end_to_end_),
      attempt_idle_(other.attempt_idle_),
      camera_startup_(other.camera_startup_),
      camera_acquire_(other.camera_acquire_),
      camera_begin_capture_(other.camera_begin_capture_),
      camera_await_capture_(other.camera_await_capture_),
      nimbra_startup_(other.nimbra_startup_),
      nimbra_enroll_(other.nimbra_enroll_),
      nimbra_authenticate_(other.nimbra_authenticate_),
      nimbra_debug_handle_(other.nimbra_debug_handle_),
      finish_authenticate_(other.finish_authenticate_),
      trace_section_open_(false) {}

Debug::Debug(const Debug& other, const std::string& name) : Debug(other) {
  // The delegated copy constructor has left trace_section_open_ false and copied the old name, so
  // the new name must be set before atrace_begin reads it.
  name_ = name;
  if (tracing_enabled_) {
    trace_section_open_ = true;
    atrace_begin(ATRACE_TAG_ALWAYS, name_.c_str());
  }
}

Debug::~Debug() {
  // Tests the flag, not tracing_enabled_, since a plain copy has tracing on but no section.
  // atrace_end takes no name and ends the thread's latest open section, so an unmatched call would
  // close another one.
  if (trace_section_open_) {
    trace_section_open_ = false;
    atrace_end(ATRACE_TAG_ALWAYS);
  }
  // Each watch's destructor closes the section it holds, if any.
}

Debug Debug::Copy(const std::string& name) const { return Debug(*this, name); }

Stopwatch* Debug::GetWatch(StopwatchImpl* watch) {
  // The no-op watch lets callers use the result without checking the flags or for null.
  if (debugging_enabled_ || tracing_enabled_) return watch;
  return Stopwatch::GetNoOp();
}

void Debug::Finalize() {
  if (debugging_enabled_) end_to_end_.Stop();
}

void Debug::Reset() {
  if (!debugging_enabled_) return;
  end_to_end_.Reset();
  end_to_end_.Start();
  camera_startup_.Reset();
  camera_acquire_.Reset();
  nimbra_startup_.Reset();
  nimbra_enroll_.Reset();
  nimbra_authenticate_.Reset();
}

std::string Debug::ToString() const {
  // A duration of 1500 under "Camera.Open: " becomes "Camera.Open: 1500us" and a newline.
  auto line = [](const char* label, const Stopwatch& watch) {
    return std::string(label) + std::to_string(watch.Duration()) + "us\n";
  };
  std::string text = "Operation: " + name_ + "\n";
  text += line("End to end: ", end_to_end_);
  text += line("Idle between attempts: ", attempt_idle_);
  text += line("Nimbra.Initialize: ", nimbra_startup_);
  text += line("Nimbra.Enroll: ", nimbra_enroll_);
  text += line("Nimbra.Authenticate: ", nimbra_authenticate_);
  text += line("Camera.Open: ", camera_startup_);
  text += line("Camera.Capture: ", camera_acquire_);
  text += "Camera log: " + camera_log_;
  return text;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
