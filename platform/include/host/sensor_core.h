#pragma once

// The far side of the sensor core client library (ssc_connection, suid_lookup): what a sensor
// core sees of its clients. The simulated sensor core implements it; clients constructed
// without a core use the one registered for the process, as the device has one sensor core.

#include <ssc/sensor_uid.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host {
namespace ssc {

// One client connection as the core sees it.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  virtual uint64_t id() const = 0;
  // Queues one message for the client's callback. `delivered`, when given, runs on the
  // delivery thread after the callback returned. False once the client has closed the link.
  virtual bool Send(std::string bytes, std::function<void()> delivered = {}) = 0;
};

class SensorCore {
 public:
  using LookupAnswer = std::function<void(const std::vector<sensor_uid>& suids)>;

  virtual ~SensorCore() = default;
  // A client opened `link`; the core may send on it until Disconnected.
  virtual void Connected(std::shared_ptr<ClientLink> link) = 0;
  // The client closes the link; the core forgets it.
  virtual void Disconnected(uint64_t link_id) = 0;
  // One serialized sns_client_request_msg from the link's client, on the client's thread.
  virtual void Request(uint64_t link_id, const std::string& bytes) = 0;
  // A lookup; the core calls `answer` once, later, from a thread of its own.
  virtual void Lookup(const std::string& data_type, bool default_only, LookupAnswer answer) = 0;
};

// The process's sensor core; clients constructed without a core connect to it. Constructing
// one while none is registered is fatal, as on a device without its sensor daemon.
void SetSensorCore(std::shared_ptr<SensorCore> core);
std::shared_ptr<SensorCore> GetSensorCore();

}  // namespace ssc
}  // namespace host
