#include "sim/coprocessor/start_record.h"

#include <sys/ioctl.h>

namespace host {

static_assert(kPelorinIocInit == _IOC(_IOC_READ, 'f', 1, 8));
static_assert(kPelorinIocStart == _IOC(_IOC_READ | _IOC_WRITE, 'f', 2, kStartRecordSize));
static_assert(kPelorinIocCleanup == _IOC(_IOC_NONE, 'f', 4, 0));
static_assert(kPelorinIocGetLogs == _IOC(_IOC_READ, 'f', 5, kBufferRequestSize));
static_assert(kPelorinIocGetDebugData == _IOC(_IOC_READ, 'f', 6, kBufferRequestSize));

namespace {

// Offsets of the start record.
constexpr size_t kProfileId = 0x00;
constexpr size_t kOpCode = 0x01;
constexpr size_t kFrameSelectionTime = 0x02;
constexpr size_t kDescriptors = 0x06;  // six int64: dot l, dot r, flood l, flood r, calibration, aux
constexpr size_t kSizes = 0x36;        // six uint32 in the same order
constexpr size_t kFlushIndexes = 0x4e;
constexpr size_t kFlushCount = 0x76;
constexpr size_t kResult = 0x7a;
constexpr size_t kOutputWord = 0x7b;
constexpr size_t kPan = 0x7f;
constexpr size_t kTilt = 0x80;
constexpr size_t kEmbeddingId = 0x81;
constexpr size_t kErrorWord = 0x83;
constexpr size_t kUnused = 0x87;
constexpr size_t kFirmwareVersion = 0x8b;
constexpr size_t kTokenAddress = 0x8f;
constexpr size_t kTokenLength = 0x97;
constexpr size_t kInputValue = 0x9b;
constexpr size_t kOutputValue = 0xa3;
static_assert(kOutputValue + 8 == kStartRecordSize);

}  // namespace

bool IsKnownOp(uint8_t op_code) {
  switch (op_code) {
    case kOpEnroll:
    case kOpCompleteEnrollment:
    case kOpClear:
    case kOpAuthenticate:
    case kOpGenerateChallenge:
    case kOpRevokeChallenge:
    case kOpGetUserInfo:
    case kOpEnableFeatures:
    case kOpDisableFeatures:
    case kOpResetLockout:
    case kOpMigrate:
    case kOpVerifyHat:
      return true;
    default:
      return false;
  }
}

StartRecord DecodeStartRecord(const uint8_t (&bytes)[kStartRecordSize]) {
  const uint8_t* b = bytes;
  StartRecord r;
  r.profile_id = LoadLittleEndian<int8_t>(b + kProfileId);
  r.op_code = LoadLittleEndian<uint8_t>(b + kOpCode);
  r.frame_selection_time_ms = LoadLittleEndian<int32_t>(b + kFrameSelectionTime);
  int64_t* descriptors[] = {&r.dot_left_fd,  &r.dot_right_fd,     &r.flood_left_fd,
                            &r.flood_right_fd, &r.calibration_fd, &r.aux_fd};
  uint32_t* sizes[] = {&r.dot_left_size,    &r.dot_right_size,       &r.flood_left_size,
                       &r.flood_right_size, &r.calibration_size,     &r.aux_size};
  for (size_t i = 0; i < 6; ++i) {
    *descriptors[i] = LoadLittleEndian<int64_t>(b + kDescriptors + 8 * i);
    *sizes[i] = LoadLittleEndian<uint32_t>(b + kSizes + 4 * i);
  }
  for (size_t i = 0; i < kMaxFlushIndexes; ++i) {
    r.flush_indexes[i] = LoadLittleEndian<int16_t>(b + kFlushIndexes + 2 * i);
  }
  r.flush_count = LoadLittleEndian<uint32_t>(b + kFlushCount);
  r.result = LoadLittleEndian<uint8_t>(b + kResult);
  r.output_word = LoadLittleEndian<uint32_t>(b + kOutputWord);
  r.pan = LoadLittleEndian<int8_t>(b + kPan);
  r.tilt = LoadLittleEndian<int8_t>(b + kTilt);
  r.embedding_id = LoadLittleEndian<int16_t>(b + kEmbeddingId);
  r.error_word = LoadLittleEndian<int32_t>(b + kErrorWord);
  r.unused = LoadLittleEndian<uint32_t>(b + kUnused);
  r.firmware_version = LoadLittleEndian<uint32_t>(b + kFirmwareVersion);
  r.token_address = LoadLittleEndian<uint64_t>(b + kTokenAddress);
  r.token_length = LoadLittleEndian<uint32_t>(b + kTokenLength);
  r.input_value = LoadLittleEndian<uint64_t>(b + kInputValue);
  r.output_value = LoadLittleEndian<uint64_t>(b + kOutputValue);
  return r;
}

void WriteStartOutputs(const StartOutputs& o, uint8_t (&bytes)[kStartRecordSize]) {
  uint8_t* b = bytes;
  StoreLittleEndian(o.result, b + kResult);
  StoreLittleEndian(o.output_word, b + kOutputWord);
  StoreLittleEndian(o.pan, b + kPan);
  StoreLittleEndian(o.tilt, b + kTilt);
  StoreLittleEndian(o.embedding_id, b + kEmbeddingId);
  StoreLittleEndian(o.error_word, b + kErrorWord);
  StoreLittleEndian(o.firmware_version, b + kFirmwareVersion);
  StoreLittleEndian(o.output_value, b + kOutputValue);
}

BufferRequest DecodeBufferRequest(const uint8_t (&bytes)[kBufferRequestSize]) {
  BufferRequest request;
  request.reserved = LoadLittleEndian<uint64_t>(bytes + 0);
  request.address = LoadLittleEndian<uint64_t>(bytes + 8);
  request.length = LoadLittleEndian<uint32_t>(bytes + 16);
  request.kind = LoadLittleEndian<uint32_t>(bytes + 20);
  return request;
}

}  // namespace host
