#include "hmac_agreement.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace host {

namespace {
constexpr char kKeyLabel[] = "KeymasterSharedMac";
constexpr char kCheckLabel[] = "Keymaster HMAC Verification";
constexpr size_t kKeySize = 32;
}  // namespace

std::optional<std::vector<uint8_t>> DeriveSharedHmacKey(const std::vector<uint8_t>& psk,
                                                        const SharingParametersList& params) {
  if (psk.size() != kKeySize) return std::nullopt;
  std::vector<uint8_t> context;
  for (const auto& p : params) {
    context.insert(context.end(), p.seed.begin(), p.seed.end());
    context.insert(context.end(), p.nonce.begin(), p.nonce.end());
  }
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "KBKDF", nullptr),
                                                        EVP_KDF_free);
  if (kdf == nullptr) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                EVP_KDF_CTX_free);
  if (ctx == nullptr) return std::nullopt;
  char mode[] = "counter";
  char mac[] = "CMAC";
  char cipher[] = "AES-256-CBC";
  std::vector<uint8_t> key = psk;
  std::vector<uint8_t> label(kKeyLabel, kKeyLabel + std::strlen(kKeyLabel));
  OSSL_PARAM ossl_params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, mac, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_CIPHER, cipher, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, label.data(), label.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, context.data(), context.size()),
      OSSL_PARAM_construct_end(),
  };
  std::vector<uint8_t> out(kKeySize);
  const bool ok = EVP_KDF_derive(ctx.get(), out.data(), out.size(), ossl_params) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> SharingCheck(const std::vector<uint8_t>& key) {
  std::vector<uint8_t> check(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const uint8_t*>(kCheckLabel), std::strlen(kCheckLabel), check.data(),
           &size) == nullptr) {
    return std::nullopt;
  }
  check.resize(size);
  return check;
}

int PresharedSecretSource::Init() {
  const int error = init_error_;
  init_error_ = 0;
  return error;
}

int PresharedSecretSource::ReadPresharedSecret(uint8_t* buffer, size_t size) {
  if (read_error_ != 0) {
    const int error = read_error_;
    read_error_ = 0;
    return error;
  }
  std::vector<uint8_t> secret = secret_();
  if (secret.size() != size) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return keymaster_provision::kBadArguments;
  }
  std::copy(secret.begin(), secret.end(), buffer);
  OPENSSL_cleanse(secret.data(), secret.size());
  return 0;
}

}  // namespace host
