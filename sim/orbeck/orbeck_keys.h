#pragma once

// What the chip's vendor holds for the simulated security chip: the carrier-unlock and production
// signing keys (RSA-2048, so signatures are 256 bytes), the attestation authorities (a root and a
// batch certificate each, made at run time), and the values a provisioning tool built for these
// chips carries (roots, known-good signatures, the carrier-unlock test message, the PSK
// confirmation text).

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {
namespace orbeck {

using Bytes = std::vector<uint8_t>;
using PKey = std::shared_ptr<EVP_PKEY>;

// RSA-2048 PKCS#1 v1.5 over SHA-256; empty on failure.
Bytes SignRsaSha256(EVP_PKEY* key, const Bytes& message);
bool VerifyRsaSha256(EVP_PKEY* key, const Bytes& message, const Bytes& signature);
Bytes Sha256(const Bytes& data);

// The bytes the chip's keys sign.
Bytes CarrierUnlockMessage(uint64_t version, uint64_t nonce, const Bytes& device_data);
Bytes ProductionResetMessage(uint32_t selector, uint64_t nonce, const Bytes& device_data);

// An attestation key with the certificates above it, batch certificate first, root last.
struct AttestationBatch {
  PKey key;
  std::vector<Bytes> chain;
};

// A root certificate and the batch certificate it signs, with their EC P-256 keys.
class AttestationAuthority {
 public:
  explicit AttestationAuthority(const std::string& name);
  const Bytes& root() const { return root_; }
  AttestationBatch batch() const { return {batch_key_, {batch_cert_, root_}}; }

 private:
  PKey root_key_;
  PKey batch_key_;
  Bytes root_;
  Bytes batch_cert_;
};

// A DER certificate of `subject` over `subject_key`, issued by `issuer_name` (a DER X509_NAME;
// empty for self-issued) and signed with `issuer_key`. Empty on failure.
Bytes MakeCertificate(const std::string& subject_cn, EVP_PKEY* subject_key,
                      const Bytes& issuer_name, EVP_PKEY* issuer_key, bool ca);
// The DER subject name of a DER certificate; empty when it does not parse.
Bytes SubjectName(const Bytes& certificate);

// The certificate file the factory loads with --attest-fix: 7136 bytes of batch data (the key and
// the chain, length-prefixed, zero-padded), then their SHA-256.
constexpr size_t kCertFileSize = 7168;
constexpr size_t kCertDataSize = 7136;
Bytes MakeCertificateFile(const AttestationBatch& batch);
// The batch in the 7136 bytes of data; absent when they do not hold one.
std::optional<AttestationBatch> ParseCertificateData(const Bytes& data);

// The fixed values of the provisioning tool for chips with these keys.
struct ToolValues {
  Bytes test_root;
  Bytes production_root;
  std::array<Bytes, 2> null_signatures;  // selector 1, selector 2
  uint64_t carrier_unlock_last_nonce = 0;
  uint8_t carrier_unlock_fill = 0;
  Bytes carrier_unlock_signature;
  std::string psk_confirmation_text;  // 20 characters
};

class VendorKeys {
 public:
  // Made once per process (RSA key generation is slow) and shared.
  static const VendorKeys& Shared();

  EVP_PKEY* carrier_unlock_key() const { return carrier_unlock_.get(); }
  // Selector 1 or 2; null otherwise.
  EVP_PKEY* production_key(uint32_t selector) const;
  const AttestationAuthority& test_authority() const { return *test_authority_; }
  const AttestationAuthority& production_authority() const { return *production_authority_; }
  // An authority no tool trusts, for chains that end in a wrong root.
  const AttestationAuthority& rogue_authority() const { return *rogue_authority_; }
  const ToolValues& tool_values() const { return tool_values_; }

 private:
  VendorKeys();
  PKey carrier_unlock_;
  std::array<PKey, 2> production_;
  std::unique_ptr<AttestationAuthority> test_authority_;
  std::unique_ptr<AttestationAuthority> production_authority_;
  std::unique_ptr<AttestationAuthority> rogue_authority_;
  ToolValues tool_values_;
};

// The PSK confirmation text of the simulated chips (20 characters).
constexpr char kConfirmationText[] = "sim-orbeck-psk-check";

}  // namespace orbeck
}  // namespace host
