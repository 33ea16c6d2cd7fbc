#pragma once

#include <android/hardware/biometrics/face/1.0/types.h>

#include <cstdint>
#include <optional>

namespace nimbra {
namespace pelorin {

// The result of moving a profile's embeddings to the secondary firmware's version.
struct MigrationResult {
  uint32_t status = 9;
  std::optional<::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo> acquired_info;
  bool output_flag = false;
  std::optional<int32_t> embedding_version;
  std::optional<uint8_t> output_a;
  std::optional<uint8_t> output_b;
  std::optional<int32_t> workload_error;
};

}  // namespace pelorin
}  // namespace nimbra
