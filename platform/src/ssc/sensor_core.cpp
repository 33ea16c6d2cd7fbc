/*
 * Connects client objects to a sensor core, each through a delivery queue of its own. A connection
 * registers its queue with the core and names itself by the queue's id afterwards; a lookup keeps
 * its queue to itself and posts the answer there. Both take the process-wide core by default and
 * hold a shared reference to it, so replacing that core affects only objects created later.
 */
#include <android-base/logging.h>
#include <arch/generic_timer.h>
#include <host/sensor_core.h>
#include <ssc/ssc_connection.h>
#include <ssc/suid_lookup.h>

#include <atomic>
#include <mutex>

#include "delivery_queue.h"

namespace host {
namespace ssc {

namespace {

std::mutex core_mutex;
std::shared_ptr<SensorCore> process_core;

// Used in the member initializers, so a missing core aborts before a queue and its thread exist.
std::shared_ptr<SensorCore> RequireCore(std::shared_ptr<SensorCore> core) {
  CHECK(core != nullptr) << "no sensor core to connect to";
  return core;
}

}  // namespace

void SetSensorCore(std::shared_ptr<SensorCore> core) {
  std::lock_guard<std::mutex> lock(core_mutex);
  process_core = std::move(core);
}

std::shared_ptr<SensorCore> GetSensorCore() {
  std::lock_guard<std::mutex> lock(core_mutex);
  return process_core;
}

}  // namespace ssc
}  // namespace host

ssc_connection::ssc_connection(ssc_event_cb event_cb)
    : ssc_connection(std::move(event_cb), host::ssc::GetSensorCore()) {}

ssc_connection::ssc_connection(ssc_event_cb event_cb, std::shared_ptr<host::ssc::SensorCore> core)
    : core_(host::ssc::RequireCore(std::move(core))) {
  CHECK(event_cb != nullptr);
  queue_ = std::make_shared<host::ssc::DeliveryQueue>(
      [cb = std::move(event_cb)](const std::string& bytes) {
        cb(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      });
  core_->Connected(queue_);
}

// Disconnected comes first, while the queue is still open; Close then waits for a running
// callback, so none runs after destruction.
ssc_connection::~ssc_connection() {
  core_->Disconnected(queue_->id());
  queue_->Close();
}

void ssc_connection::send_request(const std::string& pb_req_message_encoded, bool /*blocking*/) {
  core_->Request(queue_->id(), pb_req_message_encoded);
}

suid_lookup::suid_lookup(suid_event_function cb)
    : suid_lookup(std::move(cb), host::ssc::GetSensorCore()) {}

// The handler can be null because this queue gets its jobs through Post, never through Send.
suid_lookup::suid_lookup(suid_event_function cb, std::shared_ptr<host::ssc::SensorCore> core)
    : core_(host::ssc::RequireCore(std::move(core))),
      queue_(std::make_shared<host::ssc::DeliveryQueue>(nullptr)),
      callback_(std::move(cb)) {
  CHECK(callback_ != nullptr);
}

suid_lookup::~suid_lookup() { queue_->Close(); }

void suid_lookup::request_suid(std::string datatype, bool default_only) {
  // The answer may come after this object is gone; the queue, closed by then, drops it.
  std::weak_ptr<host::ssc::DeliveryQueue> weak_queue = queue_;
  // A raw pointer is enough: the posted job runs on the queue's thread, which the destructor joins
  // before callback_ is destroyed.
  const suid_event_function* callback = &callback_;
  core_->Lookup(datatype, default_only,
                [weak_queue, callback, datatype](const std::vector<sensor_uid>& suids) {
                  std::shared_ptr<host::ssc::DeliveryQueue> queue = weak_queue.lock();
                  if (queue == nullptr) return;
                  queue->Post([callback, datatype, suids] { (*callback)(datatype, suids); });
                });
}
