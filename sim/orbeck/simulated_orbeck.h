#pragma once

// The simulated security chip, as its daemon presents it to the chip client library:
// - application 0 answers the version query with the running firmware's version text;
// - application 1 (verified boot) keeps the four lock bytes (carrier, device, boot, owner), the
//   bootloader and production flags, the carrier-lock device hash and the reset challenge; it
//   refuses lock changes once in production and carrier-unlock or production-reset messages whose
//   signature its keys do not accept;
// - application 2 (keymaster) stores the device ids, takes certificate blocks (each checked
//   against its SHA-256, the whole file against its own) and turns them into its attestation
//   batch, keeps a pre-shared secret and derives its shared HMAC key from it, and reports its
//   fusing and node-lock flag.
// State lives as long as the object, across any number of client connections. Every setting is
// open to tests, and any call can be made to fail once with a chosen status or error code.

#include <host/orbeckd.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orbeck_keys.h"

namespace host {
namespace orbeck {

class SimulatedOrbeck : public orbeckd::ChipDaemon {
 public:
  enum Lock { kCarrierLock = 0, kDeviceLock = 1, kBootLock = 2, kOwnerLock = 3 };
  enum Fusing : uint32_t { kTest = 0, kDvt = 1, kPvt = 2 };

  struct DeviceIds {
    std::string brand, device, product, serial, manufacturer, model, imei, meid;
  };

  explicit SimulatedOrbeck(const VendorKeys& keys = VendorKeys::Shared());

  uint32_t Call(uint32_t app_id, uint16_t param, const std::vector<uint8_t>& request,
                std::vector<uint8_t>* reply) override;

  // Control surface.
  void SetFirmwareVersion(const std::string& version);
  void SetLocks(const std::array<uint8_t, 4>& locks);
  std::array<uint8_t, 4> Locks() const;
  bool production() const;
  void SetProduction(bool production);
  void SetBootloader(bool bootloader);
  void SetAvbVersion(uint64_t version);
  Bytes CarrierLockData() const;
  void SetCarrierLockData(const Bytes& data);
  // The production reset data the reset challenge reports (32 zero bytes until production).
  Bytes ResetData() const;
  void SetResetData(const Bytes& data);
  void SetResetSelector(uint32_t selector);
  // The next state replies report this lock count or these lock bytes instead of the real ones.
  void SetReportedLockCount(std::optional<uint32_t> count);
  void SetReportedLocks(std::optional<Bytes> locks);
  // Whether the chip holds the production key of a selector (both do by default).
  void SetProductionKeyPresent(uint32_t selector, bool present);
  // The reset challenge answers these device data instead of the real ones.
  void SetReportedResetData(std::optional<Bytes> data);

  void SetFusing(uint32_t fusing);
  void SetNodeLocked(bool nodelocked);
  void SetBootColor(uint32_t color);
  std::optional<DeviceIds> device_ids() const;
  bool psk_set() const;
  Bytes PresharedSecret() const;
  void SetPresharedSecret(const Bytes& psk);
  void SetHmacSeed(const Bytes& seed);
  void SetHmacNonce(const Bytes& nonce);
  // The chip's attestation key and chain; absent for a chip without certificates.
  void SetAttestationBatch(std::optional<AttestationBatch> batch);
  std::optional<AttestationBatch> attestation_batch() const;
  void SetConfirmationText(const std::string& text);
  // Certificate blocks accepted so far, in order.
  int certificate_blocks() const;

  // The next call of `op` on application `app_id` fails with `status` (a chip status) or, for
  // the keymaster application, answers `error_code`.
  void FailNextCall(uint32_t app_id, uint16_t op, uint32_t status);
  void FailNextKeymasterCall(uint16_t op, int32_t error_code);
  // Calls made, as (application, operation).
  std::vector<std::pair<uint32_t, uint16_t>> calls() const;

 private:
  uint32_t Version(Bytes* reply);
  uint32_t Avb(uint16_t op, const Bytes& request, Bytes* reply);
  uint32_t Keymaster(uint16_t op, const Bytes& request, Bytes* reply, int32_t forced_error);

  const VendorKeys& keys_;
  mutable std::mutex mutex_;
  std::string firmware_version_ = "0.0.0/unset";
  // Verified boot.
  std::array<uint8_t, 4> locks_{};
  bool production_ = false;
  bool bootloader_ = false;
  uint64_t avb_version_ = 1;
  Bytes carrier_lock_data_;
  uint64_t last_carrier_nonce_ = 0;
  uint32_t reset_selector_ = 1;
  uint64_t reset_nonce_ = 0;
  Bytes reset_data_ = Bytes(32, 0);
  std::optional<uint32_t> reported_lock_count_;
  std::optional<Bytes> reported_locks_;
  std::optional<Bytes> reported_reset_data_;
  std::array<bool, 2> production_key_present_{true, true};
  // Keymaster.
  uint32_t fusing_ = kPvt;
  bool nodelocked_ = false;
  uint32_t boot_color_ = 0;
  std::optional<DeviceIds> device_ids_;
  Bytes psk_;
  Bytes hmac_seed_;
  Bytes hmac_nonce_;
  Bytes shared_hmac_key_;
  std::optional<AttestationBatch> batch_;
  std::string confirmation_text_ = kConfirmationText;
  std::vector<Bytes> cert_blocks_;
  // Faults and the call record.
  std::map<std::pair<uint32_t, uint16_t>, uint32_t> failing_status_;
  std::map<uint16_t, int32_t> failing_error_;
  std::vector<std::pair<uint32_t, uint16_t>> calls_;
};

}  // namespace orbeck
}  // namespace host
