#pragma once

// The firmware's binary debug dump of one attempt, as the driver hands it out: a fixed header
// (co-processor status words, an image table, stage, register and internal-buffer records, input
// words and model versions) followed by the image and buffer data it points to. All numbers are
// little-endian; offsets count from the start of the dump.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

namespace dump_layout {
constexpr size_t kStatus = 16;
constexpr size_t kCpuException = 20;
constexpr size_t kCpuFaultAddress = 24;
constexpr size_t kCpuLinkRegister = 28;
constexpr size_t kImageTable = 32;  // dot left, dot right, flood left, flood right: offset, size
constexpr size_t kFirmwareVersion = 72;
constexpr size_t kErrorCode = 76;
constexpr size_t kCommand = 84;
constexpr size_t kStageCount = 120;
constexpr size_t kRegisterCount = 128;
constexpr size_t kStages = 132;
constexpr size_t kStageRecordSize = 20;
constexpr size_t kMaxStages = 32;
constexpr size_t kRegisters = 772;
constexpr size_t kRegisterRecordSize = 16;
constexpr size_t kMaxRegisters = 24;
constexpr size_t kBufferArea = 1156;
constexpr size_t kBufferCount = 1160;
constexpr size_t kBuffers = 1164;
constexpr size_t kBufferRecordSize = 28;
constexpr size_t kMaxBuffers = 32;
constexpr size_t kBufferTagSize = 16;
constexpr size_t kInputFlags = 2060;
constexpr size_t kCommandId = 2064;
constexpr size_t kOrbeckInput = 2068;
constexpr size_t kFeatureBypassFlags = 2076;
constexpr size_t kEmbeddingVersion = 2084;
constexpr size_t kInputTimeMs = 2088;
constexpr size_t kModelVersions = 2092;  // six fields of kModelVersionSize bytes
constexpr size_t kModelVersionSize = 20;
constexpr size_t kHeaderEnd = 2212;
// Where the data after the header starts.
constexpr size_t kDataStart = 4096;
}  // namespace dump_layout

constexpr uint32_t kDumpCommandEnroll = 1;
constexpr uint32_t kDumpCommandAuthenticate = 4;

constexpr uint32_t kBufferTypeFacenetEmbedding = 2;
constexpr uint32_t kBufferTypeFace = 9;
constexpr uint32_t kBufferTypeNumFaces = 10;

struct DumpStage {
  uint32_t workload_state = 0;
  uint32_t run_count = 0;
  uint32_t run_time_ms = 0;
  uint32_t run_time_us = 0;
  uint32_t status = 0;
};

struct DumpRegister {
  uint64_t address = 0;
  uint64_t value = 0;
};

struct DumpBuffer {
  uint32_t type = 0;
  std::string tag;  // at most kBufferTagSize bytes are kept
  std::vector<uint8_t> data;
};

struct DumpContents {
  uint32_t status = 0;
  uint32_t cpu_exception = 0;
  uint32_t cpu_fault_address = 0;
  uint32_t cpu_link_register = 0;
  uint32_t firmware_version = 0;
  int32_t error_code = 0;
  uint32_t command = 0;
  std::vector<DumpStage> stages;        // at most dump_layout::kMaxStages
  std::vector<DumpRegister> registers;  // at most dump_layout::kMaxRegisters
  std::vector<DumpBuffer> buffers;      // at most dump_layout::kMaxBuffers
  // Dot left, dot right, flood left, flood right; empty images get offset and size 0.
  std::array<std::vector<uint8_t>, 4> images;
  uint32_t input_flags = 0;
  uint32_t command_id = 0;
  uint64_t orbeck_input = 0;
  uint64_t feature_bypass_flags = 0;
  uint32_t embedding_version = 0;
  uint32_t input_time_ms = 0;
  // Face detector, face net, gaze net, skin, ultra-depth, depth-id; at most 20 bytes each.
  std::array<std::string, 6> model_versions;
};

// Lays the contents out; records beyond the table sizes are dropped.
std::vector<uint8_t> BuildDebugDump(const DumpContents& contents);

// The 80-byte face buffer: box, six landmarks and confidence in 16.16 fixed point, angles.
struct DumpFace {
  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::array<std::array<int32_t, 2>, 6> landmarks{};  // already in 16.16
  int32_t confidence = 0;                              // 16.16
  int32_t pan = 0, tilt = 0, roll = 0;
};
std::vector<uint8_t> EncodeFaceBuffer(const DumpFace& face);

}  // namespace host
