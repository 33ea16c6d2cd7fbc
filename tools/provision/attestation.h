#pragma once

// The StrongBox attestation check: a key generated and attested on the StrongBox keymaster, its
// chain verified link by link and its root compared with the built-in root the fusing selects.

#include <sorvel/app/keymaster/keymaster.h>

namespace orbeck_provision {

// Both pointers may be null (no fusing information: the production root).
bool ValidateKeymasterAttestation(const sorvel::app::keymaster::ChipFusing* fusing,
                                  const bool* nodelocked);

}  // namespace orbeck_provision
