#pragma once

// Control surface of the host's security-chip daemon: the simulated chip registers itself as the
// daemon, and kelm::OrbeckdProxyClient reaches whatever is registered when it opens.

#include <cstdint>
#include <memory>
#include <vector>

namespace host {
namespace orbeckd {

class ChipDaemon {
 public:
  virtual ~ChipDaemon() = default;
  // One application call; returns the chip status and fills `*reply` on success.
  virtual uint32_t Call(uint32_t app_id, uint16_t param, const std::vector<uint8_t>& request,
                        std::vector<uint8_t>* reply) = 0;
};

// Replaces the running daemon; null stops it. Clients opened before keep the daemon they had.
void SetDaemon(std::shared_ptr<ChipDaemon> daemon);
std::shared_ptr<ChipDaemon> GetDaemon();

}  // namespace orbeckd
}  // namespace host
