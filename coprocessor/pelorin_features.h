#pragma once

namespace nimbra {

// What the co-processor is brought up with.
struct PelorinFeatures {
  bool gaze_detection_enabled = true;
  bool secure_camera_in_use = false;
};

}  // namespace nimbra
