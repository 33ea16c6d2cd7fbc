/*
 * Runs jobs one by one on a thread that the constructor starts and Close joins. Send wraps the
 * handler call and the optional delivered callback into a job, Post appends it under the mutex,
 * and Loop takes jobs from the front.
 */
#include "delivery_queue.h"

#include <android-base/logging.h>

#include <atomic>

namespace host {
namespace ssc {

namespace {
std::atomic<uint64_t> next_id{1};
}  // namespace

DeliveryQueue::DeliveryQueue(Handler handler)
    : id_(next_id.fetch_add(1)), handler_(std::move(handler)) {
  thread_ = std::thread([this] { Loop(); });
}

DeliveryQueue::~DeliveryQueue() { Close(); }

bool DeliveryQueue::Send(std::string bytes, std::function<void()> delivered) {
  return Post([this, bytes = std::move(bytes), delivered = std::move(delivered)] {
    handler_(bytes);
    if (delivered) delivered();
  });
}

bool DeliveryQueue::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    pending_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void DeliveryQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    pending_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable()) {
    // A thread that joins itself would never finish, so this stops the process instead.
    CHECK(thread_.get_id() != std::this_thread::get_id()) << "a client closed from its own callback";
    thread_.join();
  }
}

void DeliveryQueue::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closed_ || !pending_.empty(); });
    if (closed_) return;
    std::function<void()> job = std::move(pending_.front());
    pending_.pop_front();
    // Released while the job runs, so that the job itself can Post and Close can mark the queue
    // closed.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace ssc
}  // namespace host
