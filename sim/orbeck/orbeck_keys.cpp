#include "orbeck_keys.h"

#include <android-base/logging.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>

#include <cstring>

namespace host {
namespace orbeck {

namespace {

constexpr uint32_t kBatchMagic = 0x54414253;  // "SBAT"

PKey Own(EVP_PKEY* key) { return PKey(key, EVP_PKEY_free); }

PKey GenerateRsa2048() {
  PKey key = Own(EVP_RSA_gen(2048));
  CHECK(key != nullptr) << "RSA key generation failed";
  return key;
}

PKey GenerateEc() {
  PKey key = Own(EVP_EC_gen("P-256"));
  CHECK(key != nullptr) << "EC key generation failed";
  return key;
}

void PutLe(Bytes* out, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t GetLe(const Bytes& in, size_t offset, int size) {
  uint32_t value = 0;
  for (int i = 0; i < size; ++i) value |= static_cast<uint32_t>(in[offset + i]) << (8 * i);
  return value;
}

Bytes Der(int (*to_der)(const X509*, unsigned char**), X509* cert) {
  int size = to_der(cert, nullptr);
  if (size <= 0) return {};
  Bytes out(static_cast<size_t>(size));
  unsigned char* p = out.data();
  to_der(cert, &p);
  return out;
}

}  // namespace

Bytes Sha256(const Bytes& data) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  unsigned int size = 0;
  CHECK(EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) == 1);
  return digest;
}

Bytes SignRsaSha256(EVP_PKEY* key, const Bytes& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return {};
  }
  size_t size = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &size, message.data(), message.size()) != 1) return {};
  Bytes signature(size);
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1) {
    return {};
  }
  signature.resize(size);
  return signature;
}

bool VerifyRsaSha256(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
  if (key == nullptr) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx == nullptr ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Bytes CarrierUnlockMessage(uint64_t version, uint64_t nonce, const Bytes& device_data) {
  Bytes message;
  PutLe(&message, version, 8);
  PutLe(&message, nonce, 8);
  message.insert(message.end(), device_data.begin(), device_data.end());
  return message;
}

Bytes ProductionResetMessage(uint32_t selector, uint64_t nonce, const Bytes& device_data) {
  Bytes message;
  PutLe(&message, selector, 4);
  PutLe(&message, nonce, 8);
  message.insert(message.end(), device_data.begin(), device_data.end());
  return message;
}

Bytes MakeCertificate(const std::string& subject_cn, EVP_PKEY* subject_key,
                      const Bytes& issuer_name, EVP_PKEY* issuer_key, bool ca) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (cert == nullptr) return {};
  static std::atomic<long> serial{1};
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 20);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject_cn.c_str()), -1, -1,
                             0);
  if (issuer_name.empty()) {
    X509_set_issuer_name(cert.get(), subject);
  } else {
    const unsigned char* p = issuer_name.data();
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> issuer(
        d2i_X509_NAME(nullptr, &p, static_cast<long>(issuer_name.size())), X509_NAME_free);
    if (issuer == nullptr) return {};
    X509_set_issuer_name(cert.get(), issuer.get());
  }
  X509_set_pubkey(cert.get(), subject_key);
  if (ca) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "CA:TRUE");
    if (ext != nullptr) {
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return {};
  return Der(i2d_X509, cert.get());
}

Bytes SubjectName(const Bytes& certificate) {
  const unsigned char* p = certificate.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(certificate.size())), X509_free);
  if (cert == nullptr) return {};
  X509_NAME* name = X509_get_subject_name(cert.get());
  int size = i2d_X509_NAME(name, nullptr);
  if (size <= 0) return {};
  Bytes out(static_cast<size_t>(size));
  unsigned char* q = out.data();
  i2d_X509_NAME(name, &q);
  return out;
}

AttestationAuthority::AttestationAuthority(const std::string& name)
    : root_key_(GenerateEc()), batch_key_(GenerateEc()) {
  root_ = MakeCertificate(name + " Root", root_key_.get(), {}, root_key_.get(), true);
  CHECK(!root_.empty());
  batch_cert_ = MakeCertificate(name + " Batch", batch_key_.get(), SubjectName(root_),
                                root_key_.get(), true);
  CHECK(!batch_cert_.empty());
}

Bytes MakeCertificateFile(const AttestationBatch& batch) {
  Bytes data;
  PutLe(&data, kBatchMagic, 4);
  PutLe(&data, batch.chain.size() + 1, 2);
  int key_size = i2d_PrivateKey(batch.key.get(), nullptr);
  CHECK(key_size > 0);
  Bytes key(static_cast<size_t>(key_size));
  unsigned char* p = key.data();
  i2d_PrivateKey(batch.key.get(), &p);
  PutLe(&data, key.size(), 2);
  data.insert(data.end(), key.begin(), key.end());
  for (const Bytes& cert : batch.chain) {
    PutLe(&data, cert.size(), 2);
    data.insert(data.end(), cert.begin(), cert.end());
  }
  CHECK(data.size() <= kCertDataSize) << "batch of " << data.size() << " bytes";
  data.resize(kCertDataSize, 0);
  Bytes digest = Sha256(data);
  data.insert(data.end(), digest.begin(), digest.end());
  return data;
}

std::optional<AttestationBatch> ParseCertificateData(const Bytes& data) {
  if (data.size() < 6 || GetLe(data, 0, 4) != kBatchMagic) return std::nullopt;
  const uint32_t count = GetLe(data, 4, 2);
  if (count < 2) return std::nullopt;
  size_t offset = 6;
  std::vector<Bytes> entries;
  for (uint32_t i = 0; i < count; ++i) {
    if (offset + 2 > data.size()) return std::nullopt;
    const uint32_t size = GetLe(data, offset, 2);
    offset += 2;
    if (size == 0 || offset + size > data.size()) return std::nullopt;
    entries.emplace_back(data.begin() + offset, data.begin() + offset + size);
    offset += size;
  }
  const unsigned char* p = entries[0].data();
  PKey key = Own(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(entries[0].size())));
  if (key == nullptr) return std::nullopt;
  AttestationBatch batch;
  batch.key = key;
  batch.chain.assign(entries.begin() + 1, entries.end());
  return batch;
}

VendorKeys::VendorKeys()
    : carrier_unlock_(GenerateRsa2048()),
      production_{GenerateRsa2048(), GenerateRsa2048()},
      test_authority_(new AttestationAuthority("Sim Orbeck Test")),
      production_authority_(new AttestationAuthority("Sim Orbeck Production")),
      rogue_authority_(new AttestationAuthority("Sim Rogue")) {
  tool_values_.test_root = test_authority_->root();
  tool_values_.production_root = production_authority_->root();
  const Bytes zeros(32, 0);
  for (uint32_t selector = 1; selector <= 2; ++selector) {
    tool_values_.null_signatures[selector - 1] = SignRsaSha256(
        production_key(selector), ProductionResetMessage(selector, 0, zeros));
    CHECK(tool_values_.null_signatures[selector - 1].size() == 256);
  }
  tool_values_.carrier_unlock_last_nonce = 0x5EED;
  tool_values_.carrier_unlock_fill = 0xA5;
  tool_values_.carrier_unlock_signature = SignRsaSha256(
      carrier_unlock_.get(),
      CarrierUnlockMessage(1, tool_values_.carrier_unlock_last_nonce + 1,
                           Bytes(32, tool_values_.carrier_unlock_fill)));
  CHECK(tool_values_.carrier_unlock_signature.size() == 256);
  tool_values_.psk_confirmation_text = kConfirmationText;
  static_assert(sizeof(kConfirmationText) == 21, "20 characters and the NUL");
}

const VendorKeys& VendorKeys::Shared() {
  static const VendorKeys* keys = new VendorKeys();
  return *keys;
}

EVP_PKEY* VendorKeys::production_key(uint32_t selector) const {
  if (selector < 1 || selector > 2) return nullptr;
  return production_[selector - 1].get();
}

}  // namespace orbeck
}  // namespace host
