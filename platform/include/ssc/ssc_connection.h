#pragma once

// A client connection to the sensor core. Requests go out with send_request; every message the
// core sends on the connection reaches the event callback on the library's delivery thread of
// the connection, one at a time and in order. No callback runs once the destructor returned.

#include <ssc/sensor_uid.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace host {
namespace ssc {
class SensorCore;
class DeliveryQueue;
}  // namespace ssc
}  // namespace host

using ssc_event_cb = std::function<void(const uint8_t* data, size_t size)>;

class ssc_connection {
 public:
  // Connects to the sensor core of the device.
  explicit ssc_connection(ssc_event_cb event_cb);
  // Host: connects to the given sensor core.
  ssc_connection(ssc_event_cb event_cb, std::shared_ptr<host::ssc::SensorCore> core);
  ~ssc_connection();
  ssc_connection(const ssc_connection&) = delete;
  ssc_connection& operator=(const ssc_connection&) = delete;

  // Sends one serialized sns_client_request_msg. With `blocking` the call returns once the core
  // has taken the request (the host core always takes it before the call returns).
  void send_request(const std::string& pb_req_message_encoded, bool blocking = false);

 private:
  std::shared_ptr<host::ssc::SensorCore> core_;
  std::shared_ptr<host::ssc::DeliveryQueue> queue_;
};
