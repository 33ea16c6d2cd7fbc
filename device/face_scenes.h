#pragma once

// What stands in front of the simulated device's camera rig during the face scenarios.

#include <atomic>
#include <cstdint>
#include <thread>

#include "sim/camera/camera_rig.h"

namespace host {
namespace device {

// `identity` facing the phone, in capture session `session`.
void ShowPerson(camera::CameraRig& rig, uint32_t identity, uint32_t session = 1);
// Nobody in front of the camera.
void ShowNobody(camera::CameraRig& rig);

// While it lives, `identity` turns their head through the poses an enrollment asks for (the
// centre first, then the grid of the pose buckets), holding each pose for a few exposures.
class HeadTurn {
 public:
  HeadTurn(camera::CameraRig& rig, uint32_t identity, uint32_t session = 1);
  ~HeadTurn();
  HeadTurn(const HeadTurn&) = delete;
  HeadTurn& operator=(const HeadTurn&) = delete;

 private:
  void Run();

  camera::CameraRig& rig_;
  const uint32_t identity_;
  const uint32_t session_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace device
}  // namespace host
