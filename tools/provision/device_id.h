#pragma once

// The device identity the tool checks and provisions: the expected rows per device type and the
// identity gathered from the device's properties and its modem.

#include <map>
#include <string>
#include <vector>

namespace orbeck_provision {

struct DeviceId {
  std::string brand;
  std::string device;
  std::string product;
  std::string serial;
  std::string manufacturer;
  std::string model;
  std::string imei;
  std::string meid;
};

// Device type (the --type argument) to its expected identity.
extern const std::map<std::string, DeviceId> kExpectedDeviceIds;

// The table's keys in listing order: the last row first.
const std::vector<std::string>& DeviceTypesInListingOrder();

// True when the device matches the row of `type`; `*id` then holds the gathered identity.
bool GetDeviceId(std::string type, DeviceId* id);

// Writes the identity to standard error.
void Dump(const DeviceId& id);

}  // namespace orbeck_provision
