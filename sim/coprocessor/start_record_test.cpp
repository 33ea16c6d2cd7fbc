#include "sim/coprocessor/start_record.h"

#include <gtest/gtest.h>

#include <cstring>

namespace host {
namespace {

TEST(StartRecordTest, DecodesEveryFieldAtItsOffset) {
  uint8_t b[kStartRecordSize] = {};
  auto put = [&b](size_t offset, std::initializer_list<uint8_t> bytes) {
    std::memcpy(b + offset, bytes.begin(), bytes.size());
  };
  put(0x00, {0xFB});
  put(0x01, {0x04});
  put(0x02, {0x78, 0x56, 0x34, 0x12});
  put(0x06, {0x2A, 0, 0, 0, 0, 0, 0, 0});
  put(0x0e, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  put(0x16, {0x07});
  put(0x1e, {0x08});
  put(0x26, {0x09});
  put(0x2e, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  put(0x36, {0x00, 0xB0, 0x04, 0x00});
  put(0x3a, {0x01, 0xB0, 0x04, 0x00});
  put(0x3e, {0x02, 0xB0, 0x04, 0x00});
  put(0x42, {0x03, 0xB0, 0x04, 0x00});
  put(0x46, {0xA4, 0, 0, 0});
  put(0x4a, {0x00, 0x10, 0, 0});
  put(0x4e, {0x02, 0x01});
  put(0x74, {0xFF, 0xFF});
  put(0x76, {0x14, 0, 0, 0});
  put(0x7a, {0x15});
  put(0x7b, {0x04, 0x03, 0x02, 0x01});
  put(0x7f, {0xF6});
  put(0x80, {0x05});
  put(0x81, {0x34, 0x12});
  put(0x83, {0xDC, 0xFF, 0xFF, 0xFF});
  put(0x87, {0xAA, 0xBB, 0xCC, 0xDD});
  put(0x8b, {0x03, 0x00, 0x02, 0x00});
  put(0x8f, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
  put(0x97, {0x45, 0, 0, 0});
  put(0x9b, {0xEF, 0xBE, 0xAD, 0xDE, 0xBE, 0xBA, 0xFE, 0xCA});
  put(0xa3, {0x2C, 0x01, 0, 0, 0x01, 0, 0, 0});

  const StartRecord r = DecodeStartRecord(b);
  EXPECT_EQ(r.profile_id, -5);
  EXPECT_EQ(r.op_code, 4);
  EXPECT_EQ(r.frame_selection_time_ms, 0x12345678);
  EXPECT_EQ(r.dot_left_fd, 42);
  EXPECT_EQ(r.dot_right_fd, -1);
  EXPECT_EQ(r.flood_left_fd, 7);
  EXPECT_EQ(r.flood_right_fd, 8);
  EXPECT_EQ(r.calibration_fd, 9);
  EXPECT_EQ(r.aux_fd, -2);
  EXPECT_EQ(r.dot_left_size, 307200u);
  EXPECT_EQ(r.dot_right_size, 307201u);
  EXPECT_EQ(r.flood_left_size, 307202u);
  EXPECT_EQ(r.flood_right_size, 307203u);
  EXPECT_EQ(r.calibration_size, 164u);
  EXPECT_EQ(r.aux_size, 4096u);
  EXPECT_EQ(r.flush_indexes[0], 0x0102);
  EXPECT_EQ(r.flush_indexes[1], 0);
  EXPECT_EQ(r.flush_indexes[19], -1);
  EXPECT_EQ(r.flush_count, 20u);
  EXPECT_EQ(r.result, 0x15);
  EXPECT_EQ(r.output_word, 0x01020304u);
  EXPECT_EQ(r.pan, -10);
  EXPECT_EQ(r.tilt, 5);
  EXPECT_EQ(r.embedding_id, 0x1234);
  EXPECT_EQ(r.error_word, -36);
  EXPECT_EQ(r.unused, 0xDDCCBBAAu);
  EXPECT_EQ(r.firmware_version, 0x00020003u);
  EXPECT_EQ(r.token_address, 0x1122334455667788ull);
  EXPECT_EQ(r.token_length, 69u);
  EXPECT_EQ(r.input_value, 0xCAFEBABEDEADBEEFull);
  EXPECT_EQ(r.output_value, 0x000000010000012Cull);
}

TEST(StartRecordTest, WritesOnlyTheOutputFields) {
  uint8_t b[kStartRecordSize];
  std::memset(b, 0xEE, sizeof(b));
  StartOutputs o;
  o.result = 0x15;
  o.output_word = 0x01020304;
  o.pan = -10;
  o.tilt = 5;
  o.embedding_id = -2;
  o.error_word = -36;
  o.firmware_version = 0x00020003;
  o.output_value = 0x000000010000012Cull;
  WriteStartOutputs(o, b);

  const std::pair<size_t, std::vector<uint8_t>> expected[] = {
      {0x7a, {0x15}},
      {0x7b, {0x04, 0x03, 0x02, 0x01}},
      {0x7f, {0xF6}},
      {0x80, {0x05}},
      {0x81, {0xFE, 0xFF}},
      {0x83, {0xDC, 0xFF, 0xFF, 0xFF}},
      {0x8b, {0x03, 0x00, 0x02, 0x00}},
      {0xa3, {0x2C, 0x01, 0, 0, 0x01, 0, 0, 0}},
  };
  std::vector<bool> written(kStartRecordSize, false);
  for (const auto& [offset, bytes] : expected) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      EXPECT_EQ(b[offset + i], bytes[i]) << "offset " << offset + i;
      written[offset + i] = true;
    }
  }
  for (size_t i = 0; i < kStartRecordSize; ++i) {
    if (!written[i]) {
      EXPECT_EQ(b[i], 0xEE) << "input byte " << i << " changed";
    }
  }
}

TEST(StartRecordTest, DecodesTheBufferRequest) {
  const uint8_t b[kBufferRequestSize] = {0, 0, 0, 0, 0, 0, 0, 0,  0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0,
                                         0, 0, 0x20, 0, 1, 0, 0, 0};
  const BufferRequest request = DecodeBufferRequest(b);
  EXPECT_EQ(request.reserved, 0u);
  EXPECT_EQ(request.address, 0x40302010u);
  EXPECT_EQ(request.length, 2097152u);
  EXPECT_EQ(request.kind, kBufferKindDump);
}

TEST(StartRecordTest, KnowsExactlyTheProtocolsOpCodes) {
  for (int op = 0; op < 256; ++op) {
    const bool known = (op >= 1 && op <= 4) || (op >= 6 && op <= 12) || op == 14;
    EXPECT_EQ(IsKnownOp(static_cast<uint8_t>(op)), known) << op;
  }
}

}  // namespace
}  // namespace host
