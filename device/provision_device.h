#pragma once

// The part of the simulated device that the provisioning tool talks to: the security chip behind
// its daemon, the StrongBox keymaster it serves ("strongbox"), the trusted-environment keymaster
// ("default", with its pre-shared secret behind the vendor provisioning library), the modem's
// device management service, the chip firmware image and the device's properties (product,
// serial, hardware revision, the firmware update service stopped). The tool runs on it with the
// simulated chips' built-in values. State lives with the object, across any number of runs, and
// may be kept in a file from one object to the next (LoadState, SaveState).
//
// One per process at a time: the registries it fills are process-wide.

#include <host/properties.h>
#include <host/temp_dir.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/keymaster/fake_keymaster.h"
#include "sim/keymaster/hmac_agreement.h"
#include "sim/modem/simulated_modem.h"
#include "sim/orbeck/firmware_image.h"
#include "sim/orbeck/simulated_orbeck.h"
#include "sim/orbeck/simulated_strongbox.h"
#include "tools/provision/provision_run.h"

namespace host {
namespace device {

struct ProvisionDeviceOptions {
  // A row of the tool's device table: the product properties match it.
  std::string device_type = "tamrisk";
  std::string model = "Vopel Garrin";
  std::string serial = "SIM0RB3CK0001";
  std::string hardware_revision = "PVT1.0";
  std::string imei = "358240051111110";
  std::string meid = "A0000012345678";
  // Whether the chip left the vendor with its attestation certificates (of its fusing's root).
  bool certificates = true;
};

class ProvisionDevice {
 public:
  // `tee`: the trusted-environment keymaster already registered as "default" by a booted
  // device; null registers one of its own.
  explicit ProvisionDevice(const ProvisionDeviceOptions& options = ProvisionDeviceOptions(),
                           android::sp<FakeKeymasterDevice> tee = nullptr);
  ~ProvisionDevice();
  ProvisionDevice(const ProvisionDevice&) = delete;
  ProvisionDevice& operator=(const ProvisionDevice&) = delete;

  // Runs orbeck_provision with `args` after the program name.
  int Run(std::vector<std::string> args, std::ostream& out, std::ostream& err);

  // What outlasts a run on a phone, in a key=value file: the chip's locks, production flag and
  // reset data, carrier-lock data, certificates and pre-shared secret, and the trusted
  // keymaster's pre-shared secret. Loading a file that does not exist leaves the device as it
  // is; a file that cannot be read or is not such a state fails with the reason in `*error`.
  // With `chip` false only the trusted keymaster's secret is taken (a new chip in the phone).
  bool LoadState(const std::string& path, bool chip, std::string* error);
  // Replaces the file atomically; only its owner may read it, since it holds the secrets.
  bool SaveState(const std::string& path, std::string* error) const;

  orbeck::SimulatedOrbeck& chip() { return *chip_; }
  orbeck::SimulatedStrongBox& strongbox() { return *strongbox_; }
  modem::SimulatedModem& modem() { return *modem_; }
  FakeKeymasterDevice& tee() { return *tee_; }
  PresharedSecretSource& tee_secret_source() { return *secret_source_; }
  orbeck_provision::RunOptions& run_options() { return run_options_; }
  orbeck_provision::BuiltInConstants& constants() { return constants_; }

  // Rewrites the firmware image; the chip keeps running the version it had.
  bool WriteFirmware(const orbeck::FirmwareImage& image);
  const orbeck::FirmwareImage& firmware() const { return firmware_; }
  // A path inside the device's own temporary directory.
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  TemporaryDirectory dir_{"provision_device"};
  orbeck::FirmwareImage firmware_;
  std::shared_ptr<orbeck::SimulatedOrbeck> chip_;
  android::sp<orbeck::SimulatedStrongBox> strongbox_;
  std::shared_ptr<modem::SimulatedModem> modem_;
  android::sp<FakeKeymasterDevice> tee_;
  bool own_tee_ = false;
  std::shared_ptr<PresharedSecretSource> secret_source_;
  std::vector<std::unique_ptr<ScopedProperty>> properties_;
  orbeck_provision::BuiltInConstants constants_;
  orbeck_provision::RunOptions run_options_;
};

}  // namespace device
}  // namespace host
