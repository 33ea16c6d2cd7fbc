#pragma once

// A sensor core sensor's unique id.

#include <cstdint>

struct sensor_uid {
  uint64_t low = 0;
  uint64_t high = 0;

  bool operator==(const sensor_uid& other) const {
    return low == other.low && high == other.high;
  }
  bool operator!=(const sensor_uid& other) const { return !(*this == other); }
};
