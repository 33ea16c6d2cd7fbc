#pragma once

// Vendor keymaster provisioning library: reads the trusted environment keymaster's pre-shared
// secret for the factory.

#include <keymasterutils/KeymasterUtils.h>

#include <cstdint>
#include <memory>

namespace keymasterdevice {

class KeymasterKeyProvision {
 public:
  // Takes ownership of `utils`.
  explicit KeymasterKeyProvision(keymasterutils::KeymasterUtils* utils);
  ~KeymasterKeyProvision();
  KeymasterKeyProvision(const KeymasterKeyProvision&) = delete;
  KeymasterKeyProvision& operator=(const KeymasterKeyProvision&) = delete;

  // 0 when the keymaster of the utilities' security level answers.
  int KeyMasterProvisionInit();
  // Fills `size` bytes of the pre-shared secret; 0 on success. Needs a successful init.
  int GetPreSharedSecret(uint8_t* buffer, uint32_t size);

 private:
  std::unique_ptr<keymasterutils::KeymasterUtils> utils_;
  bool initialised_ = false;
};

}  // namespace keymasterdevice
