#pragma once

// The driver's side of the co-processor protocol: request numbers, the 171-byte start record and
// the 24-byte buffer request, decoded from and written to raw bytes at their fixed offsets.

#include <array>
#include <cstddef>
#include <cstdint>

namespace host {

constexpr unsigned long kPelorinIocInit = 0x80086601ul;
constexpr unsigned long kPelorinIocStart = 0xc0ab6602ul;
constexpr unsigned long kPelorinIocCleanup = 0x6604ul;
constexpr unsigned long kPelorinIocGetLogs = 0x80186605ul;
constexpr unsigned long kPelorinIocGetDebugData = 0x80186606ul;

// Flag word of kPelorinIocInit.
constexpr uint64_t kInitGazeDetectionDisabled = 1u << 0;
constexpr uint64_t kInitSecureCamera = 1u << 2;

constexpr size_t kStartRecordSize = 171;
constexpr size_t kBufferRequestSize = 24;
constexpr size_t kMaxFlushIndexes = 20;

enum PelorinOp : uint8_t {
  kOpEnroll = 1,
  kOpCompleteEnrollment = 2,
  kOpClear = 3,
  kOpAuthenticate = 4,
  kOpGenerateChallenge = 6,
  kOpRevokeChallenge = 7,
  kOpGetUserInfo = 8,
  kOpEnableFeatures = 9,
  kOpDisableFeatures = 10,
  kOpResetLockout = 11,
  kOpMigrate = 12,
  kOpVerifyHat = 14,
};
bool IsKnownOp(uint8_t op_code);

// Every field of the start record, inputs and outputs, in record order.
struct StartRecord {
  int8_t profile_id = 0;
  uint8_t op_code = 0;
  int32_t frame_selection_time_ms = 0;
  int64_t dot_left_fd = 0;
  int64_t dot_right_fd = 0;
  int64_t flood_left_fd = 0;
  int64_t flood_right_fd = 0;
  int64_t calibration_fd = 0;
  int64_t aux_fd = 0;
  uint32_t dot_left_size = 0;
  uint32_t dot_right_size = 0;
  uint32_t flood_left_size = 0;
  uint32_t flood_right_size = 0;
  uint32_t calibration_size = 0;
  uint32_t aux_size = 0;
  std::array<int16_t, kMaxFlushIndexes> flush_indexes{};
  uint32_t flush_count = 0;
  // Outputs.
  uint8_t result = 0;
  uint32_t output_word = 0;
  int8_t pan = 0;
  int8_t tilt = 0;
  int16_t embedding_id = 0;
  int32_t error_word = 0;
  uint32_t unused = 0;
  uint32_t firmware_version = 0;
  // Inputs again.
  uint64_t token_address = 0;
  uint32_t token_length = 0;
  uint64_t input_value = 0;
  // Output.
  uint64_t output_value = 0;
};

StartRecord DecodeStartRecord(const uint8_t (&bytes)[kStartRecordSize]);

// What the firmware writes back; the input bytes of the record are left as they are.
struct StartOutputs {
  uint8_t result = 0;
  uint32_t output_word = 0;
  int8_t pan = 0;
  int8_t tilt = 0;
  int16_t embedding_id = 0;
  int32_t error_word = 0;
  uint32_t firmware_version = 0;
  uint64_t output_value = 0;
};
void WriteStartOutputs(const StartOutputs& outputs, uint8_t (&bytes)[kStartRecordSize]);

struct BufferRequest {
  uint64_t reserved = 0;
  uint64_t address = 0;
  uint32_t length = 0;
  uint32_t kind = 0;  // kBufferKindLog or kBufferKindDump
};
constexpr uint32_t kBufferKindLog = 0;
constexpr uint32_t kBufferKindDump = 1;
BufferRequest DecodeBufferRequest(const uint8_t (&bytes)[kBufferRequestSize]);

// Little-endian field access at a byte offset.
template <typename T>
T LoadLittleEndian(const uint8_t* p) {
  uint64_t value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(value);
}
template <typename T>
void StoreLittleEndian(T value, uint8_t* p) {
  const uint64_t bits = static_cast<uint64_t>(value);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
}

}  // namespace host
