#pragma once

// The keymaster HMAC agreement as the keymasters compute it: the shared key is derived from the
// pre-shared secret with OpenSSL's KBKDF (counter mode, AES-256-CMAC), label
// "KeymasterSharedMac", context the concatenated seeds and nonces in list order; the sharing
// check is HMAC-SHA256 under that key of "Keymaster HMAC Verification".
//
// PresharedSecretSource hands a keymaster's secret to the vendor provisioning library.

#include <android/hardware/keymaster/4.0/types.h>
#include <host/keymaster_provision.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace host {

using SharingParametersList =
    std::vector<android::hardware::keymaster::V4_0::HmacSharingParameters>;

// Absent when the secret is not 32 bytes or the derivation fails.
std::optional<std::vector<uint8_t>> DeriveSharedHmacKey(const std::vector<uint8_t>& psk,
                                                        const SharingParametersList& params);
std::optional<std::vector<uint8_t>> SharingCheck(const std::vector<uint8_t>& key);

class PresharedSecretSource : public keymaster_provision::SecretSource {
 public:
  // `secret` is asked on every read, so the source follows the keymaster's current secret.
  explicit PresharedSecretSource(std::function<std::vector<uint8_t>()> secret)
      : secret_(std::move(secret)) {}
  int Init() override;
  int ReadPresharedSecret(uint8_t* buffer, size_t size) override;

  // The next Init or read fails with this code (0 for no failure).
  void FailInit(int code) { init_error_ = code; }
  void FailRead(int code) { read_error_ = code; }

 private:
  std::function<std::vector<uint8_t>()> secret_;
  int init_error_ = 0;
  int read_error_ = 0;
};

}  // namespace host
