#pragma once

#include <utils/RefBase.h>

#include <cstdint>

namespace android {

class AMessage;
class ALooper;

// Receives the messages posted to it on the thread of the looper it is registered with.
class AHandler : public RefBase {
 public:
  using handler_id = int32_t;

  AHandler() : id_(0) {}

  handler_id id() const { return id_; }

 protected:
  virtual void onMessageReceived(const sp<AMessage>& msg) = 0;

 private:
  friend class AMessage;
  friend class ALooper;

  void setID(handler_id id, const wp<ALooper>& looper) {
    id_ = id;
    looper_ = looper;
  }
  void deliverMessage(const sp<AMessage>& msg) { onMessageReceived(msg); }

  handler_id id_;
  wp<ALooper> looper_;
};

}  // namespace android
