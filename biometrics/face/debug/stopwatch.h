#pragma once

#include <cstdint>
#include <string>

namespace android {
namespace biometrics {
namespace face {

class ScopedStopwatch;

// Times one stage of an operation. The base class is also the no-op watch that `Debug::GetWatch`
// hands out while neither debugging nor tracing is on: every operation does nothing, so timing
// through it costs one virtual call.
class Stopwatch {
 public:
  virtual ~Stopwatch() {}
  virtual void Start() {}
  virtual void Stop() {}
  virtual void Reset() {}
  virtual bool HasRun() const { return false; }
  // Microseconds between the last Start and Stop; 0 unless the watch has run.
  virtual int64_t Duration() const { return 0; }

  // The process-wide no-op watch; made on first use, never destroyed.
  static Stopwatch* GetNoOp();

  // Starts this watch and returns a guard that stops it when the guard goes out of scope.
  ScopedStopwatch AsScoped();
};

// Stops its watch when destroyed.
class ScopedStopwatch {
 public:
  explicit ScopedStopwatch(Stopwatch* stopwatch);
  ~ScopedStopwatch();
  ScopedStopwatch(const ScopedStopwatch&) = delete;
  ScopedStopwatch& operator=(const ScopedStopwatch&) = delete;

 private:
  Stopwatch* stopwatch_;
};

// A real watch. While it runs it holds a trace section named after it open on the thread that
// started it.
//
// Trace sections are per thread, so a section belongs to the watch object that opened it: a copy
// or a move takes the name, the state and the times but never the open section (the copy would
// otherwise close a section it never opened, possibly on another thread). A move closes the
// source's section where the move happens, since the source stops being the owner of the timing.
class StopwatchImpl : public Stopwatch {
 public:
  explicit StopwatchImpl(const std::string& name);
  StopwatchImpl(const StopwatchImpl& other);
  StopwatchImpl(StopwatchImpl&& other);
  StopwatchImpl& operator=(const StopwatchImpl&) = delete;
  StopwatchImpl& operator=(StopwatchImpl&&) = delete;
  ~StopwatchImpl() override;

  void Start() override;
  void Stop() override;
  void Reset() override;
  bool HasRun() const override;
  int64_t Duration() const override;

  // Closes the trace section this watch holds, if any; the state and the times stay.
  void StopTrace();

  const std::string& GetName() const { return name_; }

 private:
  enum State : int32_t { kReset = 0, kRunning = 1, kStopped = 2 };

  std::string name_;
  int32_t state_ = kReset;
  int64_t start_time_ns_ = 0;
  int64_t stop_time_ns_ = 0;
  bool trace_section_open_ = false;
};

}  // namespace face
}  // namespace biometrics
}  // namespace android
