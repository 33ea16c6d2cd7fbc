#include "platform/device/simulated_device.h"

#include <android-base/logging.h>
#include <host/binder.h>
#include <host/hidl.h>
#include <host/properties.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "coprocessor/nimbra_authenticator_impl.h"

namespace host {
namespace device {

namespace {

// What the device's init sets before any vendor program starts.
constexpr struct {
  const char* name;
  const char* value;
} kDefaultProperties[] = {
    {"ro.debuggable", "1"},
};

std::atomic<bool> g_device_running{false};

}  // namespace

std::unique_ptr<SimulatedDevice> SimulatedDevice::Boot(const DeviceOptions& options,
                                                       std::string* error) {
  if (g_device_running.exchange(true)) {
    *error = "a simulated device is already running in this process";
    return nullptr;
  }
  std::unique_ptr<SimulatedDevice> device(new (std::nothrow) SimulatedDevice());
  if (device == nullptr) {
    g_device_running = false;
    *error = "out of memory";
    return nullptr;
  }
  // From here on the device's destructor clears the running flag.

  ClearProperties();
  for (const auto& property : kDefaultProperties) SetSystemProperty(property.name, property.value);
  if (!options.properties_file.empty()) {
    std::string load_error;
    if (!LoadPropertiesFromFile(options.properties_file, &load_error)) {
      *error = "cannot load properties: " + load_error;
      return nullptr;
    }
  }

  binder::ResetServiceManager();
  device->manager_.reset(new (std::nothrow) sim::PelorinManager());
  if (device->manager_ == nullptr || !device->manager_->Start()) {
    *error = "cannot start the co-processor manager service";
    return nullptr;
  }

  device->tree_ = CoprocessorDeviceTree::Create();
  if (device->tree_ == nullptr) {
    *error = "cannot lay out the device tree";
    return nullptr;
  }
  SimulatedCoprocessorOptions coprocessor_options = device->tree_->Options();
  // The driver serves only the client the manager granted exclusive access.
  const sim::PelorinManager* manager = device->manager_.get();
  coprocessor_options.access_grant = [manager] { return manager->Grant(); };
  device->gatekeeper_.reset(new (std::nothrow)
                                SimulatedGatekeeper(coprocessor_options.auth_token_key));
  if (device->gatekeeper_ == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  // The co-processor checks the keymaster's verification tokens with the key the keymaster
  // shares with it.
  const std::vector<uint8_t> shared_key = device->gatekeeper_->HmacKey();
  if (shared_key.size() != coprocessor_options.verification_key.size()) {
    *error = "the shared key does not fit the co-processor";
    return nullptr;
  }
  std::copy(shared_key.begin(), shared_key.end(), coprocessor_options.verification_key.begin());
  device->coprocessor_.reset(new (std::nothrow) SimulatedCoprocessor(coprocessor_options));
  device->keymaster_ = new (std::nothrow)
      FakeKeymasterDevice(android::hardware::keymaster::V4_0::SecurityLevel::TRUSTED_ENVIRONMENT);
  if (device->coprocessor_ == nullptr || device->keymaster_ == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  device->keymaster_->SetHmacKey(device->gatekeeper_->HmacKey());
  if (device->keymaster_->registerAsService("default") != android::OK) {
    device->keymaster_.clear();
    *error = "cannot register the keymaster";
    return nullptr;
  }
  return device;
}

SimulatedDevice::~SimulatedDevice() {
  if (keymaster_ != nullptr) {
    hidl::KillService(FakeKeymasterDevice::descriptor, "default");
    hidl::FlushDeathNotifications();
    keymaster_.clear();
  }
  coprocessor_.reset();
  tree_.reset();
  if (manager_ != nullptr) {
    manager_.reset();
    // Deaths of the manager reach no client any more, but must not outlive the device.
    binder::FlushDeathNotifications();
  }
  g_device_running = false;
}

std::unique_ptr<nimbra::NimbraAuthenticator> SimulatedDevice::CreateAuthenticator() const {
  nimbra::NimbraAuthenticatorOptions options;
  options.driver_path = tree_->DriverPath();
  options.firmware = tree_->LoaderOptions();
  std::unique_ptr<nimbra::NimbraAuthenticator> authenticator(new (std::nothrow)
      nimbra::NimbraAuthenticatorImpl(coprocessor_->CreateDriverAdapter(), options));
  CHECK(authenticator != nullptr);
  return authenticator;
}

}  // namespace device
}  // namespace host
