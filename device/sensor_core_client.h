#pragma once

// The sensor tool's view of the device's sensor core: the client library's objects on a
// simulated core, and a core that streams in real time as the device's does.

#include <memory>
#include <utility>

#include "sim/sensor_core/simulated_sensor_core.h"
#include "tools/sensortest/tirsel_test.h"

namespace host {
namespace device {

// The client library's objects on `core`.
inline tirsel_test::SensorCoreClient SensorCoreClientOf(
    const std::shared_ptr<SimulatedSensorCore>& core) {
  return {
      [core](suid_event_function callback) {
        return std::make_unique<suid_lookup>(std::move(callback), core);
      },
      [core](ssc_event_cb callback) {
        return std::make_unique<ssc_connection>(std::move(callback), core);
      },
  };
}

inline std::shared_ptr<SimulatedSensorCore> RealTimeSensorCore() {
  SimulatedSensorCore::Options options;
  options.pacing = SimulatedSensorCore::Pacing::kRealTime;
  return std::make_shared<SimulatedSensorCore>(options);
}

}  // namespace device
}  // namespace host
