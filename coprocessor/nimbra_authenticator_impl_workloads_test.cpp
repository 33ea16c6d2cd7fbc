// The driver protocol and the workload operations, against the simulated co-processor.

#include <gtest/gtest.h>
#include <host/log_capture.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/nimbra_authenticator_impl_test_support.h"

namespace nimbra {
namespace testing {
namespace {

using ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;
using host::testing::Face;
using host::testing::Frame;
using host::testing::MakeFrame;
using host::testing::Record;

// Starts each test with a client that is up and with empty request records, so whatever a test
// finds in them was caused by its own calls.
class WorkloadTest : public AuthenticatorTest {
 protected:
  void SetUp() override {
    AuthenticatorTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check
    // BringUp would run on a fixture that is half set up.
    if (HasFatalFailure()) return;
    BringUp();
    sim_->ClearReceived();
    // The raw start records are shared with the code that collects them, so they are cleared under
    // their mutex.
    std::lock_guard<std::mutex> lock(starts_->mutex);
    starts_->starts.clear();
  }

  // The start requests the driver received since the last call.
  std::vector<host::ReceivedRequest> TakeStarts() {
    std::vector<host::ReceivedRequest> starts;
    for (const auto& request : sim_->Received()) {
      if (request.request == host::kPelorinIocStart) starts.push_back(request);
    }
    // Clearing also drops the other requests, such as those for logs and debug data, so the next
    // call sees only what follows.
    sim_->ClearReceived();
    return starts;
  }

  // Scripts the answer to one start request with the given op code. Scripts for different op codes
  // can wait side by side, which lets a test prepare a request the client sends on its own. What
  // output_word and output_value mean depends on the operation.
  void Script(uint8_t op, std::optional<uint8_t> result, std::optional<int32_t> error,
              uint32_t output_word = 0, uint64_t output_value = 0) {
    host::CoprocessorFault fault;
    fault.request = host::kPelorinIocStart;
    fault.op_code = op;
    fault.result_byte = result;
    fault.error_word = error;
    fault.output_word = output_word;
    fault.output_value = output_value;
    sim_->ScriptFault(fault);
  }
};

// Golden start records: what the client writes for each operation, byte by byte at the
// protocol's offsets. The token buffer's address is the client's own heap pointer and is taken
// from what was sent; its contents are checked on the driver's side.
struct GoldenCase {
  const char* name;
  // Takes the base fixture because GoldenRecordTest is declared later, from this very struct. Rows
  // that need a hat cast the pointer down, which is valid since only GoldenRecordTest passes
  // itself in.
  std::function<void(WorkloadTest*, NimbraAuthenticatorImpl*, const Frame&)> call;
  // Builds the record without the token's address and length; the test fills in both.
  std::function<Record(const Frame&)> expected;
  // 69 for a hat as well as for a verification token, and 0 for operations that send neither or
  // are given an empty hat.
  size_t token_length;
};
// Test listings show the case by its name (not its bytes, which change from run to run).
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GoldenRecordTest : public WorkloadTest, public ::testing::WithParamInterface<GoldenCase> {
 public:
  // Public so that the table's lambdas, which are not members, can get a hat.
  NimbraAuthenticator::Hat TestHat() const { return Hat(); }
};

// Lends the raw descriptor without giving up ownership, so the frame has to outlive the call that
// uses it.
int Fd(const android::base::unique_fd& fd) { return fd.get(); }

// Op codes and offsets are written as plain numbers here, although other tests use the kOp names,
// so that a changed constant shows up as a difference in bytes.
const GoldenCase kGoldenCases[] = {
    {"GenerateChallenge",
     [](WorkloadTest*, NimbraAuthenticatorImpl* c, const Frame&) { c->GenerateChallenge(); },
     [](const Frame&) { return Record().Op(6); }, 0},
    {"RevokeChallenge",
     [](WorkloadTest*, NimbraAuthenticatorImpl* c, const Frame&) { c->RevokeChallenge(); },
     [](const Frame&) { return Record().Op(7); }, 0},
    {"GetUserInfo",
     [](WorkloadTest*, NimbraAuthenticatorImpl* c, const Frame&) { c->GetUserInfo(3); },
     [](const Frame&) { return Record().Op(8).Profile(3); }, 0},
    {"Clear", [](WorkloadTest*, NimbraAuthenticatorImpl* c, const Frame&) { c->Clear(6); },
     [](const Frame&) { return Record().Op(3).Profile(6); }, 0},
    {"ResetLockout",
     [](WorkloadTest* t, NimbraAuthenticatorImpl* c, const Frame&) {
       c->ResetLockout(2, static_cast<GoldenRecordTest*>(t)->TestHat());
     },
     [](const Frame&) { return Record().Op(11).Profile(2); }, 69},
    {"VerifyHat",
     [](WorkloadTest* t, NimbraAuthenticatorImpl* c, const Frame&) {
       c->VerifyHat(static_cast<GoldenRecordTest*>(t)->TestHat());
     },
     [](const Frame&) { return Record().Op(14); }, 69},
    {"VerifyEmptyHat",
     [](WorkloadTest*, NimbraAuthenticatorImpl* c, const Frame&) {
       // A default-constructed hat is empty, so no token buffer travels: both its length and its
       // address must be zero.
       c->VerifyHat(NimbraAuthenticator::Hat());
     },
     [](const Frame&) { return Record().Op(14); }, 0},
    {"SetFeatureAttention",
     [](WorkloadTest* t, NimbraAuthenticatorImpl* c, const Frame&) {
       // Enabling feature bit 1 goes out as op code 10, the request that a later test calls
       // kOpDisableFeatures, because the attention bit is sent inverted.
       c->SetFeature(4, 1, true, static_cast<GoldenRecordTest*>(t)->TestHat());
     },
     [](const Frame&) { return Record().Op(10).Profile(4).Input(1); }, 69},
    {"CompleteEnrollment",
     [](WorkloadTest* t, NimbraAuthenticatorImpl* c, const Frame&) {
       c->CompleteEnrollment({3, -1, 0x1234}, static_cast<GoldenRecordTest*>(t)->TestHat());
     },
     [](const Frame&) {
       Record r;
       // The indexes are 16 bits wide and lie two bytes apart from 0x4e on. Twenty of them take 40
       // bytes and end at 0x76, where the count is stored. The -1 shows that a negative index is
       // passed on unchanged.
       r.Op(2).Put<int16_t>(0x4e, 3).Put<int16_t>(0x50, -1).Put<int16_t>(0x52, 0x1234);
       return r.Put<uint32_t>(0x76, 3);
     },
     69},
    {"Enroll",
     [](WorkloadTest* t, NimbraAuthenticatorImpl* c, const Frame& f) {
       // Only receives the answer; it adds nothing to the expected record.
       PelorinPose pose;
       c->Enroll(Fd(f.dot_left), Fd(f.dot_right), Fd(f.flood_left), Fd(f.flood_right), &pose,
                 Fd(f.calibration), static_cast<GoldenRecordTest*>(t)->TestHat());
     },
     [](const Frame& f) {
       Record r;
       r.Op(1);
       return host::testing::PutFrame(r, f);
     },
     69},
    {"Authenticate",
     [](WorkloadTest* t, NimbraAuthenticatorImpl* c, const Frame& f) {
       // The operation's value has eight different bytes, so a wrong width or byte order would
       // show. The token is made for another value, 0x1111, which proves that the record's input
       // comes from the argument and not from the token.
       c->Authenticate(Fd(f.dot_left), Fd(f.dot_right), Fd(f.flood_left), Fd(f.flood_right), 5,
                       Fd(f.calibration), 0, 250, 0x0102030405060708ull, t->Token(0x1111));
     },
     [](const Frame& f) {
       Record r;
       // 250 is the frame selection time, stored as a signed 32-bit value at 0x02.
       r.Op(4).Profile(5).Put<int32_t>(0x02, 250).Input(0x0102030405060708ull);
       host::testing::PutFrame(r, f);
       // Descriptor 0 is a real auxiliary buffer.
       return r.Put<int64_t>(0x2e, 0).Put<uint32_t>(0x4a, 4096);
     },
     69},
    {"AuthenticateWithoutAuxiliaryAndDotLeft",
     [](WorkloadTest* t, NimbraAuthenticatorImpl* c, const Frame& f) {
       c->Authenticate(0, Fd(f.dot_right), Fd(f.flood_left), Fd(f.flood_right), 1,
                       Fd(f.calibration), -1, 0, 7, t->Token(7));
     },
     [](const Frame& f) {
       // The selection time is 0 in this row, so nothing is put at 0x02 and the record's zero has
       // to match.
       Record r;
       r.Op(4).Profile(1).Input(7);
       host::testing::PutFrame(r, f);
       // Image descriptor 0 has no size; a negative auxiliary descriptor travels as given.
       return r.Put<int64_t>(0x06, 0).Put<uint32_t>(0x36, 0).Put<int64_t>(0x2e, -1);
     },
     69},
};

// Runs one operation on the client, takes the single start request it caused and compares the
// whole record. A stray value in a field the operation does not use therefore fails as surely as a
// wrong one in a field it does.
TEST_P(GoldenRecordTest, WritesTheStartRecordByteForByte) {
  const GoldenCase& c = GetParam();
  const Frame frame = MakeFrame(Face(3));
  c.call(this, client_.get(), frame);
  const std::vector<std::vector<uint8_t>> starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  const std::vector<uint8_t>& sent = starts[0];
  Record expected = c.expected(frame);
  Record actual;
  std::memcpy(actual.bytes, sent.data(), sizeof(actual.bytes));
  EXPECT_EQ(actual.Get<uint32_t>(0x97), c.token_length);
  // Compares two yes-or-no answers: with a token the address must be nonzero, without one it must
  // be zero.
  EXPECT_EQ(actual.Get<uint64_t>(0x8f) != 0, c.token_length != 0);
  // The address is copied from what was sent, so the comparison does not depend on where the
  // buffer was allocated. The length comes from the row and not from the record.
  expected.Put<uint64_t>(0x8f, actual.Get<uint64_t>(0x8f)).Put<uint32_t>(0x97, c.token_length);
  // The firmware's outputs are not part of what the client wrote; they are zero going in.
  EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.end()),
            std::vector<uint8_t>(expected.bytes, expected.bytes + sizeof(expected.bytes)));
}

INSTANTIATE_TEST_SUITE_P(Operations, GoldenRecordTest, ::testing::ValuesIn(kGoldenCases),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                           return std::string(info.param.name);
                         });

// Two kinds of token share a buffer of 69 bytes. A hat is copied as it is, while a verification
// token is laid out field by field.
TEST_F(WorkloadTest, TokenBuffersCarryTheHatOrTheVerificationToken) {
  const NimbraAuthenticator::Hat hat = Hat();
  client_->ResetLockout(1, hat);
  auto starts = TakeStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].token, std::vector<uint8_t>(hat.begin(), hat.end()));

  AuthenticateFrame(MakeFrame(Face(3)), 1, 0x42);
  starts = TakeStarts();
  // At least one and not exactly one, because the client may add a GetUserInfo request after an
  // authentication; the token belongs to the first.
  ASSERT_GE(starts.size(), 1u);
  // The challenge takes bytes 0 to 7, the timestamp 8 to 15, the level 16 to 19 and the MAC 20 to
  // 51. The remaining 17 bytes stay zero, which is why the vector starts out zeroed.
  std::vector<uint8_t> expected(69, 0);
  const uint64_t challenge = 0x42, timestamp = kTimestamp;
  const uint32_t level = 1;  // TRUSTED_ENVIRONMENT
  std::memcpy(&expected[0], &challenge, 8);
  std::memcpy(&expected[8], &timestamp, 8);
  std::memcpy(&expected[16], &level, 4);
  const auto mac = sim_->VerificationMac(challenge, timestamp, level);
  std::copy(mac.begin(), mac.end(), expected.begin() + 20);
  EXPECT_EQ(starts[0].token, expected);
}

// The MAC field holds 32 bytes, from 20 to 51. Of the 40 bytes given here, eight must be dropped
// and not spill into the rest of the buffer.
TEST_F(WorkloadTest, OverlongMacIsCutToItsField) {
  NimbraAuthenticator::VerificationToken token = Token(5);
  token.mac = std::vector<uint8_t>(40, 0xee);
  const Frame frame = MakeFrame(Face(3));
  client_->Authenticate(frame.dot_left.get(), frame.dot_right.get(), frame.flood_left.get(),
                        frame.flood_right.get(), 1, frame.calibration.get(), -1, 0, 5, token);
  const auto starts = TakeStarts();
  ASSERT_GE(starts.size(), 1u);
  ASSERT_EQ(starts[0].token.size(), 69u);
  // The last byte of the field is filled, so the MAC was cut at 32 bytes and not earlier; the 17
  // bytes from 52 on must still be zero.
  EXPECT_EQ(starts[0].token[51], 0xee);
  EXPECT_EQ(std::vector<uint8_t>(starts[0].token.begin() + 52, starts[0].token.end()),
            std::vector<uint8_t>(17, 0));
}

// Arguments the client refuses before it touches the driver.
TEST_F(WorkloadTest, InvalidArgumentsSendNothing) {
  const Frame frame = MakeFrame(Face(3));
  const NimbraAuthenticator::Hat hat = Hat();
  struct Case {
    const char* name;
    std::function<PelorinResult()> call;
    const char* line;
  };
  // Profiles 1 to 6 are accepted by these operations, so 0 and 7 probe both edges, while -3 and
  // 127 lie further out. The 21 flush indexes are one more than the limit of 20.
  const Case cases[] = {
      {"ProfileZero", [&] { return AuthenticateFrame(frame, 0); },
       "Invalid profile ID specified for Pelorin operation: 0"},
      {"ProfileSeven", [&] { return AuthenticateFrame(frame, 7); },
       "Invalid profile ID specified for Pelorin operation: 7"},
      {"NegativeSelectionTime",
       [&] {
         return client_->Authenticate(frame.dot_left.get(), frame.dot_right.get(),
                                      frame.flood_left.get(), frame.flood_right.get(), 1,
                                      frame.calibration.get(), -1, -1, 0, Token(0));
       },
       "Frame selection time was negative"},
      {"ResetLockoutNegativeProfile", [&] { return client_->ResetLockout(-3, hat); },
       "Invalid profile ID specified for Pelorin operation: -3"},
      {"SetFeatureProfile", [&] { return client_->SetFeature(7, 1, true, hat); },
       "Invalid profile ID specified for Pelorin operation: 7"},
      {"SetFeatureEmptyMask", [&] { return client_->SetFeature(1, 0, true, hat); },
       "SetFeature called without any feature"},
      {"GetUserInfoProfile", [&] { return client_->GetUserInfo(0); },
       "Invalid profile ID specified for Pelorin operation: 0"},
      {"ClearProfile", [&] { return client_->Clear(127); },
       "Invalid profile ID specified for Pelorin operation: 127"},
      {"TooManyFlushIndexes",
       [&] { return client_->CompleteEnrollment(std::vector<int16_t>(21, 0), hat); },
       "CompleteEnrollment called with too many flush indexes specified!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row, since several rows expect the same line and an earlier one
    // could otherwise satisfy a later check.
    host::ScopedLogCapture log;
    EXPECT_EQ(c.call().status, kStatusInvalidArgument);
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
    EXPECT_TRUE(sim_->Received().empty());
  }
  // The refused authentications still counted as attempts.
  const PelorinResult result = AuthenticateFrame(frame, 1);
  ASSERT_TRUE(result.debug_handle.has_value());
  // ProfileZero, ProfileSeven and NegativeSelectionTime each called Authenticate, so this attempt
  // is the fourth. The refused calls of other operations did not move the counter.
  EXPECT_EQ(result.debug_handle->attempt_number, 4u);
}

// The largest list that is accepted, the counterpart of the 21 indexes refused above.
TEST_F(WorkloadTest, TwentyFlushIndexesAreSent) {
  std::vector<int16_t> indexes;
  // Gives the values 100 to 119, all different, so that checking the first and the last also
  // catches a shifted list.
  for (int16_t i = 0; i < 20; ++i) indexes.push_back(static_cast<int16_t>(100 + i));
  client_->CompleteEnrollment(indexes, Hat());
  const auto starts = TakeStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].start.flush_count, 20u);
  EXPECT_EQ(starts[0].start.flush_indexes[0], 100);
  EXPECT_EQ(starts[0].start.flush_indexes[19], 119);
}

TEST_F(WorkloadTest, WorkloadsBeforeBringUpAreNotConfigured) {
  ASSERT_TRUE(client_->Release().get());
  // Drops the cleanup request of the release, so the empty list at the end speaks for the
  // workloads alone.
  sim_->ClearReceived();
  host::ScopedLogCapture log;
  const Frame frame = MakeFrame(Face(3));
  PelorinPose pose;
  EXPECT_EQ(client_->GenerateChallenge().status, kStatusNotConfigured);
  EXPECT_EQ(client_->GetUserInfo(1).status, kStatusNotConfigured);
  EXPECT_EQ(EnrollFrame(frame, &pose, Hat()).status, kStatusNotConfigured);
  const PelorinResult auth = AuthenticateFrame(frame, 1);
  EXPECT_EQ(auth.status, kStatusNotConfigured);
  // Without a bring-up the call does not produce debug data, so there is no handle to look it up
  // by.
  EXPECT_FALSE(auth.debug_handle.has_value());
  // VerifyHat returns a bool, so it cannot tell "not configured" from a hat that was turned down;
  // the log line below does.
  EXPECT_FALSE(client_->VerifyHat(Hat()));
  EXPECT_TRUE(log.Contains("Nimbra has not been configured for workload execution."));
  EXPECT_TRUE(sim_->Received().empty());
}

// Every way the common workload path can end, driven by the simulation's fault script.
struct WorkloadOutcome {
  const char* name;
  // Edits a fault that the test has already aimed at the start request of Clear.
  std::function<void(host::CoprocessorFault*)> fault;
  uint32_t status;
  // Set in the rows for an ok and an acquisition result; in the others the client must leave it
  // empty.
  std::optional<FaceAcquiredInfo> info;
  const char* line;  // a line the outcome logs; empty when none is required
};
// Test listings show the case by its name (not its bytes, which change from run to run).
void PrintTo(const WorkloadOutcome& c, std::ostream* os) { *os << c.name; }

class WorkloadOutcomeTest : public WorkloadTest,
                            public ::testing::WithParamInterface<WorkloadOutcome> {};

// The rows also fix an order of precedence. A refused request ends in a driver error, a wrong
// firmware version wins over an ok result byte, and an error word wins over the result byte.
const WorkloadOutcome kWorkloadOutcomes[] = {
    {"StartRefused", [](host::CoprocessorFault* f) { f->error_number = EIO; }, kStatusDriverError,
     std::nullopt, "start failed: Input/output error"},
    {"NotCompleted", [](host::CoprocessorFault* f) { f->result_byte = 0; }, kStatusUnknown,
     std::nullopt, "start finished successfully but pelorin is not completed"},
    {"Ok", [](host::CoprocessorFault* f) { f->result_byte = 1; }, kStatusOk, FaceAcquiredInfo::GOOD,
     "Nimbra Pelorin Result: 1"},
    {"Acquisition", [](host::CoprocessorFault* f) { f->result_byte = 3; }, kStatusAcquisitionError,
     FaceAcquiredInfo::INSUFFICIENT, "Nimbra Pelorin Result: 3"},
    {"ErrorWordOverridesResultByte",
     [](host::CoprocessorFault* f) {
       // Alone, this byte would give an acquisition error. Setting both shows that the error word
       // decides.
       f->result_byte = 3;
       f->error_word = -36;
     },
     kStatusLockedOut, std::nullopt, "Workload Error during Pelorin: -36"},
    {"Timeout", [](host::CoprocessorFault* f) { f->error_word = -50; }, kStatusTimeout,
     std::nullopt, "Workload Error during Pelorin: -50"},
    {"Recalibration", [](host::CoprocessorFault* f) { f->error_word = -35; },
     kStatusRecalibrationRequired, std::nullopt, ""},
    {"NoSpaceWord", [](host::CoprocessorFault* f) { f->error_word = -78; }, kStatusNoSpace,
     std::nullopt, ""},
    {"OtherErrorWord", [](host::CoprocessorFault* f) { f->error_word = -1; }, kStatusWorkloadError,
     std::nullopt, ""},
    {"Rejected", [](host::CoprocessorFault* f) { f->result_byte = 21; }, kStatusRejected,
     std::nullopt, ""},
    {"UnknownResultByte", [](host::CoprocessorFault* f) { f->result_byte = 20; }, kStatusUnknown,
     std::nullopt, "Unknown Pelorin result! This should not happen!"},
    {"OtherFirmwareVersion",
     [](host::CoprocessorFault* f) {
       // An ok byte on purpose: it must not be believed when it comes from another firmware
       // version. The number in the expected line is decimal, 2 * 65536 + 3 = 131075.
       f->result_byte = 1;
       f->reported_version = 0x00010005;
     },
     kStatusFirmwareMismatch, std::nullopt,
     "Unexpected pelorin firmware version: 131075"},  // 0x00020003 is loaded
};

TEST_P(WorkloadOutcomeTest, MapsTheAnswer) {
  const WorkloadOutcome& c = GetParam();
  host::CoprocessorFault fault;
  fault.request = host::kPelorinIocStart;
  // Clear needs nothing but a profile, so it runs the common path without images or a token to
  // prepare.
  fault.op_code = kOpClear;
  c.fault(&fault);
  sim_->ScriptFault(fault);
  host::ScopedLogCapture log;
  const PelorinResult result = client_->Clear(1);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.acquired_info, c.info);
  if (c.line[0] != '\0') {
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
  }
  // The text log is fetched only for answers with a result byte.
  const bool completed = !(fault.result_byte.has_value() && *fault.result_byte == 0);
  // The status alone cannot tell the rows apart: the result bytes 0 and 20 both end as
  // kStatusUnknown, yet the text log is fetched only for 20. Hence the separate test for
  // completion.
  const bool answered =
      c.status != kStatusDriverError && c.status != kStatusFirmwareMismatch && completed;
  EXPECT_EQ(log.Contains("===== Start Nimbra Log ====="), answered);
  // Expected for the unfinished row too, so the version is checked and logged before the client
  // looks at whether the workload completed.
  EXPECT_EQ(log.Contains("FW Version: 0x20003"),
            c.status != kStatusDriverError && c.status != kStatusFirmwareMismatch);
}

INSTANTIATE_TEST_SUITE_P(Answers, WorkloadOutcomeTest, ::testing::ValuesIn(kWorkloadOutcomes),
                         [](const ::testing::TestParamInfo<WorkloadOutcome>& info) {
                           return std::string(info.param.name);
                         });

// The text log is an extra fetched after the workload, so failing to get it is logged but must not
// change the workload's own status.
TEST_F(WorkloadTest, TextLogFailuresAreReported) {
  host::ScopedLogCapture log;
  host::CoprocessorFault fault;
  fault.request = host::kPelorinIocGetLogs;
  fault.error_number = EIO;
  sim_->ScriptFault(fault);
  EXPECT_EQ(client_->GenerateChallenge().status, kStatusOk);
  EXPECT_TRUE(log.Contains("debug failed: Input/output error"));

  // EINVAL is taken to mean that the device has debugging switched off, so it gets a warning and a
  // text of its own, unlike EIO above.
  fault.error_number = EINVAL;
  sim_->ScriptFault(fault);
  EXPECT_EQ(client_->GenerateChallenge().status, kStatusOk);
  host::LogRecord record;
  ASSERT_TRUE(log.Find("Debug is disabled on this device", &record));
  EXPECT_EQ(record.severity, android::base::WARNING);

  // With debugging off the log is not asked for at all.
  ASSERT_TRUE(client_->SetDebugLevel(NimbraAuthenticator::kDebugOff));
  // Empties the list so that the loop below sees only the requests of a workload run with
  // debugging off.
  sim_->ClearReceived();
  EXPECT_EQ(client_->GenerateChallenge().status, kStatusOk);
  for (const auto& request : sim_->Received()) EXPECT_NE(request.request, host::kPelorinIocGetLogs);
}

// GetUserInfo packs three answers into two output fields, and the scripted values give each part a
// content of its own.
TEST_F(WorkloadTest, GetUserInfoDecodesFlagsLockoutAndProfiles) {
  // The word is a bit mask in which bit 0 stands for profile 1, so 0b11 means profiles 1 and 2.
  // The value holds the feature flags in its lower 32 bits, here 1, and the lockout duration in
  // its upper 32, here 300.
  Script(kOpGetUserInfo, 1, std::nullopt, 0b11, 1ull | (300ull << 32));
  host::ScopedLogCapture log;
  const PelorinResult result = client_->GetUserInfo(2);
  EXPECT_EQ(result.status, kStatusOk);
  // The firmware's 1 comes back as 0, because the attention bit is inverted on the way in just as
  // SetFeature inverts it on the way out.
  EXPECT_EQ(result.feature_flags, 0u);
  EXPECT_EQ(result.lockout_duration, 300u);
  EXPECT_EQ(result.profile_ids, (std::vector<int8_t>{1, 2}));
  EXPECT_TRUE(log.Contains("GetUserInfo feature: 0, lockout_duration: 300"));
}

// One call can become two requests, since the attention bit has to go out with the opposite op
// code from the other bits.
TEST_F(WorkloadTest, SetFeatureSendsTheAttentionBitInverted) {
  struct Case {
    uint32_t mask;
    bool enabled;
    bool first_fails;
    std::vector<std::pair<uint8_t, uint64_t>> requests;  // op code, input value
  };
  // Mask 3 with enabled true splits into bit 2, sent as enable, and bit 1, sent as disable, in
  // that order. Mask 6 does not contain the attention bit and stays one request. In the last row
  // the first request fails, so the second must not be sent.
  const Case cases[] = {
      {1, true, false, {{kOpDisableFeatures, 1}}},
      {1, false, false, {{kOpEnableFeatures, 1}}},
      {3, true, false, {{kOpEnableFeatures, 2}, {kOpDisableFeatures, 1}}},
      {6, false, false, {{kOpDisableFeatures, 6}}},
      {3, true, true, {{kOpEnableFeatures, 2}}},
  };
  const NimbraAuthenticator::Hat hat = Hat();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.requests));
    // The first request answers ok as scripted, or with a workload error.
    Script(c.requests[0].first, c.first_fails ? std::optional<uint8_t>(22) : 1, std::nullopt);
    if (c.requests.size() > 1) Script(c.requests[1].first, 1, std::nullopt);
    const PelorinResult result = client_->SetFeature(1, c.mask, c.enabled, hat);
    EXPECT_EQ(result.status, c.first_fails ? kStatusWorkloadError : kStatusOk);
    const auto starts = TakeStarts();
    ASSERT_EQ(starts.size(), c.requests.size());
    for (size_t i = 0; i < starts.size(); ++i) {
      EXPECT_EQ(starts[i].start.op_code, c.requests[i].first);
      EXPECT_EQ(starts[i].start.input_value, c.requests[i].second);
      EXPECT_EQ(starts[i].start.profile_id, 1);
      // Each request of a split call carries the full hat, since the driver receives them
      // independently.
      EXPECT_EQ(starts[i].token, std::vector<uint8_t>(hat.begin(), hat.end()));
    }
    // Keeps an answer that a failing row left unused from reaching the next row.
    sim_->ClearFaults();
  }
}

// The answer to an authentication does not hold the lockout duration, so the client follows up
// with GetUserInfo for the same profile. Two endings trigger this: a rejection with output word 1,
// and error word -36.
TEST_F(WorkloadTest, AuthenticationEndingInLockoutCarriesTheLockoutDuration) {
  const Frame frame = MakeFrame(Face(3));
  struct Case {
    const char* name;
    std::optional<uint8_t> result;
    std::optional<int32_t> error;
    uint32_t output_word;
    uint32_t status;
  };
  const Case cases[] = {
      {"RejectedWithLockoutFlag", 21, std::nullopt, 1, kStatusRejected},
      {"LockedOut", std::nullopt, -36, 0, kStatusLockedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(kOpAuthenticate, c.result, c.error, c.output_word, 0);
    // Scripted in advance, because the client sends this request from within the Authenticate
    // call. The 30 in the upper 32 bits is the lockout duration, laid out as in any GetUserInfo
    // answer.
    Script(kOpGetUserInfo, 1, std::nullopt, 1, 30ull << 32);
    const PelorinResult result = AuthenticateFrame(frame, 1);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.lockout_duration, 30u);
    const auto starts = TakeStarts();
    // Fatal, because the checks below index the second request.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].start.op_code, kOpGetUserInfo);
    EXPECT_EQ(starts[1].start.profile_id, 1);
  }
  // A plain rejection asks nothing more.
  Script(kOpAuthenticate, 21, std::nullopt, 0, 0);
  // With output word 0 there is no lockout to ask about: a single request, and the duration stays
  // unset and not zero.
  const PelorinResult rejected = AuthenticateFrame(frame, 1);
  EXPECT_EQ(rejected.status, kStatusRejected);
  EXPECT_FALSE(rejected.lockout_duration.has_value());
  EXPECT_EQ(TakeStarts().size(), 1u);
}

// Nothing is scripted here. The simulated firmware computes the answers itself, so the test covers
// enrollment, lookup, authentication and removal as one sequence on the same profile.
TEST_F(WorkloadTest, EnrollmentAndAuthenticationWithTheFirmware) {
  const int8_t profile = EnrollFace(11);
  EXPECT_EQ(profile, 1);
  const auto snapshot = sim_->GetProfile(1);
  EXPECT_TRUE(snapshot.enrolled);
  EXPECT_EQ(snapshot.embedding_count, 3u);

  // The firmware now lists the profile as enrolled.
  const PelorinResult info = client_->GetUserInfo(profile);
  EXPECT_EQ(info.status, kStatusOk);
  EXPECT_EQ(info.profile_ids, (std::vector<int8_t>{1}));

  PelorinPose pose;
  // The face is posed at pan 20 and tilt 10; the answer flips the sign of the pan and leaves the
  // tilt alone.
  const PelorinResult posed = EnrollFrame(MakeFrame(Face(11, 20, 10, 2)), &pose, Hat());
  EXPECT_EQ(posed.status, kStatusOk);
  EXPECT_EQ(pose.pan, -20);  // the firmware reports pan along the image axis
  EXPECT_EQ(pose.tilt, 10);

  // The same face at a slightly different angle, so the match cannot rest on identical images.
  const PelorinResult accepted = AuthenticateFrame(MakeFrame(Face(11, 5, 0, 9)), profile, 0x77);
  EXPECT_EQ(accepted.status, kStatusOk);
  EXPECT_EQ(accepted.profile_ids, (std::vector<int8_t>{1}));
  ASSERT_TRUE(accepted.auth_token.has_value());
  const std::vector<uint8_t> token(accepted.auth_token->begin(), accepted.auth_token->end());
  EXPECT_EQ(token.size(), 69u);
  // The simulation checks the token's content; the right length alone would not prove that it
  // arrived undamaged.
  EXPECT_TRUE(sim_->VerifyHardwareAuthToken(token));

  const PelorinResult other = AuthenticateFrame(MakeFrame(Face(99)), profile);
  EXPECT_EQ(other.status, kStatusRejected);
  // On a rejection the list is present but empty. Callers can tell "nobody matched" from "no list
  // was returned".
  EXPECT_TRUE(other.profile_ids->empty());

  EXPECT_EQ(client_->Clear(profile).status, kStatusOk);
  EXPECT_FALSE(sim_->GetProfile(1).enrolled);
}

// The low byte of the output word 0x104 is the profile, 4. The embedding version is not read from
// the 1 in the next byte: it is 2, the version the client was brought up with.
TEST_F(WorkloadTest, CompleteEnrollmentReportsTheBroughtUpVersion) {
  Script(kOpCompleteEnrollment, 1, std::nullopt, 0x104, 0xfeedull);
  const PelorinResult result = client_->CompleteEnrollment({0}, Hat());
  EXPECT_EQ(result.status, kStatusOk);
  EXPECT_EQ(result.profile_id, 4);
  EXPECT_EQ(result.authenticator_id, 0xfeedull);
  EXPECT_EQ(result.embedding_version, 2);
}

// Debug data of enrollment and authentication attempts.
TEST_F(WorkloadTest, DebugEntriesAreCachedPerAttemptAndSession) {
  // Walks one entry through the cache. GetDebugInfo answers 0 when the entry is found, 1 for a
  // handle of an earlier session and 3 when the session is right but nothing is stored.
  const Frame frame = MakeFrame(Face(3));
  const PelorinResult first = AuthenticateFrame(frame, 1);
  ASSERT_TRUE(first.debug_handle.has_value());
  EXPECT_EQ(first.debug_handle->session_number, 1u);
  EXPECT_EQ(first.debug_handle->attempt_number, 1u);

  android::biometrics::face::PelorinDebugEntry entry;
  ASSERT_EQ(client_->GetDebugInfo(*first.debug_handle, &entry, false), 0);
  EXPECT_EQ(entry.debug_data().command(), "AUTHENTICATE");
  EXPECT_EQ(entry.debug_data().npl_result(), static_cast<int32_t>(first.status));
  EXPECT_EQ(entry.debug_data().attempt_number(), 1);
  EXPECT_FALSE(entry.has_privacy_sensitive_data());  // the default level strips it
  // With true as the last argument a successful read also removes the entry, so the same handle is
  // answered with 3 right after.
  ASSERT_EQ(client_->GetDebugInfo(*first.debug_handle, &entry, true), 0);
  // Emptied here so that the failed read below can be shown to leave the caller's entry alone.
  entry.Clear();
  EXPECT_EQ(client_->GetDebugInfo(*first.debug_handle, &entry, false), 3);
  EXPECT_FALSE(entry.has_debug_data());  // untouched unless found

  // At the full level the images come along; a handle of an earlier session is stale.
  ASSERT_TRUE(client_->SetDebugLevel(NimbraAuthenticator::kDebugFull));
  PelorinPose pose;
  const PelorinResult enrolled = EnrollFrame(frame, &pose, Hat());
  ASSERT_TRUE(enrolled.debug_handle.has_value());
  // Enrollments and authentications share one attempt counter within a session, so this one is
  // number 2.
  EXPECT_EQ(enrolled.debug_handle->attempt_number, 2u);
  ASSERT_EQ(client_->GetDebugInfo(*enrolled.debug_handle, &entry, false), 0);
  EXPECT_EQ(entry.debug_data().command(), "ENROLL");
  EXPECT_EQ(entry.privacy_sensitive_data().flood_left().buffer().size(), 307200u);

  // Read at a lower level, the entry loses its images.
  ASSERT_TRUE(client_->SetDebugLevel(NimbraAuthenticator::kDebugDefault));
  // The level in force at the time of reading decides, not the one at the time of the attempt, so
  // lowering it also covers data that was collected before.
  ASSERT_EQ(client_->GetDebugInfo(*enrolled.debug_handle, &entry, false), 0);
  EXPECT_FALSE(entry.has_privacy_sensitive_data());

  // The client is already up, so this only opens session 2. The handle from session 1 becomes
  // stale.
  ASSERT_TRUE(client_->Initialize(PelorinFeatures()).get());
  EXPECT_EQ(client_->GetDebugInfo(*enrolled.debug_handle, &entry, false), 1);
  // The session number is current here, so the answer 3 means that the new session dropped the
  // stored entries.
  EXPECT_EQ(client_->GetDebugInfo(DebugHandle{2, 2}, &entry, false), 3);  // cache emptied
}

// Debug data is fetched after the workload. When that fails there is nothing to look up, so the
// result must come without a handle but otherwise intact.
TEST_F(WorkloadTest, MissingDumpLeavesNoHandle) {
  host::CoprocessorFault fault;
  fault.request = host::kPelorinIocGetDebugData;
  fault.error_number = ENODATA;
  sim_->ScriptFault(fault);
  Script(kOpAuthenticate, 21, std::nullopt);
  host::ScopedLogCapture log;
  const PelorinResult result = AuthenticateFrame(MakeFrame(Face(3)), 1);
  EXPECT_FALSE(result.debug_handle.has_value());
  EXPECT_EQ(result.status, kStatusRejected);  // the workload's own result stands
  EXPECT_TRUE(log.Contains("No debug data is available."));

  // ENODATA above means that the driver has no dump, whereas EIO is a real failure of the request.
  // Both leave the handle unset, and only the log line tells them apart.
  fault.error_number = EIO;
  sim_->ScriptFault(fault);
  EXPECT_FALSE(AuthenticateFrame(MakeFrame(Face(3)), 1).debug_handle.has_value());
  EXPECT_TRUE(log.Contains("debug data failed: Input/output error"));
}

// A start request the driver refuses never reaches the firmware: the dump the driver still
// holds is the previous attempt's and is not filed under this one.
TEST_F(WorkloadTest, RefusedStartLeavesNoHandle) {
  const Frame frame = MakeFrame(Face(3));
  // A completed attempt has to come first: it leaves a dump in the driver, which the refused
  // attempts below could wrongly take for their own.
  ASSERT_TRUE(AuthenticateFrame(frame, 1).debug_handle.has_value());
  host::CoprocessorFault fault;
  fault.request = host::kPelorinIocStart;
  fault.error_number = ETIMEDOUT;
  for (bool enroll : {false, true}) {
    SCOPED_TRACE(enroll);
    // Scripted again in each round, because a fault answers one request only.
    sim_->ScriptFault(fault);
    sim_->ClearReceived();
    PelorinPose pose;
    const PelorinResult result =
        enroll ? EnrollFrame(frame, &pose, Hat()) : AuthenticateFrame(frame, 1);
    EXPECT_EQ(result.status, kStatusDriverError);
    EXPECT_FALSE(result.debug_handle.has_value());
    // Checks the requests as well as the missing handle: the client must not even ask for a dump
    // after a refused start.
    for (const auto& request : sim_->Received()) {
      EXPECT_NE(request.request, host::kPelorinIocGetDebugData);
    }
  }
}

// Sizes and counts in a dump come from outside the client. An impossible one must cost only the
// part it describes, and the rest of the entry has to survive.
TEST_F(WorkloadTest, MalformedDumpFromTheDriverStillYieldsAnEntry) {
  host::CoprocessorFault fault;
  fault.request = host::kPelorinIocGetDebugData;
  // Changes the dump before the client receives it: the stage count becomes 33, and the first word
  // of the buffer area becomes the largest 32-bit value.
  fault.edit_dump = [](std::vector<uint8_t>* dump) {
    host::StoreLittleEndian<int32_t>(33, dump->data() + host::dump_layout::kStageCount);
    host::StoreLittleEndian<uint32_t>(0xFFFFFFFFu, dump->data() + host::dump_layout::kBufferArea);
  };
  sim_->ScriptFault(fault);
  const PelorinResult result = AuthenticateFrame(MakeFrame(Face(3)), 1);
  ASSERT_TRUE(result.debug_handle.has_value());
  android::biometrics::face::PelorinDebugEntry entry;
  ASSERT_EQ(client_->GetDebugInfo(*result.debug_handle, &entry, false), 0);
  // The count of 33 is not trimmed to something usable: no stage is reported at all. The
  // registers, which neither edit touched, are still there.
  EXPECT_EQ(entry.debug_data().workload_stages_size(), 0);
  EXPECT_FALSE(entry.debug_data().has_num_faces());
  EXPECT_GT(entry.debug_data().debug_registers_size(), 0);
}

class NotDebuggableTest : public AuthenticatorTest {
 protected:
  void SetUp() override {
    AuthenticatorTest::SetUp();
    // Set after the base SetUp and before BringUp makes the client, so the client sees the changed
    // property from its beginning.
    host::SetSystemProperty("ro.debuggable", "0");
  }
};

TEST_F(NotDebuggableTest, DebugDataStaysOff) {
  BringUp();
  host::ScopedLogCapture log;
  // Raising the level is refused when the property is 0, while switching debugging off stays
  // allowed, as the second call shows.
  EXPECT_FALSE(client_->SetDebugLevel(NimbraAuthenticator::kDebugFull));
  EXPECT_TRUE(log.Contains("Illegal attempt to change debug level"));
  EXPECT_TRUE(client_->SetDebugLevel(NimbraAuthenticator::kDebugOff));
  sim_->ClearReceived();
  const PelorinResult result = AuthenticateFrame(MakeFrame(Face(3)), 1);
  EXPECT_FALSE(result.debug_handle.has_value());
  android::biometrics::face::PelorinDebugEntry entry;
  // 2 means that debug data is not available at all. It is the answer even for a handle with
  // plausible numbers, in place of the 1 or 3 given for stale or unknown ones.
  EXPECT_EQ(client_->GetDebugInfo(DebugHandle{1, 1}, &entry, false), 2);
  for (const auto& request : sim_->Received()) {
    EXPECT_NE(request.request, host::kPelorinIocGetDebugData);
    EXPECT_NE(request.request, host::kPelorinIocGetLogs);
  }
}

// Migration runs on the secondary firmware: the primary is brought up with version 1, the
// secondary gets the latest, 2.
class MigrateTest : public AuthenticatorTest {
 protected:
  void SetUp() override {
    AuthenticatorTest::SetUp();
    if (HasFatalFailure()) return;
    // Version 1 leaves room for a migration to 2; after the default bring-up the profiles would
    // already have the latest version.
    BringUp(PelorinFeatures(), 1);
  }

  // A successful authentication as the firmware sees it.
  int8_t EnrollAndAuthenticate() {
    // Goes through the simulated firmware, so both the client and the firmware know of the
    // authentication. The success test needs this, because the firmware checks for itself.
    const int8_t profile = EnrollFace(21);
    EXPECT_EQ(AuthenticateFrame(MakeFrame(Face(21, 0, 0, 4)), profile).status, kStatusOk);
    return profile;
  }

  // A successful authentication as only the client sees it.
  void ScriptedAuthentication() {
    // Only the answer is made up and no face was enrolled. The client then allows a migration that
    // the firmware, asked without a script, still refuses.
    host::CoprocessorFault fault;
    fault.request = host::kPelorinIocStart;
    fault.op_code = kOpAuthenticate;
    fault.result_byte = 1;
    sim_->ScriptFault(fault);
    ASSERT_EQ(AuthenticateFrame(MakeFrame(Face(21)), 1).status, kStatusOk);
  }

  std::string Running() const {
    const auto running = sim_->RunningFirmware();
    // An empty name stands for no running firmware, so a comparison with an expected name fails
    // without reading an empty optional.
    return running.has_value() ? running->name : "";
  }
};

TEST_F(MigrateTest, MigratesAfterASuccessfulAuthentication) {
  const int8_t profile = EnrollAndAuthenticate();
  EXPECT_EQ(sim_->GetProfile(profile).embedding_version, 1);
  host::ScopedLogCapture log;
  {
    // Drops the start records of the enrollment and authentication, so that exactly one, the
    // migration's, is left to compare.
    std::lock_guard<std::mutex> lock(starts_->mutex);
    starts_->starts.clear();
  }
  const pelorin::MigrationResult result = client_->Migrate(profile);
  ASSERT_EQ(Starts().size(), 1u);
  Record expected;
  // A migration sends its op code and the profile; all other bytes of the 171-byte record have to
  // be zero, the token's address and length included.
  expected.Op(12).Profile(profile);
  EXPECT_EQ(Starts()[0], std::vector<uint8_t>(expected.bytes, expected.bytes + 171));
  EXPECT_EQ(result.status, 0u);
  EXPECT_TRUE(result.output_flag);
  EXPECT_EQ(result.embedding_version, 2);
  EXPECT_EQ(result.output_a, 20);
  EXPECT_EQ(result.output_b, 2);
  EXPECT_FALSE(result.workload_error.has_value());
  EXPECT_TRUE(log.Contains("LoadSecondaryFirmware"));
  EXPECT_TRUE(log.Contains("===== Start Nimbra Log ====="));
  // Read from the firmware's own store, which shows that the profile really moved from version 1
  // to 2 and that the 2 in the result was not merely reported.
  EXPECT_EQ(sim_->GetProfile(profile).embedding_version, 2);
  // The secondary firmware is gone again; the primary still answers.
  EXPECT_EQ(Running(), "pelorin_fw_e1");
  EXPECT_EQ(client_->GenerateChallenge().status, kStatusOk);
}

TEST_F(MigrateTest, RefusedBeforeAuthenticationOrWithABadProfile) {
  host::ScopedLogCapture log;
  // Status 4 stands for a bad profile and 7 for a missing authentication. Nothing has been
  // authenticated yet, so getting 4 here shows that the profile is checked first.
  EXPECT_EQ(client_->Migrate(7).status, 4u);
  EXPECT_EQ(client_->Migrate(1).status, 7u);
  EXPECT_TRUE(log.Contains("Migration is not valid before a successful Authentication."));
  ScriptedAuthentication();
  ASSERT_TRUE(client_->Release().get());
  // A release followed by a new bring-up forgets the authentication.
  ASSERT_TRUE(client_->Initialize(PelorinFeatures(), 1).get());
  // The scripted authentication happened before the release and must no longer count, or this call
  // would get past the check.
  EXPECT_EQ(client_->Migrate(1).status, 7u);
}

// The status is 7, the same as without an authentication, so only the log line shows that the
// client was not up.
TEST_F(MigrateTest, NotBroughtUpAfterAuthentication) {
  ScriptedAuthentication();
  ASSERT_TRUE(client_->Release().get());
  host::ScopedLogCapture log;
  EXPECT_EQ(client_->Migrate(1).status, 7u);
  EXPECT_TRUE(log.Contains("Nimbra is not initialized."));
}

// Every failure after the secondary firmware was loaded unloads it again.
TEST_F(MigrateTest, FailuresUnloadTheSecondaryFirmware) {
  // A fault on the migration's start request.
  auto migrate_fault = [](auto edit) {
    // Builds a fault for the migration's start request and lets the row fill in the failure. It is
    // returned as an optional to match the field of Case, where empty means that the firmware
    // decides.
    host::CoprocessorFault f;
    f.request = host::kPelorinIocStart;
    f.op_code = kOpMigrate;
    edit(&f);
    return std::optional<host::CoprocessorFault>(f);
  };
  // The primary's own init took place in SetUp, so this fault meets the init that Migrate sends
  // for the secondary firmware.
  host::CoprocessorFault init_refused;
  init_refused.request = host::kPelorinIocInit;
  init_refused.error_number = EIO;

  struct Case {
    const char* name;
    std::optional<host::CoprocessorFault> fault;  // none: the firmware answers for itself
    uint32_t status;
    // Set only where the firmware answered with an error word; failures of the driver or the
    // version check leave it empty.
    std::optional<int32_t> workload_error;
  };
  const Case cases[] = {
      {"DriverInitRefused", init_refused, 9, std::nullopt},
      {"StartRefused", migrate_fault([](host::CoprocessorFault* f) { f->error_number = EIO; }), 9,
       std::nullopt},
      {"OtherFirmwareVersion",
       migrate_fault([](host::CoprocessorFault* f) { f->reported_version = 0x1; }), 8,
       std::nullopt},
      {"NeedsAuthenticationOnTheFirmware", std::nullopt, 6, -46},
      {"AcquisitionResult", migrate_fault([](host::CoprocessorFault* f) { f->result_byte = 5; }), 2,
       std::nullopt},
      {"ResultSeventeen", migrate_fault([](host::CoprocessorFault* f) { f->result_byte = 17; }), 3,
       std::nullopt},
      {"UnexpectedResult", migrate_fault([](host::CoprocessorFault* f) { f->result_byte = 21; }), 9,
       std::nullopt},
  };
  // One authentication serves all rows: a failed migration does not use it up, otherwise the
  // second row would already end with status 7.
  ScriptedAuthentication();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault.has_value()) sim_->ScriptFault(*c.fault);
    // Profile 0 is accepted here, although the workloads above refuse it.
    const pelorin::MigrationResult result = client_->Migrate(0);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.workload_error, c.workload_error);
    // Checked after each row: a descriptor left open or a secondary still running would be carried
    // into the next migration.
    EXPECT_EQ(host::OpenDescriptorCountOn(tree_->SecondaryNodePath()), 0u);
    EXPECT_EQ(Running(), "pelorin_fw_e1");
    sim_->ClearFaults();
  }
  // The driver initialisation of the failed migration left the primary usable.
  EXPECT_EQ(client_->GenerateChallenge().status, kStatusOk);
}

// Loading the secondary fails before it runs, so the version that answers are compared with has to
// remain the primary's. Had it already switched, the challenge below would be taken for a firmware
// mismatch.
TEST_F(MigrateTest, SecondaryNodeThatFailsToOpenLeavesVersionChecksOnThePrimary) {
  ScriptedAuthentication();
  // Removed after the bring-up, which uses the primary node, so only the migration runs into the
  // missing file.
  ASSERT_EQ(unlink(tree_->SecondaryNodePath().c_str()), 0);
  host::ScopedLogCapture log;
  EXPECT_EQ(client_->Migrate(0).status, 9u);
  EXPECT_TRUE(log.Contains("Failed to load secondary firmware for migration!"));
  // Workloads are still checked against the primary firmware's version.
  EXPECT_EQ(client_->GenerateChallenge().status, kStatusOk);
  EXPECT_FALSE(log.Contains("Unexpected pelorin firmware version"));
}

}  // namespace
}  // namespace testing
}  // namespace nimbra
