#pragma once

// The process's binder state: the driver it talks through and its binder thread pool.

#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <mutex>
#include <string>

namespace android {

class ProcessState : public virtual RefBase {
 public:
  // The state, opened on "/dev/binder" when no driver was chosen before.
  static sp<ProcessState> self();
  // Opens the state on `driver`; a no-op when it is open on that driver already. Choosing a
  // second, different driver is a programming error and aborts, as on the device.
  static sp<ProcessState> initWithDriver(const char* driver);

  // Starts the binder threads (two at first; more join when every thread is busy).
  void startThreadPool();
  bool isThreadPoolStarted() const;
  const std::string& getDriverName() const { return driver_; }

 protected:
  ~ProcessState() override = default;

 private:
  explicit ProcessState(std::string driver);

  const std::string driver_;
  mutable std::mutex mutex_;
  bool thread_pool_started_ = false;
};

}  // namespace android
