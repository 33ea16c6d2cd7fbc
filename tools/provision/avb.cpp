/*
 * Takes a device's AVB state through provisioning: sets the carrier and device locks, checks the
 * locks and keys, and switches production mode on. The state itself lives behind the client; each
 * entry point wraps that client in its own Avb object and sends requests, keeping nothing here
 * between calls. The device's identity enters as two separate SHA-256 digests, one bound to the
 * carrier lock and one to the production reset. Validation before commit expects the lock pattern
 * that ProvisionAvbLocks sets up. The commit tests the production key first and reads the reset
 * challenge back afterwards.
 */
#include "tools/provision/avb.h"

#include <openssl/evp.h>

#include <memory>
#include <ostream>
#include <string>

#include "tools/provision/attestation.h"
#include "tools/provision/console.h"
#include "tools/provision/constants.h"

namespace orbeck_provision {

namespace avb = sorvel::app::avb;

namespace {

// Length of a SHA-256 digest, and of the device data sent in the two test requests.
constexpr size_t kHashSize = 32;
constexpr size_t kLockCount = 4;
// Positions in the lock list the app reports; they have to match its order.
constexpr size_t kCarrierLock = 0;
constexpr size_t kDeviceLock = 1;
constexpr size_t kBootLock = 2;
constexpr size_t kOwnerLock = 3;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Null covers both a failed allocation and a failed initialisation, so callers need a single test.
DigestContext NewSha256() {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

// Gives the digest room for the largest hash, then cuts it to the 32 bytes written. After a false
// return the vector holds nothing usable.
bool Finish(EVP_MD_CTX* ctx, std::vector<uint8_t>* digest) {
  digest->assign(EVP_MAX_MD_SIZE, 0);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, digest->data(), &size) != 1 || size != kHashSize) return false;
  digest->resize(size);
  return true;
}

// One field: its length byte (modulo 256), then its bytes.
int UpdateHash(EVP_MD_CTX* ctx, const std::string& field) {
  // The length byte keeps neighbouring fields apart: "ab","c" feeds 2,a,b,1,c while "a","bc" feeds
  // 1,a,2,b,c. A 300-byte field gets the length byte 44, followed by all 300 bytes.
  const uint8_t length = static_cast<uint8_t>(field.size() % 256);
  // The distinct negative codes show in the caller's message which of the two updates failed.
  if (EVP_DigestUpdate(ctx, &length, 1) != 1) return -2;
  Out() << "  Adding '" << field << "' to device id hash" << std::endl;
  if (EVP_DigestUpdate(ctx, field.data(), field.size()) != 1) return -3;
  return 0;
}

// The order of the fields is part of the result: moving, adding or dropping one changes the hash
// for every device.
bool GenerateCarrierLockHash(const DeviceId& id, std::vector<uint8_t>* hash) {
  DigestContext ctx = NewSha256();
  if (ctx == nullptr) {
    Err() << "GenerateCarrierLockData" << ": Unable to initialize SHA256 context" << std::endl;
    return false;
  }
  // Exactly one of the two identifiers is hashed, and the IMEI wins when both are present. With
  // neither, the empty MEID still contributes its zero length byte.
  const bool use_imei = !id.imei.empty();
  const std::pair<const std::string*, const char*> fields[] = {
      {&id.brand, ": Failed to hash id.brand"},
      {&id.device, ": Failed to hash id.device"},
      {&id.product, ": Failed to hash id.product"},
      {&id.serial, ": Failed to hash id.serial_num"},
      {use_imei ? &id.imei : &id.meid,
       use_imei ? ": Failed to hash id.imei" : ": Failed to hash id.meid"},
      {&id.manufacturer, ": Failed to hash id.manufacturer"},
      {&id.model, ": Failed to hash id.model"},
  };
  for (const auto& [field, message] : fields) {
    const int result = UpdateHash(ctx.get(), *field);
    if (result != 0) {
      Err() << "GenerateCarrierLockData" << message << ":" << result << std::endl;
      return false;
    }
  }
  if (!Finish(ctx.get(), hash)) {
    Err() << "GenerateCarrierLockData" << ": Failed to finalize hash" << std::endl;
    return false;
  }
  return true;
}

// Unlike the carrier lock hash, this one covers only serial and model, and puts a tag byte before
// each length. Serial "AB12" and model "X" feed 00 04 A B 1 2, then 01 01 X.
bool GenerateProductionResetData(const DeviceId& id, std::vector<uint8_t>* data) {
  DigestContext ctx = NewSha256();
  if (ctx == nullptr) {
    Err() << "GenerateProductionResetData" << ": Unable to initialize SHA256 context"
          << std::endl;
    return false;
  }
  auto feed = [&](uint8_t tag, const std::string& field) {
    const uint8_t header[2] = {tag, static_cast<uint8_t>(field.size() % 256)};
    return EVP_DigestUpdate(ctx.get(), header, sizeof(header)) == 1 &&
           EVP_DigestUpdate(ctx.get(), field.data(), field.size()) == 1;
  };
  Out() << "  Adding '" << id.serial << "' to production reset data" << std::endl;
  if (!feed(0x00, id.serial)) {
    Err() << "Failed to hash serial number" << std::endl;
    return false;
  }
  Out() << "  Adding '" << id.model << "' to production reset data" << std::endl;
  if (!feed(0x01, id.model)) {
    Err() << "Failed to hash device model" << std::endl;
    return false;
  }
  if (!Finish(ctx.get(), data)) {
    Err() << "GenerateProductionResetData" << ": Failed to finalize hash" << std::endl;
    return false;
  }
  return true;
}

std::string Status(uint32_t status) { return kelm::StatusCodeString(status); }

}  // namespace

// An empty vector means the hash failed; a successful result is 32 bytes long.
std::vector<uint8_t> GenerateCarrierLockData(const DeviceId& id) {
  std::vector<uint8_t> hash;
  if (!GenerateCarrierLockHash(id, &hash)) return {};
  return hash;
}

// Clears the locks first, then sets the carrier lock and after it the device lock. A failure
// returns at once and leaves the steps already completed in place.
bool ProvisionAvbLocks(kelm::SorvelClientInterface& client, const DeviceId& id) {
  avb::Avb avb(client);

  Out() << "Resetting AVB locks..." << std::endl;
  avb::ResetRequest reset;
  reset.set_kind(avb::ResetRequest::LOCKS);
  uint32_t status = avb.Reset(reset, nullptr);
  if (status != kelm::kAppSuccess) {
    Err() << "AVB failed to reset locks: " << Status(status) << std::endl;
    Err() << "Failed to ResetLocks" << std::endl;
    return false;
  }

  Out() << "Generating carrier lock device id hash..." << std::endl;
  std::vector<uint8_t> hash;
  // Carries both kinds of failure, a hash that could not be made and a request the app refused, to
  // the shared message below.
  bool carrier_locked = GenerateCarrierLockHash(id, &hash);
  if (carrier_locked) {
    Out() << "Locking the carrier lock..." << std::endl;
    avb::CarrierLockRequest request;
    request.set_version(1);
    // Built from an iterator range because the digest is binary and may contain zero bytes, at
    // which a C string would end.
    request.set_device_data(std::string(hash.begin(), hash.end()));
    status = avb.CarrierLock(request, nullptr);
    if (status != kelm::kAppSuccess) {
      Err() << "AVB failed to set carrier lock: " << Status(status) << std::endl;
      carrier_locked = false;
    }
  }
  if (!carrier_locked) {
    Err() << "Failed to SetCarrierLock" << std::endl;
    return false;
  }

  Out() << "Locking the device lock..." << std::endl;
  avb::SetDeviceLockRequest device_lock;
  device_lock.set_locked(1);
  status = avb.SetDeviceLock(device_lock, nullptr);
  if (status != kelm::kAppSuccess) {
    Err() << "AVB failed to update device lock: " << Status(status) << std::endl;
    Err() << "Failed to SetDeviceLock" << std::endl;
    return false;
  }
  return true;
}

// Each output pointer may be null if the caller has no use for that value. Outputs are written
// only once the response has passed the count checks, though a locks buffer that is too small is
// noticed after the other values have been stored.
bool GetAvbState(avb::Avb& avb, uint64_t* version, bool* bootloader, bool* production,
                 uint32_t* number_of_locks, uint8_t* locks, size_t locks_size) {
  avb::GetStateResponse response;
  const uint32_t status = avb.GetState(avb::GetStateRequest(), &response);
  if (status != kelm::kAppSuccess) {
    Err() << "AVB failed to get current state: " << Status(status) << std::endl;
    return false;
  }
  // The reported count and the actual length of the list are separate fields, so both must equal 4
  // before the list is indexed.
  if (response.number_of_locks() != kLockCount) {
    Err() << "There are unexpected locks which might be a problem" << std::endl;
    return false;
  }
  if (response.locks().size() != kLockCount) {
    Err() << "Number of locks is inconsistent" << std::endl;
    return false;
  }
  if (version != nullptr) *version = response.version();
  if (bootloader != nullptr) *bootloader = response.bootloader();
  if (production != nullptr) *production = response.production();
  if (number_of_locks != nullptr) *number_of_locks = kLockCount;
  if (locks != nullptr) {
    if (locks_size < kLockCount) {
      Err() << "Insufficient buffer size to return locks" << std::endl;
      return false;
    }
    for (size_t i = 0; i < kLockCount; ++i) locks[i] = static_cast<uint8_t>(response.locks()[i]);
  }
  return true;
}

// Accepts one pattern only: carrier and device locks non-zero, boot and owner locks zero, for
// example 1, 1, 0, 0 in index order.
bool ValidateLocks(avb::Avb& avb) {
  uint8_t locks[kLockCount] = {};
  if (!GetAvbState(avb, nullptr, nullptr, nullptr, nullptr, locks, sizeof(locks))) return false;
  if (locks[kCarrierLock] == 0) {
    Err() << "Carrier lock wasn't locked as expected" << std::endl;
    return false;
  }
  if (locks[kDeviceLock] == 0) {
    Err() << "Device lock wasn't locked as expected" << std::endl;
    return false;
  }
  if (locks[kOwnerLock] != 0) {
    Err() << "Owner lock wasn't unlocked as expected" << std::endl;
    return false;
  }
  if (locks[kBootLock] != 0) {
    Err() << "Boot lock wasn't unlocked as expected" << std::endl;
    return false;
  }
  Out() << "Validated the locks are in the expected state" << std::endl;
  return true;
}

// Goes from the cheapest check to the longest: lock state, carrier unlock key, then attestation,
// whose result becomes the return value. None of its requests sets a lock or production mode.
bool ValidateProvisioningBeforeCommit(kelm::SorvelClientInterface& client,
                                      const sorvel::app::keymaster::ChipFusing* fusing,
                                      const bool* nodelocked) {
  avb::Avb avb(client);
  if (!ValidateLocks(avb)) return false;

  const BuiltInConstants& constants = Constants();
  avb::CarrierLockTestRequest request;
  request.set_last_nonce(constants.carrier_unlock_last_nonce);
  request.set_version(1);
  // One built-in byte repeated 32 times, not this device's own hash, so the request is the same on
  // every unit and matches the built-in signature's fixed inputs.
  request.set_device_data(std::string(kHashSize, static_cast<char>(constants.carrier_unlock_fill)));
  // Points into the request, which keeps ownership; filling it in is enough and nothing is set
  // back.
  avb::CarrierUnlock* token = request.mutable_token();
  token->set_version(1);
  // One above the last nonce given in the same request: a last nonce of 7 would give a token nonce
  // of 8.
  token->set_nonce(constants.carrier_unlock_last_nonce + 1);
  token->set_signature(std::string(constants.carrier_unlock_signature.begin(),
                                   constants.carrier_unlock_signature.end()));
  const uint32_t status = avb.CarrierLockTest(request, nullptr);
  if (status != kelm::kAppSuccess) {
    Err() << "AVB failed to validate carrier lock key: " << Status(status) << std::endl;
    return false;
  }
  Out() << "Validated the carrier lock key" << std::endl;
  return ValidateKeymasterAttestation(fusing, nodelocked);
}

// Selectors count from 1 and the signature table from 0, so selector 2 reads entry 1. The range
// test has to come first, as selector 0 would wrap around in the subtraction.
bool ValidateProductionKey(avb::Avb& avb, unsigned selector) {
  if (selector != 1 && selector != 2) {
    Err() << "No NullSig for selector " << selector << std::endl;
    return false;
  }
  const std::vector<uint8_t>& signature = Constants().null_signatures[selector - 1];
  avb::ProductionResetTestRequest request;
  request.set_selector(selector);
  // Nonce and device data are constant, so the request depends on the selector alone.
  request.set_nonce(0);
  request.set_device_data(std::string(kHashSize, '\0'));
  request.set_signature(std::string(signature.begin(), signature.end()));
  const uint32_t status = avb.ProductionResetTest(request, nullptr);
  if (status != kelm::kAppSuccess) {
    Err() << "AVB failed to validate production key: " << Status(status) << std::endl;
    return false;
  }
  Out() << "Validated the production key" << std::endl;
  return true;
}

// Compares what the app now reports with what the commit used: the selector read before the switch
// and the digest sent with it. A mismatch in either fails.
bool ValidateResetChallenge(avb::Avb& avb, uint32_t selector, const std::vector<uint8_t>& data) {
  avb::GetResetChallengeResponse response;
  const uint32_t status = avb.GetResetChallenge(avb::GetResetChallengeRequest(), &response);
  if (status != kelm::kAppSuccess) {
    Err() << "AVB failed to get reset challenge: " << Status(status) << std::endl;
    return false;
  }
  if (response.selector() != selector) {
    Err() << "Reset challenge is using the wrong selector: " << response.selector() << " not "
          << selector << std::endl;
    return false;
  }
  if (response.device_data() != std::string(data.begin(), data.end())) {
    Err() << "Reset challenge is not reporting the correct device data" << std::endl;
    return false;
  }
  Out() << "Validated the reset challenge" << std::endl;
  return true;
}

// The order matters. The selector comes from the app, the matching key is tested, and the reset
// data is computed, all before SetProduction; a failure up to that point leaves production mode
// unrequested.
bool CommitAllProvisioningOfOrbeck(kelm::SorvelClientInterface& client, const DeviceId& id) {
  avb::Avb avb(client);
  avb::GetResetChallengeResponse challenge;
  uint32_t status = avb.GetResetChallenge(avb::GetResetChallengeRequest(), &challenge);
  if (status != kelm::kAppSuccess) {
    Err() << "AVB failed to get reset challenge: " << Status(status) << std::endl;
    return false;
  }
  const uint32_t selector = challenge.selector();
  if (selector != 1 && selector != 2) {
    Err() << "Unkonwn reset challenge selector requested: " << selector << std::endl;
    return false;
  }
  Out() << "Production challange using selector " << selector << std::endl;
  if (!ValidateProductionKey(avb, selector)) return false;

  Out() << "Generating production reset data..." << std::endl;
  std::vector<uint8_t> reset_data;
  if (!GenerateProductionResetData(id, &reset_data)) return false;

  Out() << "Switching to production mode" << std::endl;
  avb::SetProductionRequest request;
  request.set_production(true);
  request.set_device_data(std::string(reset_data.begin(), reset_data.end()));
  avb::SetProductionResponse response;
  status = avb.SetProduction(request, &response);
  if (status != kelm::kAppSuccess) {
    Err() << "AVB failed to set production mode: " << Status(status) << std::endl;
    return false;
  }
  // Runs after the app has accepted production mode, so false here does not mean the device is
  // still in its earlier state.
  if (ValidateResetChallenge(avb, selector, reset_data)) return true;
  Err() << "This device is likely bricked :'(" << std::endl;
  return false;
}

bool DumpAvbState(kelm::SorvelClientInterface& client) {
  avb::Avb avb(client);
  uint64_t version = 0;
  bool bootloader = false;
  bool production = false;
  uint32_t number_of_locks = 0;
  uint8_t locks[kLockCount] = {};
  if (!GetAvbState(avb, &version, &bootloader, &production, &number_of_locks, locks,
                   sizeof(locks))) {
    return false;
  }
  Out() << std::endl;
  Out() << "Orbeck state   :" << std::endl;
  Out() << "Version         : " << version << std::endl;
  Out() << "Bootloader state: " << (bootloader ? 1 : 0) << std::endl;
  Out() << "Production state: " << (production ? 1 : 0) << std::endl;
  Out() << "Number of locks : " << number_of_locks << std::endl;
  // GetAvbState succeeds only with a count of 4, so the index stays inside locks.
  for (uint32_t i = 0; i < number_of_locks; ++i) {
    // A uint8_t would be streamed as a character; the cast makes it print as a number.
    Out() << "         Lock[" << i << "]: " << static_cast<unsigned>(locks[i]) << std::endl;
  }
  return true;
}

}  // namespace orbeck_provision
