#pragma once

// The keymaster steps on the security chip: device ids and fusing, attestation certificates,
// the pre-shared secret shared with the trusted environment's keymaster, and the HMAC agreement
// check between the two keymasters.

#include <android/hardware/keymaster/4.0/types.h>
#include <kelm/sorvel_client.h>
#include <sorvel/app/keymaster/keymaster.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/provision/device_id.h"

namespace orbeck_provision {

bool ProvisionKeymaster(kelm::SorvelClientInterface& client, const DeviceId& id,
                        sorvel::app::keymaster::ChipFusing* fusing, bool* nodelocked, bool rma);

bool ProvisionKeymasterPresharedSecret(kelm::SorvelClientInterface& client, bool rma);

// Whether the chip reports a pre-shared secret; false also when the query fails.
bool IsOrbeckPSKSet(kelm::SorvelClientInterface& client);
// The same, absent when the query fails (the failure has been reported).
std::optional<bool> QueryOrbeckPSK(kelm::SorvelClientInterface& client);

bool SyncPresharedSecret(kelm::SorvelClientInterface& client);

bool MaybeProvisionKeymasterCertificates(kelm::SorvelClientInterface& client,
                                         const sorvel::app::keymaster::ChipFusing* fusing,
                                         const bool* nodelocked, const std::string& path);

// The hardware revisions and the chip fusing each requires, searched in this order.
struct HardwareRevisionFusing {
  const char* revision;
  sorvel::app::keymaster::ChipFusing fusing;
};
extern const std::array<HardwareRevisionFusing, 5> kHardwareRevisionFusing;

// A 32-byte key that wipes itself when it goes, so that no copy of it outlives its use.
struct SecretKey : std::array<uint8_t, 32> {
  SecretKey() : std::array<uint8_t, 32>{} {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
};

// Test hook: sees each copy of a secret (the pre-shared secret, its copy in the request, the
// derived key) once the tool is done with it, while its memory is still held. Null for none.
using SecretDropHook = std::function<void(const uint8_t* data, size_t size)>;
void SetSecretDropHookForTesting(SecretDropHook hook);

}  // namespace orbeck_provision

// The keymaster shared-HMAC key: NIST SP 800-108 counter mode with AES-256-CMAC under the PSK;
// absent when the PSK is not 32 bytes or a CMAC step fails.
std::optional<orbeck_provision::SecretKey> computeSharedHmacKey(
    const std::vector<uint8_t>& psk, const std::string& label,
    const std::vector<android::hardware::keymaster::V4_0::HmacSharingParameters>& params);

// HMAC-SHA256 under a 32-byte key over the text's bytes.
std::optional<std::vector<uint8_t>> hmacSha256(const std::array<uint8_t, 32>& key,
                                               const std::string& text);
