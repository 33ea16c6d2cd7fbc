#pragma once

// The tool's built-in values that belong to the target chips' keys: the two attestation roots,
// the known-good production-reset signatures (NullSig), the carrier-unlock test message and the
// PSK confirmation text. Their sizes and roles are fixed; their bytes come from the chip vendor.
// They live in one table (built_in_constants.cpp) that a build replaces (CMake cache variable
// ORBECK_PROVISION_CONSTANTS_SOURCE) and a run can substitute (RunOptions::constants), as the
// simulated device does with its own chips' values.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orbeck_provision {

struct BuiltInConstants {
  // DER X.509 roots: test (1379 bytes on the target chips), production (1380 bytes).
  std::vector<uint8_t> test_root;
  std::vector<uint8_t> production_root;
  // NullSig: the 256-byte signatures of the all-zero production-reset test request, for reset
  // challenge selectors 1 and 2.
  std::array<std::vector<uint8_t>, 2> null_signatures;
  // The carrier-unlock test message: its last nonce (the token's nonce is one more), the fill
  // byte of its 32 bytes of device data and the token's 256-byte signature.
  uint64_t carrier_unlock_last_nonce = 0;
  uint8_t carrier_unlock_fill = 0;
  std::vector<uint8_t> carrier_unlock_signature;
  // 20 ASCII characters; the chip and the tool MAC them with one NUL byte after them.
  std::string psk_confirmation_text;
};

// The table compiled into the tool.
const BuiltInConstants& BuiltIn();

// The table in force: BuiltIn() unless a run substituted one.
const BuiltInConstants& Constants();

// Substitutes `constants` while it lives (null keeps the table in force).
class ScopedConstants {
 public:
  explicit ScopedConstants(const BuiltInConstants* constants);
  ~ScopedConstants();
  ScopedConstants(const ScopedConstants&) = delete;
  ScopedConstants& operator=(const ScopedConstants&) = delete;

 private:
  const BuiltInConstants* old_;
};

}  // namespace orbeck_provision
