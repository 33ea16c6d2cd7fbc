// The debug dump and text log of an attempt, fetched as the client fetches them and read back at
// the offsets of the dump layout.

#include "sim/coprocessor/debug_dump.h"

#include "sim/coprocessor/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace host {
namespace testing {
namespace {

constexpr size_t kDumpBufferSize = 2097152;

template <typename T>
T At(const std::vector<uint8_t>& dump, size_t offset) {
  uint64_t bits = 0;
  for (size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<uint64_t>(dump.at(offset + i)) << (8 * i);
  return static_cast<T>(bits);
}

std::string Text(const std::vector<uint8_t>& dump, size_t offset, size_t size) {
  std::string text(reinterpret_cast<const char*>(&dump.at(offset)), size);
  return text.substr(0, text.find('\0'));
}

class DebugDataTest : public CoprocessorTest {
 protected:
  // 0 and the dump, or the errno.
  int FetchDump(std::vector<uint8_t>* dump, uint32_t length = kDumpBufferSize, uint32_t kind = 1,
                uint64_t reserved = 0) {
    dump->assign(kDumpBufferSize, 0);
    uint8_t request[24] = {};
    for (int i = 0; i < 8; ++i) request[i] = static_cast<uint8_t>(reserved >> (8 * i));
    const uint64_t address = reinterpret_cast<uintptr_t>(dump->data());
    for (int i = 0; i < 8; ++i) request[8 + i] = static_cast<uint8_t>(address >> (8 * i));
    for (int i = 0; i < 4; ++i) request[16 + i] = static_cast<uint8_t>(length >> (8 * i));
    for (int i = 0; i < 4; ++i) request[20 + i] = static_cast<uint8_t>(kind >> (8 * i));
    errno = 0;
    return sim_->Ioctl(driver_.get(), kPelorinIocGetDebugData, reinterpret_cast<uintptr_t>(request)) == 0 ? 0
                                                                                                       : errno;
  }
  int FetchLog(std::string* log, uint32_t length = 65536, uint32_t kind = 0) {
    std::vector<char> buffer(65537, 0);
    uint8_t request[24] = {};
    const uint64_t address = reinterpret_cast<uintptr_t>(buffer.data());
    for (int i = 0; i < 8; ++i) request[8 + i] = static_cast<uint8_t>(address >> (8 * i));
    for (int i = 0; i < 4; ++i) request[16 + i] = static_cast<uint8_t>(length >> (8 * i));
    request[20] = static_cast<uint8_t>(kind);
    errno = 0;
    if (sim_->Ioctl(driver_.get(), kPelorinIocGetLogs, reinterpret_cast<uintptr_t>(request)) != 0) return errno;
    *log = buffer.data();
    return 0;
  }
};

TEST_F(DebugDataTest, AuthenticationDumpReadsBackFieldByField) {
  BringUp("pelorin_fw_e2", kInitSecureCamera);
  std::vector<uint8_t> dump;
  EXPECT_EQ(FetchDump(&dump), ENODATA);  // no attempt yet
  ASSERT_EQ(EnrollFace(81), 1);

  const NirScene scene = Face(81, 8, -6, 3);
  NirImageSet images;
  ASSERT_TRUE(RenderNirImageSet(scene, &images));
  std::vector<uint8_t> token;
  ASSERT_EQ(Authenticate(scene, 1, 0xFEED, &token, 480).record.result(), 1);
  ASSERT_EQ(FetchDump(&dump), 0);

  EXPECT_EQ(At<uint32_t>(dump, 16), 0u);  // co-processor status
  EXPECT_EQ(At<uint32_t>(dump, 72), 0x00020003u);
  EXPECT_EQ(At<int32_t>(dump, 76), 0);
  EXPECT_EQ(At<uint32_t>(dump, 84), 4u);  // authentication

  // Images: dot left, dot right, flood left, flood right, each inside the dump.
  const std::vector<uint8_t>* expected_images[] = {&images.dot_left, &images.dot_right, &images.flood_left,
                                                   &images.flood_right};
  for (size_t i = 0; i < 4; ++i) {
    const uint32_t offset = At<uint32_t>(dump, 32 + 8 * i);
    const uint32_t size = At<uint32_t>(dump, 36 + 8 * i);
    ASSERT_EQ(size, 307200u) << i;
    ASSERT_LE(offset + size, kDumpBufferSize);
    EXPECT_EQ(0, std::memcmp(&dump[offset], expected_images[i]->data(), size)) << i;
  }

  const int32_t stages = At<int32_t>(dump, 120);
  ASSERT_EQ(stages, 5);
  for (int32_t i = 0; i < stages; ++i) {
    const size_t r = 132 + 20 * i;
    EXPECT_EQ(At<uint32_t>(dump, r), static_cast<uint32_t>(i + 1));      // state
    EXPECT_EQ(At<uint32_t>(dump, r + 4), 1u);                            // run count
    EXPECT_GT(At<uint32_t>(dump, r + 8), 0u);                            // milliseconds
    EXPECT_LT(At<uint32_t>(dump, r + 12), 1000u);                        // microseconds
    EXPECT_EQ(At<uint32_t>(dump, r + 16), 1u);                           // status
  }
  ASSERT_EQ(At<uint32_t>(dump, 128), 4u);
  EXPECT_EQ(At<uint64_t>(dump, 772), 0x1A000000u);
  EXPECT_EQ(At<uint64_t>(dump, 780), 1u);  // the result register

  // Internal buffers: the live embedding, the face and the face count.
  const uint32_t area = At<uint32_t>(dump, 1156);
  ASSERT_EQ(At<uint32_t>(dump, 1160), 3u);
  struct Buffer {
    uint32_t offset, size, type;
    std::string tag;
  };
  std::vector<Buffer> buffers;
  for (size_t i = 0; i < 3; ++i) {
    const size_t r = 1164 + 28 * i;
    buffers.push_back({At<uint32_t>(dump, r), At<uint32_t>(dump, r + 4), At<uint32_t>(dump, r + 8),
                       Text(dump, r + 12, 16)});
    ASSERT_LE(area + buffers.back().offset + buffers.back().size, dump.size());
  }
  EXPECT_EQ(buffers[0].type, 2u);
  EXPECT_EQ(buffers[0].tag, "facenet_emb");
  EXPECT_EQ(buffers[0].size, 256u);
  EXPECT_EQ(buffers[1].type, 9u);
  EXPECT_EQ(buffers[1].tag, "face");
  ASSERT_EQ(buffers[1].size, 80u);
  EXPECT_EQ(buffers[2].type, 10u);
  EXPECT_EQ(buffers[2].tag, "num_faces");
  EXPECT_EQ(At<int32_t>(dump, area + buffers[2].offset), 1);

  const size_t face = area + buffers[1].offset;
  const int cx = 320 - 3 * 8, cy = 240 - 2 * -6;  // where the generator drew the face
  EXPECT_EQ(At<int32_t>(dump, face), cx - 90);
  EXPECT_EQ(At<int32_t>(dump, face + 4), cy - 110);
  EXPECT_EQ(At<int32_t>(dump, face + 8), cx + 90);
  EXPECT_EQ(At<int32_t>(dump, face + 12), cy + 110);
  EXPECT_EQ(At<int32_t>(dump, face + 16), (cx - 30) * 65536);  // left eye x, 16.16
  EXPECT_EQ(At<int32_t>(dump, face + 64), static_cast<int32_t>(0.96 * 65536 + 0.5));
  EXPECT_EQ(At<int32_t>(dump, face + 68), 8);   // pan
  EXPECT_EQ(At<int32_t>(dump, face + 72), -6);  // tilt

  EXPECT_EQ(At<uint32_t>(dump, 2060), kInitSecureCamera);
  EXPECT_GT(At<uint32_t>(dump, 2064), 0u);  // command id: the attempt number
  EXPECT_EQ(At<uint64_t>(dump, 2068), 0xFEEDu);
  EXPECT_EQ(At<uint64_t>(dump, 2076), 0u);  // the profile's feature flags
  EXPECT_EQ(At<uint32_t>(dump, 2084), 2u);
  EXPECT_EQ(At<uint32_t>(dump, 2088), 480u);
  const char* models[] = {"fssd-2.2", "facenet-2.0", "gazenet-1.4", "skin-2.1", "ultradepth-2.1", "depthid-2.3"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Text(dump, 2092 + 20 * i, 20), models[i]);

  std::string log;
  ASSERT_EQ(FetchLog(&log), 0);
  EXPECT_NE(log.find("pelorin fw pelorin_fw_e2 0x20003: authenticate profile 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("face at (296,252) pan 8 tilt -6"), std::string::npos) << log;
  EXPECT_NE(log.find("result 1 error 0\n"), std::string::npos) << log;
}

TEST_F(DebugDataTest, EnrollmentDumpAndRefusedFrames) {
  BringUp();
  GenerateChallenge();
  NirScene absent = Face(1);
  absent.face_present = false;
  ASSERT_EQ(Enroll(absent, Hat()).record.result(), kResultNotDetected);
  std::vector<uint8_t> dump;
  ASSERT_EQ(FetchDump(&dump), 0);
  EXPECT_EQ(At<uint32_t>(dump, 84), 1u);
  EXPECT_EQ(At<int32_t>(dump, 120), 2);                 // stopped after face detection
  EXPECT_EQ(At<uint32_t>(dump, 132 + 20 + 16), 2u);     // with the not-detected result
  ASSERT_EQ(At<uint32_t>(dump, 1160), 1u);              // only the face count
  EXPECT_EQ(At<uint32_t>(dump, 1164 + 8), 10u);
  EXPECT_EQ(At<int32_t>(dump, At<uint32_t>(dump, 1156) + At<uint32_t>(dump, 1164)), 0);

  std::vector<uint8_t> forged = Hat();
  forged[40] ^= 1;
  ASSERT_EQ(Enroll(Face(1), forged).record.error_word(), kErrorInvalidToken);
  ASSERT_EQ(FetchDump(&dump), 0);
  EXPECT_EQ(At<uint32_t>(dump, 16), 1u);
  EXPECT_EQ(At<int32_t>(dump, 76), kErrorInvalidToken);

  // Requests without images leave the last attempt's dump alone but replace the log.
  ASSERT_EQ(Op(kOpGetUserInfo, 1).record.result(), 1);
  ASSERT_EQ(FetchDump(&dump), 0);
  EXPECT_EQ(At<int32_t>(dump, 76), kErrorInvalidToken);
  std::string log;
  ASSERT_EQ(FetchLog(&log), 0);
  EXPECT_NE(log.find("get_user_info profile 1"), std::string::npos) << log;
}

TEST_F(DebugDataTest, BufferRequestsAreChecked) {
  BringUp();
  GenerateChallenge();
  ASSERT_EQ(Enroll(Face(1), Hat()).record.result(), 1);
  std::vector<uint8_t> dump;
  EXPECT_EQ(FetchDump(&dump, kDumpBufferSize, 0), EINVAL);        // log kind on the dump request
  EXPECT_EQ(FetchDump(&dump, kDumpBufferSize, 1, 1), EINVAL);     // reserved word set
  EXPECT_EQ(FetchDump(&dump, 1024 * 1024), EINVAL);               // four images do not fit
  std::string log;
  EXPECT_EQ(FetchLog(&log, 65536, 1), EINVAL);
  EXPECT_EQ(FetchLog(&log, 0), EINVAL);
  ASSERT_EQ(FetchLog(&log, 10), 0);
  EXPECT_EQ(log, "pelorin f");  // cut to the buffer, NUL-terminated

  // The driver keeps both after the driver is closed again, for a client that opens it just
  // for the request.
  ASSERT_EQ(sim_->Ioctl(driver_.get(), kPelorinIocCleanup), 0);
  EXPECT_EQ(FetchDump(&dump), 0);
}

class NoImagesDebugDataTest : public DebugDataTest {
  void Customize(SimulatedCoprocessorOptions* options) override {
    options->dump_images = false;
    options->firmware_debug_enabled = false;
  }
};

TEST_F(NoImagesDebugDataTest, DumpsWithoutImagesAndNoLog) {
  BringUp();
  GenerateChallenge();
  ASSERT_EQ(Enroll(Face(1), Hat()).record.result(), 1);
  std::vector<uint8_t> dump;
  ASSERT_EQ(FetchDump(&dump, 65536), 0);  // small enough without images
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(At<uint32_t>(dump, 32 + 4 * i), 0u);
  EXPECT_EQ(At<uint32_t>(dump, 1156), 4096u);
  std::string log;
  EXPECT_EQ(FetchLog(&log), EINVAL);  // debugging is off in this firmware
}

TEST_F(DebugDataTest, ScriptedDumpsCanBeMalformed) {
  BringUp();
  GenerateChallenge();
  ASSERT_EQ(Enroll(Face(1), Hat()).record.result(), 1);

  CoprocessorFault too_many_stages;
  too_many_stages.request = kPelorinIocGetDebugData;
  too_many_stages.edit_dump = [](std::vector<uint8_t>* dump) {
    StoreLittleEndian<int32_t>(33, dump->data() + dump_layout::kStageCount);
    StoreLittleEndian<uint32_t>(25, dump->data() + dump_layout::kRegisterCount);
    // Flood right ends one byte past the client's 2 MiB buffer.
    StoreLittleEndian<uint32_t>(kDumpBufferSize - 307199, dump->data() + dump_layout::kImageTable + 24);
  };
  sim_->ScriptFault(too_many_stages);
  CoprocessorFault no_data;
  no_data.request = kPelorinIocGetDebugData;
  no_data.error_number = ENODATA;
  sim_->ScriptFault(no_data);

  std::vector<uint8_t> dump;
  ASSERT_EQ(FetchDump(&dump), 0);
  EXPECT_EQ(At<int32_t>(dump, 120), 33);
  EXPECT_EQ(At<uint32_t>(dump, 128), 25u);
  EXPECT_EQ(At<uint32_t>(dump, 56) + At<uint32_t>(dump, 60), kDumpBufferSize + 1);
  EXPECT_EQ(FetchDump(&dump), ENODATA);
  ASSERT_EQ(FetchDump(&dump), 0);
  EXPECT_EQ(At<int32_t>(dump, 120), 5);  // the faults are used up
}

}  // namespace
}  // namespace testing
}  // namespace host
