// The firmware debug dump parser, on dumps laid out by the simulation's dump builder and then
// bent out of shape byte by byte.

#include <gtest/gtest.h>
#include <host/log_capture.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "coprocessor/nimbra_authenticator_impl.h"
#include "sim/coprocessor/debug_dump.h"
#include "sim/coprocessor/start_record.h"

namespace nimbra {
namespace {

using ::android::biometrics::face::NimbraInternalBuffer;
using ::android::biometrics::face::PelorinDebugEntry;
using Impl = NimbraAuthenticatorImpl;

// The edge cases in the table below are computed from this size: an image of 307200 bytes placed
// at kDumpSize - 307200 ends on the last byte, and one placed a byte later runs over.
constexpr size_t kDumpSize = Impl::kDebugDataSize;

// The bytes count up from the seed and wrap at 256, so images built from seeds 1 to 4 differ from
// one another at every index and a mix-up between two of them shows in a plain comparison.
std::vector<uint8_t> Image(uint8_t seed) {
  std::vector<uint8_t> image(307200);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(seed + i);
  return image;
}

// The box and the angles are derived from two numbers, so neighbouring fields never share a value:
// Face(100, 5) has corners 100, 101, 102, 103 and pan 5, tilt 6, roll 7.
host::DumpFace Face(int32_t x, int32_t angle) {
  host::DumpFace face;
  face.x1 = x;
  face.y1 = x + 1;
  face.x2 = x + 2;
  face.y2 = x + 3;
  // The coordinates are 16.16 fixed point. Adding 32768 is half a unit, so x is 10.5 + i and y is
  // 20 + i; landmark 0 reads back as x 10.5 and landmark 2 as y 22.0.
  for (int i = 0; i < 6; ++i) face.landmarks[i] = {(10 + i) * 65536 + 32768, (20 + i) * 65536};
  face.confidence = 62915;  // 0.96 in 16.16
  face.pan = angle;
  face.tilt = angle + 1;
  face.roll = angle + 2;
  return face;
}

// The well-formed baseline that the tests start from and then alter. The malformed cases patch the
// built dump by record index, so changing the order or number of stages, registers, buffers or
// images here also changes what those patches hit.
host::DumpContents Contents() {
  host::DumpContents c;
  c.status = 3;
  c.cpu_exception = 4;
  c.cpu_fault_address = 0xdead;
  c.cpu_link_register = 0x8000;
  c.firmware_version = 0x00020003;
  c.error_code = -36;
  c.command = host::kDumpCommandAuthenticate;
  // The values are state, run count, milliseconds, microseconds and status. The first stage ran 12
  // ms and 345 us, which the entry reports as 12345000 ns and the log as 12.345; the second ran 7
  // us, or 7000 ns.
  c.stages = {{1, 1, 12, 345, 1}, {2, 3, 0, 7, 21}};
  c.registers = {{0x1A000000u, 21}, {0x1A000004u, 0xFFFFFFDCu}};
  // Type, tag and bytes. Record 1 is the face and record 2 the little-endian face count; the
  // malformed cases address them at kRecord and 2 * kRecord. Type 77 lies outside the schema, and
  // its tag uses all 16 bytes.
  c.buffers = {{2, "facenet_emb", std::vector<uint8_t>(256, 0x5a)},
               {9, "face", host::EncodeFaceBuffer(Face(100, 5))},
               {10, "num_faces", {1, 0, 0, 0}},
               {77, "exactly16bytes!!", {1, 2, 3}}};
  // Position decides the meaning: image 0 comes out as dot_left and image 3 as flood_right.
  c.images = {Image(1), Image(2), Image(3), Image(4)};
  c.input_flags = 5;
  c.command_id = 9;
  c.orbeck_input = 0x1122334455667788ull;
  c.feature_bypass_flags = 6;
  c.embedding_version = 2;
  c.input_time_ms = 33;
  c.model_versions = {"fssd-2.2", "facenet-2.0",    "gazenet-1.4",
                      "skin-2.1", "ultradepth-2.1", "depthid-2.3"};
  return c;
}

// The dump as the driver hands it over: laid out at the start of the 2 MiB buffer.
std::vector<uint8_t> Dump(const host::DumpContents& contents = Contents()) {
  std::vector<uint8_t> dump = host::BuildDebugDump(contents);
  // The parser takes dump.size() as its bound, so the dump must be padded to the full size for the
  // cases at the end of the buffer to test the real limit.
  dump.resize(kDumpSize, 0);
  return dump;
}

// Overwrites a field in place without a bounds check. Callers spell out T because it sets how many
// bytes are written, as in Put<int32_t> for the signed stage count.
template <typename T>
void Put(std::vector<uint8_t>* dump, size_t offset, T value) {
  host::StoreLittleEndian(value, dump->data() + offset);
}

template <typename T>
T Get(const std::vector<uint8_t>& dump, size_t offset) {
  return host::LoadLittleEndian<T>(dump.data() + offset);
}

// For dumps that must be accepted, including those with a broken part, which the parser skips
// while still returning true. EXPECT_TRUE is used because the ASSERT macros return without a value
// and cannot stand in a function that returns one.
PelorinDebugEntry Parse(const std::vector<uint8_t>& dump, NimbraAuthenticator::DebugLevel level) {
  PelorinDebugEntry entry;
  EXPECT_TRUE(Impl::ParseDebugDump(dump.data(), dump.size(), level, &entry));
  return entry;
}

// A tag is text in the schema: a byte that is not UTF-8 becomes U+FFFD and the rest of the tag,
// its buffer and its type stay.
TEST(DebugDumpTest, BufferTagsThatAreNotUtf8AreCleaned) {
  host::DumpContents contents = Contents();
  // 0xC3 opens a two-byte sequence, but 0x28 is "(" and no continuation byte, so only 0xC3 is
  // replaced and the bracket stays. E2 82 AC is a valid character and passes unchanged. 0xFF never
  // occurs in UTF-8, so four of them become four replacements, 12 bytes in all.
  contents.buffers = {{4, "blob\xC3\x28\xE2\x82\xAC", {7}}, {4, "\xFF\xFF\xFF\xFF", {8}}};
  const PelorinDebugEntry entry = Parse(Dump(contents), NimbraAuthenticator::kDebugFull);
  const auto& p = entry.privacy_sensitive_data();
  ASSERT_EQ(p.output_buffers_size(), 2);
  EXPECT_EQ(p.output_buffers(0).buffer_tag(), "blob\xEF\xBF\xBD(\xE2\x82\xAC");
  EXPECT_EQ(p.output_buffers(0).buffer(), std::string(1, 7));
  EXPECT_EQ(p.output_buffers(0).buffer_type(), NimbraInternalBuffer::OUTPUT_BINARY_BLOB);
  EXPECT_EQ(p.output_buffers(1).buffer_tag(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(DebugDumpTest, FullLevelKeepsEverything) {
  const host::DumpContents contents = Contents();
  // Opened before the parse because the summary checked at the end is logged while the dump is
  // being parsed.
  host::ScopedLogCapture log;
  const PelorinDebugEntry entry = Parse(Dump(contents), NimbraAuthenticator::kDebugFull);
  const auto& d = entry.debug_data();
  EXPECT_EQ(d.command(), "AUTHENTICATE");
  EXPECT_EQ(d.firmware_version(), 0x00020003u);
  EXPECT_EQ(d.error_code(), -36);
  EXPECT_EQ(d.nb_status(), 3u);
  EXPECT_EQ(d.nb_cpu_exception(), 4u);
  EXPECT_EQ(d.nb_cpu_fault_address(), 0xdeadu);
  EXPECT_EQ(d.nb_cpu_link_reg(), 0x8000u);
  EXPECT_EQ(d.nb_input_time_ms(), 33u);
  EXPECT_EQ(d.nb_input_flags(), 5u);
  EXPECT_EQ(d.nb_command_id(), 9);
  EXPECT_EQ(d.orbeck_input_data(), 0x1122334455667788ull);
  EXPECT_EQ(d.nb_feature_bypass_flags(), 6u);
  EXPECT_EQ(d.nb_embedding_version(), 2u);

  ASSERT_EQ(d.workload_stages_size(), 2);
  EXPECT_EQ(d.workload_stages(0).workload_state(), 1u);
  EXPECT_EQ(d.workload_stages(0).duration_nanos(), 12345000);
  EXPECT_EQ(d.workload_stages(1).run_count(), 3u);
  EXPECT_EQ(d.workload_stages(1).status(), 21u);
  EXPECT_EQ(d.workload_stages(1).duration_nanos(), 7000);

  ASSERT_EQ(d.debug_registers_size(), 2);
  EXPECT_EQ(d.debug_registers(1).address(), 0x1A000004u);
  EXPECT_EQ(d.debug_registers(1).value(), 0xFFFFFFDCu);

  // Each model version is the whole 20-byte field, padding included.
  EXPECT_EQ(d.model_versions().facenet_version(),
            std::string("facenet-2.0", 11) + std::string(9, '\0'));
  EXPECT_EQ(d.model_versions().depthid_version().size(), 20u);

  const auto& p = entry.privacy_sensitive_data();
  EXPECT_EQ(p.dot_left().buffer(),
            std::string(contents.images[0].begin(), contents.images[0].end()));
  EXPECT_EQ(p.flood_right().buffer(),
            std::string(contents.images[3].begin(), contents.images[3].end()));
  EXPECT_EQ(p.flood_left().encoding(), ::android::biometrics::face::InputImage::RAW);
  ASSERT_EQ(p.output_buffers_size(), 4);
  EXPECT_EQ(p.output_buffers(0).buffer_type(), NimbraInternalBuffer::OUTPUT_FACENET_EMBEDDING);
  EXPECT_EQ(p.output_buffers(0).buffer_tag(), "facenet_emb");
  EXPECT_EQ(p.output_buffers(0).buffer(), std::string(256, 0x5a));
  // A tag that fills its 16 bytes has no terminator; a type outside the schema is unknown.
  EXPECT_EQ(p.output_buffers(3).buffer_tag(), "exactly16bytes!!");
  EXPECT_EQ(p.output_buffers(3).buffer_type(), NimbraInternalBuffer::OUTPUT_UNKNOWN);

  // The face and the face count are decoded from buffers of types 9 and 10, in addition to those
  // buffers being kept raw among the four output buffers above.
  EXPECT_EQ(d.num_faces(), 1);
  EXPECT_EQ(d.face().x1(), 100u);
  EXPECT_EQ(d.face().y2(), 103u);
  ASSERT_EQ(d.face().landmark_size(), 6);
  // Face() fills in coordinates only, yet the sixth landmark must come out with its type set.
  EXPECT_EQ(d.face().landmark(5).landmark_type(),
            ::android::biometrics::face::Landmark::RIGHT_EAR_TRAGION);
  EXPECT_FLOAT_EQ(d.face().landmark(0).x(), 10.5f);
  EXPECT_FLOAT_EQ(d.face().landmark(2).y(), 22.0f);
  // 62915 / 65536 is about 0.96001, so the comparison needs a small tolerance.
  EXPECT_NEAR(d.face().confidence(), 0.96f, 1e-4);
  EXPECT_EQ(d.face().pan_angle_degrees(), 5);
  EXPECT_EQ(d.face().tilt_angle_degrees(), 6);
  EXPECT_EQ(d.face().roll_angle_degrees(), 7);

  // The command printed here is the command id 9, not the code that became AUTHENTICATE. The
  // Orbeck input is 0x1122334455667788 in decimal, and the run count of a stage does not appear in
  // the table.
  EXPECT_TRUE(log.Contains(
      "===== NIMBRA PELORIN FIRMWARE DEBUG =====\n"
      "Command: 9\nStatus: 3\nError: -36\nFlags: 5\nOrbeck Input: 1234605616436508552\n"
      "Feature Bypass Flags: 6\nEmbedding Version: 2\n*** Workload Stages ***\n"
      "Stage   State  Status   Run Time (ms)\n"
      "    0       1       1          12.345\n"
      "    1       2      21           0.007\n"
      "===== END NIMBRA PELORIN FIRMWARE DEBUG =====\n"));
}

// The face lives in one of the raw buffers, so the parser has to walk the buffers even at the
// level where it does not hand them out.
TEST(DebugDumpTest, DefaultLevelDropsThePrivacySensitivePartButKeepsTheFace) {
  const PelorinDebugEntry entry = Parse(Dump(), NimbraAuthenticator::kDebugDefault);
  EXPECT_FALSE(entry.has_privacy_sensitive_data());
  EXPECT_EQ(entry.debug_data().face().x1(), 100u);
  EXPECT_EQ(entry.debug_data().num_faces(), 1);
  EXPECT_EQ(entry.debug_data().workload_stages_size(), 2);
}

// Each case edits one part of a well-formed dump; the parse must skip exactly that part.
struct MalformedCase {
  const char* name;
  // Receives the whole padded dump and changes it in place before the parse.
  std::function<void(std::vector<uint8_t>*)> edit;
  const char* error;  // the logged error line, empty when none
  // Runs after the log checks and states both what was dropped and what must have survived.
  std::function<void(const PelorinDebugEntry&)> check;
};
// Test listings show the case by its name (not its bytes, which change from run to run).
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedDumpTest : public ::testing::TestWithParam<MalformedCase> {};

// A fresh dump is built for the case, so edits never add up. The full level is used because
// several checks look at images and raw buffers, which the default level leaves out.
TEST_P(MalformedDumpTest, SkipsOnlyTheBrokenPart) {
  const MalformedCase& c = GetParam();
  std::vector<uint8_t> dump = Dump();
  c.edit(&dump);
  host::ScopedLogCapture log;
  const PelorinDebugEntry entry = Parse(dump, NimbraAuthenticator::kDebugFull);
  if (c.error[0] != '\0') {
    host::LogRecord record;
    // Find matches on part of a line, so the comparison of the whole text that follows is what
    // rules out a longer or altered message. The assert stops the test before an unfilled record
    // is read.
    ASSERT_TRUE(log.Find(c.error, &record)) << c.error;
    EXPECT_EQ(record.text, c.error);
    EXPECT_EQ(record.severity, android::base::ERROR);
  } else {
    // A case without an expected line must stay free of errors altogether; this is how the values
    // right at a limit are shown to be accepted rather than merely tolerated.
    for (const host::LogRecord& record : log.Records()) {
      EXPECT_NE(record.severity, android::base::ERROR) << record.text;
    }
  }
  c.check(entry);
}

// An image entry is 8 bytes, the offset followed by the size, so kImageTable + 24 is the offset of
// image 3. A buffer record likewise starts with its offset and has its size 4 bytes in.
constexpr size_t kImageTable = host::dump_layout::kImageTable;
constexpr size_t kBuffers = host::dump_layout::kBuffers;
constexpr size_t kRecord = host::dump_layout::kBufferRecordSize;

// Limits are probed from both sides where the table has a pair: 32 stages are read and 33 refused,
// 24 registers are read and 25 refused.
const MalformedCase kMalformedCases[] = {
    {"StageCountAboveLimit",
     [](std::vector<uint8_t>* d) { Put<int32_t>(d, host::dump_layout::kStageCount, 33); },
     "DEBUG DATA COLLECTION: num_tasks is too large, skipping workloadstage debug data collection",
     [](const PelorinDebugEntry& e) {
       // The stage count guards a whole group: the model versions, flags, command id, Orbeck
       // input, bypass flags and embedding version are dropped with the stages. Registers, status,
       // link register and input time do not depend on it.
       const auto& d = e.debug_data();
       EXPECT_EQ(d.workload_stages_size(), 0);
       EXPECT_FALSE(d.has_model_versions());
       EXPECT_FALSE(d.has_nb_input_flags());
       EXPECT_FALSE(d.has_nb_command_id());
       EXPECT_FALSE(d.has_orbeck_input_data());
       EXPECT_FALSE(d.has_nb_feature_bypass_flags());
       EXPECT_FALSE(d.has_nb_embedding_version());
       EXPECT_EQ(d.debug_registers_size(), 2);
       EXPECT_EQ(d.nb_status(), 3u);
       EXPECT_EQ(d.nb_cpu_link_reg(), 0x8000u);
       EXPECT_EQ(d.nb_input_time_ms(), 33u);
     }},
    {"NegativeStageCount",
     [](std::vector<uint8_t>* d) { Put<int32_t>(d, host::dump_layout::kStageCount, -5); }, "",
     [](const PelorinDebugEntry& e) {
       // The count is signed, so -5 means no stages and the rest of the group is still read. Taken
       // as unsigned it would be 4294967291 and trip the limit.
       EXPECT_EQ(e.debug_data().workload_stages_size(), 0);
       EXPECT_TRUE(e.debug_data().has_model_versions());
     }},
    {"ThirtyTwoStages",
     [](std::vector<uint8_t>* d) { Put<int32_t>(d, host::dump_layout::kStageCount, 32); }, "",
     [](const PelorinDebugEntry& e) { EXPECT_EQ(e.debug_data().workload_stages_size(), 32); }},
    {"RegisterCountAboveLimit",
     [](std::vector<uint8_t>* d) { Put<uint32_t>(d, host::dump_layout::kRegisterCount, 25); },
     "DEBUG DATA COLLECTION: register count is too large, skipping register debug data collection.",
     [](const PelorinDebugEntry& e) {
       EXPECT_EQ(e.debug_data().debug_registers_size(), 0);
       EXPECT_EQ(e.debug_data().workload_stages_size(), 2);
     }},
    {"TwentyFourRegisters",
     [](std::vector<uint8_t>* d) { Put<uint32_t>(d, host::dump_layout::kRegisterCount, 24); }, "",
     [](const PelorinDebugEntry& e) { EXPECT_EQ(e.debug_data().debug_registers_size(), 24); }},
    {"ImageEndsOneBytePastTheBuffer",
     [](std::vector<uint8_t>* d) {
       // The offset plus 307200 bytes comes to kDumpSize + 1.
       Put<uint32_t>(d, kImageTable + 24, static_cast<uint32_t>(kDumpSize - 307199));
     },
     "DEBUG DATA COLLECTION: Image offset is beyond buffer, skipping image debug data collection",
     [](const PelorinDebugEntry& e) {
       // One bad entry drops the images as a set: dot_left goes missing although its own entry is
       // intact. The raw buffers are read separately and stay.
       const auto& p = e.privacy_sensitive_data();
       EXPECT_FALSE(p.dot_left().has_buffer());
       EXPECT_FALSE(p.flood_right().has_buffer());
       EXPECT_EQ(p.output_buffers_size(), 4);
     }},
    {"ImageEndingExactlyAtTheBufferEndIsKept",
     [](std::vector<uint8_t>* d) {
       Put<uint32_t>(d, kImageTable + 24, static_cast<uint32_t>(kDumpSize - 307200));
     },
     "",
     [](const PelorinDebugEntry& e) {
       EXPECT_EQ(e.privacy_sensitive_data().flood_right().buffer().size(), 307200u);
     }},
    {"ImageRangeThatWrapsIn32Bits",
     [](std::vector<uint8_t>* d) {
       // The offset plus the size is 0x100000010, which a 32-bit sum would cut to 0x10 and let
       // through, so the range check has to work in wider arithmetic.
       Put<uint32_t>(d, kImageTable, 0xFFFFFFF0u);
       Put<uint32_t>(d, kImageTable + 4, 0x20u);
     },
     "DEBUG DATA COLLECTION: Image offset is beyond buffer, skipping image debug data collection",
     [](const PelorinDebugEntry& e) {
       EXPECT_FALSE(e.privacy_sensitive_data().dot_left().has_buffer());
     }},
    {"BufferCountAboveLimit",
     [](std::vector<uint8_t>* d) { Put<uint32_t>(d, host::dump_layout::kBufferCount, 33); },
     "DEBUG DATA COLLECTION:  buffer count is too large, skipping buffer data collection.",
     [](const PelorinDebugEntry& e) {
       // No record is read once the count is refused, so the face and the face count, which come
       // from records, are gone too. The images are unaffected.
       EXPECT_EQ(e.privacy_sensitive_data().output_buffers_size(), 0);
       EXPECT_FALSE(e.debug_data().has_face());
       EXPECT_FALSE(e.debug_data().has_num_faces());
       EXPECT_TRUE(e.privacy_sensitive_data().dot_left().has_buffer());
     }},
    {"BufferAreaThatWrapsIn32Bits",
     [](std::vector<uint8_t>* d) {
       // In 32 bits the area plus the first record's offset would land at 0x10.
       Put<uint32_t>(d, host::dump_layout::kBufferArea, 0xFFFFFFF0u);
       Put<uint32_t>(d, kBuffers, 0x20u);
     },
     "DEBUG DATA COLLECTION: Buffer offset range is invalid, skipping buffer debug data collection",
     [](const PelorinDebugEntry& e) {
       // The broken record is the first one, so the walk ends before the face in record 1 is
       // reached.
       EXPECT_EQ(e.privacy_sensitive_data().output_buffers_size(), 0);
       EXPECT_FALSE(e.debug_data().has_face());
     }},
    {"BufferRunningPastTheEndStopsTheWalk",
     [](std::vector<uint8_t>* d) {
       // Record 2, the face count, claims the size of the whole dump, which cannot fit behind any
       // start other than zero.
       Put<uint32_t>(d, kBuffers + 2 * kRecord + 4, static_cast<uint32_t>(kDumpSize));
     },
     "DEBUG DATA COLLECTION: Buffer offset range is invalid, skipping buffer debug data collection",
     [](const PelorinDebugEntry& e) {
       // The buffers before the broken one stay, the ones after it are not read.
       ASSERT_EQ(e.privacy_sensitive_data().output_buffers_size(), 2);
       EXPECT_EQ(e.debug_data().face().x1(), 100u);
       EXPECT_FALSE(e.debug_data().has_num_faces());
     }},
    {"UnknownCommand",
     [](std::vector<uint8_t>* d) { Put<uint32_t>(d, host::dump_layout::kCommand, 7); },
     "DEBUG DATA COLLECTION: Unknown Command: 7",
     [](const PelorinDebugEntry& e) {
       // An unknown code is reported and given a placeholder text, but parsing goes on.
       EXPECT_EQ(e.debug_data().command(), "INVALID_COMMAND");
       EXPECT_EQ(e.debug_data().workload_stages_size(), 2);
     }},
    {"ShortFaceAndFaceCountBuffersAreSkipped",
     [](std::vector<uint8_t>* d) {
       // 79 bytes are too few for a face and 3 too few for the four-byte count. Neither is decoded
       // and no error is logged, yet the raw buffer is kept at its shortened size.
       Put<uint32_t>(d, kBuffers + 1 * kRecord + 4, 79);
       Put<uint32_t>(d, kBuffers + 2 * kRecord + 4, 3);
     },
     "",
     [](const PelorinDebugEntry& e) {
       EXPECT_FALSE(e.debug_data().has_face());
       EXPECT_FALSE(e.debug_data().has_num_faces());
       EXPECT_EQ(e.privacy_sensitive_data().output_buffers(1).buffer().size(), 79u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, MalformedDumpTest, ::testing::ValuesIn(kMalformedCases),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) {
                           // The name becomes part of the test name, so it must be unique and made
                           // of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

TEST(DebugDumpTest, TwoFaceBuffersLeaveTheSecondFaceAndTwelveLandmarks) {
  host::DumpContents contents = Contents();
  contents.command = host::kDumpCommandEnroll;
  // Appended as the fifth record, after the first face. Plain fields are overwritten by the later
  // face, while its six landmarks are added to the earlier six. The negative start angle gives pan
  // -20 and roll -18, which checks that the sign survives.
  contents.buffers.push_back({9, "face2", host::EncodeFaceBuffer(Face(300, -20))});
  const PelorinDebugEntry entry = Parse(Dump(contents), NimbraAuthenticator::kDebugDefault);
  const auto& face = entry.debug_data().face();
  EXPECT_EQ(entry.debug_data().command(), "ENROLL");
  EXPECT_EQ(face.x1(), 300u);
  EXPECT_EQ(face.pan_angle_degrees(), -20);
  EXPECT_EQ(face.roll_angle_degrees(), -18);
  EXPECT_EQ(face.landmark_size(), 12);
}

TEST(DebugDumpTest, DumpShorterThanItsHeaderIsRefused) {
  std::vector<uint8_t> dump = Dump();
  // One byte short of the header is enough for a refusal. Unlike a broken part, this makes the
  // parse return false, and the entry stays without debug data.
  dump.resize(host::dump_layout::kHeaderEnd - 1);
  PelorinDebugEntry entry;
  EXPECT_FALSE(
      Impl::ParseDebugDump(dump.data(), dump.size(), NimbraAuthenticator::kDebugFull, &entry));
  EXPECT_FALSE(entry.has_debug_data());
  EXPECT_FALSE(Impl::ParseDebugDump(nullptr, 0, NimbraAuthenticator::kDebugFull, &entry));
}

}  // namespace
}  // namespace nimbra
