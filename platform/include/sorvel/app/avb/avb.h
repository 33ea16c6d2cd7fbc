#pragma once

// Stub of the security chip's verified-boot (AVB) application, built over a chip client. Each
// operation sends its request and parses the reply into `response` when it is not null; it
// returns the chip status (0 = success).

#include <kelm/sorvel_client.h>

#include <cstdint>

#include "avb.pb.h"

namespace sorvel {
namespace app {
namespace avb {

constexpr uint32_t kAvbAppId = 1;

// The application's operations (the call's parameter).
enum class AvbOp : uint16_t {
  kGetState = 0,
  kCarrierLock = 1,
  kCarrierLockTest = 2,
  kGetResetChallenge = 3,
  kProductionResetTest = 4,
  kSetDeviceLock = 5,
  kSetProduction = 6,
  kReset = 7,
};

class Avb {
 public:
  explicit Avb(kelm::SorvelClientInterface& client) : client_(client) {}
  Avb(const Avb&) = delete;
  Avb& operator=(const Avb&) = delete;

  uint32_t GetState(const GetStateRequest& request, GetStateResponse* response);
  uint32_t CarrierLock(const CarrierLockRequest& request, CarrierLockResponse* response);
  uint32_t CarrierLockTest(const CarrierLockTestRequest& request,
                           CarrierLockTestResponse* response);
  uint32_t GetResetChallenge(const GetResetChallengeRequest& request,
                             GetResetChallengeResponse* response);
  uint32_t ProductionResetTest(const ProductionResetTestRequest& request,
                               ProductionResetTestResponse* response);
  uint32_t SetDeviceLock(const SetDeviceLockRequest& request, SetDeviceLockResponse* response);
  uint32_t SetProduction(const SetProductionRequest& request, SetProductionResponse* response);
  uint32_t Reset(const ResetRequest& request, ResetResponse* response);

 private:
  kelm::SorvelClientInterface& client_;
};

}  // namespace avb
}  // namespace app
}  // namespace sorvel
