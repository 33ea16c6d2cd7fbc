/*
 * Has the StrongBox keymaster make and attest a new RSA key, then judges the certificate chain
 * that comes back. Each step feeds the next: the blob from key generation goes into attestation,
 * the returned chain goes through the signature and name checks, and only then is its last
 * certificate compared with a built-in root. The fusing and nodelocked inputs do not alter the
 * requests; they only select the expected root and the wording of the verdict. The first failing
 * step ends the check with false.
 */
#include "tools/provision/attestation.h"

#include <android/hardware/keymaster/4.0/IKeymasterDevice.h>
#include <keymasterV4_0/authorization_set.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>

#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/provision/console.h"
#include "tools/provision/constants.h"

namespace orbeck_provision {

namespace km4 = android::hardware::keymaster::V4_0;
using android::hardware::hidl_vec;

namespace {

constexpr char kLeafSubject[] = "/CN=Android Keystore Key";
// Character lists rather than string literals, so sizeof counts no terminating null: 9 bytes here,
// 3 for the application id.
constexpr uint8_t kChallenge[] = {'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e'};
constexpr uint8_t kApplicationId[] = {'f', 'o', 'o'};

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The caller owns the result, which is null when the bytes do not parse. d2i_X509 advances the
// pointer it is given, hence the local copy.
X509Ptr Parse(const hidl_vec<uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

// The one-line form of a name, in the allocating form so that no name is cut short.
std::string OneLine(const X509_NAME* name) {
  char* text = X509_NAME_oneline(name, nullptr, 0);
  if (text == nullptr) return std::string();
  std::string result(text);
  OPENSSL_free(text);
  return result;
}

// Keymaster errors are negative numbers; UNKNOWN_ERROR, -1000, prints as 4294966296.
uint32_t Unsigned(km4::ErrorCode error) {
  return static_cast<uint32_t>(static_cast<int32_t>(error));
}

// Pairs each certificate with the next one and the last with itself, so three certificates give
// (0,1), (1,2), (2,2) and the root must be self-signed. An empty chain would pass, so the caller
// rejects it beforehand.
bool CheckChain(const hidl_vec<hidl_vec<uint8_t>>& chain) {
  const size_t n = chain.size();
  for (size_t i = 0; i < n; ++i) {
    const size_t issuer_index = i + 1 < n ? i + 1 : i;
    X509Ptr cert = Parse(chain[i]);
    X509Ptr issuer = Parse(chain[issuer_index]);
    if (cert == nullptr || issuer == nullptr) return false;
    // Borrowed from the issuer: it must not be freed, and issuer has to outlive it.
    EVP_PKEY* key = X509_get0_pubkey(issuer.get());
    if (key == nullptr) return false;
    // X509_verify can return a negative value on error as well as 0 for a bad signature, so only 1
    // counts as success.
    if (X509_verify(cert.get(), key) != 1) {
      Err() << "Verification of certificate " << i << " failed" << std::endl;
      return false;
    }
    if (OneLine(X509_get_issuer_name(cert.get())) !=
        OneLine(X509_get_subject_name(issuer.get()))) {
      Err() << "Cert " << i << " has wrong issuer." << std::endl;
      return false;
    }
    if (i == 0 && OneLine(X509_get_subject_name(cert.get())) != kLeafSubject) {
      Err() << "Cert " << 0 << " has wrong subject." << std::endl;
      return false;
    }
  }
  return true;
}

}  // namespace

bool ValidateKeymasterAttestation(const sorvel::app::keymaster::ChipFusing* fusing,
                                  const bool* nodelocked) {
  android::sp<km4::IKeymasterDevice> strongbox = km4::IKeymasterDevice::getService("strongbox");
  if (strongbox == nullptr) {
    Err() << "Faild to get KM(SB) instance" << std::endl;
    return false;
  }

  const hidl_vec<km4::KeyParameter> key_params = km4::AuthorizationSetBuilder()
                                                     .Authorization(km4::TAG_NO_AUTH_REQUIRED)
                                                     .RsaSigningKey(1024, 65537)
                                                     .Digest(km4::Digest::NONE)
                                                     .Padding(km4::PaddingMode::NONE)
                                                     .Authorization(km4::TAG_INCLUDE_UNIQUE_ID)
                                                     .hidl_data();
  // Starts as a failure, so a callback that never runs cannot read as OK.
  km4::ErrorCode error = km4::ErrorCode::UNKNOWN_ERROR;
  hidl_vec<uint8_t> key_blob;
  android::hardware::Return<void> ret = strongbox->generateKey(
      key_params, [&](km4::ErrorCode e, const hidl_vec<uint8_t>& blob,
                      const km4::KeyCharacteristics& /*characteristics*/) {
        error = e;
        // The callback's arguments are only valid while it runs, so the blob is copied out for
        // attestKey.
        key_blob = blob;
      });
  // isOk() covers the transport only; the HAL's own result arrives through the callback and is
  // tested separately.
  if (!ret.isOk()) {
    Err() << "Failed to generate key on strongbox!" << std::endl;
    return false;
  }
  if (error != km4::ErrorCode::OK) {
    Err() << "Strongbox HAL failed to generate key with error_code: " << Unsigned(error)
          << std::endl;
    return false;
  }

  const hidl_vec<km4::KeyParameter> attest_params =
      km4::AuthorizationSetBuilder()
          .Authorization(km4::TAG_ATTESTATION_CHALLENGE, kChallenge, sizeof(kChallenge))
          .Authorization(km4::TAG_ATTESTATION_APPLICATION_ID, kApplicationId,
                         sizeof(kApplicationId))
          .hidl_data();
  // Still holds OK from key generation, so it is set back to a failure before the second call.
  error = km4::ErrorCode::UNKNOWN_ERROR;
  hidl_vec<hidl_vec<uint8_t>> chain;
  ret = strongbox->attestKey(key_blob, attest_params,
                             [&](km4::ErrorCode e, const hidl_vec<hidl_vec<uint8_t>>& certs) {
                               error = e;
                               chain = certs;
                             });
  if (!ret.isOk()) {
    Err() << "Failed to attest key on strongbox!" << std::endl;
    return false;
  }
  if (error != km4::ErrorCode::OK) {
    Err() << "Strongbox HAL failed to attest key with error_code: " << Unsigned(error)
          << std::endl;
    return false;
  }
  // An empty chain has no root to compare.
  if (chain.size() == 0) {
    Err() << "Strongbox HAL returned an empty attestation chain" << std::endl;
    return false;
  }
  if (!CheckChain(chain)) return false;

  const BuiltInConstants& constants = Constants();
  const std::vector<uint8_t>* root = &constants.production_root;
  std::ostringstream message;
  // The nodelocked flag outranks the fusing: a DVT chip with nodelocked true lands here, not in
  // the DVT branch. If either pointer is null, both branches are skipped and the production root
  // stays.
  if (fusing != nullptr && nodelocked != nullptr &&
      (*fusing == sorvel::app::keymaster::FUSING_TEST || *nodelocked)) {
    root = &constants.test_root;
    message << "TEST cert attestation on chip fusing: " << static_cast<uint32_t>(*fusing)
            << " nodelocked_ro: " << (*nodelocked ? 1 : 0);
  } else if (fusing != nullptr && nodelocked != nullptr &&
             *fusing == sorvel::app::keymaster::FUSING_DVT) {
    root = &constants.test_root;
    message << "DEV cert attestation on DVT chip fusing";
  } else {
    message << "PROD cert attestation on PVT chip fusing";
  }
  const hidl_vec<uint8_t>& last = chain[chain.size() - 1];
  // Sizes are compared first because std::equal takes its length from the first range and would
  // otherwise read past a shorter root.
  const bool matched = last.size() == root->size() &&
                       std::equal(last.begin(), last.end(), root->begin());
  Err() << (matched ? "Validated " : "FAILED validation ") << message.str() << std::endl;
  return matched;
}

}  // namespace orbeck_provision
