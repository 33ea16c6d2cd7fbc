#include "device/simulated_device.h"

#include <android-base/logging.h>
#include <host/binder.h>
#include <host/hidl.h>
#include <host/properties.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "biometrics/face/hardware/logical_camera.h"
#include "biometrics/face/hardware/stereo_calibration.h"
#include "coprocessor/nimbra_authenticator_impl.h"
#include "device/image_sets.h"
#include "sim/trustzone/trustzone.h"

namespace host {
namespace device {

namespace {

// What the device's init sets before any vendor program starts.
constexpr struct {
  const char* name;
  const char* value;
} kDefaultProperties[] = {
    {"ro.debuggable", "1"},
    // An engineering build: debug dumps are served.
    {"ro.build.type", "userdebug"},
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
  device->data_directory_ = options.data_directory;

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
  coprocessor_options.seed = options.coprocessor_seed;
  // Every token of the device carries its milliseconds since boot, as on the phone.
  coprocessor_options.uptime_ms = device->UptimeClock();
  device->gatekeeper_.reset(new (std::nothrow)
                                SimulatedGatekeeper(coprocessor_options.auth_token_key));
  if (device->gatekeeper_ == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  device->gatekeeper_->SetClockSource(device->UptimeClock());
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
  device->camera_rig_.reset(new (std::nothrow) camera::ScopedCameraRig());
  if (device->camera_rig_ == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  // The files the camera and auto-calibration read: the TrustZone application images and the
  // factory calibration of the rig.
  device->files_.reset(new (std::nothrow) TemporaryDirectory("face_device_files"));
  if (device->files_ == nullptr || !device->WriteDeviceFiles(error)) {
    if (error->empty()) *error = "out of memory";
    return nullptr;
  }
  device->keymaster_->SetHmacKey(device->gatekeeper_->HmacKey());
  device->keymaster_->SetClockSource(device->UptimeClock());
  if (device->keymaster_->registerAsService("default") != android::OK) {
    device->keymaster_.clear();
    *error = "cannot register the keymaster";
    return nullptr;
  }
  return device;
}

SimulatedDevice::~SimulatedDevice() {
  camera_rig_.reset();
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

std::function<uint64_t()> SimulatedDevice::UptimeClock() const {
  const std::chrono::steady_clock::time_point booted = booted_;
  return [booted] {
    const std::chrono::steady_clock::duration uptime =
        kUptimeAtBoot + (std::chrono::steady_clock::now() - booted);
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(uptime).count());
  };
}

nimbra::NimbraAuthenticatorOptions SimulatedDevice::AuthenticatorOptions() const {
  nimbra::NimbraAuthenticatorOptions options;
  options.driver_path = tree_->DriverPath();
  options.firmware = tree_->LoaderOptions();
  return options;
}

std::unique_ptr<nimbra::NimbraAuthenticator> SimulatedDevice::CreateAuthenticator() const {
  std::unique_ptr<nimbra::NimbraAuthenticator> authenticator(new (std::nothrow)
      nimbra::NimbraAuthenticatorImpl(coprocessor_->CreateDriverAdapter(),
                                      AuthenticatorOptions()));
  CHECK(authenticator != nullptr);
  return authenticator;
}

bool SimulatedDevice::WriteDeviceFiles(std::string* error) const {
  const std::string firmware = FirmwareDirectory();
  const std::string persist = files_->File("persist");
  if (mkdir(firmware.c_str(), 0700) != 0 || mkdir(persist.c_str(), 0700) != 0 ||
      mkdir(files_->File("camera_calibration").c_str(), 0700) != 0) {
    *error = "cannot lay out the device's files";
    return false;
  }
  for (const char* app : {"wexlomar", "seccamdemo64", "autocal"}) {
    if (!trustzone::WriteAppImage(firmware + "/" + app + ".mbn", app, true)) {
      *error = std::string("cannot write the TrustZone application image of ") + app;
      return false;
    }
  }
  const android::biometrics::face::_calibration rig = RigCalibrationRecord();
  if (!android::biometrics::face::StereoCalibration::FromCalibrationStruct(&rig).WriteAsProto(
          FactoryCalibrationPath().c_str())) {
    *error = "cannot write the factory calibration";
    return false;
  }
  return true;
}

std::string SimulatedDevice::FirmwareDirectory() const { return files_->File("firmware"); }

std::string SimulatedDevice::FactoryCalibrationPath() const {
  return files_->File("persist/multi_cam_calibration.proto");
}

std::string SimulatedDevice::AutocalResultPath() const {
  return files_->File("camera_calibration/autocal.pb");
}

std::unique_ptr<android::biometrics::face::NirCamera> SimulatedDevice::CreateCamera() const {
  android::biometrics::face::LogicalCamera::Options options;
  options.trustzone_image_directory = FirmwareDirectory();
  return std::make_unique<android::biometrics::face::LogicalCamera>(options);
}

std::unique_ptr<android::biometrics::face::AutoCalibration>
SimulatedDevice::CreateAutoCalibration() const {
  android::biometrics::face::AutoCalibration::Options options;
  options.factory_calibration_path = FactoryCalibrationPath();
  options.fallback_factory_calibration_path = files_->File("persist/fallback_calibration.proto");
  options.app_image_path = FirmwareDirectory() + "/autocal.mbn";
  options.result_path = AutocalResultPath();
  return std::make_unique<android::biometrics::face::AutoCalibration>(options);
}

}  // namespace device
}  // namespace host
