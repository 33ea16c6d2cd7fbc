#pragma once

// The simulated device: a temporary device tree with the co-processor's nodes and firmware
// configuration, the co-processor manager service on the host binder, the simulated co-processor
// behind the driver node, the trusted-environment keymaster (HIDL "default") and the gatekeeper,
// which share the co-processor's token key, and the system properties the device's init sets at
// boot. The real programs run on it through the factories it hands out.
//
// One device per process at a time: properties and binder registrations are process-wide.

#include <host/temp_dir.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "biometrics/face/hardware/autocal.h"
#include "biometrics/face/hardware/nir_camera.h"

#include "coprocessor/nimbra_authenticator.h"
#include "coprocessor/nimbra_authenticator_impl.h"
#include "sim/coprocessor/device_tree.h"
#include "sim/camera/camera_rig.h"
#include "sim/coprocessor/simulated_coprocessor.h"
#include "sim/keymaster/fake_keymaster.h"
#include "sim/keymaster/gatekeeper.h"
#include "sim/pelorin_manager/pelorin_manager.h"

namespace host {
namespace device {

struct DeviceOptions {
  // "name=value" lines applied over the device's own defaults; empty for none.
  std::string properties_file;
  // The seed of the co-processor's challenges and authenticator ids, for runs that must repeat
  // them; unset, every boot draws its own, as on the device.
  std::optional<uint64_t> coprocessor_seed;
  // The device's data directory, kept from run to run (the security chip keeps its state there);
  // empty: none, so every run starts on new peers.
  std::string data_directory;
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
  // The options of that client: the device's driver node and firmware.
  nimbra::NimbraAuthenticatorOptions AuthenticatorOptions() const;
  // The front camera as the face service makes it (the logical camera on the rig, its secure
  // camera applications from the device's firmware directory).
  std::unique_ptr<android::biometrics::face::NirCamera> CreateCamera() const;
  // Auto-calibration with the device's files: the factory calibration of the rig in the persist
  // partition, the TrustZone application image and the result file.
  std::unique_ptr<android::biometrics::face::AutoCalibration> CreateAutoCalibration() const;
  // Where the device keeps those files.
  std::string FirmwareDirectory() const;
  std::string FactoryCalibrationPath() const;
  std::string AutocalResultPath() const;
  const std::string& data_directory() const { return data_directory_; }

  SimulatedCoprocessor& coprocessor() { return *coprocessor_; }
  const CoprocessorDeviceTree& device_tree() const { return *tree_; }
  // Mints the framework's credential tokens and checks the tokens of unlocks.
  const SimulatedGatekeeper& gatekeeper() const { return *gatekeeper_; }
  FakeKeymasterDevice& keymaster() { return *keymaster_; }
  // The front near-infrared camera rig, the camera provider of the host camera NDK.
  camera::CameraRig& camera_rig() { return camera_rig_->rig(); }
  sim::PelorinManager& manager() { return *manager_; }
  // The device's steady clock: the phone has been up for kUptimeAtBoot when the device comes
  // up here, and counts on from there. What depends on the time since boot (whether an unlock
  // runs auto-calibration) is then the same on every host, however long the host has run.
  static constexpr std::chrono::hours kUptimeAtBoot{1};
  std::chrono::steady_clock::time_point Uptime() const {
    return std::chrono::steady_clock::time_point(kUptimeAtBoot) +
           (std::chrono::steady_clock::now() - booted_);
  }
  // The same clock in milliseconds since boot, which the keymaster's, the gatekeeper's and the
  // co-processor's tokens carry.
  uint64_t UptimeMs() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     Uptime().time_since_epoch())
                                     .count());
  }

 private:
  SimulatedDevice() = default;
  bool WriteDeviceFiles(std::string* error) const;
  // UptimeMs as a clock the peers keep: it holds the boot time, not the device, since the
  // co-processor's state may outlive the device (SimulatedCoprocessor::CreateDriverAdapter).
  std::function<uint64_t()> UptimeClock() const;

  std::unique_ptr<sim::PelorinManager> manager_;
  std::unique_ptr<CoprocessorDeviceTree> tree_;
  std::unique_ptr<SimulatedCoprocessor> coprocessor_;
  std::unique_ptr<SimulatedGatekeeper> gatekeeper_;
  android::sp<FakeKeymasterDevice> keymaster_;
  std::unique_ptr<camera::ScopedCameraRig> camera_rig_;
  std::unique_ptr<TemporaryDirectory> files_;  // firmware, persist and calibration files
  std::string data_directory_;
  std::chrono::steady_clock::time_point booted_ = std::chrono::steady_clock::now();
};

}  // namespace device
}  // namespace host
