// Writes the seed corpus of every harness: small valid inputs made by the same builders the tests
// and the simulated device use. Usage: fuzz_seeds <corpus directory>; one folder per harness.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <camera/NdkCameraMetadataTags.h>
#include <pelorin_util/image_buffer.h>
#include <pelorin_util/image_io.h>

#include "biometrics/face/hardware/stereo_calibration.h"
#include "calibration/geometric_calibration.pb.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/workload_answers.h"
#include "global_users_state.pb.h"
#include "pelorin_debug.pb.h"
#include "pelorin_debug_enroll.pb.h"
#include "sns_client.pb.h"
#include "sns_std_sensor.pb.h"
#include "sim/coprocessor/debug_dump.h"
#include "sim/coprocessor/simulated_coprocessor.h"

namespace {

bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

void Seed(const std::string& root, const std::string& harness, const std::string& name,
          const std::string& bytes) {
  const std::string dir = root + "/" + harness;
  if (!MakeDir(dir)) {
    perror(dir.c_str());
    exit(1);
  }
  fuzz::WriteFile(dir + "/" + name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

void DebugDumps(const std::string& root) {
  host::DumpContents c;
  c.status = 3;
  c.firmware_version = 0x00020003;
  c.error_code = -36;
  c.command = host::kDumpCommandAuthenticate;
  c.stages = {{1, 1, 12, 345, 1}, {2, 3, 0, 7, 21}};
  c.registers = {{0x1A000000u, 21}, {0x1A000004u, 0xFFFFFFDCu}};
  host::DumpFace face;
  face.x1 = 100;
  face.y1 = 101;
  face.x2 = 180;
  face.y2 = 190;
  face.confidence = 62915;
  c.buffers = {{host::kBufferTypeFacenetEmbedding, "facenet_emb", std::vector<uint8_t>(64, 0x5a)},
               {host::kBufferTypeFace, "face", host::EncodeFaceBuffer(face)},
               {host::kBufferTypeNumFaces, "num_faces", {1, 0, 0, 0}}};
  c.embedding_version = 2;
  c.model_versions = {"fssd-2.2", "facenet-2.0", "gazenet-1.4", "skin-2.1", "ultradepth-2.1",
                      "depthid-2.3"};
  Seed(root, "debug_dump_fuzzer", "authenticate", Bytes(host::BuildDebugDump(c)));
  // Small images keep the seed short; the parser checks their offsets and sizes all the same.
  c.command = host::kDumpCommandEnroll;
  for (size_t i = 0; i < c.images.size(); ++i) c.images[i] = std::vector<uint8_t>(64, uint8_t(i));
  Seed(root, "debug_dump_fuzzer", "enroll_with_images", Bytes(host::BuildDebugDump(c)));
}

void FirmwareConfigs(const std::string& root) {
  Seed(root, "firmware_config_fuzzer", "plain", "1: [fw_a, 0x10]\n2: [fw_b, 32]\n");
  Seed(root, "firmware_config_fuzzer", "yaml",
       "# face firmware\nembedding_versions:\n  3: [fw_c, 0x3]  # the current model\nother: 1\n");
}

void UserStores(const std::string& root) {
  ::varnel::GlobalUsersState state;
  auto* user = state.add_users();
  user->set_user_id(0);
  user->add_profile_ids(1);
  user->set_metadata_path("/data/vendor_de/0/facedata/metadata");
  user = state.add_users();
  user->set_user_id(10);
  user->add_profile_ids(2);
  user->set_metadata_path("/data/vendor_de/10/facedata/metadata");
  Seed(root, "users_store_fuzzer", "two_users", state.SerializeAsString());
}

// Lengths of the four files, then authenticator id, profile id, embedding version and consent.
void UserFiles(const std::string& root) {
  const std::string contents[] = {"1234567890123", "1", "2", "1"};
  std::string seed;
  for (const std::string& c : contents) seed += static_cast<char>(c.size());
  for (const std::string& c : contents) seed += c;
  Seed(root, "user_files_fuzzer", "enrolled", seed);
}

// Lengths of the state file and the first entry, then the state and two entries.
void DebugCaches(const std::string& root) {
  ::android::biometrics::face::PelorinDebugEnroll state;
  state.add_saved_indexes(0);
  state.add_saved_indexes(1);
  state.set_max_index(1);
  state.set_enrollment_id(7);
  ::android::biometrics::face::PelorinDebugEntry entry;
  entry.mutable_debug_data()->set_command("ENROLL");
  entry.mutable_debug_data()->set_error_code(0);
  const std::string s = state.SerializeAsString();
  const std::string e = entry.SerializeAsString();
  Seed(root, "debug_cache_fuzzer", "saved_enrollment",
       std::string(1, char(s.size())) + char(e.size()) + s + e + e);
}

// One stream configuration entry (int32 quadruples: format, width, height, direction), then the
// frame-rate range.
void CameraCharacteristics(const std::string& root) {
  const int32_t streams[] = {0x20203859, 640, 480, 0, 0x23, 1280, 720, 0};
  const int32_t fps[] = {30, 60};
  std::string seed = std::string("\x00\x01", 2) + char(std::size(streams));
  seed.append(reinterpret_cast<const char*>(streams), sizeof(streams));
  seed += std::string("\x01\x01", 2) + char(std::size(fps));
  seed.append(reinterpret_cast<const char*>(fps), sizeof(fps));
  Seed(root, "camera_metadata_fuzzer", "yuv_stream", seed);
}

// Capture results of one exposure: the number of physical results, then entries of result
// (0 the logical one), tag choice (laser type, laser status, timestamp, AE state, frame-rate
// range), type (0 byte, 1 int32, 3 int64), count and values.
void CaptureResults(const std::string& root) {
  const auto entry = [](uint8_t result, uint8_t tag, uint8_t type, const void* values, size_t count,
                        size_t size) {
    std::string bytes = {static_cast<char>(result), static_cast<char>(tag), static_cast<char>(type),
                         static_cast<char>(count)};
    bytes.append(static_cast<const char*>(values), count * size);
    return bytes;
  };
  const auto exposure = [&](uint8_t illumination, uint8_t laser_status, uint8_t right_illumination,
                            int32_t fps) {
    const int64_t timestamp = 1000000000LL + 16666666LL;
    const uint8_t converged = ACAMERA_CONTROL_AE_STATE_CONVERGED;
    const int32_t range[] = {fps, fps};
    std::string bytes(1, '\x02');  // the left and right cameras' results
    bytes += entry(0, 2, 3, &timestamp, 1, 8);
    bytes += entry(0, 3, 0, &converged, 1, 1);
    bytes += entry(0, 4, 1, range, 2, 4);
    bytes += entry(0, 1, 0, &laser_status, 1, 1);
    bytes += entry(0, 0, 0, &illumination, 1, 1);
    bytes += entry(1, 0, 0, &illumination, 1, 1);
    bytes += entry(2, 0, 0, &right_illumination, 1, 1);
    return bytes;
  };
  Seed(root, "capture_result_fuzzer", "dot", exposure(2, 0, 2, 60));
  Seed(root, "capture_result_fuzzer", "flood_30fps", exposure(1, 0, 1, 30));
  Seed(root, "capture_result_fuzzer", "too_close", exposure(0, 248, 0, 60));
  Seed(root, "capture_result_fuzzer", "partial_drop", exposure(2, 0, 1, 60));
}

// Image sets of the fake camera: flags (which files exist; bit 4 fixes the chunk checksums; bit 5
// makes flood-right a named pipe), the lengths of the first three files, then the four PNG files
// as the debug sink writes them (the 640 x 480 image turned by 90 degrees).
void FakeCameraSets(const std::string& root) {
  using ::intelligence::torvane::trust::bressin::ImageBuffer;
  using ::intelligence::torvane::trust::bressin::ImageWriterExternal;
  using ::intelligence::torvane::trust::bressin::RotationAngleDegrees;
  const auto png = [](unsigned width, unsigned height, uint8_t shade) {
    std::vector<uint8_t> pixels(size_t{width} * height);
    for (size_t i = 0; i < pixels.size(); ++i) {
      pixels[i] = static_cast<uint8_t>(shade + (i % width) / 16 + (i / width) / 16);
    }
    const ImageBuffer image =
        ImageBuffer::CopyFromAndRotate(pixels.data(), width, height, RotationAngleDegrees::kDegrees90);
    const std::string path = fuzz::ScratchDir() + "/seed.png";
    if (!ImageWriterExternal::WritePNG(path.c_str(), image, 0, 0)) {
      fprintf(stderr, "cannot write %s\n", path.c_str());
      exit(1);
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    remove(path.c_str());
    return bytes;
  };
  const auto set = [](uint8_t flags, const std::vector<std::string>& files) {
    std::string bytes(1, static_cast<char>(flags));
    for (size_t i = 0; i < 3; ++i) {
      const size_t size = i < files.size() ? files[i].size() : 0;
      if (size > 0xffff) {
        fprintf(stderr, "seed file of %zu bytes is too long\n", size);
        exit(1);
      }
      bytes += static_cast<char>(size & 0xff);
      bytes += static_cast<char>(size >> 8);
    }
    for (const std::string& file : files) bytes += file;
    return bytes;
  };
  const std::vector<std::string> images = {png(640, 480, 10), png(640, 480, 40), png(640, 480, 70),
                                           png(640, 480, 100)};
  Seed(root, "fake_camera_sets_fuzzer", "set", set(0x1f, images));
  Seed(root, "fake_camera_sets_fuzzer", "no_dot_right", set(0x17, {images[0], images[1], images[2]}));
  Seed(root, "fake_camera_sets_fuzzer", "flood_right_pipe", set(0x3f, images));
  Seed(root, "fake_camera_sets_fuzzer", "small_image",
       set(0x1f, {images[0], images[1], images[2], png(64, 48, 5)}));
}

void Calibrations(const std::string& root) {
  ::android::biometrics::face::_calibration record{};
  const auto calibration = ::android::biometrics::face::StereoCalibration::FromCalibrationStruct(&record);
  Seed(root, "calibration_fuzzer", "identity", calibration.AsGeometricCalibration().SerializeAsString());
}

void EvalFiles(const std::string& root) {
  std::string calibration = "\x00";  // first byte even: the calibration file
  for (int i = 0; i < 41; ++i) calibration += (i % 3 == 0 ? "0x1F" : std::to_string(i * 7)) + ",";
  Seed(root, "eval_files_fuzzer", "calibration", calibration + "\n");
  Seed(root, "eval_files_fuzzer", "extra_params", "\x01use_for_enrollment: true\nother:1\n");
}

// Scripts of writes: target, transaction, then one operation byte and its operands each.
void Parcels(const std::string& root) {
  Seed(root, "binder_parcel_fuzzer", "acquire", std::string("\x01\x00\x03\x04\x01", 5));
  Seed(root, "binder_parcel_fuzzer", "on_result", std::string("\x00\x00\x02\x00\x00\x00\x00\x01", 8));
}

// Replies: status byte (0 success), two length bytes, the reply.
void ChipReplies(const std::string& root) {
  Seed(root, "provision_replies_fuzzer", "empty_replies", std::string(12, '\0'));
  Seed(root, "provision_replies_fuzzer", "failures", std::string("\xf5\x00\x00\xf2\x00\x00", 6));
}

// One message of two sample events (six values each) and one event of another kind.
void SensorEvents(const std::string& root) {
  sns_client_event_msg message;
  message.mutable_suid()->set_suid_low(0x1122334455667788u);
  message.mutable_suid()->set_suid_high(0x99aabbccddeeff00u);
  for (int n = 0; n < 2; ++n) {
    sns_std_sensor_event sample;
    for (int i = 0; i < 6; ++i) sample.add_data(0.5f * static_cast<float>(i + n));
    auto* event = message.add_events();
    event->set_msg_id(1025);
    event->set_timestamp(19200000u + 384000u * static_cast<uint64_t>(n));
    event->set_payload(sample.SerializeAsString());
  }
  auto* other = message.add_events();
  other->set_msg_id(768);
  other->set_timestamp(1);
  Seed(root, "sensor_events_fuzzer", "samples", message.SerializeAsString());
}

// The autocal application's answers to a split run: 14 stages that report more to come (512-byte
// response areas), then one match packet of 20 bytes (a 16896-byte area) that completes the run.
// Offsets are those of the packed response record (464 bytes; the packet's byte count, the total
// and the match bytes' offset are its last three words).
void AutocalResponses(const std::string& root) {
  const auto put = [](std::string* area, size_t at, const void* value, size_t size) {
    memcpy(area->data() + at, value, size);
  };
  std::string script;
  const int64_t more = -1, success = 1;
  for (int stage = 2; stage <= 15; ++stage) {
    std::string area(512, '\0');
    put(&area, 0, &more, sizeof(more));
    script += area;
  }
  std::string packet(16896, '\0');
  const int32_t bytes = 20, offset = 464;
  put(&packet, 0, &success, sizeof(success));
  put(&packet, 452, &bytes, sizeof(bytes));
  put(&packet, 456, &bytes, sizeof(bytes));
  put(&packet, 460, &offset, sizeof(offset));
  for (int i = 0; i < bytes; ++i) packet[offset + i] = static_cast<char>(i + 1);
  script += packet;
  Seed(root, "autocal_response_fuzzer", "split_run", script);
}

// Debug commands: a handle shape and descriptor kinds (see debug_command_fuzzer.cpp), then the
// options as length-prefixed strings.
void DebugCommands(const std::string& root) {
  const auto command = [](int shape, std::vector<std::string> options) {
    constexpr char kMemory = 6;  // a descriptor of a memory file
    std::string bytes = {static_cast<char>(shape << 1), kMemory, kMemory, kMemory};
    for (const std::string& option : options) bytes += static_cast<char>(option.size()) + option;
    return bytes;
  };
  Seed(root, "debug_command_fuzzer", "text", command(2, {"--skip_enrollments"}));
  Seed(root, "debug_command_fuzzer", "enable", command(3, {"--enable"}));
  Seed(root, "debug_command_fuzzer", "restricted",
       command(3, {"--restricted_image", "--skip_unlocks"}));
  Seed(root, "debug_command_fuzzer", "bramik", command(3, {"--bramik_format"}));
  Seed(root, "debug_command_fuzzer", "disable", command(2, {"--enable", "--disable"}));
}

// The version of the firmware the workload harness's client loads: the newest embedding version.
const uint32_t kWorkloadFirmwareVersion = [] {
  const auto images = host::DefaultFirmwareImages();
  return std::max_element(images.begin(), images.end(), [](const auto& a, const auto& b) {
           return a.embedding_version < b.embedding_version;
         })->version;
}();

// Driver answers to a run of workloads: the debug level, then per step the operation byte, its
// operands and the answers of its requests.
void WorkloadAnswers(const std::string& root) {
  using namespace fuzz::workload;  // the steps and Answers
  constexpr uint8_t kHatSize = 69, kEnoData = 3;
  const uint64_t challenge = 0x1122334455667788u;
  host::DumpContents dump;
  dump.command = host::kDumpCommandAuthenticate;
  dump.firmware_version = kWorkloadFirmwareVersion;
  dump.stages = {{1, 1, 12, 345, 1}};
  const std::vector<uint8_t> dump_bytes = host::BuildDebugDump(dump);
  Answers enroll(kWorkloadFirmwareVersion);
  enroll.Put<uint8_t>(0);  // default debug level
  enroll.Put(kChallenge).Start(1, 0, challenge).Buffer("challenge\n");
  enroll.Put(kEnroll).Put(kHatSize).Start(1, 0, 0, 7).Buffer("enroll\n").Fail(kEnoData);
  enroll.Put(kCompleteEnrollment).Put<uint8_t>(2).Put<int16_t>(7).Put<int16_t>(8).Put(kHatSize)
      .Start(1, 1, 0xA0A0A0A0u).Buffer("");
  enroll.Put(kAuthenticate).Put<int8_t>(1).Put(challenge).Put(challenge)
      .Start(1, 0, uint64_t{1} << 33, 0, 0, std::string(69, '\x42')).Buffer("auth\n")
      .Buffer(Bytes(dump_bytes));
  enroll.Put(kUserInfo).Put<int8_t>(1).Start(1, 2, (uint64_t{30} << 32) | 1).Buffer("");
  Seed(root, "workload_answers_fuzzer", "enroll_and_unlock", enroll.bytes());

  // A rejection that reports a lockout, which the client follows with a user info request, then
  // an unlock, a migration and a feature change of two requests.
  Answers lockout(kWorkloadFirmwareVersion);
  lockout.Put<uint8_t>(2);  // full debug level
  lockout.Put(kAuthenticate).Put<int8_t>(2).Put(challenge).Put<uint64_t>(0)
      .Start(21, 1, 0, 0, 0, std::string(69, '\0')).Buffer("rejected\n").Fail(kEnoData)
      .Start(1, 4, uint64_t{30} << 32).Buffer("");
  lockout.Put(kAuthenticate).Put<int8_t>(2).Put(challenge).Put<uint64_t>(0)
      .Start(1, 0, uint64_t{4} << 32, 0, 0, std::string(69, '\x17')).Buffer("")
      .Buffer(Bytes(dump_bytes));
  lockout.Put(kMigrate).Put<uint8_t>(2).Put<uint8_t>(0)  // the driver's initialisation
      .Start(1, 1, (uint64_t{20} << 32) | 3).Buffer("migrated\n");
  lockout.Put(kSetFeature).Put<int8_t>(2).Put<uint32_t>(3).Put<uint8_t>(1).Put(kHatSize)
      .Start(1).Buffer("").Start(1).Buffer("");
  Seed(root, "workload_answers_fuzzer", "lockout_and_migrate", lockout.bytes());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  if (!MakeDir(root)) {
    perror(root.c_str());
    return 1;
  }
  DebugDumps(root);
  FirmwareConfigs(root);
  UserStores(root);
  UserFiles(root);
  Calibrations(root);
  CameraCharacteristics(root);
  CaptureResults(root);
  FakeCameraSets(root);
  DebugCaches(root);
  EvalFiles(root);
  Parcels(root);
  ChipReplies(root);
  SensorEvents(root);
  AutocalResponses(root);
  DebugCommands(root);
  WorkloadAnswers(root);
  return 0;
}
