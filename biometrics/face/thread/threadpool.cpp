#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/thread/threadpool.h"

#include <sys/resource.h>

#include <cerrno>
#include <utility>

namespace thread {

namespace {
constexpr int kHighPriorityNice = -20;
}  // namespace

ThreadPool::ThreadPool(int num_workers) : num_workers_(num_workers == 0 ? 1 : num_workers) {
  CHECK(num_workers >= 0);
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_available_.notify_all();
  for (std::thread& worker : workers_) worker.join();

  // Only a pool that never started gets here with work left. The functions are destroyed
  // outside the lock, since their captures may schedule again while they go.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(queue_);
  }
  dropped.clear();
}

void ThreadPool::StartWorkers(bool high_priority) {
  std::lock_guard<std::mutex> lock(mutex_);
  CHECK(workers_.empty()) << "workers started twice";
  high_priority_ = high_priority;
  workers_.reserve(static_cast<size_t>(num_workers_));
  for (int i = 0; i < num_workers_; ++i) {
    workers_.emplace_back(&ThreadPool::WorkerFunction, this);
  }
}

void ThreadPool::Schedule(std::function<void()>&& work) {
  CHECK(work != nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(work));
  }
  work_available_.notify_one();
}

uint32_t ThreadPool::queue_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(queue_.size());
}

void ThreadPool::WorkerFunction() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (high_priority_) {
    // On Linux, 0 names the calling thread. Without the right to raise the priority (a host
    // that is not root) the worker runs on at its inherited priority.
    errno = 0;
    if (setpriority(PRIO_PROCESS, 0, kHighPriorityNice) != 0) {
      PLOG(WARNING) << "Unable to raise the worker's priority to nice " << kHighPriorityNice;
    }
  }
  for (;;) {
    while (queue_.empty()) {
      if (stop_) return;
      work_available_.wait(lock);
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    // Destroyed before the lock is taken again: a capture's destructor may schedule more work.
    work = nullptr;
    lock.lock();
  }
}

}  // namespace thread
