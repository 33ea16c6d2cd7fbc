#include "tools/eval/eval_run.h"

#include <android-base/file.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <host/hardware_buffer.h>
#include <host/temp_dir.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pelorin_debug.pb.h"
#include "device/run_with_argv.h"
#include "tools/eval/eval_files.h"

namespace nimbra {
namespace pelorin {
namespace test {
namespace {

using ::android::base::ReadFileToString;
using ::android::base::WriteStringToFile;
using ::google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Written out here a second time, so that a change to the tool's own text fails the tests until
// this copy is changed with it.
constexpr char kUsage[] =
    "This binary computes embeddings from image sets.\n\n  -h\n  --help\n    Prints these usage "
    "instructions.\n\n  -i <input directory>\n  --input <input directory>\n    Specifies the input "
    "directory for image sets. Required.\n\n  -o <output directory>\n  --output <output "
    "directory>\n    Specifies the output directory for generated embeddings. Required.\n\n  -e\n  "
    "--ignore_errors\n    Pass this flag to disable early exit based on error count.\n";

// What the scripted authenticator answers to one Enroll or Authenticate call.
struct Attempt {
  // The tests fill this struct by position, as in {kStatusRejected, true, 1}, so the order of the
  // fields must stay.
  std::optional<uint32_t> status;  // unset: 1 for Enroll, 5 for Authenticate
  // When false the result carries no handle, and the tool reports the debug entry as failed
  // without calling GetDebugInfo.
  bool debug_handle = true;
  // Any value but 0 is returned before the entry is filled, so nothing is added to the journal's
  // entries for that attempt.
  int debug_info_result = 0;
};

// What the tool did to its authenticator; outlives the authenticator.
struct Journal {
  // One string per call with the arguments of interest in it, in call order, so a single
  // comparison checks sequence and arguments together.
  std::vector<std::string> calls;
  // Bytes behind the descriptors of every attempt: dot left, dot right, flood left, flood right,
  // calibration.
  std::vector<std::array<std::string, 5>> inputs;
  // Holds successful fetches only: an index here matches the same index in inputs as long as every
  // attempt's fetch succeeded.
  std::vector<PelorinDebugEntry> entries;  // handed out by GetDebugInfo
  // The names in the script's output directory at each GetDebugInfo, when it names one.
  std::vector<std::vector<std::string>> listings;
  // Set by the authenticator's destructor, which shows that the tool let go of it on the path
  // under test.
  bool destroyed = false;
};

// Copied into the authenticator when the factory runs, so it must be complete before RunTool;
// later changes reach the next run only.
struct Script {
  bool initialize = true;
  uint32_t clear_status = kStatusOk;
  std::map<int, Attempt> attempts;  // by attempt number, from 1; others use the defaults
  std::string output_directory;     // listed at each GetDebugInfo when not empty
};

// Reads from offset 0 without moving the descriptor's position. A bad descriptor or a short read
// gives a marker text that equals no expected image, so the comparison fails instead of the
// helper.
std::string ReadFd(int fd, size_t size) {
  std::string bytes(size, '\0');
  if (fd < 0 || pread(fd, bytes.data(), size, 0) != static_cast<ssize_t>(size)) return "<unreadable>";
  return bytes;
}

// The future is ready before it is returned and its shared state outlives the local promise, so
// the tool's get() returns at once and no second thread is needed.
std::future<bool> Ready(bool value) {
  std::promise<bool> promise;
  promise.set_value(value);
  return promise.get_future();
}

// Enroll and Authenticate both end in Attempted, which numbers the attempt and puts that number in
// the handle; GetDebugInfo takes the number back from the handle to find the attempt's script and
// inputs.
class ScriptedAuthenticator : public NimbraAuthenticator {
 public:
  ScriptedAuthenticator(Journal* journal, const Script& script) : journal_(journal), script_(script) {}
  ~ScriptedAuthenticator() override { journal_->destroyed = true; }

  std::future<bool> Initialize(const PelorinFeatures& features, int) override {
    // Marks the test as failed but still forwards to the overload the tool is meant to call, so
    // the rest of the run can be observed.
    ADD_FAILURE() << "Initialize with an embedding version";
    return Initialize(features);
  }
  std::future<bool> Initialize(const PelorinFeatures& features) override {
    journal_->calls.push_back("Initialize gaze=" + std::to_string(features.gaze_detection_enabled) +
                              " secure=" + std::to_string(features.secure_camera_in_use));
    return Ready(script_.initialize);
  }
  std::future<bool> Release() override {
    journal_->calls.push_back("Release");
    return Ready(true);
  }
  PelorinResult Clear(int8_t profile_id) override {
    journal_->calls.push_back("Clear " + std::to_string(profile_id));
    PelorinResult result;
    result.status = script_.clear_status;
    return result;
  }
  bool SetDebugLevel(DebugLevel level) override {
    journal_->calls.push_back("SetDebugLevel " + std::to_string(level));
    return true;
  }

  PelorinResult Enroll(int dot_left, int dot_right, int flood_left, int flood_right,
                       PelorinPose* pose, int calibration, const Hat& hat) override {
    journal_->calls.push_back("Enroll");
    EXPECT_NE(pose, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(hat.begin(), hat.end()), std::vector<uint8_t>(69, 0));
    // The descriptors are passed in the order that Journal::inputs documents. An attempt without a
    // scripted status succeeds, which the tool prints as passed.
    return Attempted(kStatusOk, {dot_left, dot_right, flood_left, flood_right, calibration});
  }
  PelorinResult Authenticate(int dot_left, int dot_right, int flood_left, int flood_right,
                             int8_t profile_id, int calibration, int auxiliary,
                             int frame_selection_time_ms, uint64_t challenge,
                             const VerificationToken& token) override {
    journal_->calls.push_back("Authenticate profile=" + std::to_string(profile_id) +
                              " aux=" + std::to_string(auxiliary) +
                              " time=" + std::to_string(frame_selection_time_ms) +
                              " challenge=" + std::to_string(challenge));
    EXPECT_EQ(token, VerificationToken());
    // Rejected is the default because the tool counts a rejection as a finished authentication;
    // kStatusOk would count as a failure here.
    return Attempted(kStatusRejected, {dot_left, dot_right, flood_left, flood_right, calibration});
  }
  int GetDebugInfo(DebugHandle handle, PelorinDebugEntry* entry, bool erase) override {
    journal_->calls.push_back("GetDebugInfo " + std::to_string(handle.attempt_number) +
                              " erase=" + std::to_string(erase));
    // Listed before the scripted result is looked at, so the journal shows the directory as it was
    // when the tool asked, even for a fetch that then fails.
    if (!script_.output_directory.empty()) {
      journal_->listings.push_back(host::DirectoryEntries(script_.output_directory));
    }
    const int result = AttemptScript(handle.attempt_number).debug_info_result;
    if (result != 0) return result;
    // Something of the attempt in each half of the entry, so that a mixed-up file shows.
    entry->mutable_debug_data()->set_session_number(handle.session_number);
    entry->mutable_debug_data()->set_attempt_number(handle.attempt_number);
    // Attempt n has its inputs at index n - 1, and element 2 is flood left. The first 64 bytes are
    // enough to tell sets apart, as Image starts set 1 seven higher than set 0.
    entry->mutable_privacy_sensitive_data()->mutable_flood_left()->set_buffer(
        journal_->inputs[handle.attempt_number - 1][2].substr(0, 64));
    // A copy is kept because the tool moves its own entry into the writer; the files are later
    // compared with this one.
    journal_->entries.push_back(*entry);
    return 0;
  }

  // Nothing else is part of the tool's conversation with the co-processor.
  PelorinResult GenerateChallenge() override { return Unexpected("GenerateChallenge"); }
  PelorinResult RevokeChallenge() override { return Unexpected("RevokeChallenge"); }
  int GetLatestEmbeddingVersion() override { return Unexpected("GetLatestEmbeddingVersion").status; }
  PelorinResult ResetLockout(int8_t, const Hat&) override { return Unexpected("ResetLockout"); }
  PelorinResult SetFeature(int8_t, uint32_t, bool, const Hat&) override {
    return Unexpected("SetFeature");
  }
  PelorinResult GetUserInfo(int8_t) override { return Unexpected("GetUserInfo"); }
  MigrationResult Migrate(uint8_t) override {
    Unexpected("Migrate");
    return MigrationResult();
  }
  PelorinResult CompleteEnrollment(const std::vector<int16_t>&, const Hat&) override {
    return Unexpected("CompleteEnrollment");
  }
  bool VerifyHat(const Hat&) override { return Unexpected("VerifyHat").status != 0; }

 private:
  // A number without a script gives a default Attempt. The lookup uses find because script_ is
  // const, which rules out operator[].
  Attempt AttemptScript(uint32_t attempt) const {
    auto it = script_.attempts.find(static_cast<int>(attempt));
    return it == script_.attempts.end() ? Attempt() : it->second;
  }

  PelorinResult Attempted(uint32_t default_status, std::array<int, 5> fds) {
    std::array<std::string, 5> inputs;
    // The bytes are copied during the call: the tool refills the same buffers for the next set, so
    // reading the descriptors after the run would show later images.
    for (size_t i = 0; i < 4; ++i) inputs[i] = ReadFd(fds[i], kImageSizeBytes);
    inputs[4] = ReadFd(fds[4], sizeof(SOSCalibration));
    journal_->inputs.push_back(inputs);
    // Taken after the push, so the first attempt is 1. Replacing the journal restarts the
    // numbering, and with it the keys of Script::attempts.
    const uint32_t attempt = static_cast<uint32_t>(journal_->inputs.size());
    const Attempt script = AttemptScript(attempt);
    PelorinResult result;
    result.status = script.status.value_or(default_status);
    // GetDebugInfo writes both numbers of the handle into the entry, so they end up in the files
    // and show which attempt a file belongs to.
    if (script.debug_handle) result.debug_handle = DebugHandle{7, attempt};
    return result;
  }

  // Fails the test without stopping it: the caller gets a default result, and the name also
  // appears among the calls.
  PelorinResult Unexpected(const std::string& name) {
    ADD_FAILURE() << "unexpected call " << name;
    journal_->calls.push_back(name);
    return PelorinResult();
  }

  // Not owned; it must outlive the authenticator, whose destructor still writes to it.
  Journal* const journal_;
  const Script script_;
};

// An image whose bytes tell the set and the kind apart.
std::string Image(int index, int kind, size_t size = kImageSizeBytes) {
  std::string bytes(size, '\0');
  // The term i >> 8 keeps the pattern from repeating every 256 bytes: 256 * 13 is a multiple of
  // 256, so byte 256 would otherwise equal byte 0, and with it is one higher. Both 7 and 61 are
  // odd, so neighbouring sets and different kinds differ at every position.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(index * 7 + kind * 61 + i * 13 + (i >> 8));
  return bytes;
}

// The bytes of the calibration "1, 2, ..., 41" (little-endian int32 values).
std::string CalibrationBytes() {
  SOSCalibration sos;
  // Must hold the same numbers as the text that WriteSetTo writes, since the test compares these
  // bytes with what the tool parsed from that text.
  for (int i = 0; i < 41; ++i) sos.values[i] = i + 1;
  return std::string(reinterpret_cast<const char*>(&sos), sizeof(sos));
}

// Each test gets its own directories, script, journal and streams, so nothing carries over between
// tests; within one test the journal and the factory count persist across runs.
class EvalRunTest : public ::testing::Test {
 protected:
  // The tool's buffers live in a scope inside Run and must be gone when it returns. Checked here,
  // this also covers tests that left early through an ASSERT.
  void TearDown() override { EXPECT_EQ(host::LiveHardwareBufferCount(), 0u); }

  std::string In() const { return input_.path(); }
  std::string Out() const { return output_.path(); }
  std::string InPath(InputFileType type, int index) const {
    return CreateInputFilePath(In(), type, index);
  }

  // Writes set `index` into `directory`; without `extra_params` the set has no extra-parameters
  // file.
  static void WriteSetTo(const std::string& directory, int index,
                         std::optional<std::string> extra_params, bool short_flood_right = false) {
    const InputFileType images[] = {kFloodLeft, kFloodRight, kDotLeft, kDotRight};
    for (InputFileType type : images) {
      std::string bytes = Image(index, type);
      // One byte short is enough to fail the load: the expected message then reports 307199
      // characters read.
      if (short_flood_right && type == kFloodRight) bytes.pop_back();
      // A failed ASSERT returns from this helper only; the calling test goes on with an incomplete
      // set.
      ASSERT_TRUE(WriteStringToFile(bytes, CreateInputFilePath(directory, type, index)));
    }
    std::string calibration;
    for (int i = 1; i <= 41; ++i) calibration += std::to_string(i) + (i < 41 ? ", " : "\n");
    ASSERT_TRUE(WriteStringToFile(calibration, CreateInputFilePath(directory, kCalibration, index)));
    // Leaving the file out is a case of its own: the tool reports it as not found and treats the
    // set as an enrollment step.
    if (extra_params.has_value()) {
      ASSERT_TRUE(WriteStringToFile(*extra_params, CreateInputFilePath(directory, kExtraParams, index)));
    }
  }
  void WriteSet(int index, std::optional<std::string> extra_params) {
    WriteSetTo(In(), index, extra_params);
  }
  void WriteEnrollmentSet(int index) { WriteSet(index, "use_for_enrollment: 1\n"); }
  void WriteAuthenticationSet(int index) { WriteSet(index, "use_for_enrollment: 0\n"); }

  int RunTool(std::vector<std::string> args) {
    // Only the streams are cleared. The journal is kept, so that tests can read it after the run,
    // and is replaced by the test itself where it runs the tool again.
    out_.str("");
    err_.str("");
    // Counts the calls so that a test can prove the tool stopped before making an authenticator.
    const AuthenticatorFactory factory = [this]() -> std::unique_ptr<NimbraAuthenticator> {
      ++factory_calls_;
      return std::make_unique<ScriptedAuthenticator>(&journal_, script_);
    };
    return host::device::RunWithArgv("nimbra_pelorin_eval", std::move(args),
                                     [&](int argc, char* argv[]) {
      // Standard output and standard error into one stream, to see their order.
      return test::Run(argc, argv, factory, out_, combined_ ? out_ : err_);
    });
  }
  int RunOverSets(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-i", In(), "-o", Out()};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args);
  }

  std::string Header() const {
    return "Input directory: " + In() + "\nOutput directory: " + Out() +
           "\nInitializing Nimbra\nClearing embeddings for profile 1\n";
  }
  // Standard output without the average line, which depends on the clock; true when it was there.
  std::string OutWithoutAverage(bool* had_average = nullptr) const {
    // The line is matched whole, with its newline, so that removing it leaves no blank line in the
    // compared text.
    static const std::regex kAverage("Average time per image set: [0-9]+ms\\.\n");
    const std::string text = out_.str();
    if (had_average != nullptr) *had_average = std::regex_search(text, kAverage);
    return std::regex_replace(text, kAverage, "");
  }
  std::vector<std::string> Operations() const {
    std::vector<std::string> ops;
    for (const std::string& call : journal_.calls) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test
      // that accepts "Authenticate profile=1 ..." whatever its arguments.
      if (call.rfind("Enroll", 0) == 0 || call.rfind("Authenticate", 0) == 0) ops.push_back(call);
    }
    return ops;
  }
  bool OutputExists(int index, bool text) const {
    return access((Out() + "/" + CreateDebugDataFileName(index, text)).c_str(), F_OK) == 0;
  }

  host::TemporaryDirectory input_{"eval_in"};
  host::TemporaryDirectory output_{"eval_out"};
  Script script_;
  Journal journal_;
  int factory_calls_ = 0;
  // Set before RunTool to send both streams to out_; err_ then stays empty and the interleaving
  // can be compared.
  bool combined_ = false;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(EvalRunTest, OptionErrorsAndHelpNeverTouchTheCoprocessor) {
  // Guards the expected text itself, which is split over several literals where a lost piece would
  // be easy to miss.
  ASSERT_EQ(std::string(kUsage).size(), 426u);
  const std::string missing = "Missing required argument for option.\n\n";
  // Usage goes to standard output even after a bad option, with just the message on standard
  // error. Parsing ends at the first bad option or help, so "-z -h" exits with 1 while "--help -z"
  // exits with 0.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 1, "", "An input directory is required.\n"},
      {{"-e", "-o", "out"}, 1, "", "An input directory is required.\n"},
      {{"--input", "in"}, 1, "", "An output directory is required.\n"},
      // A missing input directory, or a file in its place, is an error before anything runs.
      {{"-i", "/nonexistent/sets", "-o", "out"}, 1, "",
       "The input directory /nonexistent/sets cannot be read: No such file or directory\n"},
      {{"-i", "/dev/null", "-o", "out"}, 1, "",
       "The input directory /dev/null cannot be read: Not a directory\n"},
      {{"-h"}, 0, kUsage, ""},
      // -h ends the parse where it stands, before the directories are checked or a bad option
      // further on is seen.
      {{"-i", "in", "--help", "-z"}, 0, kUsage, ""},
      {{"-z", "-h"}, 1, kUsage, "Unrecognized option: z\n\n"},
      {{"-i", "in", "--bogus"}, 1, kUsage, "Unrecognized option: --bogus\n\n"},
      {{"-o", "out", "-i"}, 1, kUsage, missing},
      {{"-i", "in", "--output"}, 1, kUsage, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // All cases parse in one process, which works because the tool sets optind to 0; otherwise
    // getopt would carry on from where the case before stopped.
    EXPECT_EQ(RunTool(c.args), c.exit_code);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), c.err);
  }
  // The count adds up over all the cases, so one check covers the whole table.
  EXPECT_EQ(factory_calls_, 0);
}

TEST_F(EvalRunTest, EmptyInputDirectoryProcessesNothingAndFails) {
  EXPECT_EQ(RunTool({"--input", In(), "--output", Out()}), 1);
  // With no set passed there is no average line, whose divisor would be 0, and the exit code is 1
  // although nothing went wrong on the way.
  EXPECT_EQ(out_.str(), Header() + "Processed 0 image sets.\nReleasing Nimbra\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_THAT(journal_.calls, ElementsAre("SetDebugLevel 2", "Initialize gaze=1 secure=0",
                                          "Clear 1", "Release"));
  EXPECT_TRUE(journal_.destroyed);
}

TEST_F(EvalRunTest, RunsThePresentSetsInOrderAndWritesTheirEntries) {
  WriteEnrollmentSet(0);
  WriteAuthenticationSet(1);
  WriteSet(5, std::nullopt);  // no extra parameters: an enrollment step
  // Makes GetDebugInfo record a listing per attempt, which is how the test sees the output
  // directory in the middle of the run.
  script_.output_directory = Out();
  bool had_average = false;
  EXPECT_EQ(RunOverSets(), 0);
  EXPECT_EQ(OutWithoutAverage(&had_average),
            Header() + "0000: passed\n0001: passed\n0005: passed\nProcessed 3 image sets.\n"
                       "Releasing Nimbra\n");
  EXPECT_TRUE(had_average);
  EXPECT_EQ(err_.str(), "File not found: " + InPath(kExtraParams, 5) + "\n");
  // Attempts count operations, not set numbers: set 5 is attempt 3, as sets 2 to 4 do not exist
  // and are skipped without a call.
  EXPECT_THAT(journal_.calls,
              ElementsAre("SetDebugLevel 2", "Initialize gaze=1 secure=0", "Clear 1", "Enroll",
                          "GetDebugInfo 1 erase=1",
                          "Authenticate profile=1 aux=-1 time=10000 challenge=0",
                          "GetDebugInfo 2 erase=1", "Enroll", "GetDebugInfo 3 erase=1", "Release"));
  EXPECT_TRUE(journal_.destroyed);
  // A set's files are written while the next set runs, and are complete (no temporary file
  // beside them) before the next set's entry is fetched.
  const std::vector<std::string> first = {"debug_data_0000.proto", "debug_data_0000.textproto"};
  std::vector<std::string> second = first;
  second.insert(second.end(), {"debug_data_0001.proto", "debug_data_0001.textproto"});
  // Set 5's own files are in no listing, because they are written after the last fetch and
  // completed once the loop over the sets has ended.
  EXPECT_THAT(journal_.listings, ElementsAre(IsEmpty(), first, second));

  const int sets[] = {0, 1, 5};
  // These two must hold before the loop indexes either vector; equal sizes also mean that entry i
  // belongs to attempt i + 1.
  ASSERT_EQ(journal_.inputs.size(), 3u);
  ASSERT_EQ(journal_.entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const int index = sets[i];
    SCOPED_TRACE(index);
    // The descriptors in the interface's order: dot left, dot right, flood left, flood right.
    const std::array<std::string, 5>& inputs = journal_.inputs[i];
    // Compared inside EXPECT_TRUE, so a mismatch does not print two whole images.
    EXPECT_TRUE(inputs[0] == Image(index, kDotLeft));
    EXPECT_TRUE(inputs[1] == Image(index, kDotRight));
    EXPECT_TRUE(inputs[2] == Image(index, kFloodLeft));
    EXPECT_TRUE(inputs[3] == Image(index, kFloodRight));
    EXPECT_TRUE(inputs[4] == CalibrationBytes());

    std::string binary;
    std::string text;
    ASSERT_TRUE(ReadFileToString(Out() + "/" + CreateDebugDataFileName(index, false), &binary));
    ASSERT_TRUE(ReadFileToString(Out() + "/" + CreateDebugDataFileName(index, true), &text));
    PelorinDebugEntry from_binary;
    PelorinDebugEntry from_text;
    ASSERT_TRUE(from_binary.ParseFromString(binary));
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &from_text));
    // Binary and text file are each parsed back and compared with the entry handed out, so a file
    // holding another set's entry fails on its attempt number.
    EXPECT_TRUE(MessageDifferencer::Equals(from_binary, journal_.entries[i]));
    EXPECT_TRUE(MessageDifferencer::Equals(from_text, journal_.entries[i]));
  }
}

// One set, number 7, with every way it can end.
TEST_F(EvalRunTest, OutcomeOfOneSet) {
  const std::string enroll = "use_for_enrollment: 1\n";
  // Upper case and the space before the colon are deliberate: the cases using this text expect
  // Authenticate, so the parser has to accept both.
  const std::string authenticate = "USE_FOR_ENROLLMENT : 0\n";
  enum Fault { kNoFault, kNoOutputDirectory, kShortFloodRight };
  struct Case {
    const char* name;
    std::string extra_params;
    Attempt attempt;
    Fault fault;
    std::string line;  // after "0007: "
    std::string err;   // $IN and $OUT stand for the directories
    // Null when loading fails and no operation may be reached.
    const char* operation;
    // Independent of the operation's success: a refused enrollment still has a debug entry, and
    // its files are written.
    bool written;
  } cases[] = {
      {"enrolled", enroll, {}, kNoFault, "passed", "", "Enroll", true},
      {"enrollment refused", enroll, {kStatusAcquisitionError}, kNoFault,
       "failed (pelorin operation) ", "Failed to enroll image set\n", "Enroll", true},
      {"rejected", authenticate, {kStatusRejected}, kNoFault, "passed", "", "Authenticate", true},
      {"locked out", authenticate, {kStatusLockedOut}, kNoFault, "passed", "", "Authenticate", true},
      {"accepted", authenticate, {kStatusOk}, kNoFault, "failed (pelorin operation) ", "",
       "Authenticate", true},
      {"workload error without handle", authenticate, {kStatusWorkloadError, false}, kNoFault,
       "failed (pelorin operation) failed (fetching debug info) ", "", "Authenticate", false},
      {"stale handle", authenticate, {kStatusRejected, true, 1}, kNoFault,
       "failed (fetching debug info) ", "", "Authenticate", false},
      {"unwritable output", enroll, {}, kNoOutputDirectory,
       "failed (writing debug data to file system) ",
       "Unable to open file for write: $OUT/debug_data_0007.proto\n", "Enroll", false},
      {"short image", enroll, {}, kShortFloodRight, "failed (loading inputs from file system) ",
       "Failed to read from: $IN/0007_flood_right.bin read characters: 307199\n", nullptr, false},
      {"unknown parameter", "mode: fast\n", {}, kNoFault,
       "failed (loading inputs from file system) ",
       "Unknown extra parameter 'mode' in file: $IN/0007_extra_params.yaml\n"
       "Failed to parse extra parameter file: $IN/0007_extra_params.yaml\n",
       nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh directories per case, as files left by an earlier one would falsify the check for
    // written files.
    host::TemporaryDirectory in("eval_in");
    host::TemporaryDirectory out("eval_out");
    // The numbering starts again at 1, the only key scripted below; without this the second case
    // would be attempt 2 and get the defaults.
    journal_ = Journal();
    script_.attempts = {{1, c.attempt}};
    // The path is named but not created. The tool does not check the output directory up front, so
    // the failure shows when the first file is opened.
    const std::string out_dir = c.fault == kNoOutputDirectory ? out.File("missing") : out.path();
    WriteSetTo(in.path(), 7, c.extra_params, c.fault == kShortFloodRight);

    const bool passed = c.line == "passed";
    EXPECT_EQ(RunTool({"-i", in.path(), "-o", out_dir}), passed ? 0 : 1);
    const std::string header = "Input directory: " + in.path() + "\nOutput directory: " + out_dir +
                               "\nInitializing Nimbra\nClearing embeddings for profile 1\n";
    bool had_average = false;
    EXPECT_EQ(OutWithoutAverage(&had_average),
              header + "0007: " + c.line + "\nProcessed " + (passed ? "1" : "0") +
                  " image sets.\nReleasing Nimbra\n");
    EXPECT_EQ(had_average, passed);
    std::string err = c.err;
    // The dollar sign is escaped because it is an end anchor in a regular expression.
    err = std::regex_replace(err, std::regex("\\$IN"), in.path());
    err = std::regex_replace(err, std::regex("\\$OUT"), out_dir);
    EXPECT_EQ(err_.str(), err);
    if (c.operation == nullptr) {
      EXPECT_THAT(Operations(), IsEmpty());
    } else {
      // Stops the test before the first element is read from a list that might be empty.
      ASSERT_EQ(Operations().size(), 1u);
      EXPECT_EQ(Operations()[0].rfind(c.operation, 0), 0u) << Operations()[0];
    }
    for (bool text : {false, true}) {
      EXPECT_EQ(access((out_dir + "/" + CreateDebugDataFileName(7, text)).c_str(), F_OK) == 0,
                c.written);
    }
  }
}

TEST_F(EvalRunTest, SixthCountedFailureAbortsAfterItsLine) {
  // Sets 0 to 4 fail twice over (operation and debug entry) but count once each; set 5 passes;
  // set 6 is the sixth failure and ends the run; set 7 is never looked at.
  for (int i = 0; i < 8; ++i) WriteAuthenticationSet(i);
  // An accepted authentication without a handle fails at both stages, yet the set is counted once,
  // so five sets bring the count to 5 and not to 10.
  for (int attempt = 1; attempt <= 5; ++attempt) script_.attempts[attempt] = {kStatusOk, false};
  // Attempt 7 is set 6, since the sets start at 0. The count is 5 when it fails, so this failure
  // is the one that aborts.
  script_.attempts[7] = {kStatusTimeout};
  const std::string twice = "failed (pelorin operation) failed (fetching debug info) \n";
  EXPECT_EQ(RunOverSets(), 1);
  EXPECT_EQ(OutWithoutAverage(),
            Header() + "0000: " + twice + "0001: " + twice + "0002: " + twice + "0003: " + twice +
                "0004: " + twice + "0005: passed\n0006: failed (pelorin operation) \n"
                "Processed 1 image sets.\nReleasing Nimbra\n");
  EXPECT_EQ(err_.str(), "Processing aborted due to too many errors.\n");
  // Sets 0 to 6 ran; an eighth operation would mean that set 7 was started after the abort.
  EXPECT_EQ(Operations().size(), 7u);
  EXPECT_EQ(journal_.calls.back(), "Release");
}

// While a set's files are written the next set goes on; what each prints, on either stream,
// still comes in the order of the sets run one after the other.
TEST_F(EvalRunTest, OutputKeepsTheOrderOfTheSets) {
  WriteEnrollmentSet(0);
  WriteSet(1, std::nullopt);  // its message comes while set 0 is still being written
  WriteAuthenticationSet(2);
  // Set 2's binary file cannot replace what is at its name: its write fails.
  const std::string blocked = Out() + "/" + CreateDebugDataFileName(2, false);
  // A directory at the file's name cannot be replaced by the writer, which makes this one write
  // fail while the others succeed.
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  WriteSetTo(In(), 3, "use_for_enrollment: 0\n", /*short_flood_right=*/true);
  WriteAuthenticationSet(4);
  combined_ = true;
  // Two failures stay below the limit and three sets pass, so the run as a whole succeeds.
  EXPECT_EQ(RunOverSets(), 0);
  EXPECT_EQ(OutWithoutAverage(),
            Header() + "0000: passed\n" +
                "0001: File not found: " + InPath(kExtraParams, 1) + "\npassed\n" +
                "0002: Unable to remove file: " + blocked +
                ". Error: is not a regular file or symbolic link\n"
                "failed (writing debug data to file system) \n" +
                "0003: Failed to read from: " + InPath(kFloodRight, 3) +
                " read characters: 307199\nfailed (loading inputs from file system) \n" +
                "0004: passed\nProcessed 3 image sets.\nReleasing Nimbra\n");
  // Set 3 fails while loading and so reaches no operation; sets 0, 1, 2 and 4 do.
  EXPECT_EQ(Operations().size(), 4u);
  // The last set has no successor to complete its write, so its files exist only if the tool
  // finishes them after the loop.
  EXPECT_TRUE(OutputExists(4, true));
}

// A failed write counts as the set's failure as it did before the next set started: the sixth
// ends the run, and no set runs after it.
TEST_F(EvalRunTest, SixthFailedWriteAbortsBeforeAnotherSetRuns) {
  for (int i = 0; i < 8; ++i) WriteEnrollmentSet(i);
  const std::string missing = Out() + "/missing";
  std::vector<std::string> args = {"-i", In(), "-o", missing};
  EXPECT_EQ(RunTool(args), 1);
  std::string lines;
  std::string err;
  for (int i = 0; i < 6; ++i) {
    // The fixed "000" gives the four-digit field for single-digit set numbers only.
    lines += "000" + std::to_string(i) + ": failed (writing debug data to file system) \n";
    err += "Unable to open file for write: " + missing + "/" + CreateDebugDataFileName(i, false) +
           "\n";
  }
  EXPECT_EQ(out_.str(), "Input directory: " + In() + "\nOutput directory: " + missing +
                            "\nInitializing Nimbra\nClearing embeddings for profile 1\n" + lines +
                            "Processed 0 image sets.\nReleasing Nimbra\n");
  EXPECT_EQ(err_.str(), err + "Processing aborted due to too many errors.\n");
  // Set 4's failed write is counted while set 5 is under way and brings the count to 5. The tool
  // therefore completes set 5's write at once, counts the sixth failure and aborts before set 6
  // runs.
  EXPECT_EQ(Operations().size(), 6u);
  EXPECT_EQ(journal_.calls.back(), "Release");
}

TEST_F(EvalRunTest, IgnoreErrorsProcessesEverySet) {
  for (int i = 0; i < 8; ++i) WriteEnrollmentSet(i);
  for (int attempt = 1; attempt <= 7; ++attempt) script_.attempts[attempt] = {kStatusNoSpace};
  // Seven failures would exceed the limit, but with the flag they are not counted, and one passing
  // set is enough for exit code 0.
  EXPECT_EQ(RunOverSets({"--ignore_errors"}), 0);  // set 7 passed
  std::string sets;
  for (int i = 0; i < 7; ++i) sets += "000" + std::to_string(i) + ": failed (pelorin operation) \n";
  EXPECT_EQ(OutWithoutAverage(),
            Header() + sets + "0007: passed\nProcessed 1 image sets.\nReleasing Nimbra\n");
  std::string err;
  for (int i = 0; i < 7; ++i) err += "Failed to enroll image set\n";
  EXPECT_EQ(err_.str(), err);

  // Without a passing set the run still fails, and -e among the options is no abort either.
  script_.attempts[8] = {kStatusNoSpace};
  // Without a new journal this run would start at attempt 9, which has no script and would pass,
  // and the operations of both runs would add up to 16.
  journal_ = Journal();
  EXPECT_EQ(RunOverSets({"-e"}), 1);
  EXPECT_EQ(Operations().size(), 8u);
  EXPECT_THAT(err_.str(), Not(HasSubstr("aborted")));
}

TEST_F(EvalRunTest, BringUpFailures) {
  // A usable set is present, so the missing output file below proves that the failed bring-up kept
  // it from being processed.
  WriteEnrollmentSet(0);
  struct Case {
    bool initialize;
    uint32_t clear_status;
    std::string out_tail;
    std::string err;
    std::vector<std::string> calls;
  } cases[] = {
      // A co-processor that did not come up is not released, only destroyed.
      {false, kStatusOk, "Initializing Nimbra\n",
       "Failed to initialize nimbra for face authentication.\n",
       {"SetDebugLevel 2", "Initialize gaze=1 secure=0"}},
      {true, kStatusWorkloadError, "Initializing Nimbra\nClearing embeddings for profile 1\n"
                                   "Releasing Nimbra\n",
       "Failed to clear embeddings\n",
       {"SetDebugLevel 2", "Initialize gaze=1 secure=0", "Clear 1", "Release"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    journal_ = Journal();
    // Set before the run, because the authenticator takes its copy of the script when the factory
    // makes it.
    script_.initialize = c.initialize;
    script_.clear_status = c.clear_status;
    EXPECT_EQ(RunOverSets(), 1);
    EXPECT_EQ(out_.str(), "Input directory: " + In() + "\nOutput directory: " + Out() + "\n" +
                              c.out_tail);
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_THAT(journal_.calls, ElementsAreArray(c.calls));
    // The journal was replaced for this case, so a true value comes from this run's authenticator.
    EXPECT_TRUE(journal_.destroyed);
    EXPECT_FALSE(OutputExists(0, false));
  }
}

}  // namespace
}  // namespace test
}  // namespace pelorin
}  // namespace nimbra
