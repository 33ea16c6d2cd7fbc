#pragma once

// Pieces of the face service's stress test: its settings from the environment, a client
// callback that keeps what arrived in order with a bounded memory, and a watchdog that ends the
// process, naming the seed and the step, when a call does not return.

#include <android/hardware/biometrics/face/1.0/IBiometricsFaceClientCallback.h>
#include <host/face_callback_recorder.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host {
namespace stress {

// How much slower the sanitizer builds run the same work; every time bound scales with it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 5;
#else
constexpr int kSlowdown = 1;
#endif

// FACE_STRESS_SEED: the first seed (replays one failure); FACE_STRESS_SEEDS: how many seeds from
// it; FACE_STRESS_SECONDS: the whole run's time, shared equally by the seeds; FACE_STRESS_CALLS:
// at most this many calls per seed (0: no limit).
struct StressConfig {
  uint64_t first_seed = 1;
  uint64_t seeds = 2;
  double seconds = 30;
  uint64_t calls_per_seed = 0;

  // False, with the reason, when a variable is set to something that is not a number.
  static bool FromEnvironment(StressConfig* config, std::string* error);
};

// The callbacks of the service, numbered from 0 in arrival order. Events before a mark can be
// dropped so that a long run keeps a bounded log.
class EventLog : public FaceCallbackEvents {
 public:
  // The number of the next event to arrive.
  size_t End() const;
  // Events from number `from` on (those still kept).
  std::vector<Event> Since(size_t from) const;
  // Waits until `done` holds for the events from `from` on; false after `timeout`.
  bool WaitUntil(size_t from, const std::function<bool(const std::vector<Event>&)>& done,
                 std::chrono::milliseconds timeout) const;
  // Forgets the events before number `mark`.
  void DropBefore(size_t mark);
  // Events with a device id other than 42, which the service never sends.
  size_t ForeignDeviceIds() const;

 private:
  android::hardware::Return<void> Record(Event event) override;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<Event> events_;
  size_t first_ = 0;  // number of events_.front()
  size_t foreign_device_ids_ = 0;
};

// True for the callbacks that end an operation.
bool IsTerminal(const FaceCallbackRecorder::Event& event);
std::string Describe(const FaceCallbackRecorder::Event& event);

// Ends the process when an armed bound passes: a hung call cannot be unwound, so the watchdog
// prints what hung, the seed to replay it and the steps before, and exits.
class Watchdog {
 public:
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Arm(const std::string& what, std::chrono::milliseconds bound);
  void Disarm();
  // The recent steps, printed when the watchdog fires.
  void Note(const std::string& line);
  std::string Trail() const;

 private:
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool armed_ = false;
  std::string what_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds bound_{0};
  std::deque<std::string> trail_;
  std::thread thread_;
};

}  // namespace stress
}  // namespace host
