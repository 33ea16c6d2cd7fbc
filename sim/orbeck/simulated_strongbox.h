#pragma once

// The StrongBox keymaster 4.0 instance ("strongbox") that the security chip serves: generateKey
// makes an RSA signing key as asked, attestKey signs a leaf certificate for it ("/CN=Android
// Keystore Key") with the chip's attestation batch key and returns the leaf, then the batch's
// chain up to its root. A chip without an attestation batch cannot attest. Tests can break the
// chain or script errors.

#include <android/hardware/keymaster/4.0/IKeymasterDevice.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "orbeck_keys.h"
#include "simulated_orbeck.h"

namespace host {
namespace orbeck {

class SimulatedStrongBox : public android::hardware::keymaster::V4_0::IKeymasterDevice {
 public:
  using ErrorCode = android::hardware::keymaster::V4_0::ErrorCode;
  template <typename T>
  using hidl_vec = android::hardware::hidl_vec<T>;

  enum class ChainFault {
    kNone,
    kBrokenSignature,  // the batch certificate's signature does not verify under the root
    kWrongIssuer,      // the leaf names an issuer other than the batch certificate's subject
    kWrongSubject,     // the leaf's subject is not the keystore key's
    kEmpty,            // OK with no certificate at all
  };

  explicit SimulatedStrongBox(std::shared_ptr<SimulatedOrbeck> chip);

  android::hardware::Return<void> getHardwareInfo(getHardwareInfo_cb _hidl_cb) override;
  android::hardware::Return<void> getHmacSharingParameters(
      getHmacSharingParameters_cb _hidl_cb) override;
  android::hardware::Return<void> computeSharedHmac(
      const hidl_vec<android::hardware::keymaster::V4_0::HmacSharingParameters>& params,
      computeSharedHmac_cb _hidl_cb) override;
  android::hardware::Return<void> verifyAuthorization(
      uint64_t challenge,
      const hidl_vec<android::hardware::keymaster::V4_0::KeyParameter>& parametersToVerify,
      const android::hardware::keymaster::V4_0::HardwareAuthToken& authToken,
      verifyAuthorization_cb _hidl_cb) override;
  android::hardware::Return<void> generateKey(
      const hidl_vec<android::hardware::keymaster::V4_0::KeyParameter>& keyParams,
      generateKey_cb _hidl_cb) override;
  android::hardware::Return<void> attestKey(
      const hidl_vec<uint8_t>& keyToAttest,
      const hidl_vec<android::hardware::keymaster::V4_0::KeyParameter>& attestParams,
      attestKey_cb _hidl_cb) override;

  // Control surface.
  void SetChainFault(ChainFault fault);
  // attestKey answers OK with exactly these certificates (nullopt: the chip's own chain).
  void SetChainOverride(std::optional<std::vector<Bytes>> chain);
  // The next generateKey / attestKey answers this error, or fails in transport.
  void FailNextGenerateKey(ErrorCode error);
  void FailNextAttestKey(ErrorCode error);
  void DropNextGenerateKey();
  void DropNextAttestKey();
  int keys_generated() const;

 private:
  const std::shared_ptr<SimulatedOrbeck> chip_;
  mutable std::mutex mutex_;
  ChainFault fault_ = ChainFault::kNone;
  std::optional<std::vector<Bytes>> chain_override_;
  std::optional<ErrorCode> generate_error_;
  std::optional<ErrorCode> attest_error_;
  bool drop_generate_ = false;
  bool drop_attest_ = false;
  uint64_t next_blob_ = 1;
  std::map<Bytes, PKey> keys_;
};

}  // namespace orbeck
}  // namespace host
