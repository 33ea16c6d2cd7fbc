#include "device/provision_device.h"
#include "device/run_with_argv.h"

#include <android-base/file.h>
#include <android-base/logging.h>
#include <android-base/properties.h>
#include <host/hidl.h>
#include <host/keymaster_provision.h>
#include <host/orbeckd.h>
#include <host/qmi.h>

#include <android-base/strings.h>
#include <android-base/unique_fd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace host {
namespace device {

namespace {

constexpr uint32_t kTeeSecurityLevel = 1;

std::vector<uint8_t> RandomSecret() {
  std::vector<uint8_t> secret(32);
  CHECK(RAND_bytes(secret.data(), static_cast<int>(secret.size())) == 1);
  return secret;
}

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

constexpr char kStateHeader[] =
    "# face_device: the simulated security chip's state, kept from run to run\n";
constexpr size_t kSecretSize = 32;
const char* const kStateKeys[] = {"locks",        "production",       "carrier_lock_data",
                                  "reset_data",   "certificates",     "certificate_data",
                                  "chip_psk",     "tee_psk"};

std::string ToHex(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return std::string();
  std::string text(bytes.size() * 2 + 1, '\0');
  size_t length = 0;
  CHECK(OPENSSL_buf2hexstr_ex(text.data(), text.size(), &length, bytes.data(), bytes.size(),
                              '\0') == 1);
  text.resize(bytes.size() * 2);
  return text;
}

// The bytes of hexadecimal `text` when they are `size` bytes (or none, where `empty_ok`).
std::optional<std::vector<uint8_t>> FromHex(const std::string& text, size_t size, bool empty_ok) {
  if (text.empty()) {
    if (empty_ok) return std::vector<uint8_t>();
    return std::nullopt;
  }
  if (text.size() != size * 2) return std::nullopt;
  std::vector<uint8_t> bytes(size);
  size_t length = 0;
  if (OPENSSL_hexstr2buf_ex(bytes.data(), bytes.size(), &length, text.c_str(), '\0') != 1 ||
      length != size) {
    ERR_clear_error();
    return std::nullopt;
  }
  return bytes;
}

void Wipe(std::string* text) { OPENSSL_cleanse(text->data(), text->size()); }
void Wipe(std::vector<uint8_t>* bytes) { OPENSSL_cleanse(bytes->data(), bytes->size()); }

// Runs `wipe` when the scope ends, whichever way: it is declared after what it wipes.
class WipeAtExit {
 public:
  explicit WipeAtExit(std::function<void()> wipe) : wipe_(std::move(wipe)) {}
  ~WipeAtExit() { wipe_(); }
  WipeAtExit(const WipeAtExit&) = delete;
  WipeAtExit& operator=(const WipeAtExit&) = delete;

 private:
  std::function<void()> wipe_;
};

}  // namespace

ProvisionDevice::ProvisionDevice(const ProvisionDeviceOptions& options,
                                 android::sp<FakeKeymasterDevice> tee)
    : chip_(std::make_shared<orbeck::SimulatedOrbeck>()),
      modem_(std::make_shared<modem::SimulatedModem>(options.imei, options.meid)),
      tee_(std::move(tee)) {
  const orbeck::VendorKeys& keys = orbeck::VendorKeys::Shared();
  constants_ = ToolConstants(keys.tool_values());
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
  tee_->SetPresharedSecret(RandomSecret());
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
  firmware_ = image;
  return orbeck::WriteFirmwareImage(run_options_.firmware_image_path, image);
}

bool ProvisionDevice::LoadState(const std::string& path, bool chip, std::string* error) {
  android::base::unique_fd fd(
      TEMP_FAILURE_RETRY(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)));
  const int open_error = fd.ok() ? 0 : errno;
  if (open_error == ENOENT) return true;
  // Every copy of the file's text holds the secrets.
  std::string text;
  std::vector<std::string> lines;
  std::map<std::string, std::string> values;
  std::optional<std::vector<uint8_t>> chip_psk;
  std::optional<std::vector<uint8_t>> tee_psk;
  const WipeAtExit wipe([&] {
    Wipe(&text);
    for (std::string& line : lines) Wipe(&line);
    for (auto& entry : values) Wipe(&entry.second);
    if (chip_psk.has_value()) Wipe(&*chip_psk);
    if (tee_psk.has_value()) Wipe(&*tee_psk);
  });
  if (!fd.ok() || !android::base::ReadFdToString(fd.get(), &text)) {
    *error = "cannot read " + path + ": " + std::strerror(fd.ok() ? errno : open_error);
    return false;
  }
  auto corrupt = [&](const std::string& why) {
    *error = path + " is not a chip state: " + why;
    return false;
  };

  lines = android::base::Split(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] == '#') continue;
    const std::string where = "line " + std::to_string(i + 1) + ": ";
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return corrupt(where + "no key=value");
    const std::string key = line.substr(0, equals);
    if (std::find(std::begin(kStateKeys), std::end(kStateKeys), key) == std::end(kStateKeys)) {
      return corrupt(where + "unknown key '" + key + "'");
    }
    if (!values.emplace(key, line.substr(equals + 1)).second) {
      return corrupt(where + "'" + key + "' given twice");
    }
  }
  for (const char* key : kStateKeys) {
    if (values.count(key) == 0 && std::strcmp(key, "certificate_data") != 0) {
      return corrupt(std::string("no '") + key + "'");
    }
  }

  const std::optional<std::vector<uint8_t>> locks = FromHex(values["locks"], 4, false);
  if (!locks.has_value()) return corrupt("locks are not 4 bytes in hexadecimal");
  const std::string& production = values["production"];
  if (production != "0" && production != "1") return corrupt("production is neither 0 nor 1");
  const std::optional<std::vector<uint8_t>> carrier_lock_data =
      FromHex(values["carrier_lock_data"], kSecretSize, true);
  if (!carrier_lock_data.has_value()) return corrupt("carrier_lock_data is not 32 bytes");
  const std::optional<std::vector<uint8_t>> reset_data =
      FromHex(values["reset_data"], kSecretSize, false);
  if (!reset_data.has_value()) return corrupt("reset_data is not 32 bytes");
  chip_psk = FromHex(values["chip_psk"], kSecretSize, true);
  tee_psk = FromHex(values["tee_psk"], kSecretSize, false);
  if (!chip_psk.has_value()) return corrupt("chip_psk is not 32 bytes");
  if (!tee_psk.has_value()) return corrupt("tee_psk is not 32 bytes");

  // The vendor's authorities are made anew in every process, so a chip that holds the batch it
  // left the vendor with is kept as such; a batch loaded from a file is kept as its data.
  const orbeck::VendorKeys& keys = orbeck::VendorKeys::Shared();
  const std::string& certificates = values["certificates"];
  const bool has_data = values.count("certificate_data") != 0;
  if ((certificates == "data") != has_data) {
    return corrupt("certificate_data goes with certificates=data, and only with it");
  }
  std::optional<orbeck::AttestationBatch> batch;
  if (certificates == "production") {
    batch = keys.production_authority().batch();
  } else if (certificates == "test") {
    batch = keys.test_authority().batch();
  } else if (certificates == "data") {
    const std::optional<std::vector<uint8_t>> data =
        FromHex(values["certificate_data"], orbeck::kCertDataSize, false);
    if (data.has_value()) batch = orbeck::ParseCertificateData(*data);
    if (!batch.has_value()) return corrupt("certificate_data holds no attestation batch");
  } else if (certificates != "none") {
    return corrupt("certificates is none of none, production, test and data");
  }

  tee_->SetPresharedSecret(*tee_psk);
  if (!chip) return true;
  chip_->SetLocks({(*locks)[0], (*locks)[1], (*locks)[2], (*locks)[3]});
  chip_->SetProduction(production == "1");
  chip_->SetCarrierLockData(*carrier_lock_data);
  chip_->SetResetData(*reset_data);
  chip_->SetAttestationBatch(std::move(batch));
  chip_->SetPresharedSecret(*chip_psk);
  return true;
}

bool ProvisionDevice::SaveState(const std::string& path, std::string* error) const {
  const std::array<uint8_t, 4> locks = chip_->Locks();
  std::vector<uint8_t> chip_psk = chip_->PresharedSecret();
  std::vector<uint8_t> tee_psk = tee_->PresharedSecret();
  std::string text = kStateHeader;
  std::string chip_hex = ToHex(chip_psk);
  std::string tee_hex = ToHex(tee_psk);
  const WipeAtExit wipe([&] {
    Wipe(&chip_psk);
    Wipe(&tee_psk);
    Wipe(&chip_hex);
    Wipe(&tee_hex);
    Wipe(&text);
  });
  text += "locks=" + ToHex(std::vector<uint8_t>(locks.begin(), locks.end())) + "\n";
  text += std::string("production=") + (chip_->production() ? "1" : "0") + "\n";
  text += "carrier_lock_data=" + ToHex(chip_->CarrierLockData()) + "\n";
  text += "reset_data=" + ToHex(chip_->ResetData()) + "\n";
  const orbeck::VendorKeys& keys = orbeck::VendorKeys::Shared();
  const std::optional<orbeck::AttestationBatch> batch = chip_->attestation_batch();
  if (!batch.has_value()) {
    text += "certificates=none\n";
  } else if (batch->chain == keys.production_authority().batch().chain) {
    text += "certificates=production\n";
  } else if (batch->chain == keys.test_authority().batch().chain) {
    text += "certificates=test\n";
  } else {
    std::vector<uint8_t> file = orbeck::MakeCertificateFile(*batch);
    file.resize(orbeck::kCertDataSize);
    text += "certificates=data\ncertificate_data=" + ToHex(file) + "\n";
  }
  // Room for the secrets first, so that growing leaves no copy of them behind.
  text.reserve(text.size() + chip_hex.size() + tee_hex.size() + 32);
  text += "chip_psk=";
  text += chip_hex;
  text += "\ntee_psk=";
  text += tee_hex;
  text += "\n";

  const std::string temporary = path + ".tmp";
  android::base::unique_fd fd(TEMP_FAILURE_RETRY(
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)));
  // A file left from an earlier failed write keeps its mode through O_TRUNC: set it again.
  bool written = fd.ok() && fchmod(fd.get(), 0600) == 0 &&
                 android::base::WriteStringToFd(text, fd.get()) && fsync(fd.get()) == 0;
  int reason = errno;
  if (fd.ok() && close(fd.release()) != 0 && written) {
    written = false;
    reason = errno;
  }
  if (written && rename(temporary.c_str(), path.c_str()) != 0) {
    written = false;
    reason = errno;
  }
  if (!written) {
    unlink(temporary.c_str());
    *error = "cannot write " + path + ": " + std::strerror(reason);
    return false;
  }
  return true;
}

}  // namespace device
}  // namespace host
