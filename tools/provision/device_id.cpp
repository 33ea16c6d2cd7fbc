/*
 * Checks that the running device is one of a fixed set of models and collects its identity. The
 * rows are expanded once into a map keyed by device type. A check looks up the row, compares the
 * system properties with it, and only then asks the modem for IMEI and MEID over QMI. The first
 * failure ends the check, so the modem is not contacted for a device whose properties do not
 * match.
 */
#include "tools/provision/device_id.h"

#include <android-base/properties.h>
#include <qmi/device_management_service_v01.h>
#include <qmi/qmi_client.h>

#include <cstring>
#include <ostream>
#include <utility>

#include "tools/provision/console.h"

namespace orbeck_provision {

namespace {

// The rows in table order; the listing order runs the other way.
const std::vector<std::pair<std::string, std::string>>& Rows() {
  // The vector is allocated once and never freed. Being a function-local static, it is ready
  // whenever the map's static initializer calls in, and it stays usable during program exit.
  static const auto* rows = new std::vector<std::pair<std::string, std::string>>{
      {"tamrisk", "Vopel Garrin"}, {"brackwen", "Vopel Essik"}, {"dovenal", "Vopel Hesk"},
      {"quellin", "Vopel Fennik"}, {"horvask", "Vopel Jorra"},  {"zendrel", "Vopel Dunmor"},
  };
  return *rows;
}

// The type name serves as both device and product. Serial, IMEI and MEID stay empty here because
// they differ per unit and are filled in by GetDeviceId and QueryModem.
std::map<std::string, DeviceId> BuildTable() {
  std::map<std::string, DeviceId> table;
  for (const auto& [type, model] : Rows()) {
    DeviceId id;
    id.brand = "qelvar";
    id.device = type;
    id.product = type;
    id.manufacturer = "Qelvar";
    id.model = model;
    table.emplace(type, id);
  }
  return table;
}

constexpr int32_t kDmsMajorVersion = 1;
constexpr int32_t kDmsMinorVersion = 0x3E;
constexpr int32_t kDmsLibraryVersion = 6;
constexpr unsigned kQmiTimeoutMs = 5000;
constexpr unsigned kGetSerialNumbersMsgId = 0x25;
constexpr size_t kReplySize = 368;
constexpr size_t kImeiOffset = 43;
constexpr size_t kMeidOffset = 77;
// The text offsets above are fixed numbers, so a header whose reply struct has another size must
// stop the build.
static_assert(sizeof(dms_get_device_serial_numbers_resp_msg_v01) == kReplySize, "reply size");

// The NUL-terminated text at `offset`, never read past the end of the buffer.
std::string TextAt(const uint8_t* buffer, size_t size, size_t offset) {
  const char* start = reinterpret_cast<const char*>(buffer + offset);
  // The limit is what remains after the offset: for the IMEI at 43 in a 368-byte reply, at most
  // 325 bytes are scanned. The offset must not exceed the size.
  return std::string(start, strnlen(start, size - offset));
}

bool QueryModem(DeviceId* id) {
  qmi_idl_service_object_type service =
      dms_get_service_object_internal_v01(kDmsMajorVersion, kDmsMinorVersion, kDmsLibraryVersion);
  if (service == nullptr) {
    Err() << "QMI service object NULL" << std::endl;
    return false;
  }
  qmi_client_os_params os_params;
  std::memset(&os_params, 0, sizeof(os_params));
  qmi_client_type client = nullptr;
  qmi_client_error_type result = qmi_client_init_instance(
      service, QMI_CLIENT_INSTANCE_ANY, nullptr, nullptr, &os_params, kQmiTimeoutMs, &client);
  if (result != QMI_NO_ERR) {
    Err() << "qmi_client_init_instance error" << result << std::endl;
    return false;
  }
  uint8_t reply[kReplySize] = {};
  result = qmi_client_send_msg_sync(client, kGetSerialNumbersMsgId, nullptr, 0, reply,
                                    sizeof(reply), kQmiTimeoutMs);
  if (result != QMI_NO_ERR) {
    Err() << "qmi_client_send_msg_sync error" << result << std::endl;
    qmi_client_release(client);
    return false;
  }
  // The reply is already in a local buffer, so the client can go before parsing, and the returns
  // below need no release.
  qmi_client_release(client);

  // The reply's own result and presence flags decide: a failed query or an unreported field
  // must not pass stale buffer bytes off as the device's identity.
  dms_get_device_serial_numbers_resp_msg_v01 message;
  std::memcpy(&message, reply, sizeof(message));
  if (message.resp.result != QMI_RESULT_SUCCESS_V01) {
    Err() << "qmi get serial numbers failed with error: " << message.resp.error << std::endl;
    return false;
  }
  // A field the modem does not report becomes an empty string and the query still succeeds, so
  // callers must accept an empty IMEI or MEID.
  id->imei = message.imei_valid ? TextAt(reply, sizeof(reply), kImeiOffset) : "";
  id->meid = message.meid_valid ? TextAt(reply, sizeof(reply), kMeidOffset) : "";
  return true;
}

}  // namespace

const std::map<std::string, DeviceId> kExpectedDeviceIds = BuildTable();

const std::vector<std::string>& DeviceTypesInListingOrder() {
  static const auto* types = [] {
    auto* list = new std::vector<std::string>();
    // Walking backwards lists zendrel first and tamrisk last.
    for (auto it = Rows().rbegin(); it != Rows().rend(); ++it) list->push_back(it->first);
    return list;
  }();
  return *types;
}

// On failure the output is not a usable identity: it is blank for an unknown type, but already
// holds the row and serial when a property or the modem query fails.
bool GetDeviceId(std::string type, DeviceId* id) {
  *id = DeviceId();
  Err() << "Current count of supported device IDs: "
        << static_cast<unsigned long>(kExpectedDeviceIds.size()) << std::endl;
  auto row = kExpectedDeviceIds.find(type);
  if (row == kExpectedDeviceIds.end()) {
    Err() << "No expected device IDs for device type" << std::endl;
    return false;
  }
  *id = row->second;
  id->serial = android::base::GetProperty("ro.serialno", "");

  // The pairs point into the map's row, not at copies. The serial is read but not compared, since
  // the table has no expected value for it.
  const std::pair<const char*, const std::string*> checks[] = {
      {"ro.product.brand", &row->second.brand},
      {"ro.product.device", &row->second.device},
      {"ro.product.name", &row->second.product},
      {"ro.product.manufacturer", &row->second.manufacturer},
      {"ro.product.model", &row->second.model},
  };
  for (const auto& [property, expected] : checks) {
    const std::string value = android::base::GetProperty(property, "");
    if (value != *expected) {
      Err() << "Factory image property: " << property << " has value: " << value
            << " expected: " << *expected << std::endl;
      return false;
    }
  }
  return QueryModem(id);
}

void Dump(const DeviceId& id) {
  Err() << "Device ID {" << std::endl;
  Err() << "  Brand: " << id.brand << std::endl;
  Err() << "  Device: " << id.device << std::endl;
  Err() << "  Product: " << id.product << std::endl;
  Err() << "  Serial: " << id.serial << std::endl;
  Err() << "  Manufacturer: " << id.manufacturer << std::endl;
  Err() << "  Model: " << id.model << std::endl;
  Err() << "  IMEI: " << id.imei << std::endl;
  Err() << "  MEID: " << id.meid << std::endl;
  Err() << "}" << std::endl;
}

}  // namespace orbeck_provision
