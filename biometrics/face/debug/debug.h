#pragma once

#include "biometrics/face/debug/stopwatch.h"

#include <string>

namespace android {
namespace biometrics {
namespace face {

// The timing record of one enrollment or unlock operation, or of one attempt inside it.
//
// The debugging ("vendor.pelorin.debug") and tracing ("vendor.pelorin.trace") properties are read
// once, when the record is made. With tracing on the record holds a trace section named after the
// operation for its lifetime. Like the watches, a record only ever closes a section it opened
// itself: a copy takes the timings but no open section.
//
// A record belongs to the thread that runs its operation and is not locked.
class Debug {
 public:
  explicit Debug(const std::string& name);
  Debug(const Debug& other);
  Debug& operator=(const Debug&) = delete;
  virtual ~Debug();

  // A copy under another name, with a trace section of its own under that name when tracing is
  // on. The enroll body derives each attempt's record from the operation's record this way.
  Debug Copy(const std::string& name) const;

  // `watch` itself while debugging or tracing is on, otherwise the shared no-op watch.
  Stopwatch* GetWatch(StopwatchImpl* watch);

  // Stops "end_to_end" (debugging on only).
  void Finalize();
  // Restarts "end_to_end" and clears the stage watches, so that a record that goes on being used
  // after it was logged reports only the stages that follow (debugging on only).
  void Reset();

  // The timing report written next to each attempt's debug data.
  std::string ToString() const;

  bool IsDebuggingEnabled() const { return debugging_enabled_; }
  bool IsTracingEnabled() const { return tracing_enabled_; }
  const std::string& GetName() const { return name_; }

 private:
  Debug(const Debug& other, const std::string& name);

  bool debugging_enabled_;
  bool tracing_enabled_;
  std::string name_;

 public:
  // Replaced by the camera's capture loop with the debug text of its camera helpers.
  std::string camera_log_;

  StopwatchImpl end_to_end_{"end_to_end"};
  StopwatchImpl attempt_idle_{"attempt_idle"};
  StopwatchImpl camera_startup_{"camera_startup"};
  StopwatchImpl camera_acquire_{"camera_acquire"};
  StopwatchImpl camera_begin_capture_{"camera_begin_capture"};
  StopwatchImpl camera_await_capture_{"camera_await_capture"};
  StopwatchImpl nimbra_startup_{"nimbra_startup"};
  StopwatchImpl nimbra_enroll_{"nimbra_enroll"};
  StopwatchImpl nimbra_authenticate_{"nimbra_authenticate"};
  StopwatchImpl nimbra_debug_handle_{"nimbra_debug_handle"};
  StopwatchImpl finish_authenticate_{"finish_authenticate"};

 private:
  // True while this record holds its own trace section open.
  bool trace_section_open_ = false;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
