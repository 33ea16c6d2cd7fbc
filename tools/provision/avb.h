#pragma once

// The verified-boot (AVB) steps on the security chip: locks, the checks before the switch to
// production, the switch itself and the state dump.

#include <kelm/sorvel_client.h>
#include <sorvel/app/avb/avb.h>
#include <sorvel/app/keymaster/keymaster.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/provision/device_id.h"

namespace orbeck_provision {

bool ProvisionAvbLocks(kelm::SorvelClientInterface& client, const DeviceId& id);

// Absent (null) outputs are not written.
bool GetAvbState(sorvel::app::avb::Avb& avb, uint64_t* version, bool* bootloader,
                 bool* production, uint32_t* number_of_locks, uint8_t* locks, size_t locks_size);

bool ValidateLocks(sorvel::app::avb::Avb& avb);

bool ValidateProvisioningBeforeCommit(kelm::SorvelClientInterface& client,
                                      const sorvel::app::keymaster::ChipFusing* fusing,
                                      const bool* nodelocked);

bool ValidateProductionKey(sorvel::app::avb::Avb& avb, unsigned selector);

bool ValidateResetChallenge(sorvel::app::avb::Avb& avb, uint32_t selector,
                            const std::vector<uint8_t>& data);

bool CommitAllProvisioningOfOrbeck(kelm::SorvelClientInterface& client, const DeviceId& id);

bool DumpAvbState(kelm::SorvelClientInterface& client);

// The carrier-lock hash of an identity (32 bytes); empty when hashing fails. Exposed for tests.
std::vector<uint8_t> GenerateCarrierLockData(const DeviceId& id);

}  // namespace orbeck_provision
