#include "simulated_strongbox.h"

#include <keymasterV4_0/keymaster_tags.h>

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <utility>

namespace host {
namespace orbeck {

using android::hardware::Return;
using android::hardware::Status;
using android::hardware::Void;
namespace V4_0 = android::hardware::keymaster::V4_0;

namespace {
constexpr char kLeafSubject[] = "Android Keystore Key";

}  // namespace

SimulatedStrongBox::SimulatedStrongBox(std::shared_ptr<SimulatedOrbeck> chip)
    : chip_(std::move(chip)) {}

Return<void> SimulatedStrongBox::getHardwareInfo(getHardwareInfo_cb _hidl_cb) {
  _hidl_cb(V4_0::SecurityLevel::STRONGBOX, "SimOrbeckStrongBox", "host");
  return Void();
}

Return<void> SimulatedStrongBox::getHmacSharingParameters(getHmacSharingParameters_cb _hidl_cb) {
  // The factory reaches the chip's share through the chip link.
  _hidl_cb(ErrorCode::UNIMPLEMENTED, V4_0::HmacSharingParameters());
  return Void();
}

Return<void> SimulatedStrongBox::computeSharedHmac(
    const hidl_vec<V4_0::HmacSharingParameters>& /*params*/, computeSharedHmac_cb _hidl_cb) {
  _hidl_cb(ErrorCode::UNIMPLEMENTED, hidl_vec<uint8_t>());
  return Void();
}

Return<void> SimulatedStrongBox::verifyAuthorization(
    uint64_t /*challenge*/, const hidl_vec<V4_0::KeyParameter>& /*parametersToVerify*/,
    const V4_0::HardwareAuthToken& /*authToken*/, verifyAuthorization_cb _hidl_cb) {
  _hidl_cb(ErrorCode::UNIMPLEMENTED, V4_0::VerificationToken());
  return Void();
}

Return<void> SimulatedStrongBox::generateKey(const hidl_vec<V4_0::KeyParameter>& keyParams,
                                             generateKey_cb _hidl_cb) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (drop_generate_) {
      drop_generate_ = false;
      return Status::fromStatusT(android::DEAD_OBJECT);
    }
    if (generate_error_.has_value()) {
      const ErrorCode error = *generate_error_;
      generate_error_.reset();
      _hidl_cb(error, hidl_vec<uint8_t>(), V4_0::KeyCharacteristics());
      return Void();
    }
  }
  bool rsa = false;
  uint32_t key_size = 0;
  uint64_t exponent = 0;
  for (const V4_0::KeyParameter& p : keyParams) {
    if (p.tag == V4_0::TAG_ALGORITHM) rsa = p.f.algorithm == V4_0::Algorithm::RSA;
    if (p.tag == V4_0::TAG_KEY_SIZE) key_size = p.f.integer;
    if (p.tag == V4_0::TAG_RSA_PUBLIC_EXPONENT) exponent = p.f.longInteger;
  }
  // A StrongBox makes RSA keys of 2048 bits at most.
  if (!rsa) {
    _hidl_cb(ErrorCode::UNSUPPORTED_ALGORITHM, hidl_vec<uint8_t>(), V4_0::KeyCharacteristics());
    return Void();
  }
  if (key_size == 0 || key_size > 2048 || key_size % 8 != 0 || exponent != 65537) {
    _hidl_cb(ErrorCode::UNSUPPORTED_KEY_SIZE, hidl_vec<uint8_t>(), V4_0::KeyCharacteristics());
    return Void();
  }
  PKey key(EVP_RSA_gen(key_size), EVP_PKEY_free);
  if (key == nullptr) {
    _hidl_cb(ErrorCode::UNKNOWN_ERROR, hidl_vec<uint8_t>(), V4_0::KeyCharacteristics());
    return Void();
  }
  Bytes blob;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_blob_++;
    for (int i = 0; i < 8; ++i) blob.push_back(static_cast<uint8_t>(id >> (8 * i)));
    keys_[blob] = key;
  }
  V4_0::KeyCharacteristics characteristics;
  characteristics.hardwareEnforced = keyParams;
  _hidl_cb(ErrorCode::OK, blob, characteristics);
  return Void();
}

Return<void> SimulatedStrongBox::attestKey(const hidl_vec<uint8_t>& keyToAttest,
                                           const hidl_vec<V4_0::KeyParameter>& attestParams,
                                           attestKey_cb _hidl_cb) {
  PKey key;
  ChainFault fault;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (drop_attest_) {
      drop_attest_ = false;
      return Status::fromStatusT(android::DEAD_OBJECT);
    }
    if (attest_error_.has_value()) {
      const ErrorCode error = *attest_error_;
      attest_error_.reset();
      _hidl_cb(error, hidl_vec<hidl_vec<uint8_t>>());
      return Void();
    }
    auto it = keys_.find(Bytes(keyToAttest.begin(), keyToAttest.end()));
    if (it != keys_.end()) key = it->second;
    fault = fault_;
    if (chain_override_.has_value() && key != nullptr) {
      std::vector<hidl_vec<uint8_t>> chain(chain_override_->begin(), chain_override_->end());
      _hidl_cb(ErrorCode::OK, hidl_vec<hidl_vec<uint8_t>>(chain));
      return Void();
    }
  }
  if (key == nullptr) {
    _hidl_cb(ErrorCode::INVALID_KEY_BLOB, hidl_vec<hidl_vec<uint8_t>>());
    return Void();
  }
  bool challenge = false;
  bool application = false;
  for (const V4_0::KeyParameter& p : attestParams) {
    challenge = challenge || p.tag == V4_0::TAG_ATTESTATION_CHALLENGE;
    application = application || p.tag == V4_0::TAG_ATTESTATION_APPLICATION_ID;
  }
  if (!challenge) {
    _hidl_cb(ErrorCode::ATTESTATION_CHALLENGE_MISSING, hidl_vec<hidl_vec<uint8_t>>());
    return Void();
  }
  if (!application) {
    _hidl_cb(ErrorCode::ATTESTATION_APPLICATION_ID_MISSING, hidl_vec<hidl_vec<uint8_t>>());
    return Void();
  }
  std::optional<AttestationBatch> batch = chip_->attestation_batch();
  if (!batch.has_value() || batch->chain.empty()) {
    _hidl_cb(ErrorCode::KEYMASTER_NOT_CONFIGURED, hidl_vec<hidl_vec<uint8_t>>());
    return Void();
  }
  if (fault == ChainFault::kEmpty) {
    _hidl_cb(ErrorCode::OK, hidl_vec<hidl_vec<uint8_t>>());
    return Void();
  }
  Bytes issuer = SubjectName(batch->chain.front());
  if (fault == ChainFault::kWrongIssuer) issuer = SubjectName(batch->chain.back());
  const std::string subject = fault == ChainFault::kWrongSubject ? "Some Other Key" : kLeafSubject;
  Bytes leaf = MakeCertificate(subject, key.get(), issuer, batch->key.get(), false);
  if (leaf.empty()) {
    _hidl_cb(ErrorCode::UNKNOWN_ERROR, hidl_vec<hidl_vec<uint8_t>>());
    return Void();
  }
  std::vector<hidl_vec<uint8_t>> chain;
  chain.emplace_back(leaf);
  for (const Bytes& cert : batch->chain) chain.emplace_back(cert);
  if (fault == ChainFault::kBrokenSignature && chain.size() > 1) {
    // The signature is the DER's last element: flip its last byte.
    chain[1][chain[1].size() - 1] ^= 0x01;
  }
  _hidl_cb(ErrorCode::OK, hidl_vec<hidl_vec<uint8_t>>(chain));
  return Void();
}

void SimulatedStrongBox::SetChainFault(ChainFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
}
void SimulatedStrongBox::SetChainOverride(std::optional<std::vector<Bytes>> chain) {
  std::lock_guard<std::mutex> lock(mutex_);
  chain_override_ = std::move(chain);
}
void SimulatedStrongBox::FailNextGenerateKey(ErrorCode error) {
  std::lock_guard<std::mutex> lock(mutex_);
  generate_error_ = error;
}
void SimulatedStrongBox::FailNextAttestKey(ErrorCode error) {
  std::lock_guard<std::mutex> lock(mutex_);
  attest_error_ = error;
}
void SimulatedStrongBox::DropNextGenerateKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_generate_ = true;
}
void SimulatedStrongBox::DropNextAttestKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_attest_ = true;
}
int SimulatedStrongBox::keys_generated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(keys_.size());
}

}  // namespace orbeck
}  // namespace host
