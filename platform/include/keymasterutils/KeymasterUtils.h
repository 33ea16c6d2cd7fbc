#pragma once

// Vendor keymaster utilities: a connection to the keymaster of one security level.

#include <cstdint>
#include <memory>

namespace host {
namespace keymaster_provision {
class SecretSource;
}  // namespace keymaster_provision
}  // namespace host

namespace keymasterutils {

class KeymasterUtils {
 public:
  // `security_level`: 1 for the trusted environment, 2 for StrongBox.
  explicit KeymasterUtils(uint32_t security_level);
  ~KeymasterUtils();
  KeymasterUtils(const KeymasterUtils&) = delete;
  KeymasterUtils& operator=(const KeymasterUtils&) = delete;

  uint32_t security_level() const { return security_level_; }
  std::shared_ptr<host::keymaster_provision::SecretSource> source() const;

 private:
  const uint32_t security_level_;
};

}  // namespace keymasterutils
