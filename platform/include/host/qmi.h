#pragma once

// Control surface of the host's QMI transport: the simulated modem registers its device
// management service here, and the QMI client library reaches it.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace host {
namespace qmi {

class DeviceManagementService {
 public:
  virtual ~DeviceManagementService() = default;
  // Whether the service object of this interface version is available.
  virtual bool HasServiceObject(int32_t major, int32_t minor, int32_t library) = 0;
  // A new client connection: 0 or a QMI error.
  virtual int Connect() = 0;
  // One request: 0 with the reply written to `reply` (of `reply_size` bytes), or a QMI error.
  virtual int Send(unsigned msg_id, const void* request, size_t request_size, void* reply,
                   size_t reply_size) = 0;
  virtual void Disconnect() = 0;
};

// Replaces the service; null removes it.
void SetDeviceManagementService(std::shared_ptr<DeviceManagementService> service);
// Clients connected and not released yet.
int OpenClients();

}  // namespace qmi
}  // namespace host
