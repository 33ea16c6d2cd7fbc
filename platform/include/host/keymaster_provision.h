#pragma once

// Control surface of the host's vendor keymaster provisioning library: a keymaster simulation
// registers, per security level, where the library reads the pre-shared secret from.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace host {
namespace keymaster_provision {

class SecretSource {
 public:
  virtual ~SecretSource() = default;
  // 0 when the keymaster answers.
  virtual int Init() = 0;
  // Copies `size` bytes of the secret to `buffer`; 0 on success.
  virtual int ReadPresharedSecret(uint8_t* buffer, size_t size) = 0;
};

// Replaces the source of `security_level`; null removes it.
void SetSecretSource(uint32_t security_level, std::shared_ptr<SecretSource> source);

// Error codes of the library on the host.
constexpr int kNoKeymaster = -1;
constexpr int kNotInitialised = -2;
constexpr int kBadArguments = -3;

}  // namespace keymaster_provision
}  // namespace host
