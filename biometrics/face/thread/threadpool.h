#pragma once

#include <android-base/logging.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace thread {

// A fixed set of worker threads that run queued functions in first-in, first-out order. Work may
// be scheduled before the workers are started; it then waits in the queue. The destructor runs
// everything scheduled before it (when the workers were started) and then returns; a pool that
// was never started drops its queued functions without running them.
class ThreadPool {
 public:
  // 0 workers means 1. A negative count is a programming error.
  explicit ThreadPool(int num_workers);
  virtual ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts the workers; called exactly once. With `high_priority` every worker asks for nice -20
  // and runs on at its current priority when the system refuses.
  virtual void StartWorkers(bool high_priority);
  // Appends `work` to the queue and wakes one worker. Never blocks beyond the queue's lock.
  virtual void Schedule(std::function<void()>&& work);
  // Functions queued and not yet taken by a worker.
  virtual uint32_t queue_count() const;

  // Takes ownership of a heap-allocated, move-only callable and runs it once on a worker, then
  // destroys it. std::function needs a copyable target, so the queue holds a shared owner of the
  // callable: whichever way the function object is copied, the callable runs at most once, and
  // it is destroyed exactly once, also when it never runs (a pool destroyed before it started).
  template <typename F>
  void ScheduleMoveOnly(F* work) {
    CHECK(work != nullptr);
    std::unique_ptr<F> owned(work);
    auto owner = std::make_shared<std::unique_ptr<F>>(std::move(owned));
    Schedule([owner]() {
      std::unique_ptr<F> taken = std::move(*owner);
      if (taken != nullptr) (*taken)();
    });
  }

 private:
  void WorkerFunction();

  const int num_workers_;
  mutable std::mutex mutex_;
  std::condition_variable work_available_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  bool stop_ = false;
  bool high_priority_ = false;
};

// The pool with exactly one worker: everything posted to it runs one after another, in order.
class SerialThreadPool : public ThreadPool {
 public:
  SerialThreadPool() : ThreadPool(1) {}
};

}  // namespace thread
