// The device's tools under faults, run as the device runner runs them: the evaluation tool when
// the co-processor manager dies, the co-processor answers garbage or nothing, the output
// directory fills up or turns read-only, and corrupt sets lie among good ones; the provisioning
// tool when a security chip call, the StrongBox keymaster or the modem fails, and with a corrupt
// certificate file; the sensor test tool when the sensor core dies or sends garbage. Each case
// checks the error and the exit code, that the next run works, and that nothing was lost.

#include <android-base/file.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <host/binder.h>
#include <host/hidl.h>
#include <host/orbeckd.h>
#include <host/qmi.h>
#include <host/temp_dir.h>
#include <kelm/sorvel_client.h>
#include <qmi/qmi_client.h>
#include <sorvel/app/avb/avb.h>
#include <sorvel/app/keymaster/keymaster.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pelorin_debug.pb.h"
#include "device/forwarding_authenticator.h"
#include "device/image_sets.h"
#include "device/provision_device.h"
#include "tests/support/provision_test_support.h"
#include "device/run_with_argv.h"
#include "device/sensor_core_client.h"
#include "device/simulated_device.h"
#include "sim/coprocessor/debug_dump.h"
#include "sim/coprocessor/start_record.h"
#include "sim/orbeck/orbeck_keys.h"
#include "tests/support/storage_faults.h"
#include "tests/support/tirsel_test_run.h"
#include "sim/sensor_core/simulated_sensor_core.h"
#include "tools/eval/eval_files.h"
#include "tools/eval/eval_run.h"
#include "tools/sensortest/tirsel_test.h"

namespace host {
namespace device {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace eval = ::nimbra::pelorin::test;
namespace avb = ::sorvel::app::avb;
namespace km = ::sorvel::app::keymaster;

constexpr std::chrono::seconds kWait{30};

// ---------------------------------------------------------------------------------------------
// The evaluation tool.

// The disk fills up: writes beyond `bytes` per file fail with EFBIG, as writes to a full disk
// fail with ENOSPC (the file size limit of the process; its signal ignored). Until Clear or
// the end of the scope.
class FullDisk {
 public:
  explicit FullDisk(rlim_t bytes) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
    saved_handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FullDisk() { Clear(); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  void Clear() {
    if (cleared_) return;
    cleared_ = true;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved_), 0);
    signal(SIGXFSZ, saved_handler_);
  }

 private:
  struct rlimit saved_ = {};
  void (*saved_handler_)(int) = SIG_DFL;
  bool cleared_ = false;
};

// The device's co-processor client, with the test's hooks on the calls that mark the sets: before
// the n-th enrollment step or authentication, and after the n-th debug entry was fetched (the
// tool writes the set's files next; those of the set before are complete by then).
class HookedAuthenticator : public ForwardingAuthenticator {
 public:
  using Hook = std::function<void(int)>;
  HookedAuthenticator(std::unique_ptr<nimbra::NimbraAuthenticator> inner, Hook before_operation,
                      Hook after_debug_info)
      : ForwardingAuthenticator(std::move(inner)),
        before_operation_(std::move(before_operation)),
        after_debug_info_(std::move(after_debug_info)) {}

  nimbra::PelorinResult Enroll(int dot_left, int dot_right, int flood_left, int flood_right,
                               nimbra::PelorinPose* pose, int calibration,
                               const Hat& hat) override {
    BeforeOperation();
    return ForwardingAuthenticator::Enroll(dot_left, dot_right, flood_left, flood_right, pose,
                                           calibration, hat);
  }
  nimbra::PelorinResult Authenticate(int dot_left, int dot_right, int flood_left, int flood_right,
                                     int8_t profile_id, int calibration, int auxiliary,
                                     int frame_selection_time_ms, uint64_t challenge,
                                     const VerificationToken& token) override {
    BeforeOperation();
    return ForwardingAuthenticator::Authenticate(dot_left, dot_right, flood_left, flood_right,
                                                 profile_id, calibration, auxiliary,
                                                 frame_selection_time_ms, challenge, token);
  }
  int GetDebugInfo(nimbra::DebugHandle handle,
                   ::android::biometrics::face::PelorinDebugEntry* entry, bool erase) override {
    const int result = ForwardingAuthenticator::GetDebugInfo(handle, entry, erase);
    if (after_debug_info_) after_debug_info_(debug_infos_);
    ++debug_infos_;
    return result;
  }

 private:
  void BeforeOperation() {
    if (before_operation_) before_operation_(operations_);
    ++operations_;
  }

  const Hook before_operation_;
  const Hook after_debug_info_;
  int operations_ = 0;
  int debug_infos_ = 0;
};

struct ToolResult {
  int code = -1;
  std::string out;
  std::string err;
};

// What the tool printed on the line of each set, by set number.
std::map<int, std::string> SetLines(const std::string& out) {
  std::map<int, std::string> lines;
  std::istringstream stream(out);
  std::string line;
  while (std::getline(stream, line)) {
    if (line.size() >= 6 && line[4] == ':' && line[5] == ' ' &&
        std::all_of(line.begin(), line.begin() + 4, ::isdigit)) {
      lines[std::stoi(line.substr(0, 4))] = line.substr(6);
    }
  }
  return lines;
}

class EvalFaultsTest : public ::testing::Test {
 protected:
  static constexpr int kEnrollmentSets = 3;
  static constexpr int kAuthenticationSets = 3;
  static constexpr int kSets = kEnrollmentSets + kAuthenticationSets;

  void SetUp() override {
    std::string error;
    device_ = SimulatedDevice::Boot(DeviceOptions(), &error);
    ASSERT_NE(device_, nullptr) << error;
    plan_ = GeneratedImageSetPlan(2, kEnrollmentSets, kAuthenticationSets);
    ASSERT_TRUE(WriteImageSets(sets_.path(), plan_, &error)) << error;
  }

  void TearDown() override { device_.reset(); }

  // The tool over the sets into the output directory as the runner's eval verb runs it (the
  // simulation's evaluation setting on, the device's own client), with the hooks on the client.
  ToolResult RunEval(HookedAuthenticator::Hook before_operation = nullptr,
                     HookedAuthenticator::Hook after_debug_info = nullptr) {
    device_->coprocessor().SetEvaluationTokens(true);
    SimulatedDevice* device = device_.get();
    const eval::AuthenticatorFactory factory = [&]() -> std::unique_ptr<nimbra::NimbraAuthenticator> {
      return std::make_unique<HookedAuthenticator>(device->CreateAuthenticator(),
                                                   before_operation, after_debug_info);
    };
    std::ostringstream out;
    std::ostringstream err;
    ToolResult result;
    result.code = RunWithArgv("nimbra_pelorin_eval", {"-i", sets_.path(), "-o", output_.path()},
                              [&](int argc, char* argv[]) {
                                return eval::Run(argc, argv, factory, out, err);
                              });
    result.out = out.str();
    result.err = err.str();
    return result;
  }

  void ClearOutput() {
    for (const std::string& name : host::DirectoryEntries(output_.path())) {
      ASSERT_EQ(unlink(output_.File(name).c_str()), 0) << name;
    }
  }

  std::string OutputFile(int index, bool text) const {
    return output_.File(eval::CreateDebugDataFileName(index, text));
  }

  // How a failed set ended: its line, and whether its debug files were still written.
  struct Failure {
    std::string line;
    bool files = false;
    bool images = true;  // the written entry holds the set's images
  };

  // Every set but those of `failed` passed, and the output directory holds exactly the complete
  // debug files of the sets that wrote them (no partial or temporary file beside them), each
  // with the set's own images.
  void ExpectOutcome(const ToolResult& result, const std::map<int, Failure>& failed) {
    const std::map<int, std::string> lines = SetLines(result.out);
    std::vector<std::string> expected_files;
    for (int i = 0; i < kSets; ++i) {
      SCOPED_TRACE(i);
      auto it = failed.find(i);
      ASSERT_EQ(lines.count(i), 1u) << result.out;
      EXPECT_EQ(lines.at(i), it != failed.end() ? it->second.line : "passed");
      if (it != failed.end() && !it->second.files) continue;
      expected_files.push_back(eval::CreateDebugDataFileName(i, false));
      expected_files.push_back(eval::CreateDebugDataFileName(i, true));
      ExpectCompleteEntry(i, it == failed.end() || it->second.images);
    }
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(host::DirectoryEntries(output_.path()), expected_files);
    size_t passed = kSets;
    for (const auto& [set, failure] : failed) passed -= failure.line != "passed";
    EXPECT_THAT(result.out, HasSubstr("Processed " + std::to_string(passed) +
                                      " image sets.\nReleasing Nimbra\n"));
  }

  // Both files of the set parse and hold the same entry of the set's operation, with the set's
  // own images or none.
  void ExpectCompleteEntry(int index, bool images = true) {
    std::string binary;
    std::string text;
    ASSERT_TRUE(android::base::ReadFileToString(OutputFile(index, false), &binary));
    ASSERT_TRUE(android::base::ReadFileToString(OutputFile(index, true), &text));
    android::biometrics::face::PelorinDebugEntry entry;
    android::biometrics::face::PelorinDebugEntry from_text;
    ASSERT_TRUE(entry.ParseFromString(binary));
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &from_text));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(entry, from_text));
    std::string flood_left;
    ASSERT_TRUE(android::base::ReadFileToString(
        eval::CreateInputFilePath(sets_.path(), eval::kFloodLeft, index), &flood_left));
    EXPECT_TRUE(entry.privacy_sensitive_data().flood_left().buffer() ==
                (images ? flood_left : std::string()));
    EXPECT_EQ(entry.debug_data().command(),
              plan_[static_cast<size_t>(index)].use_for_enrollment ? "ENROLL" : "AUTHENTICATE");
  }

  // A run without faults passes every set, rewriting every file.
  void ExpectCleanRerun() {
    SCOPED_TRACE("rerun");
    const ToolResult rerun = RunEval();
    EXPECT_EQ(rerun.code, 0) << rerun.out << rerun.err;
    ExpectOutcome(rerun, {});
  }

  TemporaryDirectory sets_{"faults_eval_sets"};
  TemporaryDirectory output_{"faults_eval_debug"};
  std::unique_ptr<SimulatedDevice> device_;
  std::vector<ImageSetSpec> plan_;
};

// Corrupt sets among good ones (a calibration of three values, an image one byte short, extra
// parameters without the known key): each fails alone with its message, the others pass, and a
// rerun over the mended sets passes every set.
TEST_F(EvalFaultsTest, CorruptSetsAmongGoodOnesFailAloneAndARerunPassesAll) {
  const std::string calibration = eval::CreateInputFilePath(sets_.path(), eval::kCalibration, 1);
  const std::string dot_left = eval::CreateInputFilePath(sets_.path(), eval::kDotLeft, 3);
  const std::string params = eval::CreateInputFilePath(sets_.path(), eval::kExtraParams, 4);
  ASSERT_TRUE(android::base::WriteStringToFile("1,2,3\n", calibration));
  ASSERT_EQ(truncate(dot_left.c_str(), eval::kImageSizeBytes - 1), 0);
  ASSERT_TRUE(android::base::WriteStringToFile("mode: fast\n", params));

  const ToolResult result = RunEval();
  EXPECT_EQ(result.code, 0) << result.err;
  const Failure not_loaded = {"failed (loading inputs from file system) ", false};
  ExpectOutcome(result, {{1, not_loaded}, {3, not_loaded}, {4, not_loaded}});
  EXPECT_EQ(result.err, "Calibration file did not have enough elements!\n"
                        "Failed to read from: " + dot_left + " read characters: 307199\n"
                        "Unknown extra parameter 'mode' in file: " + params + "\n"
                        "Failed to parse extra parameter file: " + params + "\n");

  std::string error;
  for (int i : {1, 3, 4}) {
    ASSERT_TRUE(WriteImageSet(sets_.path(), i, plan_[static_cast<size_t>(i)], &error)) << error;
  }
  ExpectCleanRerun();
}

// The co-processor manager dies between two sets. Restarted at once, the client takes the
// co-processor again and every set passes; left down, every later set fails on its line without
// a hang, and a rerun once it is back passes every set.
TEST_F(EvalFaultsTest, ManagerDeathBetweenSets) {
  const struct {
    const char* name;
    bool comes_back;
  } cases[] = {{"restarted at once", true}, {"stays down", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOutput();
    binder::SetServiceWaitTimeout(std::chrono::milliseconds(c.comes_back ? 5000 : 100));
    const ToolResult result = RunEval([&](int operation) {
      if (operation != 2) return;
      device_->manager().Kill();
      if (c.comes_back) {
        // The client's death notice looks the manager up again while init restarts it.
        ASSERT_TRUE(binder::WaitForServiceLookup(sim::PelorinManager::kServiceName, kWait));
        ASSERT_TRUE(device_->manager().Restart());
      }
      binder::FlushDeathNotifications();
    });
    binder::SetServiceWaitTimeout(binder::kDefaultServiceWaitTimeout);
    // Four failed sets beside two passed ones do not abort the run: it exits 0.
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    if (c.comes_back) {
      ExpectOutcome(result, {});
      EXPECT_EQ(result.err, "");
    } else {
      const Failure lost = {"failed (pelorin operation) failed (fetching debug info) ", false};
      ExpectOutcome(result, {{2, lost}, {3, lost}, {4, lost}, {5, lost}});
      EXPECT_EQ(result.err, "Failed to enroll image set\n");
      ASSERT_TRUE(device_->manager().Restart());
    }
    ExpectCleanRerun();
  }
}

// The manager is down when the tool starts: the bring-up fails with its message and exit 1,
// before any set and without the release step; once the manager is back a rerun passes.
TEST_F(EvalFaultsTest, ManagerDownAtStartFailsTheBringUp) {
  device_->manager().Kill();
  binder::SetServiceWaitTimeout(std::chrono::milliseconds(100));
  const ToolResult result = RunEval();
  binder::SetServiceWaitTimeout(binder::kDefaultServiceWaitTimeout);
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.err, "Failed to initialize nimbra for face authentication.\n");
  EXPECT_THAT(result.out, EndsWith("Initializing Nimbra\n"));
  EXPECT_TRUE(host::DirectoryEntries(output_.path()).empty());
  ASSERT_TRUE(device_->manager().Restart());
  ExpectCleanRerun();
}

// The co-processor answers one set's request with garbage, or not at all: that set fails on its
// line, the sets after it pass, and so does a rerun.
TEST_F(EvalFaultsTest, CoprocessorGarbageOrSilenceFailsOneSet) {
  CoprocessorFault garbage_result;
  garbage_result.request = kPelorinIocStart;
  garbage_result.result_byte = 0xEE;
  garbage_result.error_word = 0x7fff1234;
  garbage_result.output_word = 0xdeadbeef;
  CoprocessorFault silence;
  silence.request = kPelorinIocStart;
  silence.error_number = ETIMEDOUT;
  CoprocessorFault garbage_dump;
  garbage_dump.request = kPelorinIocGetDebugData;
  garbage_dump.edit_dump = [](std::vector<uint8_t>* dump) {
    // Every image offset far beyond the dump.
    std::fill(dump->begin() + dump_layout::kImageTable,
              dump->begin() + dump_layout::kImageTable + 32, 0xff);
  };
  const std::string enroll_failed = "Failed to enroll image set\n";
  const Failure failed_with_entry = {"failed (pelorin operation) ", true};
  // A request the firmware never saw has no debug data of its own.
  const Failure failed_without_entry = {"failed (pelorin operation) failed (fetching debug info) "};
  const struct {
    const char* name;
    int set;
    const CoprocessorFault& fault;
    Failure failure;
    std::string err;
  } cases[] = {
      {"garbage result, enrollment", 1, garbage_result, failed_with_entry, enroll_failed},
      {"garbage result, authentication", 4, garbage_result, failed_with_entry, ""},
      {"no answer, enrollment", 1, silence, failed_without_entry, enroll_failed},
      {"no answer, authentication", 4, silence, failed_without_entry, ""},
      {"garbage dump", 2, garbage_dump, {"passed", true, /*images=*/false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOutput();
    const ToolResult result = RunEval([&](int operation) {
      if (operation == c.set) device_->coprocessor().ScriptFault(c.fault);
    });
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    ExpectOutcome(result, {{c.set, c.failure}});
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(device_->coprocessor().PendingFaults(), 0u);
    ExpectCleanRerun();
  }
}

// The disk fills up while one set's files are written, or for the rest of the run: the set's
// write fails with its message, and no partial or temporary file is left beside the good ones.
TEST_F(EvalFaultsTest, FullDiskFailsTheSetsItHitsAndLeavesNoPartialFile) {
  const struct {
    const char* name;
    rlim_t room;        // bytes a file can take
    int last_full_set;  // the disk is freed before the next set
    bool binary_fits;
  } cases[] = {
      {"full for one set", 64 * 1024, 2, false},
      {"full for the rest of the run", 64 * 1024, kSets - 1, false},
      // The binary entry fits, its text form (bytes escaped) does not.
      {"room for the binary file", 2 * 1024 * 1024, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOutput();
    std::unique_ptr<FullDisk> full;
    // The tool writes a set's files while the next set runs, and they are complete before the
    // next set's entry is fetched: the disk is full from the fetch of set 2 to that of the set
    // after the last full one.
    const ToolResult result = RunEval(nullptr, [&](int fetched) {
      if (fetched == 2) full = std::make_unique<FullDisk>(c.room);
      if (fetched == c.last_full_set + 1) full.reset();
    });
    full.reset();
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    std::map<int, Failure> failed;
    std::string err;
    for (int i = 2; i <= c.last_full_set; ++i) {
      failed[i] = {"failed (writing debug data to file system) "};
      err += "Failed to write data to file: " + OutputFile(i, c.binary_fits) + "\n";
    }
    if (c.binary_fits) {
      // The binary file is complete, and stays; its set failed.
      failed.clear();
      std::string binary;
      ASSERT_TRUE(android::base::ReadFileToString(OutputFile(2, false), &binary));
      android::biometrics::face::PelorinDebugEntry entry;
      EXPECT_TRUE(entry.ParseFromString(binary));
      EXPECT_EQ(unlink(OutputFile(2, false).c_str()), 0);
      failed[2] = {"failed (writing debug data to file system) "};
    }
    ExpectOutcome(result, failed);
    EXPECT_EQ(result.err, err);
    ExpectCleanRerun();
  }
}

// The output directory turns read-only after the second set: every later set fails to write
// with its message, the earlier files stay as they were, and a rerun once it is writable again
// passes every set.
TEST_F(EvalFaultsTest, ReadOnlyOutputFailsTheLaterSets) {
  std::unique_ptr<storage::ScopedStorageFault> read_only;
  std::string first_binary;
  const ToolResult result = RunEval([](int) {}, [&](int fetched) {
    if (fetched != 2) return;
    ASSERT_TRUE(android::base::ReadFileToString(OutputFile(1, false), &first_binary));
    read_only = std::make_unique<storage::ScopedStorageFault>(output_.path(),
                                                              storage::StorageFault::kReadOnly);
  });
  ASSERT_NE(read_only, nullptr);
  EXPECT_FALSE(read_only->Failures().empty());
  read_only.reset();
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  std::map<int, Failure> failed;
  std::string err;
  for (int i = 2; i < kSets; ++i) {
    failed[i] = {"failed (writing debug data to file system) "};
    err += "Unable to open file for write: " + OutputFile(i, false) + "\n";
  }
  ExpectOutcome(result, failed);
  EXPECT_EQ(result.err, err);
  std::string binary;
  ASSERT_TRUE(android::base::ReadFileToString(OutputFile(1, false), &binary));
  EXPECT_TRUE(binary == first_binary);
  ExpectCleanRerun();
}

// ---------------------------------------------------------------------------------------------
// The provisioning tool.

constexpr char kProvisioningSucceeded[] = "\n == Provisioning SUCCEEDED ==\n\n";
constexpr char kProvisioningFailed[] = "\n == Provisioning FAILED ==\n\n";

uint16_t Op(avb::AvbOp op) { return static_cast<uint16_t>(op); }
uint16_t Op(km::KeymasterOp op) { return static_cast<uint16_t>(op); }

// The chip's daemon between the tool and the chip: it fails the n-th call of one operation with
// a status, or dies after a number of calls (every later call finds the link down).
class ScriptedDaemon : public orbeckd::ChipDaemon {
 public:
  explicit ScriptedDaemon(std::shared_ptr<orbeckd::ChipDaemon> chip) : chip_(std::move(chip)) {}

  void FailCall(uint32_t app_id, uint16_t op, int index, uint32_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_app_ = app_id;
    fail_op_ = op;
    fail_index_ = index;
    fail_status_ = status;
  }
  void DieAfter(int calls) {
    std::lock_guard<std::mutex> lock(mutex_);
    die_after_ = calls;
  }

  uint32_t Call(uint32_t app_id, uint16_t param, const std::vector<uint8_t>& request,
                std::vector<uint8_t>* reply) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (die_after_ >= 0 && calls_++ >= die_after_) return kelm::kAppErrorLinkDown;
      if (app_id == fail_app_ && param == fail_op_ && op_calls_++ == fail_index_) {
        return fail_status_;
      }
    }
    return chip_->Call(app_id, param, request, reply);
  }

 private:
  const std::shared_ptr<orbeckd::ChipDaemon> chip_;
  std::mutex mutex_;
  uint32_t fail_app_ = 0xffffffff;
  uint16_t fail_op_ = 0;
  int fail_index_ = -1;
  uint32_t fail_status_ = 0;
  int op_calls_ = 0;
  int die_after_ = -1;
  int calls_ = 0;
};

using ProvisionResult = orbeck_provision::testing::ToolResult;

class ProvisionFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot(ProvisionDeviceOptions()); }

  // The device, and the part the provisioning tool talks to as the runner's provision verb
  // sets it up (the device's keymaster as the trusted one).
  void Boot(const ProvisionDeviceOptions& options) {
    provision_.reset();
    device_.reset();
    std::string error;
    device_ = SimulatedDevice::Boot(DeviceOptions(), &error);
    ASSERT_NE(device_, nullptr) << error;
    provision_ = std::make_unique<ProvisionDevice>(options, &device_->keymaster());
  }

  void TearDown() override {
    provision_.reset();
    device_.reset();
  }

  ProvisionResult Run(const std::vector<std::string>& args) {
    return orbeck_provision::testing::RunProvisioning(provision_.get(), args);
  }

  ProvisionResult Provision(const std::vector<std::string>& extra = {}) {
    return Run(orbeck_provision::testing::TamriskArguments(extra));
  }

  // What a complete provisioning leaves on the chip.
  void ExpectProvisioned(bool production) {
    orbeck::SimulatedOrbeck& chip = provision_->chip();
    EXPECT_EQ(chip.Locks(), (std::array<uint8_t, 4>{1, 1, 0, 0}));
    EXPECT_EQ(chip.PresharedSecret(), provision_->tee().PresharedSecret());
    ASSERT_TRUE(chip.device_ids().has_value());
    EXPECT_EQ(chip.device_ids()->serial, ProvisionDeviceOptions().serial);
    EXPECT_EQ(chip.device_ids()->imei, ProvisionDeviceOptions().imei);
    EXPECT_EQ(chip.device_ids()->meid, ProvisionDeviceOptions().meid);
    EXPECT_EQ(chip.production(), production);
  }

  // A daemon of the test's in place of the chip's own, until the chip's comes back.
  ScriptedDaemon& InterposeDaemon() {
    chip_daemon_ = orbeckd::GetDaemon();
    daemon_ = std::make_shared<ScriptedDaemon>(chip_daemon_);
    orbeckd::SetDaemon(daemon_);
    return *daemon_;
  }
  void RestoreDaemon() {
    if (chip_daemon_ != nullptr) orbeckd::SetDaemon(chip_daemon_);
    chip_daemon_.reset();
  }

  std::unique_ptr<SimulatedDevice> device_;
  std::unique_ptr<ProvisionDevice> provision_;
  std::shared_ptr<orbeckd::ChipDaemon> chip_daemon_;
  std::shared_ptr<ScriptedDaemon> daemon_;
};

// A chip call fails in the middle of a provisioning run: the run reports the step and FAILED,
// and a rerun provisions the chip completely over what the failed run left.
TEST_F(ProvisionFaultsTest, AChipCallFailingMidwayAndTheRerun) {
  orbeck::SimulatedOrbeck& chip = provision_->chip();
  auto fail = [&](uint32_t app, uint16_t op, uint32_t status) {
    return [&chip, app, op, status] { chip.FailNextCall(app, op, status); };
  };
  const struct {
    const char* name;
    std::function<void()> fault;
    bool commit;  // the failed run commits; the rerun commits only in the last case
    std::string message;
  } cases[] = {
      {"lock reset", fail(avb::kAvbAppId, Op(avb::AvbOp::kReset), kelm::kAppErrorBusy), false,
       "AVB failed to reset locks: APP_ERROR_BUSY\nFailed to ResetLocks\n"},
      {"carrier lock", fail(avb::kAvbAppId, Op(avb::AvbOp::kCarrierLock), kelm::kAppErrorTimeout),
       false, "AVB failed to set carrier lock: APP_ERROR_TIMEOUT\nFailed to SetCarrierLock\n"},
      {"device lock",
       fail(avb::kAvbAppId, Op(avb::AvbOp::kSetDeviceLock), kelm::kAppErrorLinkDown), false,
       "AVB failed to update device lock: APP_ERROR_LINK_DOWN\nFailed to SetDeviceLock\n"},
      {"pre-shared secret",
       fail(km::kKeymasterAppId, Op(km::KeymasterOp::kProvisionPresharedSecret),
            kelm::kAppErrorIo),
       false, "KM ProvisionPresharedSecret() failed with status: APP_ERROR_IO\n"},
      {"device ids",
       fail(km::kKeymasterAppId, Op(km::KeymasterOp::kProvisionDeviceIds), kelm::kAppErrorRpc),
       false, "KM ProvisionDeviceIds() failed with status: APP_ERROR_RPC\n"},
      {"device ids refused by the application",
       [&] { chip.FailNextKeymasterCall(Op(km::KeymasterOp::kProvisionDeviceIds), -38); }, false,
       "KM ProvisionDeviceIds() failed with code: -38\n"},
      {"shared hmac",
       fail(km::kKeymasterAppId, Op(km::KeymasterOp::kComputeSharedHmac),
            kelm::kAppErrorTimeout),
       false, "KM(sb) ComputeSharedHmac() failed with status: APP_ERROR_TIMEOUT\n"},
      {"lock state", fail(avb::kAvbAppId, Op(avb::AvbOp::kGetState), kelm::kAppErrorIo), false,
       "AVB failed to get current state: APP_ERROR_IO\nProvisioned data did not validate\n"},
      {"daemon dies after the locks", [&] { InterposeDaemon().DieAfter(4); }, false,
       "KM ProvisionPresharedSecret() failed with status: APP_ERROR_LINK_DOWN\n"},
      {"reset challenge",
       fail(avb::kAvbAppId, Op(avb::AvbOp::kGetResetChallenge), kelm::kAppErrorBusy), true,
       "AVB failed to get reset challenge: APP_ERROR_BUSY\n"
       "Failed to commit orbeck into production mode\n"},
      // Last: the rerun's commit makes the chip refuse any further provisioning.
      {"production switch",
       fail(avb::kAvbAppId, Op(avb::AvbOp::kSetProduction), kelm::kAppErrorLinkDown), true,
       "AVB failed to set production mode: APP_ERROR_LINK_DOWN\n"
       "Failed to commit orbeck into production mode\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> commit = {"--commit"};
    c.fault();
    const ProvisionResult failed = Provision(c.commit ? commit : std::vector<std::string>());
    RestoreDaemon();
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.err, HasSubstr(c.message));
    EXPECT_THAT(failed.out, EndsWith(kProvisioningFailed));
    EXPECT_FALSE(chip.production());

    const bool last = &c == &cases[std::size(cases) - 1];
    const ProvisionResult rerun = Provision(last ? commit : std::vector<std::string>());
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_THAT(rerun.out, EndsWith(kProvisioningSucceeded));
    ExpectProvisioned(last);
  }
}

// The StrongBox or the trusted keymaster fails while the provisioned data are validated: the
// attestation or agreement step names the failure, and once the keymaster is back a rerun
// provisions and validates the chip.
TEST_F(ProvisionFaultsTest, KeymasterFaultsDuringTheRunAndTheRerun) {
  using ::android::hardware::keymaster::V4_0::ErrorCode;
  using ::android::hardware::keymaster::V4_0::IKeymasterDevice;
  orbeck::SimulatedStrongBox& strongbox = provision_->strongbox();
  const struct {
    const char* name;
    std::function<void()> fault;
    std::function<void()> repair;
    std::string message;
  } cases[] = {
      {"key generation refused", [&] { strongbox.FailNextGenerateKey(ErrorCode::HARDWARE_TYPE_UNAVAILABLE); },
       [] {},
       "Strongbox HAL failed to generate key with error_code: 4294967228\n"
       "Provisioned data did not validate\n"},
      {"attestation lost in transport", [&] { strongbox.DropNextAttestKey(); }, [] {},
       "Failed to attest key on strongbox!\nProvisioned data did not validate\n"},
      {"StrongBox died", [] { hidl::KillService(IKeymasterDevice::descriptor, "strongbox"); },
       [&] { ASSERT_EQ(strongbox.registerAsService("strongbox"), android::OK); },
       "Faild to get KM(SB) instance\nProvisioned data did not validate\n"},
      {"trusted keymaster died", [] { hidl::KillService(IKeymasterDevice::descriptor, "default"); },
       [&] { ASSERT_EQ(device_->keymaster().registerAsService("default"), android::OK); },
       "Faild to get KM(TEE) instance\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    const ProvisionResult failed = Provision();
    c.repair();
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.err, HasSubstr(c.message));
    EXPECT_THAT(failed.out, EndsWith(kProvisioningFailed));

    const ProvisionResult rerun = Provision();
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_THAT(rerun.err, HasSubstr("Validated PROD cert attestation on PVT chip fusing\n"));
    ExpectProvisioned(false);
  }
}

// The modem does not answer (its library gives up with a time-out): the identity cannot be
// gathered, the chip is not touched, no modem client is left open, and once the modem answers a
// rerun provisions the chip with its IMEI and MEID.
TEST_F(ProvisionFaultsTest, ModemNotAnsweringStopsBeforeTheChip) {
  modem::SimulatedModem& modem = provision_->modem();
  const struct {
    const char* name;
    std::function<void(int)> set_error;
    std::string message;
  } cases[] = {
      {"connection", [&](int error) { modem.SetConnectError(error); },
       "qmi_client_init_instance error-3\n"},
      {"serial number query", [&](int error) { modem.SetSendError(error); },
       "qmi_client_send_msg_sync error-3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set_error(QMI_TIMEOUT_ERR);
    const ProvisionResult failed = Provision();
    c.set_error(0);
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.err, EndsWith(c.message + "Failed gathering device IDs\n"));
    EXPECT_EQ(failed.out, kProvisioningFailed);
    EXPECT_TRUE(provision_->chip().calls().empty());
    EXPECT_EQ(qmi::OpenClients(), 0);
  }
  const ProvisionResult rerun = Provision();
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  ExpectProvisioned(false);
  EXPECT_EQ(qmi::OpenClients(), 0);
}

// A chip without its attestation certificates: a corrupt certificate file is refused before
// anything reaches the chip; a good file whose transfer the chip link drops half-way leaves the
// chip without certificates; a rerun with the same file loads them, and the file is unchanged.
TEST_F(ProvisionFaultsTest, CertificateFileCorruptOrCutOffAndTheRerun) {
  ProvisionDeviceOptions options;
  options.certificates = false;
  Boot(options);
  const std::vector<uint8_t> good = orbeck::MakeCertificateFile(
      orbeck::VendorKeys::Shared().production_authority().batch());
  std::vector<uint8_t> corrupt = good;
  corrupt[5000] ^= 0x20;
  const std::string good_path = provision_->File("certs.bin");
  const std::string corrupt_path = provision_->File("corrupt.bin");
  ASSERT_TRUE(android::base::WriteStringToFile(std::string(good.begin(), good.end()), good_path));
  ASSERT_TRUE(
      android::base::WriteStringToFile(std::string(corrupt.begin(), corrupt.end()), corrupt_path));
  auto attest_fix = [&](const std::string& path) {
    return Run({"--attest-fix", "--type", "tamrisk", "--cert-path", path});
  };
  auto certificate_calls = [&] {
    const auto calls = provision_->chip().calls();
    return std::count(calls.begin(), calls.end(),
                      std::make_pair(km::kKeymasterAppId,
                                     Op(km::KeymasterOp::kProvisionCertificates)));
  };
  const std::string failed_title = "\n == Attestation Fix FAILED ==\n\n";

  const ProvisionResult corrupted = attest_fix(corrupt_path);
  EXPECT_EQ(corrupted.status, 1);
  EXPECT_THAT(corrupted.err, HasSubstr("Attestation check FAILED, attempting to provision certs ...\n"
                                       "Invalid cert checksum, bailing ...\n"));
  EXPECT_THAT(corrupted.out, EndsWith(failed_title));
  EXPECT_EQ(certificate_calls(), 0);

  InterposeDaemon().FailCall(km::kKeymasterAppId, Op(km::KeymasterOp::kProvisionCertificates),
                             3, kelm::kAppErrorLinkDown);
  const ProvisionResult cut_off = attest_fix(good_path);
  RestoreDaemon();
  EXPECT_EQ(cut_off.status, 1);
  EXPECT_THAT(cut_off.err,
              HasSubstr("KM ProvisionCertificates() failed with status: APP_ERROR_LINK_DOWN\n"));
  EXPECT_THAT(cut_off.out, EndsWith(failed_title));
  EXPECT_EQ(provision_->chip().certificate_blocks(), 3);
  EXPECT_FALSE(provision_->chip().attestation_batch().has_value());

  const ProvisionResult rerun = attest_fix(good_path);
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_THAT(rerun.out, EndsWith("\n == Attestation Fix SUCCEEDED ==\n\n"));
  const ProvisionResult attest = Run({"--attest", "--type", "tamrisk"});
  EXPECT_EQ(attest.status, 0) << attest.err;
  std::string after;
  ASSERT_TRUE(android::base::ReadFileToString(good_path, &after));
  EXPECT_TRUE(after == std::string(good.begin(), good.end()));
}

// ---------------------------------------------------------------------------------------------
// The sensor test tool.

constexpr char kNotATerminal[] = "Warning: Not running from an interactive terminal.\n";

using tirsel_test::testing_support::KeyPipe;
using tirsel_test::testing_support::RunResult;

// tirsel_test as the runner's sensortest verb runs it (the client library's objects on a sensor
// core that streams in real time), on a thread of its own.
class SensorToolRun : public tirsel_test::testing_support::ToolRun {
 public:
  SensorToolRun(std::vector<std::string> args, std::shared_ptr<SimulatedSensorCore> core,
                int in_fd)
      : ToolRun(std::move(args), SensorCoreClientOf(core), in_fd, kWait) {}
};

// A run on a healthy core streams samples and ends on 'q' with status 0, leaving no connection.
void ExpectCleanSensorRun(const std::shared_ptr<SimulatedSensorCore>& core) {
  SCOPED_TRACE("rerun");
  KeyPipe keys;
  SensorToolRun run({"--rate", "200"}, core, keys.fd());
  ASSERT_TRUE(run.WaitForOutput("TS: "));
  keys.Type("q");
  ASSERT_TRUE(run.Ended());
  const RunResult result = run.Finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.out, EndsWith("'q' pressed.  Stopping sample collection.\n"));
  EXPECT_EQ(result.err, kNotATerminal);
  EXPECT_EQ(core->ConnectionCount(), 0u);
}

// The sensor core dies while the tool streams: the samples stop, the tool's loop still takes
// keys (a filter start sent to the dead core is lost, not waited for) and 'q' ends it with 0; a
// rerun on the restarted core streams again.
TEST(SensorToolFaultsTest, SensorCoreDiesMidStream) {
  std::shared_ptr<SimulatedSensorCore> core = RealTimeSensorCore();
  {
    KeyPipe keys;
    SensorToolRun run({"--rate", "200"}, core, keys.fd());
    ASSERT_TRUE(run.WaitForOutput("TS: "));
    core->Kill();
    keys.Type("fq");
    ASSERT_TRUE(run.Ended());
    const RunResult result = run.Finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, EndsWith("'f' pressed.  Starting sample filter.\n"
                                     "'q' pressed.  Stopping sample collection.\n"));
    EXPECT_EQ(result.err, kNotATerminal);
    EXPECT_FALSE(core->FilterRunning());
  }
  core = RealTimeSensorCore();
  ExpectCleanSensorRun(core);
}

// The core sends garbage among the samples: a message that does not parse, a sample event with
// an undecodable payload and a sample of three values. Each is reported and skipped, the samples
// after them are printed, and a rerun is clean.
TEST(SensorToolFaultsTest, SensorCoreSendsGarbage) {
  std::shared_ptr<SimulatedSensorCore> core = RealTimeSensorCore();
  {
    KeyPipe keys;
    SensorToolRun run({"--rate", "200"}, core, keys.fd());
    ASSERT_TRUE(run.WaitForOutput("TS: "));
    const std::string garbage("\xff\xff\xff\x01garbage", 11);
    ASSERT_EQ(core->SendRaw(garbage), 1u);
    ASSERT_EQ(core->SendEvent(SimulatedSensorCore::kSensorEventMsgId, "\x0d\xff"), 1u);
    ASSERT_EQ(core->EmitSamples({{1, 2, 3}}), 1u);
    ASSERT_TRUE(core->WaitUntilDelivered(core->Sent()));
    ASSERT_TRUE(run.WaitForOutput("TS: ", run.OutputSize()));
    keys.Type("q");
    ASSERT_TRUE(run.Ended());
    const RunResult result = run.Finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, std::string(kNotATerminal) +
                              "Skipped a sensor message that does not parse (11 bytes).\n"
                              "Skipped a sample event that does not parse.\n"
                              "Skipped a sample with 3 values, 6 expected.\n");
    EXPECT_THAT(result.out, Not(HasSubstr(" 1.000000 2.000000 3.000000")));
  }
  ExpectCleanSensorRun(core);
}

}  // namespace
}  // namespace device
}  // namespace host
