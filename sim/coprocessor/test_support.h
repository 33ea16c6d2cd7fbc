#pragma once

// Test-side client of the simulated co-processor: lays out a device tree, plays the client's
// part with the device files, and builds start records byte by byte at the protocol's offsets
// (independently of the simulation's own decoder, so that a wrong offset on either side shows).

#include "sim/coprocessor/device_tree.h"
#include "sim/coprocessor/simulated_coprocessor.h"
#include "sim/nir_images/nir_calibration.h"
#include "sim/nir_images/nir_images.h"

#include <android-base/file.h>
#include <android-base/unique_fd.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace host {
namespace testing {

using android::base::unique_fd;

inline unique_fd MakeBuffer(const std::vector<uint8_t>& bytes) {
  unique_fd fd(memfd_create("sim_buffer", MFD_CLOEXEC));
  if (!fd.ok()) return fd;
  if (!android::base::WriteFully(fd.get(), bytes.data(), bytes.size())) return unique_fd();
  return fd;
}

// A start record under construction, written at literal offsets.
struct Record {
  uint8_t bytes[171] = {};

  template <typename T>
  Record& Put(size_t offset, T value) {
    const uint64_t bits = static_cast<uint64_t>(value);
    for (size_t i = 0; i < sizeof(T); ++i) bytes[offset + i] = static_cast<uint8_t>(bits >> (8 * i));
    return *this;
  }
  template <typename T>
  T Get(size_t offset) const {
    uint64_t bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
    return static_cast<T>(bits);
  }
  Record& Op(uint8_t op) { return Put<uint8_t>(0x01, op); }
  Record& Profile(int8_t id) { return Put<int8_t>(0x00, id); }
  Record& Token(std::vector<uint8_t>* token) {
    Put<uint64_t>(0x8f, token->empty() ? 0 : reinterpret_cast<uintptr_t>(token->data()));
    return Put<uint32_t>(0x97, static_cast<uint32_t>(token->size()));
  }
  Record& Input(uint64_t value) { return Put<uint64_t>(0x9b, value); }

  uint8_t result() const { return Get<uint8_t>(0x7a); }
  uint32_t output_word() const { return Get<uint32_t>(0x7b); }
  int8_t pan() const { return Get<int8_t>(0x7f); }
  int8_t tilt() const { return Get<int8_t>(0x80); }
  int16_t embedding_id() const { return Get<int16_t>(0x81); }
  int32_t error_word() const { return Get<int32_t>(0x83); }
  uint32_t firmware_version() const { return Get<uint32_t>(0x8b); }
  uint64_t output_value() const { return Get<uint64_t>(0xa3); }
  uint32_t output_first() const { return Get<uint32_t>(0xa3); }
  uint32_t output_second() const { return Get<uint32_t>(0xa7); }
};

// The four images and the calibration of one frame set, in memfd buffers.
struct Frame {
  unique_fd dot_left, dot_right, flood_left, flood_right, calibration;
};

// The frame's calibration is that of the rig it is drawn through (the default one), unless given.
inline Frame MakeFrame(const NirScene& scene,
                       const std::vector<uint8_t>& calibration =
                           NirRigSosCalibrationBytes(DefaultNirStereoRig())) {
  NirImageSet set;
  EXPECT_TRUE(RenderNirImageSet(scene, &set));
  Frame frame;
  frame.dot_left = MakeBuffer(set.dot_left);
  frame.dot_right = MakeBuffer(set.dot_right);
  frame.flood_left = MakeBuffer(set.flood_left);
  frame.flood_right = MakeBuffer(set.flood_right);
  frame.calibration = MakeBuffer(calibration);
  return frame;
}

inline NirScene Face(uint32_t identity, float pan = 0, float tilt = 0, uint32_t session = 0) {
  NirScene scene;
  scene.identity = identity;
  scene.pan = pan;
  scene.tilt = tilt;
  scene.session = session;
  return scene;
}

// Writes the image part of an Enroll or Authenticate record as the client does.
inline Record& PutFrame(Record& r, const Frame& f) {
  const int fds[] = {f.dot_left.get(), f.dot_right.get(), f.flood_left.get(), f.flood_right.get()};
  for (int i = 0; i < 4; ++i) {
    r.Put<int64_t>(0x06 + 8 * i, fds[i]);
    r.Put<uint32_t>(0x36 + 4 * i, fds[i] > 0 ? 307200u : 0u);
  }
  r.Put<int64_t>(0x26, f.calibration.get());
  return r.Put<uint32_t>(0x46, 164);
}

struct Answer {
  int rc = 0;
  int error = 0;
  Record record;
};

class CoprocessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = CoprocessorDeviceTree::Create();
    ASSERT_NE(tree_, nullptr);
    SimulatedCoprocessorOptions options = tree_->Options();
    options.access_grant = [this] { return owned_.load() ? grant_.load() : 0; };
    Customize(&options);
    sim_ = std::make_unique<SimulatedCoprocessor>(options);
  }
  virtual void Customize(SimulatedCoprocessorOptions*) {}

  // Selects a firmware by name and keeps its node open, as the firmware loader does.
  void Boot(const std::string& name, bool primary = true) {
    ASSERT_TRUE(android::base::WriteStringToFile(
        name, primary ? tree_->PrimarySelectionPath() : tree_->SecondarySelectionPath()));
    unique_fd& node = primary ? primary_node_ : secondary_node_;
    node.reset(open((primary ? tree_->PrimaryNodePath() : tree_->SecondaryNodePath()).c_str(),
                    O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(node.ok());
  }
  void OpenDriver() {
    driver_.reset(open(tree_->DriverPath().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(driver_.ok());
  }
  int Init(uint64_t flags = 0) {
    errno = 0;
    const int rc = sim_->Ioctl(driver_.get(), kPelorinIocInit, reinterpret_cast<uintptr_t>(&flags));
    return rc == 0 ? 0 : errno;
  }
  // Primary firmware of embedding version 2, driver open and initialised.
  // A bring-up follows a new grant of access, as the manager gives one per acquire.
  void BringUp(const std::string& firmware = "pelorin_fw_e2", uint64_t flags = 0) {
    ++grant_;
    Boot(firmware);
    OpenDriver();
    ASSERT_EQ(Init(flags), 0);
  }

  Answer Start(Record record) {
    Answer answer;
    errno = 0;
    answer.rc = sim_->Ioctl(driver_.get(), kPelorinIocStart, reinterpret_cast<uintptr_t>(record.bytes));
    answer.error = answer.rc == 0 ? 0 : errno;
    answer.record = record;
    return answer;
  }
  Answer Op(uint8_t op, int8_t profile = 0) { return Start(Record().Op(op).Profile(profile)); }

  uint64_t GenerateChallenge() {
    const Answer answer = Op(kOpGenerateChallenge);
    EXPECT_EQ(answer.record.result(), 1);
    return answer.record.output_value();
  }
  std::vector<uint8_t> Hat(uint64_t user_id = kUserId) { return sim_->MintHardwareAuthToken(user_id); }

  Answer Enroll(const NirScene& scene, std::vector<uint8_t> hat) {
    const Frame frame = MakeFrame(scene, calibration_);
    Record r;
    r.Op(kOpEnroll).Token(&hat);
    return Start(PutFrame(r, frame));
  }
  Answer Complete(const std::vector<int16_t>& ids, std::vector<uint8_t> hat) {
    Record r;
    r.Op(kOpCompleteEnrollment).Token(&hat).Put<uint32_t>(0x76, static_cast<uint32_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) r.Put<int16_t>(0x4e + 2 * i, ids[i]);
    return Start(r);
  }
  // Enrolls `identity` from five poses; returns the new profile id.
  int EnrollFace(uint32_t identity, uint64_t user_id = kUserId) {
    GenerateChallenge();
    const std::vector<uint8_t> hat = Hat(user_id);
    std::vector<int16_t> ids;
    for (const auto& [pan, tilt] : {std::pair{0, 0}, {10, 0}, {-10, 0}, {0, 10}, {0, -10}}) {
      const Answer a = Enroll(Face(identity, pan, tilt, 1), hat);
      EXPECT_EQ(a.record.result(), 1);
      ids.push_back(a.record.embedding_id());
    }
    const Answer done = Complete(ids, hat);
    EXPECT_EQ(done.record.result(), 1) << done.record.error_word();
    return static_cast<int>(done.record.output_word() & 0xff);
  }
  // The verification token the service passes: challenge, timestamp, security level, mac.
  Answer Authenticate(const NirScene& scene, int8_t profile, uint64_t challenge,
                      std::vector<uint8_t>* token_buffer, int32_t selection_time = 0) {
    *token_buffer = VerificationToken(0, kTimestamp);
    const Frame frame = MakeFrame(scene, calibration_);
    Record r;
    r.Op(kOpAuthenticate).Profile(profile).Input(challenge).Token(token_buffer);
    r.Put<int32_t>(0x02, selection_time);
    return Start(PutFrame(r, frame));
  }
  // The 69-byte buffer the client fills from a keymaster verification token signed with the
  // simulation's key (security level: trusted environment).
  std::vector<uint8_t> VerificationToken(uint64_t challenge, uint64_t timestamp) const {
    std::vector<uint8_t> buffer(69, 0);
    for (int i = 0; i < 8; ++i) buffer[i] = static_cast<uint8_t>(challenge >> (8 * i));
    for (int i = 0; i < 8; ++i) buffer[8 + i] = static_cast<uint8_t>(timestamp >> (8 * i));
    buffer[16] = 1;
    const auto mac = sim_->VerificationMac(challenge, timestamp, 1);
    std::copy(mac.begin(), mac.end(), buffer.begin() + 20);
    return buffer;
  }
  Answer Authenticate(const NirScene& scene, int8_t profile) {
    std::vector<uint8_t> token;
    return Authenticate(scene, profile, kOperationId, &token);
  }

  static constexpr uint64_t kUserId = 0x5EC0DE0001ull;
  static constexpr uint64_t kTimestamp = 123456789ull;
  static constexpr uint64_t kOperationId = 0xAB0BA;

  std::atomic<bool> owned_{true};
  std::atomic<uint64_t> grant_{1};  // the grant while owned_
  // The calibration words Enroll and Authenticate send with their frames.
  std::vector<uint8_t> calibration_ = NirRigSosCalibrationBytes(DefaultNirStereoRig());
  std::unique_ptr<CoprocessorDeviceTree> tree_;
  std::unique_ptr<SimulatedCoprocessor> sim_;
  unique_fd primary_node_, secondary_node_, driver_;
};

}  // namespace testing
}  // namespace host
