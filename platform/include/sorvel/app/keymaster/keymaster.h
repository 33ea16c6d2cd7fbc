#pragma once

// Stub of the security chip's keymaster application, built over a chip client. Each operation
// sends its request and parses the reply into `response` when it is not null; it returns the chip
// status (0 = success). The reply's error_code is the application's own verdict.

#include <kelm/sorvel_client.h>

#include <cstdint>

#include "keymaster.pb.h"

namespace sorvel {
namespace app {
namespace keymaster {

constexpr uint32_t kKeymasterAppId = 2;

enum class KeymasterOp : uint16_t {
  kProvisionDeviceIds = 0,
  kProvisionCertificates = 1,
  kProvisionPresharedSecret = 2,
  kGetHmacSharingParameters = 3,
  kComputeSharedHmac = 4,
};

class Keymaster {
 public:
  explicit Keymaster(kelm::SorvelClientInterface& client) : client_(client) {}
  Keymaster(const Keymaster&) = delete;
  Keymaster& operator=(const Keymaster&) = delete;

  uint32_t ProvisionDeviceIds(const ProvisionDeviceIdsRequest& request,
                              ProvisionDeviceIdsResponse* response);
  uint32_t ProvisionCertificates(const ProvisionCertificatesRequest& request,
                                 ProvisionCertificatesResponse* response);
  // The serialised request, which holds the secret, is wiped once sent.
  uint32_t ProvisionPresharedSecret(const ProvisionPresharedSecretRequest& request,
                                    ProvisionPresharedSecretResponse* response);
  uint32_t GetHmacSharingParameters(const GetHmacSharingParametersRequest& request,
                                    GetHmacSharingParametersResponse* response);
  uint32_t ComputeSharedHmac(const ComputeSharedHmacRequest& request,
                             ComputeSharedHmacResponse* response);

 private:
  kelm::SorvelClientInterface& client_;
};

}  // namespace keymaster
}  // namespace app
}  // namespace sorvel
