// The face service when its peers fail: the co-processor manager, the co-processor, the camera,
// the TrustZone application, the thermal and statistics services, a dump reader.

#include <android-base/file.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <host/binder.h>
#include <host/hidl.h>
#include <host/log_capture.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "coprocessor/nimbra_authenticator_impl.h"
#include "sim/coprocessor/start_record.h"
#include "sim/trustzone/trustzone.h"
#include "biometrics/face/enroll/enroll_test_util.h"
#include "tests/support/face_device_fixture.h"

namespace host {
namespace device {
namespace {

using android::hardware::hidl_vec;
using ::android::biometrics::face::testing::Exists;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ThermalTemperature = android::hardware::thermal::V2_0::Temperature;
using android::hardware::thermal::V2_0::TemperatureType;
using android::hardware::thermal::V2_0::ThrottlingSeverity;

constexpr std::chrono::milliseconds kShortWait{300};

// The whole content of a file; empty when it cannot be read.
std::string FileBytes(const std::string& path) {
  std::string bytes;
  android::base::ReadFileToString(path, &bytes);
  return bytes;
}

class PeerFaultsTest : public FaceDeviceFixture {
 protected:
  void TearDown() override {
    FaceDeviceFixture::TearDown();
    binder::SetServiceWaitTimeout(binder::kDefaultServiceWaitTimeout);
  }

  // The owner's enrollment is there as it was: listed, with the same authenticator id.
  void ExpectEnrollmentKept() {
    EXPECT_THAT(EnrolledFaces(), ElementsAre(1u));
    EXPECT_EQ(AuthenticatorId(), owner_authenticator_id_);
  }

  // Starts an unlock of the owner whose camera holds back its frames, and waits for START.
  void StartHeldUnlock(uint64_t operation_id) {
    device_->camera_rig().SetDelivering(false);
    ShowPerson(device_->camera_rig(), kOwner, 2);
    callback_->Clear();
    ASSERT_EQ(face_->authenticate(operation_id).withDefault(Status::INTERNAL_ERROR), Status::OK);
    ASSERT_TRUE(callback_->WaitForKind(Kind::kAcquired));
  }

  size_t AcquireCount() const {
    size_t count = 0;
    for (const sim::PelorinManager::Call& call : device_->manager().Calls()) {
      if (call.method == sim::PelorinManager::Method::kAcquire) ++count;
    }
    return count;
  }

  // The service's co-processor clients wait `acquire_timeout` for the manager's answer.
  FaceServiceOptions ShortAcquireWait(std::chrono::milliseconds acquire_timeout) {
    FaceServiceOptions options;
    SimulatedDevice* device = device_.get();
    options.wrap_authenticator = [device, acquire_timeout](
                                     std::unique_ptr<nimbra::NimbraAuthenticator>) {
      nimbra::NimbraAuthenticatorOptions client = device->AuthenticatorOptions();
      client.acquire_timeout = acquire_timeout;
      return std::unique_ptr<nimbra::NimbraAuthenticator>(
          std::make_unique<nimbra::NimbraAuthenticatorImpl>(
              device->coprocessor().CreateDriverAdapter(), client));
    };
    return options;
  }

  // A text dump through one descriptor (no consent needed) into `fd`.
  bool Dump(int fd) { return Debug({fd}); }
};

TEST_F(PeerFaultsTest, ManagerDeathEndsTheUnlockAndTheNextOneRecovers) {
  binder::SetServiceWaitTimeout(kShortWait);  // the dead manager is not found again
  EnrollOwner();
  // The camera holds the unlock before its first frame while the manager dies.
  StartHeldUnlock(300);
  device_->manager().Kill();
  device_->camera_rig().SetDelivering(true);
  const Event end = WaitEnd();
  EXPECT_EQ(end.kind, Kind::kError);
  EXPECT_THAT(end.error, ::testing::AnyOf(FaceError::HW_UNAVAILABLE, FaceError::UNABLE_TO_PROCESS));
  ASSERT_TRUE(device_->manager().Restart());
  EXPECT_TRUE(Unlocks(kOwner, 301));
  ExpectEnrollmentKept();
}

// The manager dies while the unlock holds the co-processor and is back while the client looks
// for it: the client connects again, acquires again, and the unlock goes on.
TEST_F(PeerFaultsTest, AManagerThatComesBackDuringAnUnlockIsAcquiredAgain) {
  binder::SetServiceWaitTimeout(kLongWait);
  EnrollOwner();
  const size_t acquires = AcquireCount();
  StartHeldUnlock(310);
  // The unlock's own bring-up (the last operation's release ran before it) holds the
  // co-processor.
  ASSERT_TRUE(PollUntil([&] {
    return AcquireCount() != acquires && device_->coprocessor().IsDriverInitialized() &&
           device_->manager().Grant() != 0;
  }));
  const size_t calls = device_->manager().CallCount();
  const size_t answers = device_->manager().AnswerCount();
  device_->manager().Kill();
  ASSERT_TRUE(binder::WaitForServiceLookup(sim::PelorinManager::kServiceName, kLongWait));
  ASSERT_TRUE(device_->manager().Restart());
  ASSERT_TRUE(device_->manager().WaitForAnswers(answers + 1, kLongWait));  // the new acquire
  device_->camera_rig().SetDelivering(true);
  const Event end = WaitEnd();
  EXPECT_EQ(end.kind, Kind::kAuthenticated);
  EXPECT_EQ(end.face_id, 1u);
  EXPECT_TRUE(device_->gatekeeper().IsValidUnlockToken(end.token, 310, kSecureUserId));
  EXPECT_GT(device_->manager().CallCount(), calls);
  EXPECT_TRUE(Unlocks(kOwner, 311));
  ExpectEnrollmentKept();
}

// The service comes up while the manager is down: its first bring-up fails cleanly, and once the
// manager is back the enrollment made before still unlocks.
TEST_F(PeerFaultsTest, AServiceStartedWithoutTheManagerRecoversOnceItIsBack) {
  EnrollOwner();
  binder::SetServiceWaitTimeout(kShortWait);
  device_->manager().Kill();
  RestartService();
  ASSERT_FALSE(HasFatalFailure());
  const Event failed = Authenticate(kOwner, 320);
  EXPECT_EQ(failed.kind, Kind::kError);
  EXPECT_EQ(failed.error, FaceError::HW_UNAVAILABLE);
  ExpectEnrollmentKept();
  ASSERT_TRUE(device_->manager().Restart());
  EXPECT_TRUE(Unlocks(kOwner, 321));
}

// The manager dies in the middle of an enrollment: the enrollment fails, nothing of it is kept,
// and once the manager is back the same person enrolls and unlocks.
TEST_F(PeerFaultsTest, ManagerDeathDuringAnEnrollmentKeepsNothingOfIt) {
  binder::SetServiceWaitTimeout(kShortWait);
  {
    HeadTurn head(device_->camera_rig(), kOwner);
    const std::vector<uint8_t> token = CredentialToken();
    callback_->Clear();
    ASSERT_EQ(face_->enroll(hidl_vec<uint8_t>(token), 60, {}).withDefault(Status::INTERNAL_ERROR),
              Status::OK);
    ASSERT_TRUE(callback_->WaitForKind(Kind::kEnrollResult, nullptr, 0, kLongWait));
    device_->manager().Kill();
    const Event end = WaitEnd(/*enrollment=*/true);
    EXPECT_EQ(end.kind, Kind::kError);
    EXPECT_TRUE(face_->revokeChallenge().isOk());
  }
  EXPECT_THAT(EnrolledFaces(), IsEmpty());
  EXPECT_EQ(AuthenticatorId(), 0u);
  ASSERT_TRUE(device_->manager().Restart());
  EnrollOwner();
  EXPECT_TRUE(Unlocks(kOwner, 330));
}

// The manager does not answer the acquire within the client's wait (never, or too late): the
// bring-up gives up, gives the co-processor back, and the next unlock works and leaves the
// co-processor free.
TEST_F(PeerFaultsTest, AManagerThatDoesNotAnswerInTimeFailsTheUnlockAfterTheAcquireWait) {
  RestartService(ShortAcquireWait(kShortWait));
  ASSERT_FALSE(HasFatalFailure());
  EnrollOwner();
  sim::PelorinManager& manager = device_->manager();
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"no answer", [&] { manager.ScriptAcquireNoAnswer(); }},
      {"a late answer",
       [&] { manager.ScriptAcquireResult(sim::PelorinManager::kResultOk, 2 * kShortWait); }},
  };
  uint64_t operation_id = 340;
  for (const auto& [what, script] : cases) {
    SCOPED_TRACE(what);
    script();
    ScopedLogCapture log;
    const Event end = Authenticate(kOwner, operation_id++);
    EXPECT_EQ(end.kind, Kind::kError);
    EXPECT_EQ(end.error, FaceError::HW_UNAVAILABLE);
    EXPECT_TRUE(log.Contains("Failed to acquire Nimbra: 4 Timeout"));
    std::vector<sim::PelorinManager::Call> calls = manager.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().method, sim::PelorinManager::Method::kRelease);
    const size_t served = manager.CallCount();

    EXPECT_TRUE(Unlocks(kOwner, operation_id++));
    // Its bring-up acquires and its scope exit releases.
    ASSERT_TRUE(manager.WaitForCalls(served + 2, kLongWait));
    calls = manager.Calls();
    EXPECT_EQ(calls.back().method, sim::PelorinManager::Method::kRelease);
    EXPECT_EQ(manager.Owner(), nullptr);
  }
  ExpectEnrollmentKept();
}

// Answers of the co-processor that are no answer to the request: each ends that unlock with an
// error, and the next unlock of the owner works with nothing lost.
TEST_F(PeerFaultsTest, GarbageAnswersToAnUnlockEndItAndTheNextOneWorks) {
  EnrollOwner();
  struct Case {
    const char* what;
    CoprocessorFault fault;
    FaceError error;
    const char* logged;
  };
  auto start_fault = [] {
    CoprocessorFault fault;
    fault.request = kPelorinIocStart;
    fault.op_code = kOpAuthenticate;
    return fault;
  };
  std::vector<Case> cases;
  {
    CoprocessorFault fault = start_fault();
    fault.result_byte = 0xee;  // no result byte the firmware defines
    cases.push_back({"an unknown result byte", fault, FaceError::UNABLE_TO_PROCESS,
                     "Unknown Pelorin result!"});
  }
  {
    CoprocessorFault fault = start_fault();
    fault.error_word = 0x7eadbeef;  // no workload error the firmware defines
    cases.push_back({"an unknown workload error", fault, FaceError::UNABLE_TO_PROCESS,
                     "Workload Error during Pelorin: 2125315823"});
  }
  {
    CoprocessorFault fault = start_fault();
    fault.reported_version = 0xdeadbeef;
    cases.push_back({"the answer of another firmware", fault, FaceError::UNABLE_TO_PROCESS,
                     "Unexpected pelorin firmware version: "});
  }
  {
    CoprocessorFault fault = start_fault();
    fault.error_number = EIO;
    cases.push_back({"a failed driver request", fault, FaceError::UNABLE_TO_PROCESS,
                     "start failed: Input/output error"});
  }
  uint64_t operation_id = 350;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device_->coprocessor().ScriptFault(c.fault);
    ScopedLogCapture log;
    const Event end = Authenticate(kOwner, operation_id++);
    EXPECT_TRUE(log.Contains(c.logged));
    EXPECT_EQ(device_->coprocessor().PendingFaults(), 0u);
    EXPECT_EQ(end.kind, Kind::kError);
    EXPECT_EQ(end.error, c.error);
    EXPECT_TRUE(Unlocks(kOwner, operation_id++));
  }
  ExpectEnrollmentKept();
}

// A dump that the co-processor garbles or cuts short costs the attempt its debug data only.
TEST_F(PeerFaultsTest, ACorruptDebugDumpLeavesTheUnlockAndTheDumpsWorking) {
  EnrollOwner();
  const std::vector<std::function<void(std::vector<uint8_t>*)>> edits = {
      [](std::vector<uint8_t>* dump) { dump->resize(std::min<size_t>(dump->size(), 7)); },
      [](std::vector<uint8_t>* dump) { std::fill(dump->begin(), dump->end(), 0xff); },
      [](std::vector<uint8_t>* dump) {
        for (size_t i = 0; i < dump->size(); i += 3) (*dump)[i] ^= 0x5a;
      },
  };
  uint64_t operation_id = 360;
  for (size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE("edit " + std::to_string(i));
    CoprocessorFault fault;
    fault.request = kPelorinIocGetDebugData;
    fault.edit_dump = edits[i];
    device_->coprocessor().ScriptFault(fault);
    EXPECT_TRUE(Unlocks(kOwner, operation_id++));
    EXPECT_EQ(device_->coprocessor().PendingFaults(), 0u);
  }
  // The unlocks' entries are there to dump, and the next unlock's dump is whole.
  EXPECT_TRUE(Unlocks(kOwner, operation_id));
  const std::string dump = TextDumpWithUnlocks(edits.size() + 1);
  EXPECT_THAT(dump, HasSubstr("command: \"AUTHENTICATE\""));
  ExpectEnrollmentKept();
}

TEST_F(PeerFaultsTest, ACameraDisconnectEndsTheUnlock) {
  EnrollOwner();
  StartHeldUnlock(400);
  ASSERT_TRUE(PollUntil([&] { return device_->camera_rig().IsOpen(); }));
  device_->camera_rig().Disconnect();
  const Event end = WaitEnd();
  EXPECT_EQ(end.kind, Kind::kError);
  EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);
  device_->camera_rig().SetDelivering(true);
  EXPECT_TRUE(Unlocks(kOwner, 401));
  ExpectEnrollmentKept();
}

// The camera stops delivering in the middle of an enrollment: the capture wait ends, the
// enrollment fails with nothing kept, and the next enrollment and unlock work.
TEST_F(PeerFaultsTest, ACameraThatStopsMidEnrollmentEndsItWithNothingKept) {
  {
    HeadTurn head(device_->camera_rig(), kOwner);
    const std::vector<uint8_t> token = CredentialToken();
    callback_->Clear();
    ASSERT_EQ(face_->enroll(hidl_vec<uint8_t>(token), 60, {}).withDefault(Status::INTERNAL_ERROR),
              Status::OK);
    ASSERT_TRUE(callback_->WaitForKind(Kind::kEnrollResult, nullptr, 1, kLongWait));
    device_->camera_rig().SetDelivering(false);
    const Event end = WaitEnd(/*enrollment=*/true);
    EXPECT_EQ(end.kind, Kind::kError);
    EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);
    EXPECT_TRUE(face_->revokeChallenge().isOk());
  }
  EXPECT_THAT(EnrolledFaces(), IsEmpty());
  EXPECT_EQ(AuthenticatorId(), 0u);
  device_->camera_rig().SetDelivering(true);
  EnrollOwner();
  EXPECT_TRUE(Unlocks(kOwner, 410));
}

// The secure world dropped a secure camera application and cannot load it again: the camera
// does not open, no handle is left behind, and the next unlock loads it and works.
TEST_F(PeerFaultsTest, ASecureCameraAppThatFailsToLoadEndsTheUnlock) {
  EnrollOwner();
  const size_t handles = trustzone::OpenHandleCount();
  trustzone::UnloadApp("seccamdemo64");
  trustzone::FailNextCall(trustzone::Call::kStartApp, -1, "seccamdemo64");
  ScopedLogCapture log;
  const Event end = Authenticate(kOwner, 420);
  EXPECT_TRUE(log.Contains("secure apps were unloaded, reloading..."));
  EXPECT_TRUE(log.Contains("Unable to open the camera"));
  EXPECT_EQ(end.kind, Kind::kError);
  EXPECT_EQ(end.error, FaceError::UNABLE_TO_PROCESS);
  EXPECT_TRUE(Unlocks(kOwner, 421));
  EXPECT_TRUE(trustzone::IsLoaded("seccamdemo64"));
  EXPECT_TRUE(trustzone::IsLoaded("wexlomar"));
  EXPECT_EQ(trustzone::OpenHandleCount(), handles);
  ExpectEnrollmentKept();
}

// The auto-calibration application fails a command during the enrollment's calibration run:
// the enrollment completes on the factory calibration and no calibration file changes.
TEST_F(PeerFaultsTest, AnAutocalAppFailingACallChangesNoCalibration) {
  const std::string factory = FileBytes(device_->FactoryCalibrationPath());
  ASSERT_FALSE(factory.empty());
  ASSERT_FALSE(Exists(device_->AutocalResultPath()));
  trustzone::FailNextCall(trustzone::Call::kSendCmd, -1, "autocal");
  ScopedLogCapture log;
  EnrollOwner();
  EXPECT_TRUE(log.Contains("Autocal was unsuccessful."));
  EXPECT_FALSE(Exists(device_->AutocalResultPath()));
  EXPECT_EQ(FileBytes(device_->FactoryCalibrationPath()), factory);
  EXPECT_TRUE(Unlocks(kOwner, 430));
}

// The auto-calibration application does not load when the service starts: the service works
// on the factory calibration without it.
TEST_F(PeerFaultsTest, AServiceWhoseAutocalAppDoesNotLoadStillEnrollsAndUnlocks) {
  const std::string factory = FileBytes(device_->FactoryCalibrationPath());
  trustzone::FailNextCall(trustzone::Call::kStartApp, -1, "autocal");
  RestartService();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(trustzone::IsLoaded("autocal"));
  EnrollOwner();
  EXPECT_TRUE(Unlocks(kOwner, 440));
  EXPECT_FALSE(Exists(device_->AutocalResultPath()));
  EXPECT_EQ(FileBytes(device_->FactoryCalibrationPath()), factory);
}

// The thermal service dies while it reports critical heat: the stale reading goes with it and
// the service enrolls and unlocks meanwhile; once the thermal service is back its heat is read
// again and refuses the next enrollment.
TEST_F(PeerFaultsTest, ThermalServiceDeathDropsItsReadingsUntilItIsBack) {
  ThermalTemperature skin;
  skin.type = TemperatureType::SKIN;
  skin.name = "skin";
  skin.value = 48.0f;
  skin.throttlingStatus = ThrottlingSeverity::CRITICAL;
  FakeThermal& thermal = service_->thermal();
  thermal.SetTemperature(skin);
  thermal.NotifyThrottling(skin);
  thermal.WaitForNotifications();
  ASSERT_TRUE(thermal.Kill());
  hidl::FlushDeathNotifications();
  EnrollOwner();
  EXPECT_TRUE(Unlocks(kOwner, 450));

  callback_->Clear();
  ASSERT_EQ(face_->remove(1).withDefault(Status::INTERNAL_ERROR), Status::OK);
  ASSERT_EQ(WaitEnd().kind, Kind::kRemoved);
  ASSERT_TRUE(thermal.Start());  // still critical
  const Event refused = Enroll(kOwner, CredentialToken());
  EXPECT_EQ(refused.kind, Kind::kError);
  EXPECT_EQ(refused.error, FaceError::VENDOR);
  EXPECT_EQ(refused.vendor_code, 3);
  EXPECT_THAT(EnrolledFaces(), IsEmpty());
}

// The statistics service dies: the atoms sent to it are lost, nothing else.
TEST_F(PeerFaultsTest, StatisticsServiceDeathLosesOnlyTheAtoms) {
  EnrollOwner();
  ASSERT_TRUE(service_->stats().WaitForAtom(0));
  hidl::KillService(FakeStats::descriptor, "default");
  hidl::FlushDeathNotifications();
  const size_t atoms = service_->stats().AtomCount();
  EXPECT_TRUE(Unlocks(kOwner, 460));
  EXPECT_EQ(service_->stats().AtomCount(), atoms);
  ExpectEnrollmentKept();
}

// The reader of a dump closes its end while the service writes: the write fails, the service
// lives on, keeps the entries and writes the next dump whole.
TEST_F(PeerFaultsTest, ADumpReaderThatGoesAwayCostsOnlyThatDump) {
  EnrollOwner();
  ASSERT_TRUE(Unlocks(kOwner, 470));
  const std::string whole = TextDumpWithUnlocks(1);
  ASSERT_GT(whole.size(), 8192u);

  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  android::base::unique_fd read_end(ends[0]);
  android::base::unique_fd write_end(ends[1]);
  ASSERT_GE(fcntl(write_end.get(), F_SETPIPE_SZ, 4096), 4096);
  ScopedLogCapture log;
  std::future<bool> dump =
      std::async(std::launch::async, [this, &write_end] { return Dump(write_end.get()); });
  // Once the dump has begun, the reader takes a little and goes away.
  char some[512];
  ASSERT_GT(read(read_end.get(), some, sizeof(some)), 0);
  read_end.reset();
  ASSERT_EQ(dump.wait_for(kLongWait), std::future_status::ready);
  EXPECT_TRUE(dump.get());
  write_end.reset();
  EXPECT_TRUE(log.Contains("Debug: failed to dump state to ASCII fd"));

  EXPECT_EQ(TextDump(), whole);

  // A consented dump takes the unlock entries out of the store: those its gone reader did not
  // get are kept for the next dump, which takes them.
  TemporaryDirectory directory("faults_dump");
  android::base::unique_fd text(
      open(directory.File("text").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  android::base::unique_fd binary(
      open(directory.File("binary").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(text.get(), 0);
  ASSERT_GE(binary.get(), 0);
  ASSERT_TRUE(Debug({text.get()}, {"--enable"}));
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);  // the reader of the text is gone before the dump starts
  write_end.reset(ends[1]);
  log.Clear();
  ASSERT_TRUE(Debug({write_end.get(), binary.get()}));
  write_end.reset();
  EXPECT_TRUE(log.Contains("unlock entries kept for the next dump"));
  // The unlock entries of the last dump, and an empty text file for the next.
  auto unlock_entries = [&] {
    const size_t count = UnlockEntries(FileBytes(directory.File("text")));
    EXPECT_EQ(ftruncate(text.get(), 0), 0);
    EXPECT_EQ(lseek(text.get(), 0, SEEK_SET), 0);
    return count;
  };
  ASSERT_TRUE(Debug({text.get(), binary.get()}));
  EXPECT_GT(unlock_entries(), 0u);
  ASSERT_TRUE(Debug({text.get(), binary.get()}));
  EXPECT_EQ(unlock_entries(), 0u);  // taken by the dump before

  EXPECT_TRUE(Unlocks(kOwner, 471));
  ExpectEnrollmentKept();
}

}  // namespace
}  // namespace device
}  // namespace host
