#pragma once

#include <cstdint>

namespace nimbra {

// The enrolled pose the co-processor reports for an enrollment frame.
struct PelorinPose {
  int16_t embedding_id = 0;
  int8_t tilt = 0;
  int8_t pan = 0;
};

}  // namespace nimbra
