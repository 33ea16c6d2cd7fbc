#define LOG_TAG "sim_keymaster"

#include "fake_keymaster.h"

#include <android-base/logging.h>

#include "hmac_agreement.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <utility>

namespace host {

using android::hardware::Return;
using android::hardware::Status;
using android::hardware::Void;

namespace {

constexpr char kVerificationLabel[] = "Auth Verification";

void AppendBigEndian(std::vector<uint8_t>* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> RandomBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  CHECK(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1);
  return bytes;
}

}  // namespace

FakeKeymasterDevice::FakeKeymasterDevice(SecurityLevel level, std::string name, std::string author)
    : level_(level),
      name_(std::move(name)),
      author_(std::move(author)),
      hmac_key_(RandomBytes(kHmacKeySize)),
      clock_([made = std::chrono::steady_clock::now()] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - made)
                                         .count());
      }) {
  std::vector<uint8_t> nonce = RandomBytes(sharing_parameters_.nonce.size());
  std::copy(nonce.begin(), nonce.end(), sharing_parameters_.nonce.begin());
}

Return<void> FakeKeymasterDevice::getHardwareInfo(getHardwareInfo_cb _hidl_cb) {
  _hidl_cb(level_, name_, author_);
  return Void();
}

Return<void> FakeKeymasterDevice::getHmacSharingParameters(getHmacSharingParameters_cb _hidl_cb) {
  _hidl_cb(ErrorCode::OK, sharing_parameters_);
  return Void();
}

Return<void> FakeKeymasterDevice::computeSharedHmac(const hidl_vec<HmacSharingParameters>& params,
                                                    computeSharedHmac_cb _hidl_cb) {
  std::vector<uint8_t> psk = PresharedSecret();
  if (psk.empty()) {
    _hidl_cb(ErrorCode::UNIMPLEMENTED, hidl_vec<uint8_t>());
    return Void();
  }
  // A keymaster takes part only in an agreement that holds its own parameters.
  const SharingParametersList list(params.begin(), params.end());
  if (std::find(list.begin(), list.end(), sharing_parameters_) == list.end()) {
    OPENSSL_cleanse(psk.data(), psk.size());
    _hidl_cb(ErrorCode::INVALID_ARGUMENT, hidl_vec<uint8_t>());
    return Void();
  }
  std::optional<std::vector<uint8_t>> key = DeriveSharedHmacKey(psk, list);
  OPENSSL_cleanse(psk.data(), psk.size());
  std::optional<std::vector<uint8_t>> check;
  if (key.has_value()) check = SharingCheck(*key);
  if (!check.has_value()) {
    _hidl_cb(ErrorCode::UNKNOWN_ERROR, hidl_vec<uint8_t>());
    return Void();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shared_hmac_key_ = *key;
  }
  _hidl_cb(ErrorCode::OK, *check);
  return Void();
}

Return<void> FakeKeymasterDevice::verifyAuthorization(
    uint64_t challenge, const hidl_vec<KeyParameter>& parametersToVerify,
    const HardwareAuthToken& authToken, verifyAuthorization_cb _hidl_cb) {
  VerifyCall call;
  call.challenge = challenge;
  call.parameters = parametersToVerify;
  call.auth_token = authToken;
  VerifyScript script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!verify_scripts_.empty()) {
      script = std::move(verify_scripts_.front());
      verify_scripts_.pop_front();
    }
  }
  if (script.hold.valid()) script.hold.wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    call.transport_failure = script.transport_failure;
    call.error = script.error;
    if (!script.transport_failure && script.error == ErrorCode::OK) {
      if (script.token.has_value()) {
        call.token = *script.token;
      } else {
        call.token.challenge = challenge;
        call.token.timestamp = clock_();
        call.token.securityLevel = level_;
        call.token.mac = ComputeVerificationMac(hmac_key_, call.token);
      }
    }
    verify_calls_.push_back(call);
    if (verify_calls_.size() > kVerifyCallsKept) verify_calls_.pop_front();
  }
  if (call.transport_failure) return Status::fromStatusT(android::FAILED_TRANSACTION);
  _hidl_cb(call.error, call.token);
  return Void();
}

Return<void> FakeKeymasterDevice::generateKey(const hidl_vec<KeyParameter>& /*keyParams*/,
                                              generateKey_cb _hidl_cb) {
  _hidl_cb(ErrorCode::UNIMPLEMENTED, hidl_vec<uint8_t>(),
           android::hardware::keymaster::V4_0::KeyCharacteristics());
  return Void();
}

Return<void> FakeKeymasterDevice::attestKey(const hidl_vec<uint8_t>& /*keyToAttest*/,
                                            const hidl_vec<KeyParameter>& /*attestParams*/,
                                            attestKey_cb _hidl_cb) {
  _hidl_cb(ErrorCode::UNIMPLEMENTED, hidl_vec<hidl_vec<uint8_t>>());
  return Void();
}

void FakeKeymasterDevice::ScriptVerifyAuthorization(const VerifyScript& script) {
  std::lock_guard<std::mutex> lock(mutex_);
  verify_scripts_.push_back(script);
}

std::vector<FakeKeymasterDevice::VerifyCall> FakeKeymasterDevice::VerifyCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<VerifyCall>(verify_calls_.begin(), verify_calls_.end());
}

void FakeKeymasterDevice::SetHmacKey(const std::vector<uint8_t>& key) {
  CHECK(key.size() == kHmacKeySize) << "HMAC key of " << key.size() << " bytes";
  std::lock_guard<std::mutex> lock(mutex_);
  hmac_key_ = key;
}

std::vector<uint8_t> FakeKeymasterDevice::HmacKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hmac_key_;
}

void FakeKeymasterDevice::SetClockSource(Clock clock) {
  CHECK(clock != nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

void FakeKeymasterDevice::SetClock(uint64_t now_ms) {
  SetClockSource([now_ms] { return now_ms; });
}

uint64_t FakeKeymasterDevice::NowMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clock_();
}

void FakeKeymasterDevice::SetPresharedSecret(const std::vector<uint8_t>& psk) {
  CHECK(psk.empty() || psk.size() == 32) << "pre-shared secret of " << psk.size() << " bytes";
  std::lock_guard<std::mutex> lock(mutex_);
  preshared_secret_ = psk;
}

std::vector<uint8_t> FakeKeymasterDevice::PresharedSecret() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return preshared_secret_;
}

std::vector<uint8_t> FakeKeymasterDevice::SharedHmacKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shared_hmac_key_;
}

std::vector<uint8_t> FakeKeymasterDevice::ComputeVerificationMac(const std::vector<uint8_t>& key,
                                                                 const VerificationToken& token) {
  std::vector<uint8_t> data(kVerificationLabel,
                            kVerificationLabel + sizeof(kVerificationLabel) - 1);
  AppendBigEndian(&data, token.challenge, 8);
  AppendBigEndian(&data, token.timestamp, 8);
  AppendBigEndian(&data, static_cast<uint32_t>(token.securityLevel), 4);
  std::vector<uint8_t> mac(EVP_MAX_MD_SIZE);
  unsigned int mac_size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           mac.data(), &mac_size) == nullptr) {
    LOG(ERROR) << "HMAC-SHA256 of a verification token failed";
    return {};
  }
  mac.resize(mac_size);
  return mac;
}

}  // namespace host
