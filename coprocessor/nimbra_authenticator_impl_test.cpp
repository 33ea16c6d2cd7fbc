// Bring-up, release, exclusive access and manager death recovery of the co-processor client.

#include <android-base/file.h>
#include <binder/Status.h>
#include <gtest/gtest.h>
#include <host/binder.h>
#include <host/log_capture.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <regex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/nimbra_authenticator_impl_test_support.h"

namespace nimbra {
namespace testing {
namespace {

using android::binder::Status;
using Method = sim::PelorinManager::Method;

// The stage numbers of the "initialization stage: " and "release stage: " lines, in order.
std::vector<int> StageLines(const host::ScopedLogCapture& log, const std::string& prefix) {
  std::vector<int> stages;
  for (const host::LogRecord& record : log.Records()) {
    // Only records tagged npl whose text begins with the prefix count. std::stoi reads the digits
    // after it, so "release stage: 4" adds 4, and it throws if no number follows. An empty result
    // means that no such walk was logged, and tests below rely on that.
    if (record.tag == "npl" && record.text.rfind(prefix, 0) == 0) {
      stages.push_back(std::stoi(record.text.substr(prefix.size())));
    }
  }
  return stages;
}

// Takes one client through a bring-up, a release, a second release and a second bring-up. Log,
// manager and simulated driver are checked side by side, so a stage that logs its number without
// doing its work fails here as well.
TEST_F(AuthenticatorTest, BringUpAndReleaseWalkEveryStage) {
  client_ = MakeClient();
  host::ScopedLogCapture log;
  // The first feature is sent inverted and the second as it is: false sets
  // kInitGazeDetectionDisabled and true sets kInitSecureCamera, so {false, true} must arrive at
  // the driver as both bits together.
  ASSERT_TRUE(client_->Initialize({false, true}).get());
  EXPECT_EQ(StageLines(log, "initialization stage: "), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(log.Contains("Initializing with embedding version: 2"));
  EXPECT_TRUE(log.Contains("gaze detection disabled"));
  EXPECT_TRUE(log.Contains("the secure camera is being used"));

  // The latest firmware runs, the manager granted access and the driver got the feature flags.
  ASSERT_TRUE(sim_->RunningFirmware().has_value());
  EXPECT_EQ(sim_->RunningFirmware()->name, "pelorin_fw_e2");
  EXPECT_NE(manager_.Owner(), nullptr);
  EXPECT_TRUE(sim_->IsDriverInitialized());
  const auto received = sim_->Received();
  // Fatal on purpose, because calling back() on an empty vector is undefined.
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().request, host::kPelorinIocInit);
  EXPECT_EQ(received.back().init_flags, host::kInitGazeDetectionDisabled | host::kInitSecureCamera);
  EXPECT_EQ(host::OpenDescriptorCountOn(tree_->DriverPath()), 1u);

  log.Clear();
  // Dropping the bring-up's requests lets the size check below prove that a release sends the
  // driver exactly one request, the cleanup.
  sim_->ClearReceived();
  ASSERT_TRUE(client_->Release().get());
  // A full release counts down to 0, one line more than the undo of a failed bring-up, which ends
  // at 1.
  EXPECT_EQ(StageLines(log, "release stage: "), (std::vector<int>{5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(manager_.Owner(), nullptr);
  EXPECT_FALSE(sim_->RunningFirmware().has_value());
  EXPECT_EQ(host::OpenDescriptorCountOn(tree_->DriverPath()), 0u);
  ASSERT_EQ(sim_->Received().size(), 1u);
  EXPECT_EQ(sim_->Received()[0].request, host::kPelorinIocCleanup);
  EXPECT_EQ(sim_->Received()[0].error_number, 0);

  // Released twice, and a second bring-up reuses the manager connection.
  log.Clear();
  // Releasing with nothing acquired is a success, so a caller may release without tracking whether
  // the client is up.
  EXPECT_TRUE(client_->Release().get());
  EXPECT_TRUE(log.Contains("Skipping release, nimbra is not acquired"));
  ASSERT_TRUE(client_->Initialize(PelorinFeatures()).get());
  EXPECT_TRUE(log.Contains("Already initialized service"));
  // The count is now two, one acquire for each bring-up: the connection to the service was kept,
  // but the grant went back with the release and had to be asked for again.
  EXPECT_EQ(CallsInRun(Method::kAcquire, 1), 2u);
}

// A client that was never brought up has no grant to return and no driver to clean up, so Release
// must succeed without reaching either of them.
TEST_F(AuthenticatorTest, ReleaseWithNothingUpSendsNothing) {
  client_ = MakeClient();
  EXPECT_TRUE(client_->Release().get());
  EXPECT_TRUE(manager_.Calls().empty());
  EXPECT_TRUE(sim_->Received().empty());
}

// A ready client answers a further Initialize with success and repeats no stage. What still
// changes is the debug numbering: the session goes from 1 to 2 and its first attempt is number 1.
TEST_F(AuthenticatorTest, SecondInitializeSkipsTheWalkButStartsANewDebugSession) {
  BringUp();
  host::ScopedLogCapture log;
  ASSERT_TRUE(client_->Initialize(PelorinFeatures()).get());
  EXPECT_TRUE(log.Contains("Skipping init, nimbra is ready"));
  EXPECT_TRUE(StageLines(log, "initialization stage: ").empty());
  // Still the one acquire made by BringUp, so the skipped call asked for no second grant.
  EXPECT_EQ(CallsInRun(Method::kAcquire, 1), 1u);

  const PelorinResult result =
      AuthenticateFrame(host::testing::MakeFrame(host::testing::Face(7)), 1);
  ASSERT_TRUE(result.debug_handle.has_value());
  EXPECT_EQ(result.debug_handle->session_number, 2u);
  EXPECT_EQ(result.debug_handle->attempt_number, 1u);
}

// The requested version is checked against the firmware configuration before the manager is
// contacted, which the empty call list proves. The refusal leaves the latest known version at 2.
TEST_F(AuthenticatorTest, RefusesEmbeddingVersionsWithoutFirmware) {
  client_ = MakeClient();
  host::ScopedLogCapture log;
  EXPECT_FALSE(client_->Initialize(PelorinFeatures(), 7).get());
  EXPECT_TRUE(log.Contains("Invalid embedding version requested: 7"));
  EXPECT_TRUE(manager_.Calls().empty());
  EXPECT_EQ(client_->GetLatestEmbeddingVersion(), 2);
}

TEST_F(AuthenticatorTest, MissingFirmwareConfigurationFailsBeforeAnyStage) {
  // Removed before the client exists, so the client cannot have read the configuration earlier.
  ASSERT_EQ(unlink(tree_->ConfigPath().c_str()), 0);
  client_ = MakeClient();
  host::ScopedLogCapture log;
  // -1 is the answer when no version is known. This query logs a line of its own, which differs
  // from the one Initialize logs below only in the namespace it names.
  EXPECT_EQ(client_->GetLatestEmbeddingVersion(), -1);
  EXPECT_TRUE(log.Contains("Failed to initialize nimbra::FirmwareLoader"));
  // Version 2 is passed explicitly, so the failure is the loader's and not the result of asking
  // for a latest version that is unknown.
  EXPECT_FALSE(client_->Initialize(PelorinFeatures(), 2).get());
  EXPECT_TRUE(log.Contains("Failed to initialize nimbra::pelorin::FirmwareLoader"));
  EXPECT_TRUE(StageLines(log, "initialization stage: ").empty());
  EXPECT_TRUE(manager_.Calls().empty());
}

// Declared ahead to break a cycle: the callbacks in StageFailure take a pointer to the fixture,
// while the fixture derives from WithParamInterface<StageFailure> and needs the complete struct.
class StageFailureTest;

// One row per stage that can fail: how to break it, how to mend it, and what must have reached
// the manager by then.
struct StageFailure {
  const char* name;
  // The last stage that logs its line. Both expected walks are computed from it: 2 gives 0, 1, 2
  // on the way up and 2, 1 on the way down.
  int failing_stage;
  // Runs after the client is made and before Initialize is called.
  std::function<void(StageFailureTest*)> trigger;
  // Empty in rows whose scripted answer is used up by the one failing bring-up, so that nothing is
  // left to mend.
  std::function<void(StageFailureTest*)> repair;
  // Counted in the manager's first run, before a repair can start a second one.
  size_t acquires;
  // Equal to acquires in each row: an acquire that was sent is followed by a release even when it
  // was refused.
  size_t releases;
  const char* failure_line;
};
// Test listings show the case by its name (not its bytes, which change from run to run).
void PrintTo(const StageFailure& c, std::ostream* os) { *os << c.name; }

// Gives the table's callbacks, which are plain lambdas and not members, public access to the
// manager, the device tree and the simulation.
class StageFailureTest : public AuthenticatorTest,
                         public ::testing::WithParamInterface<StageFailure> {
 public:
  sim::PelorinManager& manager() { return manager_; }
  host::CoprocessorDeviceTree& tree() { return *tree_; }
  host::SimulatedCoprocessor& sim() { return *sim_; }
};

// The rows follow the order of the stages. Stage 1 has two, since it can fail before an acquire is
// sent (library missing, counts 0 and 0) or after it (refused, counts 1 and 1).
const StageFailure kStageFailures[] = {
    {"ServiceMissing", 0,
     [](StageFailureTest* t) {
       // With the manager dead the lookup can end only by running out of time, so the wait is cut
       // to 50 ms to keep the test short.
       t->manager().Kill();
       host::binder::SetServiceWaitTimeout(std::chrono::milliseconds(50));
     },
     [](StageFailureTest* t) {
       // The wait is a setting of the binder simulation and not of this client, so it must be put
       // back or later lookups would inherit the 50 ms.
       host::binder::SetServiceWaitTimeout(host::binder::kDefaultServiceWaitTimeout);
       ASSERT_TRUE(t->manager().Start());
     },
     0, 0, "Failed to get nimbra_pelorin service"},
    {"ManagerLibraryMissing", 1,
     [](StageFailureTest*) { host::nimbra_vopel::SetFunctionsUnavailable(true); },
     [](StageFailureTest*) { host::nimbra_vopel::SetFunctionsUnavailable(false); }, 0, 0,
     "Failed to connect to NimbraManager!"},
    {"AcquireRefused", 1,
     [](StageFailureTest* t) {
       t->manager().ScriptAcquireResult(sim::PelorinManager::kResultAlreadyInProgress);
     },
     [](StageFailureTest*) {}, 1, 1, "Failed to acquire Nimbra: 2 Operation already in progress"},
    {"PrimaryFirmwareNodeMissing", 2,
     [](StageFailureTest* t) { ASSERT_EQ(unlink(t->tree().PrimaryNodePath().c_str()), 0); },
     [](StageFailureTest* t) {
       // An empty file at the node's path is enough for the next bring-up to open it.
       ASSERT_TRUE(android::base::WriteStringToFile("", t->tree().PrimaryNodePath()));
     },
     1, 1, "failed to open"},
    {"DriverNodeMissing", 3,
     [](StageFailureTest* t) { ASSERT_EQ(unlink(t->tree().DriverPath().c_str()), 0); },
     [](StageFailureTest* t) {
       ASSERT_TRUE(android::base::WriteStringToFile("", t->tree().DriverPath()));
     },
     1, 1, "failed to open"},
    {"DriverInitRefused", 4,
     [](StageFailureTest* t) {
       // Answers one driver init request with EIO, whose system text "Input/output error" ends the
       // expected log line.
       host::CoprocessorFault fault;
       fault.request = host::kPelorinIocInit;
       fault.error_number = EIO;
       t->sim().ScriptFault(fault);
     },
     [](StageFailureTest*) {}, 1, 1, "Failed to init driver: Input/output error"},
};

// Each row breaks one stage, checks what the failed bring-up undid, mends the stage and brings the
// same client up. The undo includes the failing stage itself, because it may have got part of the
// way, as a refused acquire does.
TEST_P(StageFailureTest, UndoesExactlyTheStagesBeforeInReverse) {
  const StageFailure& c = GetParam();
  client_ = MakeClient();
  c.trigger(this);
  host::ScopedLogCapture log;
  EXPECT_FALSE(client_->Initialize(PelorinFeatures()).get());

  // For failing_stage 3, walked becomes 0, 1, 2, 3 and undone becomes 3, 2, 1. Stage 0 is not in
  // undone, so a failure there expects no release line at all.
  std::vector<int> walked, undone;
  for (int i = 0; i <= c.failing_stage; ++i) walked.push_back(i);
  for (int i = c.failing_stage; i >= 1; --i) undone.push_back(i);
  EXPECT_EQ(StageLines(log, "initialization stage: "), walked);
  EXPECT_EQ(StageLines(log, "release stage: "), undone);
  EXPECT_TRUE(log.Contains(c.failure_line)) << c.failure_line;
  EXPECT_TRUE(log.Contains("Initialization failed, releasing resources ..."));

  // Nothing stays held: no grant, no firmware, no driver descriptor, no ready client.
  EXPECT_EQ(CallsInRun(Method::kAcquire, 1), c.acquires);
  EXPECT_EQ(CallsInRun(Method::kRelease, 1), c.releases);
  EXPECT_EQ(manager_.Owner(), nullptr);
  EXPECT_FALSE(sim_->RunningFirmware().has_value());
  EXPECT_EQ(host::OpenDescriptorCountOn(tree_->DriverPath()), 0u);
  // A workload is the outside view of readiness: it must be refused here and pass again after the
  // repair.
  EXPECT_EQ(client_->GenerateChallenge().status, kStatusNotConfigured);

  // Once mended, the next bring-up walks through.
  c.repair(this);
  // Uses the same client object, so it also proves that the failed attempt left no state behind
  // that blocks a new one.
  ASSERT_TRUE(client_->Initialize(PelorinFeatures()).get());
  EXPECT_EQ(client_->GenerateChallenge().status, kStatusOk);
}

INSTANTIATE_TEST_SUITE_P(Stages, StageFailureTest, ::testing::ValuesIn(kStageFailures),
                         [](const ::testing::TestParamInfo<StageFailure>& info) {
                           // Becomes the suffix of the test's name in place of an index.
                           // GoogleTest needs these names to be unique and free of blanks and
                           // punctuation.
                           return std::string(info.param.name);
                         });

// The manager's own refusals of an acquire.
struct AcquireFailure {
  const char* name;
  std::function<void(sim::PelorinManager*)> script;
  // How long the client waits for the manager's answer. Ten seconds are never used up when an
  // answer comes; the NoAnswer row has to sit out its wait and therefore uses 200 ms.
  std::chrono::milliseconds timeout;
  // Compared with the whole text of the record, not searched for within it.
  const char* line;
  bool unknown_code;  // the handler logs the answer as unknown
};
// Test listings show the case by its name (not its bytes, which change from run to run).
void PrintTo(const AcquireFailure& c, std::ostream* os) { *os << c.name; }

class AcquireFailureTest : public AuthenticatorTest,
                           public ::testing::WithParamInterface<AcquireFailure> {};

// The number in each line is the client's own status and not the manager's code: -1 becomes 2, -2
// becomes 3, -3 becomes 6, the unknown 5 becomes 0, and silence becomes 4.
const AcquireFailure kAcquireFailures[] = {
    {"OperationInProgress", [](sim::PelorinManager* m) { m->ScriptAcquireResult(-1); }, 10s,
     "Failed to acquire Nimbra: 2 Operation already in progress", false},
    {"El2PreparationFailed", [](sim::PelorinManager* m) { m->ScriptAcquireResult(-2); }, 10s,
     "Failed to acquire Nimbra: 3 EL2 preparation failed", false},
    {"TpuAllocationFailed", [](sim::PelorinManager* m) { m->ScriptAcquireResult(-3); }, 10s,
     "Failed to acquire Nimbra: 6 TPU allocation failed", false},
    {"UnknownCode", [](sim::PelorinManager* m) { m->ScriptAcquireResult(5); }, 10s,
     "Failed to acquire Nimbra: 0 Unknown result status", true},
    {"NoAnswer", [](sim::PelorinManager* m) { m->ScriptAcquireNoAnswer(); }, 200ms,
     "Failed to acquire Nimbra: 4 Timeout", false},
};

// Covers acquires that reached the manager but brought no grant. Each row expects one release,
// even NoAnswer, where the client cannot tell whether the manager has granted access.
TEST_P(AcquireFailureTest, GivesAccessBackAndNeverLoadsFirmware) {
  const AcquireFailure& c = GetParam();
  c.script(&manager_);
  client_ = MakeClient(c.timeout);
  host::ScopedLogCapture log;
  EXPECT_FALSE(client_->Initialize(PelorinFeatures()).get());
  host::LogRecord record;
  // Fatal, because the two checks below read the record that Find fills in.
  ASSERT_TRUE(log.Find("Failed to acquire Nimbra: ", &record));
  EXPECT_EQ(record.text, c.line);
  EXPECT_EQ(record.severity, android::base::ERROR);
  EXPECT_EQ(CallsInRun(Method::kRelease, 1), 1u);
  // The walk stops at 1, before stage 2 opens the primary firmware node.
  EXPECT_EQ(StageLines(log, "initialization stage: "), (std::vector<int>{0, 1}));
  EXPECT_EQ(log.Contains("Unknown result code: 5"), c.unknown_code);
  // The selection file was never written.
  std::string selected;
  // The read itself is asserted, since a failed read would leave the string empty too and pass the
  // comparison for the wrong reason.
  ASSERT_TRUE(android::base::ReadFileToString(tree_->PrimarySelectionPath(), &selected));
  EXPECT_EQ(selected, "");
}

INSTANTIATE_TEST_SUITE_P(Answers, AcquireFailureTest, ::testing::ValuesIn(kAcquireFailures),
                         [](const ::testing::TestParamInfo<AcquireFailure>& info) {
                           return std::string(info.param.name);
                         });

// Here the binder call itself fails, unlike a refusal that comes back as a result code. The
// difference shows in the releases: none here, one for a refusal.
TEST_F(AuthenticatorTest, FailedAcquireCallIsLoggedWithTheBinderStatus) {
  manager_.ScriptAcquireFailure(Status::fromExceptionCode(Status::EX_SECURITY, "not allowed"));
  client_ = MakeClient();
  host::ScopedLogCapture log;
  EXPECT_FALSE(client_->Initialize(PelorinFeatures()).get());
  // -1 is the value of EX_SECURITY, followed by the message of the status.
  EXPECT_TRUE(log.Contains("Failed to acquire Nimbra: -1 not allowed"));
  // No grant was requested, so none is given back.
  EXPECT_EQ(CallsInRun(Method::kRelease, 1), 0u);
  // The scripted failure served one call, so the same client now gets its grant.
  ASSERT_TRUE(client_->Initialize(PelorinFeatures()).get());
}

// Restart ends the manager's first run and opens the second. The client learns of it through the
// death notice and must reconnect and acquire again with no call from its user.
TEST_F(AuthenticatorTest, ManagerDeathWhileReadyReacquires) {
  BringUp();
  // The strong reference keeps the first handler alive, so a new one cannot be allocated at the
  // same address and the comparison of owners below stays meaningful.
  const android::sp<android::IBinder> first_owner = manager_.Owner();
  host::ScopedLogCapture log;
  ASSERT_TRUE(manager_.Restart());
  // Waits until the death notice has been handled; without it the checks could run ahead of the
  // recovery.
  host::binder::FlushDeathNotifications();

  EXPECT_TRUE(log.Contains("Nimbra Manager binder died, re-connecting..."));
  EXPECT_TRUE(log.Contains("Re-acquiring nimbra."));
  EXPECT_FALSE(log.Contains("Post death recovery failed"));
  EXPECT_EQ(CallsInRun(Method::kAcquire, 2), 1u);
  // Checked before the comparison, because a null owner would differ from the first one as well.
  ASSERT_NE(manager_.Owner(), nullptr);
  EXPECT_NE(manager_.Owner(), first_owner);  // a new handler asked

  // Still ready: the workload runs, and the release goes to the new manager.
  EXPECT_EQ(client_->GenerateChallenge().status, kStatusOk);
  ASSERT_TRUE(client_->Release().get());
  EXPECT_EQ(CallsInRun(Method::kRelease, 2), 1u);
  EXPECT_EQ(manager_.Owner(), nullptr);
}

// A release whose binder call fails still ends the client's use of the co-processor: Release
// returns true, and a later death of the manager must not bring the grant back unasked.
TEST_F(AuthenticatorTest, ManagerDeathAfterAFailedReleaseDoesNotReacquire) {
  BringUp();
  manager_.ScriptReleaseFailure(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "busy"));
  host::ScopedLogCapture log;
  ASSERT_TRUE(client_->Release().get());
  // -5 is the value of EX_ILLEGAL_STATE, followed by the message of the status.
  EXPECT_TRUE(log.Contains("Failed to release Nimbra: -5 busy"));

  ASSERT_TRUE(manager_.Restart());
  host::binder::FlushDeathNotifications();
  EXPECT_FALSE(log.Contains("Re-acquiring nimbra."));
  EXPECT_EQ(CallsInRun(Method::kAcquire, 2), 0u);
  EXPECT_EQ(manager_.Owner(), nullptr);

  // The next bring-up is not refused for a grant it never got back.
  ASSERT_TRUE(client_->Initialize(PelorinFeatures()).get());
  // The release was never confirmed, so the client could still believe that it holds a grant. That
  // belief must end with the manager's death, or this bring-up would stop at the quoted message.
  EXPECT_FALSE(log.Contains("called when must_release_==true"));
  EXPECT_EQ(CallsInRun(Method::kAcquire, 2), 1u);
  EXPECT_EQ(client_->GenerateChallenge().status, kStatusOk);
}

TEST_F(AuthenticatorTest, FailedRecoveryLeavesTheClientStoppedAndRecoverable) {
  BringUp();
  // The restarted manager refuses the re-acquire.
  manager_.ScriptAcquireResult(sim::PelorinManager::kResultAlreadyInProgress);
  host::ScopedLogCapture log;
  // The answer scripted above outlasts the restart and meets the first acquire of the new run, the
  // one made by the recovery.
  ASSERT_TRUE(manager_.Restart());
  host::binder::FlushDeathNotifications();
  EXPECT_TRUE(log.Contains("Re-acquiring nimbra."));
  EXPECT_TRUE(log.Contains("Post death recovery failed"));

  // Not ready any more: nothing is sent to the driver, and firmware and driver were let go.
  sim_->ClearReceived();
  EXPECT_EQ(client_->GenerateChallenge().status, kStatusNotConfigured);
  // The list was emptied just before the workload, so this proves that a client whose recovery
  // failed refuses the call itself and does not leave that to the driver.
  EXPECT_TRUE(sim_->Received().empty());
  EXPECT_FALSE(sim_->RunningFirmware().has_value());
  EXPECT_EQ(host::OpenDescriptorCountOn(tree_->DriverPath()), 0u);

  // A failed recovery is not final: an ordinary bring-up on the same client gets everything back.
  ASSERT_TRUE(client_->Initialize(PelorinFeatures()).get());
  EXPECT_EQ(client_->GenerateChallenge().status, kStatusOk);
}

// The client is released but still connected when the manager dies, so it tries to reconnect,
// finds nothing and logs the failure. The next bring-up has to look the service up anew.
TEST_F(AuthenticatorTest, ManagerGoneForGoodIsReconnectedByTheNextBringUp) {
  BringUp();
  ASSERT_TRUE(client_->Release().get());
  // Set before the kill, because the recovery waits for the service and the flush waits for the
  // recovery.
  host::binder::SetServiceWaitTimeout(std::chrono::milliseconds(50));
  host::ScopedLogCapture log;
  manager_.Kill();
  host::binder::FlushDeathNotifications();
  EXPECT_TRUE(log.Contains("Post death recovery failed"));

  host::binder::SetServiceWaitTimeout(host::binder::kDefaultServiceWaitTimeout);
  ASSERT_TRUE(manager_.Start());
  ASSERT_TRUE(client_->Initialize(PelorinFeatures()).get());
  // This start opened run 2, and its single acquire belongs to the bring-up.
  EXPECT_EQ(CallsInRun(Method::kAcquire, 2), 1u);
}

// Access is exclusive across client objects, even within one process. The second client is refused
// while the first holds the grant, and the roles swap after a release.
TEST_F(AuthenticatorTest, TwoClientsContendForExclusiveAccess) {
  BringUp();
  std::unique_ptr<NimbraAuthenticatorImpl> second = MakeClient();
  host::ScopedLogCapture log;
  EXPECT_FALSE(second->Initialize(PelorinFeatures()).get());
  EXPECT_TRUE(log.Contains("Failed to acquire Nimbra: 2 Operation already in progress"));
  EXPECT_EQ(second->GenerateChallenge().status, kStatusNotConfigured);
  // The holder is untouched.
  EXPECT_EQ(client_->GenerateChallenge().status, kStatusOk);
  // The refused client undoes its stage 1 as well; that must not stop the firmware the holder is
  // running.
  EXPECT_EQ(sim_->RunningFirmware()->name, "pelorin_fw_e2");

  ASSERT_TRUE(client_->Release().get());
  ASSERT_TRUE(second->Initialize(PelorinFeatures()).get());
  EXPECT_EQ(second->GenerateChallenge().status, kStatusOk);
  EXPECT_EQ(client_->Initialize(PelorinFeatures()).get(), false);
  // Destroying the holder must hand the grant back just as Release does.
  second.reset();
  EXPECT_EQ(manager_.Owner(), nullptr);
}

// No Release is called here: the destructor alone has to return the grant, stop the firmware and
// close the driver.
TEST_F(AuthenticatorTest, DestructionReleasesEverything) {
  BringUp();
  client_.reset();
  EXPECT_EQ(manager_.Owner(), nullptr);
  EXPECT_FALSE(sim_->RunningFirmware().has_value());
  EXPECT_EQ(host::OpenDescriptorCountOn(tree_->DriverPath()), 0u);
}

TEST_F(AuthenticatorTest, DeathNoticeRacingTheDestructorIsHarmless) {
  // A short wait keeps recovery attempts that find no manager brief.
  host::binder::SetServiceWaitTimeout(std::chrono::milliseconds(20));
  // Either side may win the race, so one round proves little and thirty give both orders a chance.
  // There is no result to compare: the test passes if no round crashes, hangs or keeps the manager
  // from starting.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    BringUp();
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    // The thread waits on the future so that its kill and the reset below start as close together
    // as possible.
    std::thread killer([&] {
      start.wait();
      manager_.Kill();
    });
    go.set_value();
    client_.reset();
    // The order matters: join makes sure the kill has happened, the flush lets the last notices
    // run out after the client is gone, and only then does a new manager start for the next round.
    killer.join();
    host::binder::FlushDeathNotifications();
    ASSERT_TRUE(manager_.Start());
  }
}

// Both calls are issued before either result is awaited, so the second set of features exists
// while the first bring-up may still be running.
TEST_F(AuthenticatorTest, InitializeCapturesItsFeatures) {
  client_ = MakeClient();
  // The second call's features must not leak into the first bring-up's driver initialisation.
  std::future<bool> first = client_->Initialize({false, false});
  std::future<bool> second = client_->Initialize({true, true});
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  // Starts with all bits set, which cannot equal the expected flag, so a missing init request
  // fails too. The loop keeps the last init seen; one sent with {true, true} would not carry the
  // expected bit.
  uint64_t flags = ~0ull;
  for (const auto& request : sim_->Received()) {
    if (request.request == host::kPelorinIocInit) flags = request.init_flags;
  }
  EXPECT_EQ(flags, host::kInitGazeDetectionDisabled);
}

TEST_F(AuthenticatorTest, CreateAuthenticatorUsesTheDeviceDefaults) {
  // On the host the device's paths do not exist: the bring-up fails cleanly at the loader.
  host::ScopedLogCapture log;
  std::unique_ptr<NimbraAuthenticator> authenticator = CreateAuthenticator();
  ASSERT_NE(authenticator, nullptr);
  EXPECT_TRUE(log.Contains("CreateAuthenticator"));
  EXPECT_EQ(authenticator->GetLatestEmbeddingVersion(), -1);
  // A missing loader must end in a plain false and a not-configured workload, so the object is
  // usable, if idle, without its firmware.
  EXPECT_FALSE(authenticator->Initialize(PelorinFeatures(), 1).get());
  EXPECT_EQ(authenticator->GenerateChallenge().status, kStatusNotConfigured);
}

}  // namespace
}  // namespace testing
}  // namespace nimbra
