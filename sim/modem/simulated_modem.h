#pragma once

// The modem's device management service: answers the serial-number query with the modem's IMEI
// and MEID. Tests can withdraw the service object, make connections or sends fail, answer a
// failure result, or leave a field out (its flag clear; the text bytes may still hold a stale
// value, as a reply buffer can).

#include <host/qmi.h>

#include <mutex>
#include <optional>
#include <string>

namespace host {
namespace modem {

class SimulatedModem : public qmi::DeviceManagementService {
 public:
  SimulatedModem(std::string imei, std::string meid) : imei_(std::move(imei)), meid_(std::move(meid)) {}

  bool HasServiceObject(int32_t major, int32_t minor, int32_t library) override;
  int Connect() override;
  int Send(unsigned msg_id, const void* request, size_t request_size, void* reply,
           size_t reply_size) override;
  void Disconnect() override;

  // Control surface.
  void SetServiceObjectAvailable(bool available);
  void SetConnectError(int error);
  void SetSendError(int error);
  // A failure result with this service error (nullopt answers success).
  void SetResultError(std::optional<int32_t> error);
  void SetImei(std::optional<std::string> imei);  // nullopt: not reported
  void SetMeid(std::optional<std::string> meid);
  // Text left in an unreported field's bytes.
  void SetStaleText(const std::string& text);
  int connections() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> imei_;
  std::optional<std::string> meid_;
  bool available_ = true;
  int connect_error_ = 0;
  int send_error_ = 0;
  std::optional<int32_t> result_error_;
  std::string stale_text_;
  int connections_ = 0;
};

}  // namespace modem
}  // namespace host
