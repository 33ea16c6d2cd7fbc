#include "device/face_scenes.h"

#include <chrono>

namespace host {
namespace device {

namespace {

// Exposures each pose is held for: enough for a capture to see it whole at any rate.
constexpr int kExposuresPerPose = 4;

// The centres of the 5 x 5 pose buckets (pan, tilt in degrees), the centre first and outwards.
constexpr float kPoses[][2] = {
    {0, 0},     {-10, 0},  {10, 0},    {0, 10},    {0, -10},  {-10, 10},  {10, 10},
    {-10, -10}, {10, -10}, {-20, 0},   {20, 0},    {0, 20},   {0, -20},   {-20, 10},
    {20, 10},   {-20, -10}, {20, -10}, {-10, 20},  {10, 20},  {-10, -20}, {10, -20},
    {-20, 20},  {20, 20},  {-20, -20}, {20, -20},
};

NirScene Facing(uint32_t identity, uint32_t session, float pan, float tilt) {
  NirScene scene;
  scene.identity = identity;
  scene.session = session;
  scene.pan = pan;
  scene.tilt = tilt;
  return scene;
}

}  // namespace

void ShowPerson(camera::CameraRig& rig, uint32_t identity, uint32_t session) {
  rig.SetScene(Facing(identity, session, 0, 0));
}

void ShowNobody(camera::CameraRig& rig) {
  NirScene scene;
  scene.face_present = false;
  rig.SetScene(scene);
}

HeadTurn::HeadTurn(camera::CameraRig& rig, uint32_t identity, uint32_t session)
    : rig_(rig), identity_(identity), session_(session) {
  ShowPerson(rig_, identity_, session_);
  thread_ = std::thread([this] { Run(); });
}

HeadTurn::~HeadTurn() {
  stop_ = true;
  thread_.join();
  ShowPerson(rig_, identity_, session_);
}

void HeadTurn::Run() {
  for (size_t next = 0; !stop_; next = (next + 1) % (sizeof(kPoses) / sizeof(kPoses[0]))) {
    rig_.SetScene(Facing(identity_, session_, kPoses[next][0], kPoses[next][1]));
    // Holds the pose for a few exposures of the open camera; with no camera open (or a new
    // one counting from 0) the head moves on after a while anyway.
    const int64_t until = rig_.Exposures() + kExposuresPerPose;
    for (int wait = 0; wait < 10 && !stop_; ++wait) {
      if (rig_.WaitForExposures(until, std::chrono::milliseconds(50))) break;
    }
  }
}

}  // namespace device
}  // namespace host
