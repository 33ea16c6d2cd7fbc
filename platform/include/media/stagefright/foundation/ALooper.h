#pragma once

#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <media/stagefright/foundation/AHandler.h>

namespace android {

class AMessage;

enum {
  PRIORITY_DEFAULT = 0,
};

// A message loop: a thread that delivers posted messages to their handlers one at a time, in
// the order of their delivery times.
class ALooper : public RefBase {
 public:
  using handler_id = AHandler::handler_id;

  ALooper();

  void setName(const char* name);
  const char* getName() const { return name_.c_str(); }

  // Registers `handler` with this looper; 0 when it is registered elsewhere already.
  handler_id registerHandler(const sp<AHandler>& handler);
  void unregisterHandler(handler_id handlerID);

  // Starts the loop on a thread of its own. Running on the calling thread is not supported on
  // the host (INVALID_OPERATION), nor starting twice.
  status_t start(bool runOnCallingThread = false, bool canCallJava = false,
                 int32_t priority = PRIORITY_DEFAULT);
  // Ends the loop and joins its thread; messages not yet delivered are dropped. A looper
  // cannot stop itself from its own thread (INVALID_OPERATION).
  status_t stop();

 protected:
  ~ALooper() override;

 private:
  friend class AMessage;

  struct Event {
    int64_t when_us;
    sp<AMessage> message;
  };

  void post(const sp<AMessage>& msg, int64_t delay_us);
  void Loop();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> queue_;  // ordered by when_us
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace android
