#include "simulated_orbeck.h"

#include <kelm/sorvel_client.h>
#include <sorvel/app/avb/avb.h>
#include <sorvel/app/keymaster/keymaster.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <android-base/logging.h>

#include <algorithm>

#include "sim/keymaster/hmac_agreement.h"

namespace host {
namespace orbeck {

namespace avb = sorvel::app::avb;
namespace km = sorvel::app::keymaster;

namespace {

constexpr int32_t kKmOk = 0;
constexpr int32_t kKmInvalidInputLength = -21;
constexpr int32_t kKmVerificationFailed = -30;
constexpr int32_t kKmInvalidArgument = -38;
constexpr int32_t kKmNotConfigured = -64;
constexpr size_t kBlockSize = 1024;
constexpr int kBlocks = 7;
constexpr uint32_t kCertStatusComplete = 0;
constexpr uint32_t kCertStatusPending = 1;
constexpr uint32_t kCertStatusInvalid = 2;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

template <typename Message>
bool Parse(const Bytes& bytes, Message* message) {
  return message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

template <typename Message>
uint32_t Reply(const Message& message, Bytes* reply) {
  std::string out;
  if (!message.SerializeToString(&out)) return kelm::kAppErrorInternal;
  *reply = ToBytes(out);
  return kelm::kAppSuccess;
}

Bytes RandomBytes(size_t size) {
  Bytes bytes(size);
  CHECK(RAND_bytes(bytes.data(), static_cast<int>(size)) == 1);
  return bytes;
}

}  // namespace

SimulatedOrbeck::SimulatedOrbeck(const VendorKeys& keys)
    : keys_(keys), hmac_nonce_(RandomBytes(32)) {}

uint32_t SimulatedOrbeck::Call(uint32_t app_id, uint16_t param, const Bytes& request,
                               Bytes* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.emplace_back(app_id, param);
  auto failing = failing_status_.find({app_id, param});
  if (failing != failing_status_.end()) {
    const uint32_t status = failing->second;
    failing_status_.erase(failing);
    return status;
  }
  switch (app_id) {
    case 0:
      return Version(reply);
    case avb::kAvbAppId:
      return Avb(param, request, reply);
    case km::kKeymasterAppId: {
      int32_t forced = kKmOk;
      auto it = failing_error_.find(param);
      if (it != failing_error_.end()) {
        forced = it->second;
        failing_error_.erase(it);
      }
      return Keymaster(param, request, reply, forced);
    }
    default:
      return kelm::kAppErrorNoSuchApp;
  }
}

uint32_t SimulatedOrbeck::Version(Bytes* reply) {
  *reply = ToBytes(firmware_version_);
  return kelm::kAppSuccess;
}

uint32_t SimulatedOrbeck::Avb(uint16_t op, const Bytes& request, Bytes* reply) {
  switch (static_cast<avb::AvbOp>(op)) {
    case avb::AvbOp::kGetState: {
      avb::GetStateResponse response;
      response.set_version(avb_version_);
      response.set_bootloader(bootloader_);
      response.set_production(production_);
      response.set_number_of_locks(reported_lock_count_.value_or(4));
      const Bytes locks = reported_locks_.value_or(Bytes(locks_.begin(), locks_.end()));
      response.set_locks(ToString(locks));
      return Reply(response, reply);
    }
    case avb::AvbOp::kReset: {
      avb::ResetRequest r;
      if (!Parse(request, &r) || r.kind() != avb::ResetRequest::LOCKS) {
        return kelm::kAppErrorBogusArgs;
      }
      if (production_) return kelm::kAppErrorNotAllowed;
      locks_.fill(0);
      carrier_lock_data_.clear();
      return Reply(avb::ResetResponse(), reply);
    }
    case avb::AvbOp::kCarrierLock: {
      avb::CarrierLockRequest r;
      if (!Parse(request, &r) || r.version() != 1 || r.device_data().size() != 32) {
        return kelm::kAppErrorBogusArgs;
      }
      if (production_) return kelm::kAppErrorNotAllowed;
      carrier_lock_data_ = ToBytes(r.device_data());
      locks_[kCarrierLock] = 1;
      return Reply(avb::CarrierLockResponse(), reply);
    }
    case avb::AvbOp::kSetDeviceLock: {
      avb::SetDeviceLockRequest r;
      if (!Parse(request, &r) || r.locked() > 1) return kelm::kAppErrorBogusArgs;
      if (production_) return kelm::kAppErrorNotAllowed;
      locks_[kDeviceLock] = static_cast<uint8_t>(r.locked());
      return Reply(avb::SetDeviceLockResponse(), reply);
    }
    case avb::AvbOp::kCarrierLockTest: {
      avb::CarrierLockTestRequest r;
      if (!Parse(request, &r) || r.version() != 1 || r.device_data().size() != 32 ||
          !r.has_token() || r.token().version() != 1) {
        return kelm::kAppErrorBogusArgs;
      }
      // A test message proves the key without unlocking: its nonce follows its own last nonce.
      if (r.token().nonce() != r.last_nonce() + 1) return kelm::kAppErrorBadSignature;
      const Bytes message = CarrierUnlockMessage(r.token().version(), r.token().nonce(),
                                                 ToBytes(r.device_data()));
      if (!VerifyRsaSha256(keys_.carrier_unlock_key(), message, ToBytes(r.token().signature()))) {
        return kelm::kAppErrorBadSignature;
      }
      return Reply(avb::CarrierLockTestResponse(), reply);
    }
    case avb::AvbOp::kGetResetChallenge: {
      avb::GetResetChallengeResponse response;
      response.set_selector(reset_selector_);
      response.set_nonce(reset_nonce_);
      response.set_device_data(ToString(reported_reset_data_.value_or(reset_data_)));
      return Reply(response, reply);
    }
    case avb::AvbOp::kProductionResetTest: {
      avb::ProductionResetTestRequest r;
      if (!Parse(request, &r) || r.device_data().size() != 32) return kelm::kAppErrorBogusArgs;
      const uint32_t selector = r.selector();
      if (selector < 1 || selector > 2 || !production_key_present_[selector - 1]) {
        return kelm::kAppErrorBadSignature;
      }
      const Bytes message = ProductionResetMessage(selector, r.nonce(), ToBytes(r.device_data()));
      if (!VerifyRsaSha256(keys_.production_key(selector), message, ToBytes(r.signature()))) {
        return kelm::kAppErrorBadSignature;
      }
      return Reply(avb::ProductionResetTestResponse(), reply);
    }
    case avb::AvbOp::kSetProduction: {
      avb::SetProductionRequest r;
      if (!Parse(request, &r) || r.device_data().size() != 32) return kelm::kAppErrorBogusArgs;
      if (!r.production()) return kelm::kAppErrorNotAllowed;  // leaving it takes a reset
      if (production_) return kelm::kAppErrorNotAllowed;
      production_ = true;
      reset_data_ = ToBytes(r.device_data());
      return Reply(avb::SetProductionResponse(), reply);
    }
  }
  return kelm::kAppErrorBogusArgs;
}

uint32_t SimulatedOrbeck::Keymaster(uint16_t op, const Bytes& request, Bytes* reply,
                                    int32_t forced_error) {
  switch (static_cast<km::KeymasterOp>(op)) {
    case km::KeymasterOp::kProvisionDeviceIds: {
      km::ProvisionDeviceIdsRequest r;
      if (!Parse(request, &r)) return kelm::kAppErrorBogusArgs;
      km::ProvisionDeviceIdsResponse response;
      response.set_error_code(forced_error);
      if (forced_error == kKmOk) {
        device_ids_ = DeviceIds{r.product_brand(), r.product_device(), r.product_name(),
                                r.serialno(),      r.product_manufacturer(), r.product_model(),
                                r.imei(),          r.meid()};
      }
      response.set_chip_fusing(static_cast<km::ChipFusing>(fusing_));
      response.set_nodelocked_ro(nodelocked_);
      return Reply(response, reply);
    }
    case km::KeymasterOp::kProvisionCertificates: {
      km::ProvisionCertificatesRequest r;
      if (!Parse(request, &r)) return kelm::kAppErrorBogusArgs;
      km::ProvisionCertificatesResponse response;
      int32_t error = forced_error;
      const Bytes block = ToBytes(r.cert_block());
      if (error == kKmOk && block.size() != kBlockSize) error = kKmInvalidInputLength;
      if (error == kKmOk && Sha256(block) != ToBytes(r.digest())) error = kKmVerificationFailed;
      if (error == kKmOk && r.block_number() == 0) cert_blocks_.clear();
      if (error == kKmOk && r.block_number() != cert_blocks_.size()) error = kKmInvalidArgument;
      uint32_t status = kCertStatusPending;
      if (error == kKmOk) {
        cert_blocks_.push_back(block);
        if (cert_blocks_.size() == kBlocks) {
          Bytes file;
          for (const Bytes& b : cert_blocks_) file.insert(file.end(), b.begin(), b.end());
          const Bytes data(file.begin(), file.begin() + kCertDataSize);
          std::optional<AttestationBatch> batch;
          if (Sha256(data) == Bytes(file.begin() + kCertDataSize, file.end())) {
            batch = ParseCertificateData(data);
          }
          status = batch.has_value() ? kCertStatusComplete : kCertStatusInvalid;
          if (batch.has_value()) batch_ = std::move(batch);
          cert_blocks_.clear();
        }
      }
      response.set_error_code(error);
      response.set_cert_status(status);
      return Reply(response, reply);
    }
    case km::KeymasterOp::kProvisionPresharedSecret: {
      km::ProvisionPresharedSecretRequest r;
      if (!Parse(request, &r)) return kelm::kAppErrorBogusArgs;
      km::ProvisionPresharedSecretResponse response;
      response.set_error_code(forced_error);
      response.set_boot_color(boot_color_);
      if (forced_error == kKmOk && r.mode() == km::ProvisionPresharedSecretRequest::PROVISION) {
        if (r.preshared_secret().size() != 32) {
          response.set_error_code(kKmInvalidInputLength);
        } else {
          OPENSSL_cleanse(psk_.data(), psk_.size());
          psk_ = ToBytes(r.preshared_secret());
          Bytes text = ToBytes(confirmation_text_);
          text.push_back(0);
          Bytes digest(EVP_MAX_MD_SIZE);
          unsigned int size = 0;
          CHECK(HMAC(EVP_sha256(), psk_.data(), static_cast<int>(psk_.size()), text.data(),
                     text.size(), digest.data(), &size) != nullptr);
          digest.resize(size);
          response.set_digest(ToString(digest));
        }
      }
      response.set_secret_status(psk_.empty() ? 0 : 1);
      OPENSSL_cleanse(r.mutable_preshared_secret()->data(), r.preshared_secret().size());
      return Reply(response, reply);
    }
    case km::KeymasterOp::kGetHmacSharingParameters: {
      km::GetHmacSharingParametersResponse response;
      response.set_error_code(forced_error);
      response.mutable_hmac_sharing_params()->set_seed(ToString(hmac_seed_));
      response.mutable_hmac_sharing_params()->set_nonce(ToString(hmac_nonce_));
      return Reply(response, reply);
    }
    case km::KeymasterOp::kComputeSharedHmac: {
      km::ComputeSharedHmacRequest r;
      if (!Parse(request, &r)) return kelm::kAppErrorBogusArgs;
      km::ComputeSharedHmacResponse response;
      int32_t error = forced_error;
      SharingParametersList list;
      bool own = false;
      for (const auto& p : r.hmac_sharing_params()) {
        if (p.nonce().size() != 32 || (!p.seed().empty() && p.seed().size() != 32)) {
          error = error == kKmOk ? kKmInvalidArgument : error;
          break;
        }
        android::hardware::keymaster::V4_0::HmacSharingParameters entry;
        entry.seed = ToBytes(p.seed());
        std::copy(p.nonce().begin(), p.nonce().end(), entry.nonce.begin());
        own = own || (ToBytes(p.seed()) == hmac_seed_ && ToBytes(p.nonce()) == hmac_nonce_);
        list.push_back(std::move(entry));
      }
      if (error == kKmOk && !own) error = kKmInvalidArgument;
      if (error == kKmOk && psk_.empty()) error = kKmNotConfigured;
      if (error == kKmOk) {
        std::optional<Bytes> key = DeriveSharedHmacKey(psk_, list);
        std::optional<Bytes> check;
        if (key.has_value()) check = SharingCheck(*key);
        if (check.has_value()) {
          shared_hmac_key_ = *key;
          response.set_sharing_check(ToString(*check));
        } else {
          error = kKmInvalidArgument;
        }
      }
      response.set_error_code(error);
      return Reply(response, reply);
    }
  }
  return kelm::kAppErrorBogusArgs;
}

#define LOCKED std::lock_guard<std::mutex> lock(mutex_)

void SimulatedOrbeck::SetFirmwareVersion(const std::string& version) { LOCKED; firmware_version_ = version; }
void SimulatedOrbeck::SetLocks(const std::array<uint8_t, 4>& locks) { LOCKED; locks_ = locks; }
std::array<uint8_t, 4> SimulatedOrbeck::Locks() const { LOCKED; return locks_; }
bool SimulatedOrbeck::production() const { LOCKED; return production_; }
void SimulatedOrbeck::SetProduction(bool production) { LOCKED; production_ = production; }
void SimulatedOrbeck::SetBootloader(bool bootloader) { LOCKED; bootloader_ = bootloader; }
void SimulatedOrbeck::SetAvbVersion(uint64_t version) { LOCKED; avb_version_ = version; }
Bytes SimulatedOrbeck::CarrierLockData() const { LOCKED; return carrier_lock_data_; }
void SimulatedOrbeck::SetCarrierLockData(const Bytes& data) { LOCKED; carrier_lock_data_ = data; }
Bytes SimulatedOrbeck::ResetData() const { LOCKED; return reset_data_; }
void SimulatedOrbeck::SetResetData(const Bytes& data) {
  CHECK_EQ(data.size(), 32u);
  LOCKED;
  reset_data_ = data;
}
void SimulatedOrbeck::SetResetSelector(uint32_t selector) { LOCKED; reset_selector_ = selector; }
void SimulatedOrbeck::SetReportedLockCount(std::optional<uint32_t> count) { LOCKED; reported_lock_count_ = count; }
void SimulatedOrbeck::SetReportedLocks(std::optional<Bytes> locks) { LOCKED; reported_locks_ = std::move(locks); }
void SimulatedOrbeck::SetProductionKeyPresent(uint32_t selector, bool present) {
  CHECK(selector == 1 || selector == 2);
  LOCKED;
  production_key_present_[selector - 1] = present;
}
void SimulatedOrbeck::SetReportedResetData(std::optional<Bytes> data) { LOCKED; reported_reset_data_ = std::move(data); }
void SimulatedOrbeck::SetFusing(uint32_t fusing) { LOCKED; fusing_ = fusing; }
void SimulatedOrbeck::SetNodeLocked(bool nodelocked) { LOCKED; nodelocked_ = nodelocked; }
void SimulatedOrbeck::SetBootColor(uint32_t color) { LOCKED; boot_color_ = color; }
std::optional<SimulatedOrbeck::DeviceIds> SimulatedOrbeck::device_ids() const { LOCKED; return device_ids_; }
bool SimulatedOrbeck::psk_set() const { LOCKED; return !psk_.empty(); }
Bytes SimulatedOrbeck::PresharedSecret() const { LOCKED; return psk_; }
void SimulatedOrbeck::SetPresharedSecret(const Bytes& psk) {
  CHECK(psk.empty() || psk.size() == 32);
  LOCKED;
  psk_ = psk;
}
void SimulatedOrbeck::SetHmacSeed(const Bytes& seed) { LOCKED; hmac_seed_ = seed; }
void SimulatedOrbeck::SetHmacNonce(const Bytes& nonce) { LOCKED; hmac_nonce_ = nonce; }
void SimulatedOrbeck::SetAttestationBatch(std::optional<AttestationBatch> batch) { LOCKED; batch_ = std::move(batch); }
std::optional<AttestationBatch> SimulatedOrbeck::attestation_batch() const { LOCKED; return batch_; }
void SimulatedOrbeck::SetConfirmationText(const std::string& text) { LOCKED; confirmation_text_ = text; }
int SimulatedOrbeck::certificate_blocks() const { LOCKED; return static_cast<int>(cert_blocks_.size()); }
void SimulatedOrbeck::FailNextCall(uint32_t app_id, uint16_t op, uint32_t status) { LOCKED; failing_status_[{app_id, op}] = status; }
void SimulatedOrbeck::FailNextKeymasterCall(uint16_t op, int32_t error_code) { LOCKED; failing_error_[op] = error_code; }
std::vector<std::pair<uint32_t, uint16_t>> SimulatedOrbeck::calls() const { LOCKED; return calls_; }

#undef LOCKED

}  // namespace orbeck
}  // namespace host
