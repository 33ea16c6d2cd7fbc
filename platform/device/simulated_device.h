#pragma once

// The simulated device: a temporary device tree with the co-processor's nodes and firmware
// configuration, the co-processor manager service on the host binder, the simulated co-processor
// behind the driver node, the trusted-environment keymaster (HIDL "default") and the gatekeeper,
// which share the co-processor's token key, and the system properties the device's init sets at
// boot. The real programs run on it through the factories it hands out.
//
// One device per process at a time: properties and binder registrations are process-wide.

#include <memory>
#include <string>

#include "coprocessor/nimbra_authenticator.h"
#include "platform/sim/coprocessor/device_tree.h"
#include "platform/sim/coprocessor/simulated_coprocessor.h"
#include "platform/sim/keymaster/fake_keymaster.h"
#include "platform/sim/keymaster/gatekeeper.h"
#include "platform/sim/pelorin_manager/pelorin_manager.h"

namespace host {
namespace device {

struct DeviceOptions {
  // "name=value" lines applied over the device's own defaults; empty for none.
  std::string properties_file;
};

class SimulatedDevice {
 public:
  // Null, with the reason in `*error`, when the device cannot come up.
  static std::unique_ptr<SimulatedDevice> Boot(const DeviceOptions& options, std::string* error);
  ~SimulatedDevice();
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  // A co-processor client wired to this device's driver node, firmware files and manager. Every
  // client must be destroyed before the device.
  std::unique_ptr<nimbra::NimbraAuthenticator> CreateAuthenticator() const;

  SimulatedCoprocessor& coprocessor() { return *coprocessor_; }
  const CoprocessorDeviceTree& device_tree() const { return *tree_; }
  // Mints the framework's credential tokens and checks the tokens of unlocks.
  const SimulatedGatekeeper& gatekeeper() const { return *gatekeeper_; }
  FakeKeymasterDevice& keymaster() { return *keymaster_; }

 private:
  SimulatedDevice() = default;

  std::unique_ptr<sim::PelorinManager> manager_;
  std::unique_ptr<CoprocessorDeviceTree> tree_;
  std::unique_ptr<SimulatedCoprocessor> coprocessor_;
  std::unique_ptr<SimulatedGatekeeper> gatekeeper_;
  android::sp<FakeKeymasterDevice> keymaster_;
};

}  // namespace device
}  // namespace host
