#include "sim/coprocessor/simulated_coprocessor.h"

#include "sim/coprocessor/test_support.h"

#include <android-base/file.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace host {
namespace testing {
namespace {

using DriverTest = CoprocessorTest;

TEST(CoprocessorDeviceTreeTest, LaysOutTheClientsFilesAndRemovesThem) {
  std::string root;
  {
    auto tree = CoprocessorDeviceTree::Create();
    ASSERT_NE(tree, nullptr);
    root = tree->root();
    for (const std::string& path : {tree->DriverPath(), tree->PrimaryNodePath(), tree->SecondaryNodePath(),
                                    tree->PrimarySelectionPath(), tree->SecondarySelectionPath()}) {
      EXPECT_EQ(access(path.c_str(), F_OK), 0) << path;
    }
    EXPECT_EQ(tree->PrimarySysfsDirectory(), root + "/sys/devices/platform/soc/soc:qcom,pelorin_fws");
    EXPECT_EQ(tree->SecondarySelectionPath(),
              root + "/sys/devices/platform/soc/soc:qcom,pelorin_fws_b/subsys3/firmware_name");

    // The configuration lists the catalogue in the form the firmware loader searches for.
    std::string config;
    ASSERT_TRUE(android::base::ReadFileToString(tree->ConfigPath(), &config));
    const std::regex entry("(\\d).*\\[(.*),(.*)\\]");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(config.begin(), config.end(), entry); it != std::sregex_iterator(); ++it) {
      found.push_back((*it)[1].str() + "|" + (*it)[2].str() + "|" + (*it)[3].str());
    }
    EXPECT_EQ(found, (std::vector<std::string>{"1|pelorin_fw_e1| 0x10005", "2|pelorin_fw_e2| 0x20003"}));
  }
  EXPECT_NE(access(root.c_str(), F_OK), 0);
}

TEST_F(DriverTest, InitNeedsRunningFirmwareAndOwnership) {
  OpenDriver();
  EXPECT_EQ(Init(), ENODEV);  // nothing selected, no node open

  Boot("no_such_firmware");
  EXPECT_EQ(Init(), ENODEV);  // the node is open but nothing booted

  primary_node_.reset();  // stops the failed boot
  Boot("pelorin_fw_e1");
  owned_ = false;
  EXPECT_EQ(Init(), EBUSY);
  owned_ = true;
  EXPECT_EQ(Init(kInitGazeDetectionDisabled | 2), EINVAL);
  EXPECT_EQ(Init(kInitGazeDetectionDisabled | kInitSecureCamera), 0);
  EXPECT_TRUE(sim_->IsDriverInitialized());
  ASSERT_TRUE(sim_->RunningFirmware().has_value());
  EXPECT_EQ(sim_->RunningFirmware()->version, 0x00010005u);

  // A second descriptor joins the running firmware and keeps it up when the first is closed.
  unique_fd second(open(tree_->PrimaryNodePath().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(sim_->IsDriverInitialized());
  primary_node_.reset();
  EXPECT_TRUE(sim_->IsDriverInitialized());

  // Closing the last one stops the firmware and with it the driver's initialisation.
  second.reset();
  EXPECT_FALSE(sim_->RunningFirmware().has_value());
  EXPECT_FALSE(sim_->IsDriverInitialized());
  EXPECT_EQ(Op(kOpGenerateChallenge).error, ENODEV);
}

// Exclusive access belongs to the client that acquired it: another client's descriptor is
// refused even while access is held, until a new grant goes to that client.
TEST_F(DriverTest, AccessIsPerClient) {
  BringUp();  // the holder: its descriptor is the first to use the grant
  unique_fd intruder(open(tree_->DriverPath().c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(intruder.ok());
  const auto request = [&](int fd, uint8_t op) {
    Record record = Record().Op(op);
    errno = 0;
    return sim_->Ioctl(fd, kPelorinIocStart, reinterpret_cast<uintptr_t>(record.bytes)) == 0 ? 0 : errno;
  };
  uint64_t flags = 0;
  EXPECT_EQ(sim_->Ioctl(intruder.get(), kPelorinIocInit, reinterpret_cast<uintptr_t>(&flags)), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(request(intruder.get(), kOpGenerateChallenge), EBUSY);
  EXPECT_EQ(sim_->Ioctl(intruder.get(), kPelorinIocCleanup), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_TRUE(sim_->IsDriverInitialized());  // the intruder's cleanup did nothing
  EXPECT_EQ(request(driver_.get(), kOpGenerateChallenge), 0);
  // A duplicate of the holder's descriptor is the holder's.
  unique_fd duplicate(dup(driver_.get()));
  EXPECT_EQ(request(duplicate.get(), kOpRevokeChallenge), 0);

  // The next grant goes to whoever uses it first; the old holder is now the outsider.
  ++grant_;
  EXPECT_EQ(request(intruder.get(), kOpGenerateChallenge), 0);
  EXPECT_EQ(request(driver_.get(), kOpGenerateChallenge), EBUSY);
  // No grant at all: nobody.
  owned_ = false;
  EXPECT_EQ(request(intruder.get(), kOpGenerateChallenge), EBUSY);
}

TEST_F(DriverTest, StartRefusals) {
  Boot("pelorin_fw_e2");
  OpenDriver();
  EXPECT_EQ(Op(kOpGenerateChallenge).error, ENODEV);  // before INIT
  ASSERT_EQ(Init(), 0);

  owned_ = false;
  EXPECT_EQ(Op(kOpGenerateChallenge).error, EBUSY);
  owned_ = true;

  for (uint8_t op : {0, 5, 13, 15, 255}) EXPECT_EQ(Op(op).error, EINVAL) << int{op};
  EXPECT_EQ(Start(Record().Op(kOpCompleteEnrollment).Put<uint32_t>(0x76, 21)).error, EINVAL);
  EXPECT_EQ(Start(Record().Op(kOpVerifyHat).Put<uint32_t>(0x97, 69)).error, EFAULT);
  EXPECT_EQ(Start(Record().Op(kOpVerifyHat).Put<uint64_t>(0x8f, 0x1000).Put<uint32_t>(0x97, 4097)).error, EINVAL);

  const Frame frame = MakeFrame(Face(1));
  std::vector<uint8_t> token(69, 0);
  auto auth = [&] {
    Record r;
    r.Op(kOpAuthenticate).Profile(1).Token(&token);
    return PutFrame(r, frame);
  };
  EXPECT_EQ(Start(auth().Put<uint32_t>(0x3e, 307199)).error, EINVAL);  // flood left size
  EXPECT_EQ(Start(auth().Put<int64_t>(0x1e, 0).Put<uint32_t>(0x42, 0)).error, EINVAL);  // no flood right
  EXPECT_EQ(Start(auth().Put<int64_t>(0x06, 999)).error, EINVAL);      // dot left not open
  EXPECT_EQ(Start(auth().Put<uint32_t>(0x46, 163)).error, EINVAL);     // calibration size
  EXPECT_EQ(Start(auth().Put<int64_t>(0x26, -1)).error, EINVAL);       // no calibration buffer
  EXPECT_EQ(Start(auth().Put<uint32_t>(0x4a, 4096).Put<int64_t>(0x2e, -1)).error, EINVAL);
  EXPECT_EQ(Start(auth().Put<uint32_t>(0x4a, 100)).error, EINVAL);     // aux size
  EXPECT_EQ(Start(auth().Put<int32_t>(0x02, -1)).error, EINVAL);       // frame selection time
  std::vector<uint8_t> short_token(68, 0);
  EXPECT_EQ(Start(auth().Token(&short_token)).error, EINVAL);

  // A buffer shorter than it claims to be cannot be read in full.
  Frame short_image = MakeFrame(Face(1));
  short_image.dot_right = MakeBuffer(std::vector<uint8_t>(1000, 7));
  Record r;
  r.Op(kOpEnroll).Token(&token);
  EXPECT_EQ(Start(PutFrame(r, short_image)).error, EINVAL);
  // A pipe is no buffer.
  unique_fd pipe_read, pipe_write;
  ASSERT_TRUE(android::base::Pipe(&pipe_read, &pipe_write));
  EXPECT_EQ(Start(auth().Put<int64_t>(0x16, pipe_read.get())).error, EINVAL);
  EXPECT_EQ(Start(auth().Put<uint32_t>(0x4a, 4096).Put<int64_t>(0x2e, frame.calibration.get())).error, EINVAL);

  // With every field right the same request goes through.
  EXPECT_EQ(Start(auth()).rc, 0);
  unique_fd aux = MakeBuffer(std::vector<uint8_t>(4096, 1));
  EXPECT_EQ(Start(auth().Put<uint32_t>(0x4a, 4096).Put<int64_t>(0x2e, aux.get())).rc, 0);
}

TEST_F(DriverTest, OnlyTheDriverNodeTakesRequests) {
  BringUp();
  unique_fd other(open(tree_->PrimaryNodePath().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other.ok());
  Record r = Record().Op(kOpGenerateChallenge);
  errno = 0;
  EXPECT_EQ(sim_->Ioctl(other.get(), kPelorinIocStart, reinterpret_cast<uintptr_t>(r.bytes)), -1);
  EXPECT_EQ(errno, ENOTTY);
  errno = 0;
  EXPECT_EQ(sim_->Ioctl(9999, kPelorinIocStart, reinterpret_cast<uintptr_t>(r.bytes)), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(sim_->Ioctl(driver_.get(), 0xc0ab6603ul, reinterpret_cast<uintptr_t>(r.bytes)), -1);
  EXPECT_EQ(errno, ENOTTY);
  errno = 0;
  EXPECT_EQ(sim_->Ioctl(driver_.get(), kPelorinIocStart), -1);  // the two-argument form has no record
  EXPECT_EQ(errno, EFAULT);
  errno = 0;
  EXPECT_EQ(sim_->Ioctl(driver_.get(), kPelorinIocStart, 0), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(sim_->Ioctl(driver_.get(), kPelorinIocCleanup), 0);
  EXPECT_FALSE(sim_->IsDriverInitialized());
}

TEST_F(DriverTest, AdapterReachesTheDriverAndOutlivesTheSimulation) {
  BringUp();
  std::unique_ptr<nimbra::NimbraDriverAdapter> adapter = sim_->CreateDriverAdapter();
  sim_.reset();
  Record r = Record().Op(kOpGenerateChallenge);
  ASSERT_EQ(adapter->CallIoctl(driver_.get(), kPelorinIocStart, reinterpret_cast<uintptr_t>(r.bytes)), 0);
  EXPECT_EQ(r.result(), 1);
  EXPECT_NE(r.output_value(), 0u);
  EXPECT_EQ(r.firmware_version(), 0x00020003u);
  EXPECT_EQ(adapter->CallIoctl(driver_.get(), kPelorinIocCleanup), 0);
  errno = 0;
  EXPECT_EQ(adapter->CallIoctl(driver_.get(), kPelorinIocStart, reinterpret_cast<uintptr_t>(r.bytes)), -1);
  EXPECT_EQ(errno, ENODEV);
}

// The firmware's time grows only with the requests the firmware answers: the driver's refusals
// never reach it.
TEST_F(DriverTest, FirmwareTimeCountsOnlyAnsweredRequests) {
  BringUp();
  const std::chrono::nanoseconds before = sim_->FirmwareTime();
  owned_ = false;
  EXPECT_EQ(Op(kOpGenerateChallenge).error, EBUSY);
  EXPECT_EQ(Op(0).error, EBUSY);
  owned_ = true;
  EXPECT_EQ(Op(0).error, EINVAL);
  EXPECT_EQ(sim_->FirmwareTime(), before);

  EXPECT_EQ(Enroll(Face(1), Hat()).rc, 0);
  const std::chrono::nanoseconds after_enroll = sim_->FirmwareTime();
  EXPECT_GT(after_enroll, before);
  EXPECT_EQ(Op(kOpGenerateChallenge).rc, 0);
  EXPECT_GT(sim_->FirmwareTime(), after_enroll);
}

TEST_F(DriverTest, FaultsApplyToTheNextMatchingRequestOnce) {
  BringUp();
  CoprocessorFault fail_get_user_info;
  fail_get_user_info.request = kPelorinIocStart;
  fail_get_user_info.op_code = kOpGetUserInfo;
  fail_get_user_info.error_number = EIO;
  sim_->ScriptFault(fail_get_user_info);
  CoprocessorFault locked_out;
  locked_out.error_word = -36;
  locked_out.result_byte = 3;
  sim_->ScriptFault(locked_out);
  EXPECT_EQ(sim_->PendingFaults(), 2u);

  // The first fault waits for its op code; the second matches anything and is used at once.
  Answer challenge = Op(kOpGenerateChallenge);
  EXPECT_EQ(challenge.rc, 0);
  EXPECT_EQ(challenge.record.result(), 3);
  EXPECT_EQ(challenge.record.error_word(), -36);
  EXPECT_EQ(challenge.record.output_value(), 0u);
  EXPECT_FALSE(sim_->OutstandingChallenge().has_value());  // the scripted answer did no work
  EXPECT_EQ(Op(kOpGetUserInfo, 1).error, EIO);
  EXPECT_EQ(Op(kOpGetUserInfo, 1).record.result(), 1);
  EXPECT_EQ(sim_->PendingFaults(), 0u);

  CoprocessorFault error_only;
  error_only.error_word = -50;
  error_only.output_word = 7;
  error_only.output_value = 0x1234;
  sim_->ScriptFault(error_only);
  Answer timed_out = Op(kOpGenerateChallenge);
  EXPECT_EQ(timed_out.record.result(), 22);
  EXPECT_EQ(timed_out.record.error_word(), -50);
  EXPECT_EQ(timed_out.record.output_word(), 7u);
  EXPECT_EQ(timed_out.record.output_value(), 0x1234u);
  EXPECT_EQ(timed_out.record.firmware_version(), 0x00020003u);

  CoprocessorFault other_version;
  other_version.reported_version = 0xBAD;
  sim_->ScriptFault(other_version);
  Answer mismatch = Op(kOpGenerateChallenge);
  EXPECT_EQ(mismatch.record.firmware_version(), 0xBADu);
  EXPECT_EQ(mismatch.record.result(), 1);  // the work was done
  EXPECT_EQ(sim_->OutstandingChallenge(), mismatch.record.output_value());

  CoprocessorFault init_fails;
  init_fails.request = kPelorinIocInit;
  init_fails.error_number = ETIMEDOUT;
  sim_->ScriptFault(init_fails);
  EXPECT_EQ(Op(kOpRevokeChallenge).record.result(), 1);
  EXPECT_EQ(Init(), ETIMEDOUT);
  EXPECT_EQ(Init(), 0);

  sim_->ScriptFault(init_fails);
  sim_->ClearFaults();
  EXPECT_EQ(sim_->PendingFaults(), 0u);
}

TEST_F(DriverTest, RecordsWhatItReceived) {
  BringUp("pelorin_fw_e2", kInitSecureCamera);
  Op(kOpClear, 3);
  std::vector<uint8_t> hat = Hat();
  Start(Record().Op(kOpVerifyHat).Token(&hat));
  Start(Record().Op(kOpCompleteEnrollment).Put<uint32_t>(0x76, 2).Put<int16_t>(0x4e, 4).Put<int16_t>(0x50, 9));
  Op(kOpGetUserInfo, 9);
  EXPECT_EQ(Op(77).error, EINVAL);
  std::vector<uint8_t> token;
  Authenticate(Face(5), 2, 0x77, &token, 250);

  const std::vector<ReceivedRequest> received = sim_->Received();
  ASSERT_EQ(received.size(), 7u);
  EXPECT_EQ(received[0].request, kPelorinIocInit);
  EXPECT_EQ(received[0].init_flags, kInitSecureCamera);
  EXPECT_EQ(received[1].start.op_code, kOpClear);
  EXPECT_EQ(received[1].start.profile_id, 3);
  EXPECT_EQ(received[2].token, hat);
  EXPECT_EQ(received[3].start.flush_count, 2u);
  EXPECT_EQ(received[3].start.flush_indexes[0], 4);
  EXPECT_EQ(received[3].start.flush_indexes[1], 9);
  EXPECT_EQ(received[4].start.profile_id, 9);
  EXPECT_EQ(received[5].error_number, EINVAL);
  EXPECT_EQ(received[5].start.op_code, 77);
  EXPECT_EQ(received[6].start.input_value, 0x77u);
  EXPECT_EQ(received[6].start.frame_selection_time_ms, 250);
  EXPECT_EQ(received[6].calibration, NirRigSosCalibrationBytes(DefaultNirStereoRig()));
  EXPECT_EQ(received[6].token.size(), 69u);
  sim_->ClearReceived();
  EXPECT_TRUE(sim_->Received().empty());
}

// Past its bound the record drops the oldest requests and keeps counting.
TEST_F(DriverTest, RecordKeepsTheLatestRequests) {
  BringUp();
  const size_t extra = 40;
  for (size_t i = 0; i < SimulatedCoprocessor::kReceivedKept + extra; ++i) {
    ASSERT_EQ(Op(kOpGetUserInfo, static_cast<int8_t>(1 + i % 6)).error, 0);
  }
  std::vector<uint8_t> token;
  Authenticate(Face(5), 2, 0x77, &token, 250);

  const std::vector<ReceivedRequest> received = sim_->Received();
  ASSERT_EQ(received.size(), SimulatedCoprocessor::kReceivedKept);
  EXPECT_EQ(sim_->ReceivedCount(), 1 + SimulatedCoprocessor::kReceivedKept + extra + 1);
  // The INIT and the first extra + 1 requests went.
  EXPECT_EQ(received.front().start.op_code, kOpGetUserInfo);
  EXPECT_EQ(received.front().start.profile_id, static_cast<int8_t>(1 + (extra + 1) % 6));
  // The latest is intact.
  EXPECT_EQ(received.back().start.op_code, kOpAuthenticate);
  EXPECT_EQ(received.back().start.input_value, 0x77u);
  EXPECT_EQ(received.back().calibration, NirRigSosCalibrationBytes(DefaultNirStereoRig()));
  sim_->ClearReceived();
  EXPECT_TRUE(sim_->Received().empty());
  EXPECT_EQ(sim_->ReceivedCount(), 0u);
}

// The co-processor's own tokens carry the device's uptime, which the options hand it.
class UptimeTest : public CoprocessorTest {
 protected:
  void Customize(SimulatedCoprocessorOptions* options) override {
    options->uptime_ms = [this] { return uptime_ms_.load(); };
  }
  std::atomic<uint64_t> uptime_ms_{3600000};
};

TEST_F(UptimeTest, MintedTokensCarryTheDevicesUptime) {
  HardwareAuthToken token;
  ASSERT_TRUE(ParseHardwareAuthToken(Hat().data(), kHardwareAuthTokenSize, &token));
  EXPECT_EQ(token.timestamp_ms, 3600000u);
  uptime_ms_ += 1500;
  const std::vector<uint8_t> later = Hat();
  ASSERT_TRUE(ParseHardwareAuthToken(later.data(), later.size(), &token));
  EXPECT_EQ(token.timestamp_ms, 3601500u);
  EXPECT_TRUE(sim_->VerifyHardwareAuthToken(later));
  EXPECT_EQ(sim_->UptimeMs(), 3601500u);
  // A time given by the caller wins.
  const std::vector<uint8_t> given =
      sim_->MintHardwareAuthToken(kUserId, 1, kAuthenticatorTypePassword, 77);
  ASSERT_TRUE(ParseHardwareAuthToken(given.data(), given.size(), &token));
  EXPECT_EQ(token.timestamp_ms, 77u);
}

// Challenges and authenticator ids are unpredictable from one boot to the next; a test that needs
// them again fixes the seed.
TEST_F(DriverTest, ChallengesAndAuthenticatorIdsDifferPerBootUnlessSeeded) {
  struct Drawn {
    uint64_t seed;
    uint64_t challenge;
    uint64_t authenticator_id;
  };
  auto boot = [this](std::optional<uint64_t> seed) {
    SimulatedCoprocessorOptions options = tree_->Options();
    options.access_grant = [this] { return owned_.load() ? grant_.load() : 0; };
    options.seed = seed;
    sim_ = std::make_unique<SimulatedCoprocessor>(options);
    BringUp();
    Drawn drawn{sim_->Seed(), GenerateChallenge(), 0};
    drawn.authenticator_id = sim_->GetProfile(EnrollFace(61)).authenticator_id;
    EXPECT_NE(drawn.authenticator_id, 0u);
    return drawn;
  };
  const Drawn first = boot(std::nullopt);
  const Drawn second = boot(std::nullopt);
  EXPECT_NE(first.seed, second.seed);
  EXPECT_NE(first.challenge, second.challenge);
  EXPECT_NE(first.authenticator_id, second.authenticator_id);

  const Drawn seeded = boot(0x5eed);
  const Drawn again = boot(0x5eed);
  EXPECT_EQ(seeded.seed, 0x5eedu);
  EXPECT_EQ(again.challenge, seeded.challenge);
  EXPECT_EQ(again.authenticator_id, seeded.authenticator_id);

  // The control surface starts the numbers over from a seed mid-run.
  boot(std::nullopt);
  sim_->SetSeed(0x5eed);
  EXPECT_EQ(sim_->Seed(), 0x5eedu);
  EXPECT_EQ(GenerateChallenge(), seeded.challenge);
}

}  // namespace
}  // namespace testing
}  // namespace host
