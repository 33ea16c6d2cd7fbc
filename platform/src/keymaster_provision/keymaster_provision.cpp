// The vendor keymaster provisioning library on the host.

#include <host/keymaster_provision.h>
#include <keymasterprovision/KeymasterKeyProvision.h>
#include <keymasterutils/KeymasterUtils.h>

#include <map>
#include <mutex>
#include <utility>

namespace host {
namespace keymaster_provision {

namespace {
std::mutex g_mutex;
// Maps a security level to its source. Callers must hold g_mutex, and the map is never destroyed,
// so late calls during exit still find it.
std::map<uint32_t, std::shared_ptr<SecretSource>>& Sources() {
  static auto* sources = new std::map<uint32_t, std::shared_ptr<SecretSource>>();
  return *sources;
}
}  // namespace

// A null source removes the entry, so the map never holds a null pointer.
void SetSecretSource(uint32_t security_level, std::shared_ptr<SecretSource> source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (source == nullptr) {
    Sources().erase(security_level);
  } else {
    Sources()[security_level] = std::move(source);
  }
}

// The returned copy keeps the source alive even if it is replaced or removed afterwards.
std::shared_ptr<SecretSource> FindSource(uint32_t security_level) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Sources().find(security_level);
  return it == Sources().end() ? nullptr : it->second;
}

}  // namespace keymaster_provision
}  // namespace host

namespace keymasterutils {

KeymasterUtils::KeymasterUtils(uint32_t security_level) : security_level_(security_level) {}
KeymasterUtils::~KeymasterUtils() = default;

// Looks the source up afresh on each call, so a change in the registry takes effect at once.
std::shared_ptr<host::keymaster_provision::SecretSource> KeymasterUtils::source() const {
  return host::keymaster_provision::FindSource(security_level_);
}

}  // namespace keymasterutils

namespace keymasterdevice {

namespace kp = host::keymaster_provision;

// Keeps the raw pointer without owning it, so utils must outlive this object.
KeymasterKeyProvision::KeymasterKeyProvision(keymasterutils::KeymasterUtils* utils)
    : utils_(utils) {}
KeymasterKeyProvision::~KeymasterKeyProvision() = default;

int KeymasterKeyProvision::KeyMasterProvisionInit() {
  if (utils_ == nullptr) return kp::kBadArguments;
  auto source = utils_->source();
  if (source == nullptr) return kp::kNoKeymaster;
  const int result = source->Init();
  // A later Init that fails clears the flag again, which blocks further reads.
  initialised_ = result == 0;
  return result;
}

// Needs a successful KeyMasterProvisionInit first. That call rejects a null utils_, so the flag
// also covers the dereference below.
int KeymasterKeyProvision::GetPreSharedSecret(uint8_t* buffer, uint32_t size) {
  if (!initialised_) return kp::kNotInitialised;
  if (buffer == nullptr || size == 0) return kp::kBadArguments;
  auto source = utils_->source();
  // The source may have been removed since initialisation.
  if (source == nullptr) return kp::kNoKeymaster;
  return source->ReadPresharedSecret(buffer, size);
}

}  // namespace keymasterdevice
