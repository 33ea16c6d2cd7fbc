#pragma once

// The client's end of IPelorinResult: the manager answers an acquire later, on a binder thread,
// while the bring-up waits for it here.

#include <binder/Status.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "coprocessor/IPelorinResult.h"

namespace nimbra {

class NimbraManagerResultHandler : public com::qelvar::nimbra::pelorin::BnPelorinResult {
 public:
  enum ResultCode : uint32_t {
    kResultUnknown = 0,
    kResultOk = 1,
    kResultAlreadyInProgress = 2,
    kResultEl2PreparationFailed = 3,
    kResultTimeout = 4,
    kResultTpuAllocationFailed = 6,
  };

  NimbraManagerResultHandler() = default;

  // Binder thread: stores the manager's answer and wakes the waiter.
  android::binder::Status onResult(int32_t result) override;

  // The answer that arrived since the last Reset, or kResultTimeout when none came within
  // `timeout_ms` milliseconds.
  ResultCode WaitAcquire(int timeout_ms);
  // Forgets the last answer, before a new acquire.
  void Reset();
  std::string GetResultMessage(ResultCode code) const;

 protected:
  ~NimbraManagerResultHandler() override = default;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  ResultCode result_code_ = kResultUnknown;  // guarded by mutex_
  bool arrived_ = false;                     // guarded by mutex_
};

}  // namespace nimbra
