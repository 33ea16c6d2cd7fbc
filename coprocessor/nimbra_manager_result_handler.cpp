// Passes an answer from the binder thread to a waiting thread. onResult translates the manager's
// number and raises arrived_ under mutex_; WaitAcquire sleeps on cv_ until that flag is up or the
// time is over. An answer stays readable until Reset, so Reset has to come before the request it
// prepares for, or it could erase the new answer.
#define LOG_TAG "npl"

#include "coprocessor/nimbra_manager_result_handler.h"

#include <android-base/logging.h>

#include <chrono>

namespace nimbra {

android::binder::Status NimbraManagerResultHandler::onResult(int32_t result) {
  LOG(DEBUG) << "NMRH::onResult " << result;
  std::lock_guard<std::mutex> lock(mutex_);
  switch (result) {
    case 0:
      result_code_ = kResultOk;
      break;
    case -1:
      result_code_ = kResultAlreadyInProgress;
      break;
    case -2:
      result_code_ = kResultEl2PreparationFailed;
      break;
    case -3:
      result_code_ = kResultTpuAllocationFailed;
      break;
    default:
      LOG(WARNING) << "Unknown result code: " << result;
      result_code_ = kResultUnknown;
      break;
  }
  // A separate flag is needed because an unrecognised answer stores kResultUnknown, the same value
  // that Reset leaves.
  arrived_ = true;
  cv_.notify_one();
  return android::binder::Status::ok();
}

NimbraManagerResultHandler::ResultCode NimbraManagerResultHandler::WaitAcquire(int timeout_ms) {
  LOG(DEBUG) << "NMRH::WaitAcquire";
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The flag is tested before sleeping, so an earlier answer returns at once even with a timeout
  // of 0. Spurious wake-ups resume waiting for the same deadline.
  const bool arrived = cv_.wait_until(lock, deadline, [this] { return arrived_; });
  LOG(DEBUG) << "NMRH::WaitAcquire wait finished";
  return arrived ? result_code_ : kResultTimeout;
}

void NimbraManagerResultHandler::Reset() {
  LOG(DEBUG) << "NMRH::Reset";
  std::lock_guard<std::mutex> lock(mutex_);
  result_code_ = kResultUnknown;
  arrived_ = false;
}

std::string NimbraManagerResultHandler::GetResultMessage(ResultCode code) const {
  switch (code) {
    case kResultUnknown:
      return "Unknown result status";
    case kResultOk:
      return "Ok";
    case kResultAlreadyInProgress:
      return "Operation already in progress";
    case kResultEl2PreparationFailed:
      return "EL2 preparation failed";
    case kResultTimeout:
      return "Timeout";
    case kResultTpuAllocationFailed:
      return "TPU allocation failed";
  }
  // Reached for numbers outside the enum, such as 5, which it skips.
  return "Invalid result code";
}

}  // namespace nimbra
