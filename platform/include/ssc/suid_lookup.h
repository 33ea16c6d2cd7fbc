#pragma once

// Finds the sensors of a data type. Each request_suid is answered once, through the callback,
// on the library's delivery thread of the lookup, with the data type and the SUIDs found
// (possibly none). No callback runs once the destructor returned.

#include <ssc/sensor_uid.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host {
namespace ssc {
class SensorCore;
class DeliveryQueue;
}  // namespace ssc
}  // namespace host

using suid_event_function =
    std::function<void(const std::string& datatype, const std::vector<sensor_uid>& suids)>;

class suid_lookup {
 public:
  explicit suid_lookup(suid_event_function cb);
  // Host: asks the given sensor core.
  suid_lookup(suid_event_function cb, std::shared_ptr<host::ssc::SensorCore> core);
  ~suid_lookup();
  suid_lookup(const suid_lookup&) = delete;
  suid_lookup& operator=(const suid_lookup&) = delete;

  // With `default_only` only the sensor the core takes as the data type's default is reported.
  void request_suid(std::string datatype, bool default_only = false);

 private:
  std::shared_ptr<host::ssc::SensorCore> core_;
  std::shared_ptr<host::ssc::DeliveryQueue> queue_;
  suid_event_function callback_;
};
