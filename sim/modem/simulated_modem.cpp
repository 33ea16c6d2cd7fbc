#include "simulated_modem.h"

#include <qmi/device_management_service_v01.h>

#include <algorithm>
#include <cstring>

namespace host {
namespace modem {

namespace {
void CopyText(char* field, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}
}  // namespace

bool SimulatedModem::HasServiceObject(int32_t major, int32_t minor, int32_t library) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The library carries version 1 of the service, up to minor 0x3E, built as library 6.
  return available_ && major == 1 && minor <= 0x3E && library == 6;
}

int SimulatedModem::Connect() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connect_error_ != 0) return connect_error_;
  ++connections_;
  return QMI_NO_ERR;
}

int SimulatedModem::Send(unsigned msg_id, const void* /*request*/, size_t /*request_size*/,
                         void* reply, size_t reply_size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (send_error_ != 0) return send_error_;
  if (msg_id != QMI_DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01) return QMI_SERVICE_ERR;
  if (reply_size < sizeof(dms_get_device_serial_numbers_resp_msg_v01)) return QMI_INTERNAL_ERR;
  dms_get_device_serial_numbers_resp_msg_v01 msg;
  std::memset(&msg, 0, sizeof(msg));
  if (result_error_.has_value()) {
    msg.resp.result = QMI_RESULT_FAILURE_V01;
    msg.resp.error = *result_error_;
  }
  msg.imei_valid = imei_.has_value() && !result_error_.has_value();
  CopyText(msg.imei, sizeof(msg.imei), msg.imei_valid ? *imei_ : stale_text_);
  msg.meid_valid = meid_.has_value() && !result_error_.has_value();
  CopyText(msg.meid, sizeof(msg.meid), msg.meid_valid ? *meid_ : stale_text_);
  std::memcpy(reply, &msg, sizeof(msg));
  return QMI_NO_ERR;
}

void SimulatedModem::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  --connections_;
}

void SimulatedModem::SetServiceObjectAvailable(bool available) {
  std::lock_guard<std::mutex> lock(mutex_);
  available_ = available;
}
void SimulatedModem::SetConnectError(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  connect_error_ = error;
}
void SimulatedModem::SetSendError(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  send_error_ = error;
}
void SimulatedModem::SetResultError(std::optional<int32_t> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  result_error_ = error;
}
void SimulatedModem::SetImei(std::optional<std::string> imei) {
  std::lock_guard<std::mutex> lock(mutex_);
  imei_ = std::move(imei);
}
void SimulatedModem::SetMeid(std::optional<std::string> meid) {
  std::lock_guard<std::mutex> lock(mutex_);
  meid_ = std::move(meid);
}
void SimulatedModem::SetStaleText(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  stale_text_ = text;
}
int SimulatedModem::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

}  // namespace modem
}  // namespace host
