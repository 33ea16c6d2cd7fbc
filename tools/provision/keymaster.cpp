/*
 * Carries out the keymaster steps on the security chip, where a failed call is reported on Err()
 * and ends the step with false. ProvisionKeymaster first settles the pre-shared secret, a stage
 * that ends in CheckSharedHmac, and then sends the device ids and judges the fusing the chip
 * reports. That fusing and the node-lock flag leave through the caller's pointers, and
 * MaybeProvisionKeymasterCertificates takes the same two values to check attestation before it
 * writes certificate blocks. The tool's own secret buffers are wiped first and then shown to the
 * shared test hook.
 */
#include "tools/provision/keymaster.h"

#include <android-base/properties.h>
#include <android/hardware/keymaster/4.0/IKeymasterDevice.h>
#include <keymasterV4_0/Keymaster.h>
#include <keymasterprovision/KeymasterKeyProvision.h>
#include <keymasterutils/KeymasterUtils.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <utility>

#include <android-base/unique_fd.h>

#include "tools/provision/attestation.h"
#include "tools/provision/console.h"
#include "tools/provision/constants.h"

namespace km4 = android::hardware::keymaster::V4_0;
namespace km = sorvel::app::keymaster;
using android::hardware::hidl_vec;

namespace {

// Both the accepted PSK length and the length of the derived key. Two CMAC blocks fill the key
// exactly, 2 * 16 = 32, so a change to either size also needs a change to the counter loop in
// computeSharedHmacKey.
constexpr size_t kKeySize = 32;
constexpr size_t kCmacSize = 16;

using MacPtr = std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// Appends the most significant byte first: the shift runs 24, 16, 8, 0, so 256 becomes 00 00 01
// 00. The shift must stay signed, because the loop ends when it reaches -8.
void PutBigEndian32(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

// Each 16-byte half of the key is the CMAC of a counter, the label, a zero byte, the context and
// the output length. The context joins seed and nonce in the order of params, so the same entries
// in another order give another key; the caller has to settle the order first.
std::optional<orbeck_provision::SecretKey> computeSharedHmacKey(
    const std::vector<uint8_t>& psk, const std::string& label,
    const std::vector<km4::HmacSharingParameters>& params) {
  // One result on every way out, so that it is made in place; any copy would wipe itself too.
  std::optional<orbeck_provision::SecretKey> key;
  if (psk.size() != kKeySize) return key;
  MacPtr mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr), EVP_MAC_free);
  if (mac == nullptr) return key;
  MacCtxPtr base(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  if (base == nullptr) return key;
  // The parameter constructor takes a non-const char pointer, hence the local array, and a size of
  // 0 makes it measure the string itself. OpenSSL's CMAC expects the name of a CBC cipher.
  char cipher[] = "AES-256-CBC";
  const OSSL_PARAM cmac_params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(base.get(), psk.data(), psk.size(), cmac_params) != 1) return key;

  std::vector<uint8_t> context;
  for (const km4::HmacSharingParameters& p : params) {
    context.insert(context.end(), p.seed.begin(), p.seed.end());
    context.insert(context.end(), p.nonce.begin(), p.nonce.end());
  }
  // The CMAC blocks go straight into the key.
  key.emplace();
  // The counter starts at 1, not 0: block 1 fills bytes 0 to 15 of the key and block 2 fills bytes
  // 16 to 31.
  for (uint32_t counter = 1; counter <= 2; ++counter) {
    std::vector<uint8_t> input;
    PutBigEndian32(&input, counter);
    input.insert(input.end(), label.begin(), label.end());
    input.push_back(0x00);
    input.insert(input.end(), context.begin(), context.end());
    // The length field counts bits, not bytes: 32 * 8 = 256.
    PutBigEndian32(&input, static_cast<uint32_t>(kKeySize * 8));
    // The keyed context is copied for each block, so the PSK is set up once and the base stays
    // unused by earlier input.
    MacCtxPtr ctx(EVP_MAC_CTX_dup(base.get()), EVP_MAC_CTX_free);
    uint8_t* block = key->data() + (counter - 1) * kCmacSize;
    size_t block_size = 0;
    const bool ok = ctx != nullptr && EVP_MAC_update(ctx.get(), input.data(), input.size()) == 1 &&
                    EVP_MAC_final(ctx.get(), block, &block_size, kCmacSize) == 1 &&
                    block_size == kCmacSize;
    // The first half may already be written when the second fails, so the whole key is dropped;
    // reset() runs the destructor, which wipes it.
    if (!ok) {
      key.reset();
      return key;
    }
  }
  return key;
}

// The text is MACed without a terminating NUL, unlike the confirmation text in
// ProvisionKeymasterPresharedSecret, which has one added. A failure to fetch or create the MAC
// returns absent with no message here; CheckSharedHmac prints its own.
std::optional<std::vector<uint8_t>> hmacSha256(const std::array<uint8_t, 32>& key,
                                               const std::string& text) {
  MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  if (mac == nullptr) return std::nullopt;
  MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  if (ctx == nullptr) return std::nullopt;
  char digest[] = "SHA256";
  const OSSL_PARAM hmac_params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), hmac_params) != 1) {
    orbeck_provision::Err() << "hmacSha256" << ": HMAC_Init_ex failed" << std::endl;
    return std::nullopt;
  }
  if (EVP_MAC_update(ctx.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size()) != 1) {
    orbeck_provision::Err() << "hmacSha256" << ": HMAC_Update failed" << std::endl;
    return std::nullopt;
  }
  // Sized for the largest digest OpenSSL supports, then cut to the 32 bytes written once that size
  // is confirmed.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  size_t size = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &size, out.size()) != 1 || size != SHA256_DIGEST_LENGTH) {
    orbeck_provision::Err() << "hmacSha256" << ": HMAC_Final failed" << std::endl;
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

namespace orbeck_provision {

namespace {

// The hook is built at first use, so reaching it does not depend on the order in which globals are
// initialized. It has no lock, so it must not be set while a step runs on another thread.
SecretDropHook& DropHook() {
  static SecretDropHook hook;
  return hook;
}

// Callers wipe the buffer before this call and still own it, so the hook sees what the wipe left
// behind.
void DropSecret(const void* data, size_t size) {
  if (DropHook()) DropHook()(static_cast<const uint8_t*>(data), size);
}

}  // namespace

void SetSecretDropHookForTesting(SecretDropHook hook) { DropHook() = std::move(hook); }

// OPENSSL_cleanse is used because a compiler may drop a plain memset on an object about to be
// destroyed.
SecretKey::~SecretKey() {
  OPENSSL_cleanse(data(), size());
  DropSecret(data(), size());
}

// A revision found here must come with the fusing in its row, while ProvisionKeymaster holds
// unlisted ones to FUSING_PVT. A new row therefore changes what is accepted only when its fusing
// differs from that.
const std::array<HardwareRevisionFusing, 5> kHardwareRevisionFusing = {{
    {"PROTO1.0", km::FUSING_PVT},
    {"EVT1.0", km::FUSING_PVT},
    {"EVT1.1", km::FUSING_PVT},
    {"DVT1.0", km::FUSING_PVT},
    {"PVT1.0", km::FUSING_PVT},
}};

namespace {

// The label and the check text are those of the Android Keymaster HMAC agreement and enter the
// MACs byte for byte. Changing either would make the locally computed check differ from a
// conforming keymaster's.
constexpr char kSharedMacLabel[] = "KeymasterSharedMac";
constexpr char kSharingCheckText[] = "Keymaster HMAC Verification";
constexpr uint32_t kTeeSecurityLevel = 1;
constexpr size_t kPskSize = 32;
constexpr size_t kDigestSize = 32;
constexpr size_t kNonceSize = 32;
// The file holds 7136 bytes of data and their 32-byte SHA-256 digest, 7136 + 32 = 7168, which is
// also 7 blocks of 1024. These four constants must stay in step.
constexpr size_t kCertFileSize = 7168;
constexpr size_t kCertDataSize = 7136;
constexpr size_t kCertBlockSize = 1024;
constexpr uint32_t kCertBlocks = 7;
constexpr uint32_t kPskSet = 1;
// Indexed by the boot_color value, so 2 prints ORANGE; the order must not change.
const char* const kBootColors[] = {"GREEN", "YELLOW", "ORANGE", "RED"};

// The width lasts for one insertion and is set again for each byte, while hex and the fill
// character persist. Without the cast a byte would print as a character; with it, 10 prints as 0a.
std::string Hex(const uint8_t* data, size_t size) {
  std::ostringstream out;
  out << std::hex << std::setfill('0');
  for (size_t i = 0; i < size; ++i) out << std::setw(2) << static_cast<unsigned>(data[i]);
  return out.str();
}

std::string Status(uint32_t status) { return kelm::StatusCodeString(status); }

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Wipes a secret buffer when the step ends, whichever way it ends.
class Cleanser {
 public:
  // Keeps a bare pointer, so the buffer must be declared before this object and must not be
  // resized or moved while it lives.
  Cleanser(void* data, size_t size) : data_(data), size_(size) {}
  ~Cleanser() {
    OPENSSL_cleanse(data_, size_);
    DropSecret(data_, size_);
  }
  Cleanser(const Cleanser&) = delete;
  Cleanser& operator=(const Cleanser&) = delete;

 private:
  void* data_;
  size_t size_;
};

// Collects the parameters of both keymasters, hands both the same sorted list and succeeds when
// their sharing checks are equal. With a psk the tool also computes the check itself; null, as in
// the RMA path, leaves that part out.
bool CheckSharedHmac(kelm::SorvelClientInterface& client, const std::vector<uint8_t>* psk) {
  km::Keymaster keymaster(client);

  km::GetHmacSharingParametersResponse chip_params;
  uint32_t status = keymaster.GetHmacSharingParameters(km::GetHmacSharingParametersRequest(),
                                                       &chip_params);
  // Failure comes at two levels: the status covers the call to the app, and error_code is the
  // keymaster's own answer. Response fields are used only after both have passed.
  if (status != kelm::kAppSuccess) {
    Err() << "KM GetHmacSharingParameters() failed with status: " << Status(status) << std::endl;
    return false;
  }
  if (chip_params.error_code() != 0) {
    Err() << "KM GetHmacSharingParameters() failed with code: " << chip_params.error_code()
          << std::endl;
    return false;
  }
  const std::string& seed = chip_params.hmac_sharing_params().seed();
  const std::string& nonce = chip_params.hmac_sharing_params().nonce();
  // An empty seed is accepted as well as a 32-byte one; it simply adds nothing to the derivation
  // context.
  if (!seed.empty() && seed.size() != 32) {
    Err() << "KM(sb) GetHmacSharingParameters returned bogus seed size "
          << static_cast<unsigned long>(seed.size()) << std::endl;
    return false;
  }
  // The copy into list[0].nonce fills a fixed 32-byte array, so a longer nonce would run past its
  // end.
  if (nonce.size() != kNonceSize) {
    Err() << "KM(sb) GetHmacSharingParameters returned bogus nonce size "
          << static_cast<unsigned long>(nonce.size()) << std::endl;
    return false;
  }
  std::vector<km4::HmacSharingParameters> list(1);
  list[0].seed = Bytes(seed);
  std::copy(nonce.begin(), nonce.end(), list[0].nonce.begin());

  android::sp<km4::IKeymasterDevice> tee = km4::IKeymasterDevice::getService("default");
  if (tee == nullptr) {
    Err() << "Faild to get KM(TEE) instance" << std::endl;
    return false;
  }
  // Starts as an error so that a callback that never ran cannot pass for success.
  km4::ErrorCode error = km4::ErrorCode::UNKNOWN_ERROR;
  km4::HmacSharingParameters tee_params;
  // The callback runs before the call returns, so it can fill these locals by reference. It copies
  // p because the argument need not outlive the callback.
  android::hardware::Return<void> ret =
      tee->getHmacSharingParameters([&](km4::ErrorCode e, const km4::HmacSharingParameters& p) {
        error = e;
        tee_params = p;
      });
  if (!ret.isOk()) {
    Err() << "KM(TEE) getHmacSharingParameters() failed - communication error" << std::endl;
    return false;
  }
  if (error != km4::ErrorCode::OK) {
    Err() << "KM(TEE) getHmacSharingParameters() failed: " << km4::toString(error) << std::endl;
    return false;
  }
  list.push_back(tee_params);
  // The order of the list decides the derived key. Sorting once and using this one list for the
  // local derivation, the chip and the TEE keeps all three on the same context.
  std::sort(list.begin(), list.end());

  // Stays absent without a psk, which skips the two warnings further down but not the final
  // comparison.
  std::optional<std::vector<uint8_t>> local_check;
  if (psk != nullptr) {
    std::optional<SecretKey> key = computeSharedHmacKey(*psk, kSharedMacLabel, list);
    if (!key.has_value()) {
      Err() << "Failed to compute shared HMAC key" << std::endl;
      return false;
    }
    local_check = hmacSha256(*key, kSharingCheckText);
    if (!local_check.has_value()) {
      Err() << "Failed to compute HMAC sharing check" << std::endl;
      return false;
    }
  }

  km::ComputeSharedHmacRequest request;
  // Keeps the sorted order. The strings are built from iterator ranges because seeds and nonces
  // are binary and may contain zero bytes.
  for (const km4::HmacSharingParameters& p : list) {
    km::HmacSharingParameters* entry = request.add_hmac_sharing_params();
    entry->set_seed(std::string(p.seed.begin(), p.seed.end()));
    entry->set_nonce(std::string(p.nonce.begin(), p.nonce.end()));
  }
  km::ComputeSharedHmacResponse chip_check;
  status = keymaster.ComputeSharedHmac(request, &chip_check);
  if (status != kelm::kAppSuccess) {
    Err() << "KM(sb) ComputeSharedHmac() failed with status: " << Status(status) << std::endl;
    return false;
  }
  if (chip_check.error_code() != 0) {
    Err() << "KM(sb) ComputeSharedHmac() failed with code: " << chip_check.error_code()
          << std::endl;
    return false;
  }
  // Both replies must be full digests, so that two empty or equally short ones cannot compare as
  // equal.
  if (chip_check.sharing_check().size() != kDigestSize) {
    Err() << "KM(sb) ComputeSharedHmac() returned bogus sharing check size: "
          << static_cast<unsigned long>(chip_check.sharing_check().size()) << std::endl;
    return false;
  }

  // Set back to an error because it still holds OK from the parameter call.
  error = km4::ErrorCode::UNKNOWN_ERROR;
  std::vector<uint8_t> tee_check;
  ret = tee->computeSharedHmac(hidl_vec<km4::HmacSharingParameters>(list),
                               [&](km4::ErrorCode e, const hidl_vec<uint8_t>& check) {
                                 error = e;
                                 tee_check = check;
                               });
  if (!ret.isOk()) {
    Err() << "KM(TEE) computeSharedHmac() failed - communication error" << std::endl;
    return false;
  }
  if (error != km4::ErrorCode::OK) {
    Err() << "KM(TEE) computeSharedHmac() failed: " << km4::toString(error) << std::endl;
    return false;
  }
  if (tee_check.size() != kDigestSize) {
    Err() << "KM(TEE) computeSharedHmac() returned bogus sharing check size: "
          << static_cast<unsigned long>(tee_check.size()) << std::endl;
    return false;
  }

  const std::vector<uint8_t> sb_check = Bytes(chip_check.sharing_check());
  // These comparisons only show which side strays from the tool's own value; the return value
  // rests on the comparison of the two sides with each other.
  if (local_check.has_value()) {
    if (tee_check != *local_check) {
      Err() << "Warning: TEE computed wrong HMAC sharing check" << std::endl;
    }
    if (sb_check != *local_check) {
      Err() << "Warning: SB computed wrong HMAC sharing check" << std::endl;
    }
  }
  if (tee_check == sb_check) return true;
  Err() << "FATAL TEE and SB do not agree on a common preshared secret.\nProvisioning Failed!"
        << std::endl;
  return false;
}

}  // namespace

// Fetches the secret through KeymasterKeyProvision, sends it to the chip and accepts the reply
// when its digest equals the HMAC of the confirmation text under that secret. With rma the fetch
// must still succeed, but nothing is written to the chip and only the agreement of the two
// keymasters is checked.
bool ProvisionKeymasterPresharedSecret(kelm::SorvelClientInterface& client, bool rma) {
  keymasterutils::KeymasterUtils* utils =
      new (std::nothrow) keymasterutils::KeymasterUtils(kTeeSecurityLevel);
  std::unique_ptr<keymasterdevice::KeymasterKeyProvision> provision(
      new (std::nothrow) keymasterdevice::KeymasterKeyProvision(utils));
  // The nothrow allocations yield null when memory runs out, which is reported as -1. utils is
  // deleted by hand only when no provision object was made to receive it.
  if (utils == nullptr || provision == nullptr) {
    if (provision == nullptr) delete utils;
    Err() << "KeyMasterProvisionInit error: " << -1 << std::endl;
    return false;
  }
  int result = provision->KeyMasterProvisionInit();
  if (result != 0) {
    Err() << "KeyMasterProvisionInit error: " << result << std::endl;
    return false;
  }
  std::vector<uint8_t> psk(kPskSize, 0);
  // In place before the secret is fetched, so each later return wipes the buffer, even after a
  // fetch that filled only part of it. psk must keep its storage from here on.
  Cleanser psk_cleanser(psk.data(), psk.size());
  result = provision->GetPreSharedSecret(psk.data(), static_cast<uint32_t>(psk.size()));
  if (result != 0) {
    Err() << "GetPreSharedSecret error: " << result << std::endl;
    return false;
  }

  if (rma) {
    Out() << "Skipping PSK provisioning (RMA)" << std::endl;
    return CheckSharedHmac(client, nullptr);
  }

  km::Keymaster keymaster(client);
  km::ProvisionPresharedSecretRequest request;
  request.set_mode(km::ProvisionPresharedSecretRequest::PROVISION);
  request.set_preshared_secret(psk.data(), psk.size());
  km::ProvisionPresharedSecretResponse response;
  const uint32_t status = keymaster.ProvisionPresharedSecret(request, &response);
  // The request holds a separate copy of the secret. It is wiped before the status is examined, so
  // the failure returns below cannot skip the wipe.
  OPENSSL_cleanse(request.mutable_preshared_secret()->data(), request.preshared_secret().size());
  DropSecret(request.preshared_secret().data(), request.preshared_secret().size());
  if (status != kelm::kAppSuccess) {
    Err() << "KM ProvisionPresharedSecret() failed with status: " << Status(status) << std::endl;
    return false;
  }
  if (response.error_code() != 0) {
    Err() << "KM ProvisionPresharedSecret() failed with code: " << response.error_code()
          << std::endl;
    return false;
  }

  std::vector<uint8_t> text(Constants().psk_confirmation_text.begin(),
                            Constants().psk_confirmation_text.end());
  // The NUL is part of the MACed message: a text of 20 characters gives 21 bytes. Without it the
  // digest would not match the chip's.
  text.push_back('\0');
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (HMAC(EVP_sha256(), psk.data(), static_cast<int>(psk.size()), text.data(), text.size(),
           digest, &digest_len) == nullptr ||
      digest_len != kDigestSize) {
    Err() << "Unexpect HMAC digest error, got digest_len: " << digest_len << std::endl;
    return false;
  }

  Out() << "  color: ";
  // The value comes from the chip and indexes a table of four names, so 3 is the last one
  // accepted.
  if (response.boot_color() > 3) {
    Err() << "Unexpected boot color: " << response.boot_color() << std::endl;
    return false;
  }
  Out() << kBootColors[response.boot_color()] << std::endl;
  const std::string& received = response.digest();
  Out() << "  received digest: "
        << Hex(reinterpret_cast<const uint8_t*>(received.data()), received.size()) << std::endl;
  // The size is tested first because memcmp reads 32 bytes from the reply.
  if (received.size() != kDigestSize || std::memcmp(received.data(), digest, kDigestSize) != 0) {
    Err() << "Provisioned pre-shared secret failed, expected: " << std::endl;
    Err() << Hex(digest, kDigestSize) << std::endl;
    return false;
  }
  Out() << "Successfully provisioned pre-shared secret" << std::endl;
  return CheckSharedHmac(client, &psk);
}

// Both output pointers must be valid; they are written only on success, so they hold nothing new
// after false. The secret comes first, and a failure there leaves the device ids unsent.
bool ProvisionKeymaster(kelm::SorvelClientInterface& client, const DeviceId& id,
                        km::ChipFusing* fusing, bool* nodelocked, bool rma) {
  Out() << "Provisioning keymaster..." << std::endl;
  if (!ProvisionKeymasterPresharedSecret(client, rma)) return false;

  km::Keymaster keymaster(client);
  km::ProvisionDeviceIdsRequest request;
  request.set_product_brand(id.brand);
  request.set_product_device(id.device);
  request.set_product_name(id.product);
  request.set_serialno(id.serial);
  request.set_product_manufacturer(id.manufacturer);
  request.set_product_model(id.model);
  request.set_imei(id.imei);
  request.set_meid(id.meid);
  km::ProvisionDeviceIdsResponse response;
  const uint32_t status = keymaster.ProvisionDeviceIds(request, &response);
  if (status != kelm::kAppSuccess) {
    Err() << "KM ProvisionDeviceIds() failed with status: " << Status(status) << std::endl;
    return false;
  }
  if (response.error_code() != 0) {
    Err() << "KM ProvisionDeviceIds() failed with code: " << response.error_code() << std::endl;
    return false;
  }

  // An unset property reads as an empty string, which matches no row and so falls under the PVT
  // rule for unlisted revisions.
  const std::string revision = android::base::GetProperty("ro.boot.hardware.revision", "");
  const uint32_t reported = static_cast<uint32_t>(response.chip_fusing());
  auto row = std::find_if(kHardwareRevisionFusing.begin(), kHardwareRevisionFusing.end(),
                          [&](const HardwareRevisionFusing& r) { return revision == r.revision; });
  if (row != kHardwareRevisionFusing.end()) {
    if (reported != static_cast<uint32_t>(row->fusing)) {
      Err() << "Invalid chip fusing: " << reported << " for detected hardware: " << revision
            << std::endl;
      return false;
    }
    Out() << "Detected hardware revision: " << revision << " and orbeck chip fusing " << reported
          << std::endl;
  } else {
    if (reported != static_cast<uint32_t>(km::FUSING_PVT)) {
      Err() << "Expected PVT chip fusing, got: " << reported << " for detected hardware: "
            << revision << std::endl;
      return false;
    }
    Out() << "Detected hardware revision: " << revision << " and PVT orbeck chip fusing"
          << std::endl;
  }
  *fusing = response.chip_fusing();
  *nodelocked = response.nodelocked_ro();
  return true;
}

// Uses the same request as provisioning, but in QUERY mode and with no secret filled in. A status
// other than kPskSet counts as not set.
std::optional<bool> QueryOrbeckPSK(kelm::SorvelClientInterface& client) {
  km::Keymaster keymaster(client);
  km::ProvisionPresharedSecretRequest request;
  request.set_mode(km::ProvisionPresharedSecretRequest::QUERY);
  km::ProvisionPresharedSecretResponse response;
  const uint32_t status = keymaster.ProvisionPresharedSecret(request, &response);
  if (status != kelm::kAppSuccess) {
    Err() << "KM ProvisionPresharedSecret() failed with status: " << Status(status) << std::endl;
    return std::nullopt;
  }
  if (response.error_code() != 0) {
    Err() << "KM ProvisionPresharedSecret() failed with code: " << response.error_code()
          << std::endl;
    return std::nullopt;
  }
  return response.secret_status() == kPskSet;
}

// Folds a failed query into false, so code that would act on a missing secret should ask
// QueryOrbeckPSK instead.
bool IsOrbeckPSKSet(kelm::SorvelClientInterface& client) {
  return QueryOrbeckPSK(client).value_or(false);
}

// The first question cannot tell an unset secret from a failed query, so a second one decides.
// Provisioning starts only after the chip has answered that no secret is set; if that query fails
// too, the result is false and nothing is written.
bool SyncPresharedSecret(kelm::SorvelClientInterface& client) {
  if (IsOrbeckPSKSet(client)) return true;
  Out() << "Syncing preshared secret ..." << std::endl;
  std::optional<bool> set = QueryOrbeckPSK(client);
  if (!set.has_value()) return false;
  if (*set) return true;
  return ProvisionKeymasterPresharedSecret(client, false);
}

// Leaves the chip alone when attestation already passes. After writing, true means that the chip
// accepted the last block with status 0; attestation is not run again here.
bool MaybeProvisionKeymasterCertificates(kelm::SorvelClientInterface& client,
                                         const km::ChipFusing* fusing, const bool* nodelocked,
                                         const std::string& path) {
  if (ValidateKeymasterAttestation(fusing, nodelocked)) {
    Err() << "Attestation certs present ..." << std::endl;
    return true;
  }
  Err() << "Attestation check FAILED, attempting to provision certs ..." << std::endl;
  // A node-locked chip counts as done even though its attestation failed, and gets no
  // certificates. A null pointer does not stop provisioning.
  if (nodelocked != nullptr && *nodelocked) return true;

  std::vector<uint8_t> file(kCertFileSize, 0);
  size_t count = 0;
  int read_error = 0;
  {
    // The braces close the descriptor as soon as reading ends. The retry macro repeats a call that
    // a signal interrupted.
    android::base::unique_fd fd(TEMP_FAILURE_RETRY(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    if (fd.get() < 0) {
      Err() << "Failed to open cert file: " << path << " errno: " << std::strerror(errno)
            << std::endl;
      return false;
    }
    // read may return fewer bytes than asked, so it repeats until the buffer is full, the file
    // ends (0) or an error occurs (negative). Of a longer file only the first 7168 bytes are used.
    while (count < file.size()) {
      const ssize_t n = TEMP_FAILURE_RETRY(read(fd.get(), file.data() + count, file.size() - count));
      // Saved at once, because closing the descriptor could change errno before the message is
      // built.
      if (n < 0) read_error = errno;
      if (n <= 0) break;
      count += static_cast<size_t>(n);
    }
  }
  if (count < kCertFileSize) {
    // A read that failed (a directory, an unreadable device) says why; a short file needs not.
    std::string reason;
    if (read_error != 0) reason = std::string(" errno: ") + std::strerror(read_error);
    Err() << "Invalid cert file: " << path << " read: " << count
          << " bytes, expected: " << kCertFileSize << reason << std::endl;
    return false;
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  // The stored digest sits right after the 7136 bytes it covers. No block goes to the chip until
  // the file as a whole has passed.
  if (SHA256(file.data(), kCertDataSize, digest) == nullptr ||
      std::memcmp(digest, file.data() + kCertDataSize, sizeof(digest)) != 0) {
    Err() << "Invalid cert checksum, bailing ..." << std::endl;
    return false;
  }

  km::Keymaster keymaster(client);
  // Blocks go out in order, block i starting at i * 1024; the last, i = 6, spans bytes 6144 to
  // 7167 and so includes the file's own digest. A failure midway returns with the earlier blocks
  // already sent.
  for (uint32_t i = 0; i < kCertBlocks; ++i) {
    const uint8_t* block = file.data() + i * kCertBlockSize;
    uint8_t block_digest[SHA256_DIGEST_LENGTH];
    if (SHA256(block, kCertBlockSize, block_digest) == nullptr) {
      Err() << "Invalid cert checksum, bailing ..." << std::endl;
      return false;
    }
    km::ProvisionCertificatesRequest request;
    request.set_block_number(i);
    request.set_cert_block(std::string(reinterpret_cast<const char*>(block), kCertBlockSize));
    request.set_digest(std::string(reinterpret_cast<const char*>(block_digest), sizeof(block_digest)));
    km::ProvisionCertificatesResponse response;
    const uint32_t status = keymaster.ProvisionCertificates(request, &response);
    if (status != kelm::kAppSuccess) {
      Err() << "KM ProvisionCertificates() failed with status: " << Status(status) << std::endl;
      return false;
    }
    if (response.error_code() != 0) {
      Err() << "KM ProvisionCertificates() failed with code: " << response.error_code()
            << std::endl;
      return false;
    }
    if (i == 0) {
      Err() << "KM ProvisionCertificates(), current certificate status: "
            << response.cert_status() << std::endl;
    }
    // The certificate status decides only after the last block; a non-zero value in an earlier
    // reply does not stop the loop.
    if (i == kCertBlocks - 1 && response.cert_status() != 0) {
      Err() << "KM ProvisionCertificates(), certificate provisioning failed: "
            << response.cert_status() << std::endl;
      return false;
    }
  }
  return true;
}

}  // namespace orbeck_provision
