// The provisioning tool's command line and jobs, run whole on the simulated provisioning device.

#include <android-base/file.h>
#include <host/hidl.h>
#include <host/log_capture.h>
#include <host/orbeckd.h>
#include <kelm/sorvel_client.h>
#include <sorvel/app/avb/avb.h>
#include <sorvel/app/keymaster/keymaster.h>
#include <host/properties.h>
#include <openssl/sha.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "sim/orbeck/orbeck_keys.h"
#include "tests/support/provision_test_support.h"

namespace orbeck_provision {
namespace testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using host::orbeck::SimulatedOrbeck;
using host::orbeck::SimulatedStrongBox;
namespace avb = sorvel::app::avb;
namespace km = sorvel::app::keymaster;

// Compared as a whole with the error output, so a change to Usage() or to the listing order of the
// device types has to be repeated here.
constexpr char kUsage[] =
    "\n"
    "Usage:\n"
    "\n"
    "  --help        -- display this information\n"
    "  --rma         -- provision devices ids only (skip pre-shared secret provisioning)\n"
    "  --commit      -- go to production mode\n"
    "  --attest      -- Only validate attestation chain\n"
    "  --attest-fix  -- Validate or provision keymaster certificate\n"
    "  --cert-path   -- Specify the path to a single certificate file (use together with "
    "--attest-fix)\n"
    "  --state       -- Dump AVB/Keymaster state from orbeck\n"
    "  --fix-psk-sync  -- Sync the orbeck/tz preshared key (only use for EVT)\n"
    "\n"
    "Provision the following device type:\n"
    "  --type <zendrel | horvask | quellin | dovenal | brackwen | tamrisk>\n"
    "\n";

// These include the blank lines around the banner and are matched with EndsWith, which also shows
// that nothing is printed after the banner.
constexpr char kSucceeded[] = "\n == Provisioning SUCCEEDED ==\n\n";
constexpr char kFailed[] = "\n == Provisioning FAILED ==\n\n";

// Searches the simulated chip's call log for an app and operation pair. The tests use it to show
// that a step was not reached, which console output alone could not prove.
bool Called(const SimulatedOrbeck& chip, uint32_t app, uint16_t op) {
  for (const auto& call : chip.calls()) {
    if (call.first == app && call.second == op) return true;
  }
  return false;
}
// The log holds plain 16-bit operation numbers, so the enum values of both apps are converted
// before comparing.
uint16_t Op(avb::AvbOp op) { return static_cast<uint16_t>(op); }
uint16_t Op(km::KeymasterOp op) { return static_cast<uint16_t>(op); }

using ProvisionRunTest = ProvisionTest;

TEST_F(ProvisionRunTest, UsageErrorsPrintTheUsageTextAndTouchNothing) {
  // The cases cover help, an unknown long option, a missing argument, a short option, a bad type
  // and two missing companions. Help counts as a usage error and returns 1. "nope" comes before
  // --state, so parsing stops before the secret query could connect.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--help"}, kUsage},
      {{"--bogus", "--type", "tamrisk"}, kUsage},
      {{"--type"}, kUsage},
      {{"-t", "tamrisk"}, kUsage},
      {{"--type", "nope", "--state"},
       std::string("Invalid device type nope, expected one of 'zendrel' or 'horvask' or "
                   "'quellin' or 'dovenal' or 'brackwen' or 'tamrisk'\n") +
           kUsage},
      {{"--attest-fix", "--type", "tamrisk"},
       std::string("--cert-path must be specified along with --attest-fix\n") + kUsage},
      {{"--attest"}, std::string("--type must be specified\n") + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // Empty output also proves that the closing banner is not printed for usage errors.
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop, so a single chip call or modem connection from any of the cases
  // fails the test.
  EXPECT_TRUE(device_.chip().calls().empty());
  EXPECT_EQ(device_.modem().connections(), 0);
}

// Covers the complete path without --commit: locks, keymaster, secret, validation and banner. The
// chip must stay out of production mode, which is what lets the second run reset the locks and
// succeed again.
TEST_F(ProvisionRunTest, ProvisionsAFreshChipAndASecondRunDoesTheSame) {
  ToolResult r = Provision();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Provisioning AVB...\nResetting AVB locks...\n"));
  // The keymaster line appears twice because RunJob prints it before calling ProvisionKeymaster
  // and the second comes from within that call.
  EXPECT_THAT(r.out, HasSubstr("Locking the device lock...\n"
                               "Provisioning keymaster...\nProvisioning keymaster...\n"
                               "  color: GREEN\n  received digest: "));
  EXPECT_THAT(r.out, HasSubstr("Successfully provisioned pre-shared secret\n"
                               "Detected hardware revision: PVT1.0 and orbeck chip fusing 2\n"
                               "Validated the locks are in the expected state\n"
                               "Validated the carrier lock key\n"));
  EXPECT_THAT(r.out, EndsWith(kSucceeded));
  // The device id dump goes to the error stream even when the run succeeds, so it is looked for in
  // err and not in out.
  EXPECT_THAT(r.err, HasSubstr("Device ID {\n  Brand: qelvar\n  Device: tamrisk\n"
                               "  Product: tamrisk\n  Serial: SIM0RB3CK0001\n"
                               "  Manufacturer: Qelvar\n  Model: Vopel Garrin\n"
                               "  IMEI: 358240051111110\n  MEID: A0000012345678\n}\n"));
  EXPECT_THAT(r.err, HasSubstr("Validated PROD cert attestation on PVT chip fusing\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("Warning")));

  // The four values are the locks in index order, the same 1, 1, 0, 0 that the state dump prints
  // as Lock[0] to Lock[3].
  EXPECT_EQ(device_.chip().Locks(), (std::array<uint8_t, 4>{1, 1, 0, 0}));
  EXPECT_EQ(device_.chip().PresharedSecret(), device_.tee().PresharedSecret());
  ASSERT_TRUE(device_.chip().device_ids().has_value());
  EXPECT_EQ(device_.chip().device_ids()->serial, "SIM0RB3CK0001");
  EXPECT_EQ(device_.chip().device_ids()->meid, "A0000012345678");
  EXPECT_FALSE(device_.chip().production());
  // The secret never reaches the console.
  const std::vector<uint8_t> psk = device_.tee().PresharedSecret();
  // Both streams are joined so that one search for the raw secret bytes covers everything the run
  // printed.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(std::string(psk.begin(), psk.end()))));

  ToolResult again = Provision();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, EndsWith(kSucceeded));
}

// Neither the pre-shared secret nor the key derived from it shows in the tool's output or the
// host log, raw or in hexadecimal of either case.
TEST_F(ProvisionRunTest, SecretsShowNowhere) {
  auto forms = [](const std::vector<uint8_t>& secret) {
    std::string lower, upper;
    for (uint8_t byte : secret) {
      static const char kLower[] = "0123456789abcdef";
      static const char kUpper[] = "0123456789ABCDEF";
      lower += {kLower[byte >> 4], kLower[byte & 15]};
      upper += {kUpper[byte >> 4], kUpper[byte & 15]};
    }
    return std::vector<std::string>{std::string(secret.begin(), secret.end()), lower, upper};
  };
  auto expect_hidden = [&](const ToolResult& r, const host::ScopedLogCapture& log) {
    std::string text = r.out + r.err;
    for (const host::LogRecord& record : log.Records()) text += record.text + "\n";
    const std::vector<uint8_t> psk = device_.tee().PresharedSecret();
    const std::vector<uint8_t> key = device_.tee().SharedHmacKey();
    ASSERT_EQ(psk.size(), 32u);
    ASSERT_EQ(key.size(), 32u);
    for (const std::vector<uint8_t>& secret : {psk, key}) {
      for (const std::string& form : forms(secret)) EXPECT_THAT(text, Not(HasSubstr(form)));
    }
  };
  {
    host::ScopedLogCapture log;
    ToolResult r = Provision();
    ASSERT_EQ(r.status, 0) << r.err;
    expect_hidden(r, log);
  }
  // The sync provisions the secret by the same path, on a chip without one.
  device_.chip().SetPresharedSecret({});
  host::ScopedLogCapture log;
  ToolResult sync = RunTool({"--fix-psk-sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  ASSERT_THAT(sync.out, HasSubstr("Successfully provisioned pre-shared secret\n"));
  expect_hidden(sync, log);
}

// A report that cannot be written is a failed run, whatever the job did.
TEST_F(ProvisionRunTest, AnUnwritableReportFailsTheRun) {
  // Refuses every byte, as a full device does.
  class FullBuffer : public std::streambuf {
   protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  } full;
  std::ostream out(&full);
  for (const std::vector<std::string>& args :
       {TamriskArguments(), std::vector<std::string>{"--attest", "--type", "tamrisk"}}) {
    SCOPED_TRACE(args.front());
    std::ostringstream err;
    out.clear();
    EXPECT_EQ(device_.Run(args, out, err), 1);
    EXPECT_THAT(err.str(), EndsWith("\nFailed to write the report to standard output\n"));
  }
}

// The first run must pass validation before it switches the chip. The second fails in the first
// provisioning step, because the chip refuses the lock reset in production mode, so it never gets
// as far as committing.
TEST_F(ProvisionRunTest, CommitSwitchesToProductionAndLaterRunsAreRefused) {
  ToolResult r = Provision({"--commit"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Preparing to enable production mode...\n"
                               "Production challange using selector 1\n"
                               "Validated the production key\n"
                               "Generating production reset data...\n"
                               "  Adding 'SIM0RB3CK0001' to production reset data\n"
                               "  Adding 'Vopel Garrin' to production reset data\n"
                               "Switching to production mode\n"
                               "Validated the reset challenge\n"));
  EXPECT_TRUE(device_.chip().production());

  ToolResult again = Provision({"--commit"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("AVB failed to reset locks: APP_ERROR_NOT_ALLOWED\n"
                                   "Failed to ResetLocks\n"));
  EXPECT_THAT(again.out, EndsWith(kFailed));
}

TEST_F(ProvisionRunTest, CommitChecksTheResetChallengeAndTheKeysFirst) {
  // 0 and 3 lie just outside selectors 1 and 2, which the tests use as valid ones. Provisioning
  // succeeds each time, and the run fails only in the commit.
  for (uint32_t selector : {0u, 3u}) {
    SCOPED_TRACE(selector);
    device_.chip().SetResetSelector(selector);
    ToolResult r = Provision({"--commit"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Unkonwn reset challenge selector requested: " +
                                 std::to_string(selector) + "\n"
                                 "Failed to commit orbeck into production mode\n"));
    // The refusal has to come before this operation is sent, since the chip must not be asked to
    // switch with an unknown selector.
    EXPECT_FALSE(Called(device_.chip(), avb::kAvbAppId, Op(avb::AvbOp::kProductionResetTest)));
  }

  // Selector 2 is valid, so the missing key is now the only reason for failure.
  device_.chip().SetResetSelector(2);
  device_.chip().SetProductionKeyPresent(2, false);
  ToolResult no_key = Provision({"--commit"});
  EXPECT_EQ(no_key.status, 1);
  EXPECT_THAT(no_key.err,
              HasSubstr("AVB failed to validate production key: APP_ERROR_BAD_SIGNATURE\n"));
  EXPECT_FALSE(device_.chip().production());

  // A switch the chip does not confirm afterwards.
  device_.chip().SetProductionKeyPresent(2, true);
  // The key is back and only the reported reset data is wrong. The mismatch shows up after the
  // switch, so the run fails although the chip is already in production mode.
  device_.chip().SetReportedResetData(std::vector<uint8_t>(32, 7));
  ToolResult bricked = Provision({"--commit"});
  EXPECT_EQ(bricked.status, 1);
  EXPECT_THAT(bricked.err, HasSubstr("Reset challenge is not reporting the correct device data\n"
                                     "This device is likely bricked :'(\n"));
  EXPECT_TRUE(device_.chip().production());
}

// The validation before the commit has two independent parts, and each is broken alone to show
// that either one fails the run.
TEST_F(ProvisionRunTest, ValidationNeedsTheCarrierUnlockKeyAndTheAttestation) {
  // Flipping one bit is enough to invalidate the signature. The same XOR further down restores the
  // byte, so the second half tests the certificate chain alone.
  device_.constants().carrier_unlock_signature[10] ^= 1;
  ToolResult r = Provision({"--commit"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("AVB failed to validate carrier lock key: APP_ERROR_BAD_SIGNATURE\n"
                               "Provisioned data did not validate\n"));
  // --commit was given, so this shows that a failed validation stops the run before the switch.
  EXPECT_FALSE(device_.chip().production());

  device_.constants().carrier_unlock_signature[10] ^= 1;
  device_.strongbox().SetChainFault(SimulatedStrongBox::ChainFault::kBrokenSignature);
  // Run without --commit, which shows that validation also decides the result of a plain
  // provisioning run.
  r = Provision();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              HasSubstr("Verification of certificate 1 failed\nProvisioned data did not validate\n"));
}

// Gives every competing flag at once to fix the precedence: --attest wins over --attest-fix and
// --commit. The certificate path is still needed, because Run rejects --attest-fix without one
// before RunJob chooses the job, but the file is never opened.
TEST_F(ProvisionRunTest, AttestChecksTheChainOnly) {
  ToolResult good = RunTool(
      {"--attest", "--attest-fix", "--cert-path", "unread", "--commit", "--type", "tamrisk"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_THAT(good.err, HasSubstr("Validated PROD cert attestation on PVT chip fusing\n"));
  EXPECT_THAT(good.out, EndsWith("\n == Attestation Check SUCCEEDED ==\n\n"));
  // Provisioning starts by resetting the locks, so the absence of that call shows that no
  // provisioning took place.
  EXPECT_FALSE(Called(device_.chip(), avb::kAvbAppId, Op(avb::AvbOp::kReset)));
  EXPECT_FALSE(device_.chip().production());

  device_.strongbox().SetChainFault(SimulatedStrongBox::ChainFault::kBrokenSignature);
  ToolResult broken = RunTool({"--attest", "--type", "tamrisk"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, HasSubstr("Verification of certificate 1 failed\n"));
  EXPECT_THAT(broken.out, EndsWith("\n == Attestation Check FAILED ==\n\n"));

  // The chain fault is cleared first, so the third failure can come only from the batch of the
  // other authority.
  device_.strongbox().SetChainFault(SimulatedStrongBox::ChainFault::kNone);
  device_.chip().SetAttestationBatch(host::orbeck::VendorKeys::Shared().rogue_authority().batch());
  ToolResult wrong_root = RunTool({"--attest", "--type", "tamrisk"});
  EXPECT_EQ(wrong_root.status, 1);
  EXPECT_THAT(wrong_root.err, HasSubstr("FAILED validation PROD cert attestation on PVT chip fusing\n"));
}

// Starts from a device without certificates, so that the first attestation check fails and the
// loading path runs.
class AttestFixTest : public ProvisionTest {
 protected:
  AttestFixTest() : ProvisionTest(WithoutCertificates()) {}
  // Static because it is called for the base class's argument, before any part of the fixture has
  // been constructed.
  static host::device::ProvisionDeviceOptions WithoutCertificates() {
    host::device::ProvisionDeviceOptions options;
    options.certificates = false;
    return options;
  }
  // Separate names let several files exist side by side in one test. EXPECT_TRUE is used because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  std::string WriteCertFile(const std::vector<uint8_t>& bytes,
                            const std::string& name = "certs.bin") {
    const std::string path = device_.File(name);
    EXPECT_TRUE(android::base::WriteStringToFile(std::string(bytes.begin(), bytes.end()), path));
    return path;
  }
  ToolResult AttestFix(const std::string& path) {
    return RunTool({"--attest-fix", "--type", "tamrisk", "--cert-path", path});
  }
  std::vector<uint8_t> GoodFile() {
    return host::orbeck::MakeCertificateFile(
        host::orbeck::VendorKeys::Shared().production_authority().batch());
  }
};

TEST_F(AttestFixTest, LoadsTheCertificatesWhenTheCheckFails) {
  std::vector<uint8_t> file = GoodFile();
  file.resize(8000, 0xEE);  // bytes past the 7168 are not read
  ToolResult r = AttestFix(WriteCertFile(file));
  EXPECT_EQ(r.status, 0) << r.err;
  // The code 4294967232 is 2^32 - 64, that is, -64 printed as an unsigned 32-bit number.
  EXPECT_THAT(r.err, HasSubstr("Strongbox HAL failed to attest key with error_code: 4294967232\n"
                               "Attestation check FAILED, attempting to provision certs ...\n"
                               "KM ProvisionCertificates(), current certificate status: 1\n"));
  EXPECT_THAT(r.out, EndsWith("\n == Attestation Fix SUCCEEDED ==\n\n"));

  // A separate attestation run confirms that the loaded certificates work, beyond the fix
  // reporting success.
  ToolResult attest = RunTool({"--attest", "--type", "tamrisk"});
  EXPECT_EQ(attest.status, 0) << attest.err;

  // The check now passes, so the file is not needed: a path that does not exist still gives status
  // 0.
  ToolResult present = AttestFix(device_.File("absent"));
  EXPECT_EQ(present.status, 0);
  EXPECT_THAT(present.err, HasSubstr("Attestation certs present ...\n"));
}

TEST_F(AttestFixTest, RejectsBadFilesWithoutSendingThem) {
  std::vector<uint8_t> truncated = GoodFile();
  // One byte short of the 7168 expected, the closest length that must be refused.
  truncated.resize(7167);
  std::vector<uint8_t> wrong_hash = GoodFile();
  // Byte 100 lies within the hashed first 7136 bytes, so the length is right and only the checksum
  // fails.
  wrong_hash[100] ^= 1;
  const struct {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"truncated", WriteCertFile(truncated, "truncated.bin"),
       "Invalid cert file: " + device_.File("truncated.bin") +
           " read: 7167 bytes, expected: 7168\n"},
      {"wrong hash", WriteCertFile(wrong_hash, "wrong_hash.bin"), "Invalid cert checksum, bailing ...\n"},
      {"missing", device_.File("absent"),
       "Failed to open cert file: " + device_.File("absent") +
           " errno: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = AttestFix(c.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.out, EndsWith("\n == Attestation Fix FAILED ==\n\n"));
  }
  // The log covers all three runs, so each file must have been refused before its first block was
  // sent.
  EXPECT_FALSE(Called(device_.chip(), km::kKeymasterAppId,
                      Op(km::KeymasterOp::kProvisionCertificates)));
}

TEST_F(AttestFixTest, ABatchTheChipCannotUseFailsAfterTheLastBlock) {
  std::vector<uint8_t> file(7168, 0x11);
  // The hash of the first 7136 bytes fills the last 32, and 7136 + 32 = 7168. Length and checksum
  // are therefore both right, and the contents reach the chip, which is the one to reject them.
  SHA256(file.data(), 7136, file.data() + 7136);
  ToolResult r = AttestFix(WriteCertFile(file));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("KM ProvisionCertificates(), certificate provisioning failed: 2\n"));
}

TEST_F(ProvisionRunTest, StateDumpsThePskAndTheAvbState) {
  // The secret's status is printed before the missing type is noticed, so out holds that line but
  // no banner.
  ToolResult no_type = RunTool({"--state"});
  EXPECT_EQ(no_type.status, 1);
  EXPECT_EQ(no_type.out, " == Orbeck PSK set: NO==\n");
  EXPECT_EQ(no_type.err, std::string("--type must be specified\n") + kUsage);

  // Provisioning stores the secret and sets the locks, which accounts for the YES and for the two
  // locks at 1 below.
  ASSERT_EQ(Provision().status, 0);
  ToolResult r = RunTool({"--state", "--type", "tamrisk"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared, which fixes the order too: the secret line, the dump, then the
  // banner.
  EXPECT_EQ(r.out,
            " == Orbeck PSK set: YES==\n"
            "\nOrbeck state   :\n"
            "Version         : 1\n"
            "Bootloader state: 0\n"
            "Production state: 0\n"
            "Number of locks : 4\n"
            "         Lock[0]: 1\n"
            "         Lock[1]: 1\n"
            "         Lock[2]: 0\n"
            "         Lock[3]: 0\n"
            "\n == Dump AVB state SUCCEEDED ==\n\n");
}

TEST_F(ProvisionRunTest, StateReportsAFailedPskQueryAsAFailure) {
  // Only the next such call fails, and that is the secret query, which uses the provisioning
  // operation. The dump that follows is unaffected, so the FAILED banner comes from the remembered
  // query failure.
  device_.chip().FailNextCall(km::kKeymasterAppId, Op(km::KeymasterOp::kProvisionPresharedSecret),
                              kelm::kAppErrorBusy);
  ToolResult r = RunTool({"--state", "--type", "tamrisk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("KM ProvisionPresharedSecret() failed with status: APP_ERROR_BUSY\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("PSK set")));
  EXPECT_THAT(r.out, EndsWith("\n == Dump AVB state FAILED ==\n\n"));
}

TEST_F(ProvisionRunTest, WithoutTheChipDaemonThePreStepEndsTheRun) {
  // One message comes from ConnectToOrbeck and the other from Run, which returns at once, so there
  // is no banner.
  host::orbeckd::SetDaemon(nullptr);
  ToolResult r = RunTool({"--state", "--type", "tamrisk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to open orbeckd client\nCouldn't connect to orbeck.\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ProvisionRunTest, FixPskSyncBringsAChipWithoutSecretInLine) {
  // An RMA run keeps the chip's (missing) secret, so the agreement cannot succeed.
  ToolResult rma = Provision({"--rma"});
  EXPECT_EQ(rma.status, 1);
  EXPECT_THAT(rma.out, HasSubstr("Skipping PSK provisioning (RMA)\n"));
  EXPECT_THAT(rma.err, HasSubstr("KM(sb) ComputeSharedHmac() failed with code: -64\n"));
  EXPECT_FALSE(device_.chip().psk_set());

  // No --type is given, since the sync finishes the job before the type is checked.
  ToolResult sync = RunTool({"--fix-psk-sync"});
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_THAT(sync.out, StartsWith("Syncing preshared secret ...\n"));
  EXPECT_THAT(sync.out, EndsWith("\n == Sync Preshared Secret SUCCEEDED ==\n\n"));
  EXPECT_EQ(device_.chip().PresharedSecret(), device_.tee().PresharedSecret());

  // The same RMA run that failed at the start now passes, because the sync has given the chip the
  // secret it lacked. The missing digest line shows that the run did not provision it again.
  ToolResult after = Provision({"--rma"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_THAT(after.out, Not(HasSubstr("received digest")));

  // With a secret set, a sync does nothing; with --state the title is the dump's, and no dump
  // runs.
  ToolResult both = RunTool({"--fix-psk-sync", "--state"});
  EXPECT_EQ(both.status, 0);
  EXPECT_EQ(both.out, " == Orbeck PSK set: YES==\n\n == Dump AVB state SUCCEEDED ==\n\n");
}

TEST_F(ProvisionRunTest, DisagreeingSecretsFailTheAgreement) {
  // The chip now holds a secret, but not the trusted environment's. --rma leaves it in place, so
  // the mismatch lasts until the agreement check, unlike the case where the chip has none.
  device_.chip().SetPresharedSecret(std::vector<uint8_t>(32, 0x42));
  ToolResult r = Provision({"--rma"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("FATAL TEE and SB do not agree on a common preshared secret.\n"
                               "Provisioning Failed!\n"));
}

}  // namespace
}  // namespace testing
}  // namespace orbeck_provision
