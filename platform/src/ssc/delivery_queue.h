#pragma once

// The delivery thread of one client object: what the core sends reaches the client's callback
// on it, one at a time and in order. Close drops what is still queued and waits for a
// handler that runs, so that nothing reaches the client afterwards.

#include <host/sensor_core.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace host {
namespace ssc {

class DeliveryQueue : public ClientLink {
 public:
  using Handler = std::function<void(const std::string& bytes)>;

  explicit DeliveryQueue(Handler handler);
  ~DeliveryQueue() override;

  uint64_t id() const override { return id_; }
  bool Send(std::string bytes, std::function<void()> delivered = {}) override;
  // Queues any job for the delivery thread; false once closed.
  bool Post(std::function<void()> job);
  // Must not be called from the handler.
  void Close();

 private:
  void Loop();

  const uint64_t id_;
  const Handler handler_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> pending_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace ssc
}  // namespace host
