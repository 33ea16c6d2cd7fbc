/*
 * Builds the simulated surroundings of the provisioning tool and tears them down. The constructor
 * sets the properties, writes the firmware image, registers the keymasters and fills the
 * registries for the secret source, chip daemon and modem; Run then starts the tool against them,
 * and the destructor undoes the registrations in reverse order. The daemon registry and the
 * StrongBox are given the same chip object.
 */
#include "platform/device/provision_device.h"
#include "platform/device/run_with_argv.h"

#include <android-base/logging.h>
#include <android-base/properties.h>
#include <host/hidl.h>
#include <host/keymaster_provision.h>
#include <host/orbeckd.h>
#include <host/qmi.h>

#include <openssl/rand.h>

#include <utility>

namespace host {
namespace device {

namespace {

// The secret source is set and cleared under this level, so the constructor and destructor must
// use the same value.
constexpr uint32_t kTeeSecurityLevel = 1;

std::vector<uint8_t> RandomSecret() {
  std::vector<uint8_t> secret(32);
  // Aborts when the generator fails, so the secret is never left as the zeros it was created with.
  CHECK(RAND_bytes(secret.data(), static_cast<int>(secret.size())) == 1);
  return secret;
}

// Copies between two separate types by hand: a field added to both keeps its default here until a
// line copies it.
orbeck_provision::BuiltInConstants ToolConstants(const orbeck::ToolValues& values) {
  orbeck_provision::BuiltInConstants c;
  c.test_root = values.test_root;
  c.production_root = values.production_root;
  c.null_signatures = values.null_signatures;
  c.carrier_unlock_last_nonce = values.carrier_unlock_last_nonce;
  c.carrier_unlock_fill = values.carrier_unlock_fill;
  c.carrier_unlock_signature = values.carrier_unlock_signature;
  c.psk_confirmation_text = values.psk_confirmation_text;
  return c;
}

}  // namespace

ProvisionDevice::ProvisionDevice(const ProvisionDeviceOptions& options,
                                 android::sp<FakeKeymasterDevice> tee)
    : chip_(std::make_shared<orbeck::SimulatedOrbeck>()),
      modem_(std::make_shared<modem::SimulatedModem>(options.imei, options.meid)),
      tee_(std::move(tee)) {
  const orbeck::VendorKeys& keys = orbeck::VendorKeys::Shared();
  constants_ = ToolConstants(keys.tool_values());
  // Points at this object's own member, so edits through constants() reach later runs; a copied
  // object would point into the original, which the deleted copy operations rule out.
  run_options_.constants = &constants_;
  run_options_.firmware_image_path = dir_.File("ec.bin");

  // The properties the device's init and build set; a property set before (a runner's
  // properties file) is kept.
  const std::pair<const char*, std::string> properties[] = {
      {"ro.product.brand", "qelvar"},
      {"ro.product.device", options.device_type},
      {"ro.product.name", options.device_type},
      {"ro.product.manufacturer", "Qelvar"},
      {"ro.product.model", options.model},
      {"ro.serialno", options.serial},
      {"ro.boot.hardware.revision", options.hardware_revision},
      {"init.svc.vendor.init_orbeck", "stopped"},
  };
  for (const auto& [name, value] : properties) {
    // A property set to the empty string counts as unset, as GetProperty gives "" for both.
    const std::string current = android::base::GetProperty(name, "");
    properties_.emplace_back(new ScopedProperty(name, current.empty() ? value : current));
  }

  firmware_.major = 0;
  firmware_.minor = 7;
  firmware_.patch = 12;
  firmware_.tag = "sim_orbeck_v0.7.12";
  CHECK(WriteFirmware(firmware_)) << "cannot write " << run_options_.firmware_image_path;
  chip_->SetFirmwareVersion(firmware_.VersionText() + "-sim");
  if (options.certificates) {
    chip_->SetAttestationBatch(keys.production_authority().batch());
  }

  strongbox_ = new orbeck::SimulatedStrongBox(chip_);
  CHECK(strongbox_->registerAsService("strongbox") == android::OK);
  if (tee_ == nullptr) {
    tee_ = new FakeKeymasterDevice(FakeKeymasterDevice::SecurityLevel::TRUSTED_ENVIRONMENT);
    CHECK(tee_->registerAsService("default") == android::OK);
    own_tee_ = true;
  }
  // A keymaster passed in by the caller gets a new secret too, not just one created here.
  tee_->SetPresharedSecret(RandomSecret());
  // The source holds a plain pointer and does not keep the keymaster alive; tee_ does, and the
  // destructor unregisters the source before tee_ is released.
  FakeKeymasterDevice* tee_ptr = tee_.get();
  secret_source_ =
      std::make_shared<PresharedSecretSource>([tee_ptr] { return tee_ptr->PresharedSecret(); });
  keymaster_provision::SetSecretSource(kTeeSecurityLevel, secret_source_);
  orbeckd::SetDaemon(chip_);
  qmi::SetDeviceManagementService(modem_);
}

ProvisionDevice::~ProvisionDevice() {
  qmi::SetDeviceManagementService(nullptr);
  orbeckd::SetDaemon(nullptr);
  keymaster_provision::SetSecretSource(kTeeSecurityLevel, nullptr);
  hidl::KillService(android::hardware::keymaster::V4_0::IKeymasterDevice::descriptor,
                    "strongbox");
  // A keymaster passed in belongs to the booted device and must stay registered after this object
  // is gone.
  if (own_tee_) {
    hidl::KillService(android::hardware::keymaster::V4_0::IKeymasterDevice::descriptor,
                      "default");
  }
}

int ProvisionDevice::Run(std::vector<std::string> args, std::ostream& out, std::ostream& err) {
  return RunWithArgv("orbeck_provision", std::move(args), [&](int argc, char** argv) {
    return orbeck_provision::Run(argc, argv, run_options_, out, err);
  });
}

bool ProvisionDevice::WriteFirmware(const orbeck::FirmwareImage& image) {
  // Stored before the write, so firmware() returns the new image even when this returns false.
  firmware_ = image;
  return orbeck::WriteFirmwareImage(run_options_.firmware_image_path, image);
}

}  // namespace device
}  // namespace host
