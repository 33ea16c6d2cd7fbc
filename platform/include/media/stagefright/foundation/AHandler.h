#pragma once

#include <utils/RefBase.h>

#include <atomic>
#include <cstdint>

namespace android {

class AMessage;
class ALooper;

// Receives the messages posted to it on the thread of the looper it is registered with.
class AHandler : public RefBase {
 public:
  using handler_id = int32_t;

  AHandler() : id_(0) {}

  handler_id id() const { return id_.load(); }

 protected:
  virtual void onMessageReceived(const sp<AMessage>& msg) = 0;

 private:
  friend class AMessage;
  friend class ALooper;

  // Called with the looper registry's lock held, which also guards looper_.
  void setID(handler_id id, const wp<ALooper>& looper) {
    id_.store(id);
    looper_ = looper;
  }
  void deliverMessage(const sp<AMessage>& msg) { onMessageReceived(msg); }

  std::atomic<handler_id> id_;
  wp<ALooper> looper_;
};

}  // namespace android
