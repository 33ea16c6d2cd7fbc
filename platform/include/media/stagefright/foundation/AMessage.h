#pragma once

#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <media/stagefright/foundation/AHandler.h>

namespace android {

// A message for a handler: a `what` code and named values (here: objects).
class AMessage : public RefBase {
 public:
  AMessage();
  AMessage(uint32_t what, const sp<const AHandler>& handler);

  void setWhat(uint32_t what) { what_ = what; }
  uint32_t what() const { return what_; }
  void setTarget(const sp<const AHandler>& handler);

  void setObject(const char* name, const sp<RefBase>& obj);
  bool findObject(const char* name, sp<RefBase>* obj) const;

  // Queues the message on the looper of its target handler. -ENOENT when the handler is not
  // registered with a running looper.
  status_t post(int64_t delayUs = 0);

 private:
  friend class ALooper;

  uint32_t what_ = 0;
  AHandler::handler_id target_ = 0;
  wp<ALooper> looper_;
  wp<AHandler> handler_;
  mutable std::mutex mutex_;
  std::map<std::string, sp<RefBase>> objects_;
};

}  // namespace android
